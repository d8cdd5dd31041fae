/*
 * Mounts a size-limited tmpfs over a folder on construction and detaches it on destruction;
 * between the two, leaveRoom measures the free space and writes zeros until the wanted amount is
 * left.
 */
#include "small_disk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/statvfs.h>

SmallDisk::SmallDisk(const QString& folder, qint64 bytes) : m_folder(QFile::encodeName(folder)) {
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes);
    m_mounted = ::mount("tivorn-small-disk", m_folder.constData(), "tmpfs", 0, options.constData()) == 0;
    if (!m_mounted)
        m_error = QStringLiteral("a small file system cannot be mounted here (%1); run as root to test a full disk")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts lazily, so a file still open in the folder does not make this fail as
    // busy.
    if (m_mounted) ::umount2(m_folder.constData(), MNT_DETACH);
}

bool SmallDisk::leaveRoom(qint64 room) {
    struct statvfs disk {};
    if (!m_mounted || ::statvfs(m_folder.constData(), &disk) != 0) return false;
    // f_bavail counts blocks of f_frsize bytes: 256 blocks of 4096 are 1048576, so a room of 4096
    // writes 1044480 zeros.
    const qint64 fill = qint64(disk.f_bavail) * qint64(disk.f_frsize) - room;
    if (fill < 0) return false;
    QFile filler(QFile::decodeName(m_folder) + QStringLiteral("/filler"));
    return filler.open(QIODevice::WriteOnly) && filler.write(QByteArray(fill, '\0')) == fill && filler.flush();
}
