#pragma once
// One dedicated database connection that LISTENs on the change channel and hands each payload
// to the realtime hub. It runs in its own thread (libpq, waiting on the socket) and reconnects
// after a lost connection.

#include "pg_connection.h"

#include <QThread>

#include <atomic>

class RealtimeListener final : public QThread {
    Q_OBJECT
public:
    RealtimeListener(PgLogin login, QByteArray channel, QObject* parent = nullptr);
    ~RealtimeListener() override;
    void stop();

signals:
    // One NOTIFY payload (JSON text), delivered queued to the receiver's thread.
    void notified(const QByteArray& payload);
    // The LISTEN is in place (again, after a reconnect).
    void listening();

protected:
    void run() override;

private:
    PgLogin m_login;
    QByteArray m_channel;
    std::atomic<bool> m_stop{false};
};
