#pragma once
// The realtime channels of each user and of each client address, counted in the database so that
// every gateway sharing it holds one cap between them (private.realtime_count_channels: one
// statement that counts and decides under a lock of the subject).
//
// This gateway writes its own rows under an id of its own and keeps them alive with a heartbeat;
// rows whose heartbeat lapses no longer count and are removed, so the channels of a gateway that
// dies are given back after the lapse. The counting thread knows what this gateway's rows should
// hold, and writes them again whenever they were lost (a lapse while the database was away, a
// failed statement, a restart of the database). Requests are answered in the order they were
// made; those queued while a statement runs go together in the next one.

#include "pg_connection.h"

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

class RealtimeCounts final : public QObject {
    Q_OBJECT
public:
    enum class Kind { User, Address };
    // Unknown: the database could not be asked (the place is not taken).
    enum class Verdict { Taken, Full, Unknown };
    using Done = std::function<void(Verdict)>;

    // How often the heartbeat is written, and how long counts last without one.
    static constexpr int kHeartbeatSeconds = 5;
    static constexpr int kLapseSeconds = 30;

    explicit RealtimeCounts(PgLogin login, QObject* parent = nullptr);
    // Gives back every count of this gateway.
    ~RealtimeCounts() override;

    // Takes a place for one more channel of `subject` if all gateways' channels of it stay within
    // `cap`; `done` runs on this object's thread with the answer.
    void take(Kind kind, const QString& subject, int cap, Done done);
    // Gives back a place taken before.
    void release(Kind kind, const QString& subject);
    // Requests whose answer has not come back yet.
    int pending() const { return m_pending; }
    QUuid gateway() const { return m_gateway; }

private:
    struct Request {
        enum class Op { Take, Release, Heartbeat, Leave } op = Op::Take;
        QByteArray kind;
        QString subject;
        int cap = 0;
        Done done;
    };
    void enqueue(Request request);
    void run();  // on the pool's thread
    // On the pool's thread: writes this gateway's counts again; false when that failed.
    bool restore(PgConnection& conn);

    PgLogin m_login;
    const QUuid m_gateway = QUuid::createUuid();
    QThreadPool m_pool;  // one thread, keeping its connection
    QTimer m_heartbeat;
    std::mutex m_mutex;
    std::vector<Request> m_queue;  // guarded by m_mutex
    bool m_running = false;        // guarded by m_mutex
    int m_pending = 0;             // this object's thread only
    // The pool's thread only: what this gateway's rows hold, and whether the database has them.
    std::map<std::pair<QByteArray, QString>, int> m_held;
    bool m_written = false;
};
