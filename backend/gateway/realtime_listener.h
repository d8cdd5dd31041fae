#pragma once
// One dedicated database connection that LISTENs on the change channel and hands each payload
// to the realtime hub. It runs in its own thread (libpq, waiting on the socket) and reconnects
// after a lost connection. At most `maxBacklog` payloads are handed over and not yet released by
// the receiver; past that the listener stops reading, and further notifications wait in the
// database's queue rather than in the gateway's memory.

#include "pg_connection.h"

#include <QThread>

#include <atomic>

class RealtimeListener final : public QThread {
    Q_OBJECT
public:
    RealtimeListener(PgLogin login, QByteArray channel, int maxBacklog, QObject* parent = nullptr);
    ~RealtimeListener() override;
    void stop();
    // The receiver is done with `count` payloads (any thread).
    void release(int count);
    int backlog() const { return m_backlog; }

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
    int m_maxBacklog;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_backlog{0};
};
