#pragma once
// One dedicated database connection that LISTENs on the change channel and hands each payload
// to the realtime hub. It runs in its own thread (libpq, waiting on the socket) and reconnects
// after a lost connection. It proves its link by speaking on it: after a few seconds without a
// word from the server it sends a trivial query, and a link that does not answer it within the
// deadline (PgLink) is given up and connected again, as is one the keepalives found dead; what
// was notified meanwhile is lost, which relistened() tells. A receiver may bound its backlog: at most that many payloads, or that
// many bytes of them, handed over and not yet released; past that the listener stops reading, and
// further notifications wait in the database's queue rather than in the receiver's memory.

#include "pg_connection.h"

#include <QThread>

#include <algorithm>
#include <atomic>

class RealtimeListener final : public QThread {
    Q_OBJECT
public:
    RealtimeListener(PgLogin login, QByteArray channel, QObject* parent = nullptr);
    ~RealtimeListener() override;
    void stop();
    // Before start(): at most `max` payloads unreleased; the receiver then calls release() for
    // every payload it is done with. Without it the backlog is not bounded.
    void limitBacklog(int max) { m_maxBacklog = std::max(1, max); }
    // Before start(): at most `max` bytes of payloads unreleased (the receiver gives back each
    // payload's size as it releases it); one payload is always handed over.
    void limitBacklogBytes(qint64 max) { m_maxBacklogBytes = std::max<qint64>(1, max); }
    // Before start(): payloads read together are handed over together (notifiedTogether), which
    // costs the receiver one event for a burst rather than one per payload.
    void handOverTogether() { m_together = true; }
    // The receiver is done with `count` payloads of `bytes` together (any thread).
    void release(int count, qint64 bytes = 0);
    int backlog() const { return m_backlog; }
    qint64 backlogBytes() const { return m_backlogBytes; }

signals:
    // One NOTIFY payload (JSON text), delivered queued to the receiver's thread.
    void notified(const QByteArray& payload);
    // The payloads read together, in order (after handOverTogether()).
    void notifiedTogether(const QList<QByteArray>& payloads);
    // The LISTEN is in place (again, after a reconnect).
    void listening();
    // The LISTEN is in place again after its link was lost: what was notified in between
    // never arrives.
    void relistened();

protected:
    void run() override;

private:
    PgLogin m_login;
    QByteArray m_channel;
    bool m_together = false;
    int m_maxBacklog = 0;  // 0: no bound
    qint64 m_maxBacklogBytes = 0;  // 0: no bound
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_backlog{0};
    std::atomic<qint64> m_backlogBytes{0};
};
