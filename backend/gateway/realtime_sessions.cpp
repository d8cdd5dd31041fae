#include "realtime_sessions.h"

#include "batch_queue.h"
#include "platform/json.h"

#include <QHash>
#include <QMetaObject>

#include <memory>

namespace {

// How many checks one statement answers at most.
constexpr size_t kChecksPerStatement = 1000;
// The connection slot of the checking thread.
constexpr int kCheckSlot = 8;

}  // namespace

RealtimeSessionCheck::RealtimeSessionCheck(PgLogin login, QObject* parent) : QObject(parent), m_login(std::move(login)) {
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);  // the thread keeps its database connection
}

RealtimeSessionCheck::~RealtimeSessionCheck() { m_pool.waitForDone(); }

bool RealtimeSessionCheck::needed(const Json& claims) { return json::at(claims, "role") == "authenticated"; }

void RealtimeSessionCheck::check(const Json& claims, Done done) {
    // The check reads the role, the user, the session and the expiry of the claims, nothing else;
    // tokens of one session and one expiry share one check however their other claims differ. The
    // expiry is judged on the database's clock there, so a step of this gateway's clock cannot
    // stretch a socket's token.
    Json key = Json::object();
    key["role"] = json::at(claims, "role");
    key["sub"] = json::at(claims, "sub");
    key["session_id"] = json::at(claims, "session_id");
    if (const Json& exp = json::at(claims, "exp"); !exp.is_null()) key["exp"] = exp;
    ++m_pending;
    std::lock_guard lock(m_mutex);
    m_queue.push_back({json::dump(key), std::move(done)});
    if (m_running) return;
    m_running = true;
    m_pool.start([this] { run(); });
}

void RealtimeSessionCheck::run() {
    PgConnection& conn = PgConnection::forThread(m_login, kCheckSlot);
    for (;;) {
        const auto batch = takeBatch(m_mutex, m_queue, m_running, kChecksPerStatement);
        if (!batch) return;
        QHash<QByteArray, int> index;  // key -> its place in the statement
        QByteArray keys = "[";
        for (const Request& r : *batch) {
            if (index.contains(r.key)) continue;
            if (!index.isEmpty()) keys += ',';
            index.insert(r.key, int(index.size()));
            keys += r.key;
        }
        keys += ']';
        const PgResult result = conn.exec("SELECT auth.claims_live(c) FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS k(c, n) ORDER BY n",
                                          {keys});
        auto verdicts = std::make_shared<std::vector<Verdict>>(size_t(index.size()), Verdict::Unknown);
        if (result.ok && result.rows.size() == verdicts->size())
            for (size_t i = 0; i < verdicts->size(); ++i)
                (*verdicts)[i] = result.rows[i].front() == QByteArray("t") ? Verdict::Live : Verdict::Ended;
        QMetaObject::invokeMethod(
            this,
            [this, batch, verdicts, index] {
                for (Request& r : *batch) {
                    --m_pending;
                    r.done((*verdicts)[size_t(index.value(r.key))]);
                }
            },
            Qt::QueuedConnection);
    }
}
