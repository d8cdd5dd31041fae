#pragma once
// Whether access tokens' sessions are still live, decided as every data request decides it (the
// session exists for its user and the user is not banned: auth.claims_live), asked off the main
// thread. Checks queued while one runs go together in the next statement, each session once, so
// a client joining a hundred channels costs a statement or two rather than a hundred.

#include "pg_connection.h"

#include "platform/json_fwd.h"

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <mutex>
#include <vector>

class RealtimeSessionCheck final : public QObject {
    Q_OBJECT
public:
    // Unknown: the database could not be asked (the check is refused, never taken as live).
    enum class Verdict { Live, Ended, Unknown };
    using Done = std::function<void(Verdict)>;

    explicit RealtimeSessionCheck(PgLogin login, QObject* parent = nullptr);
    ~RealtimeSessionCheck() override;

    // Whether a token with `claims` needs a check at all: the data API checks only signed-in users.
    static bool needed(const Json& claims);
    // Queues a check; `done` runs on this object's thread once the answer is in.
    void check(const Json& claims, Done done);
    // Checks queued or running whose `done` has not run yet.
    int pending() const { return m_pending; }

private:
    struct Request {
        QByteArray key;  // what the check reads of the claims, as JSON text
        Done done;
    };
    void run();  // on the pool's thread

    PgLogin m_login;
    QThreadPool m_pool;  // one thread, keeping its connection
    std::mutex m_mutex;
    std::vector<Request> m_queue;  // guarded by m_mutex
    bool m_running = false;        // guarded by m_mutex
    int m_pending = 0;             // this object's thread only
};
