#pragma once
// A small file system of its own (tmpfs) mounted over a folder for as long as this lives, to see
// what a full disk does to what is written there. Mounting needs root (CAP_SYS_ADMIN); where it
// is not allowed, mounted() is false and error() says why (the test skips with it).

#include <QByteArray>
#include <QString>

class SmallDisk final {
public:
    SmallDisk(const QString& folder, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    // Fills the disk with a file of its own so that `room` bytes stay free; false when it cannot.
    bool leaveRoom(qint64 room);

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_error;
};
