/*
 * Turns take, release, heartbeat and leave requests into batched SQL on one pool thread. Callers
 * queue requests under m_mutex; run() drains them, keeps the gateway's rows alive, counts the
 * batch's changes in one statement, updates m_held and posts the answers back to the object's
 * thread. m_held is the record from which restore() rewrites the rows whenever m_written is false.
 */
#include "realtime_counts.h"

#include "batch_queue.h"
#include "platform/json.h"

#include <QMetaObject>

#include <cstdio>
#include <memory>

namespace {

// How many requests one statement answers at most.
constexpr size_t kRequestsPerStatement = 1000;
// The connection slot of the counting thread.
constexpr int kCountSlot = 9;

QByteArray kindName(RealtimeCounts::Kind kind) { return kind == RealtimeCounts::Kind::User ? "user" : "address"; }

}  // namespace

RealtimeCounts::RealtimeCounts(PgLogin login, QObject* parent) : QObject(parent), m_login(std::move(login)) {
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);  // the thread keeps its database connection
    m_heartbeat.setInterval(kHeartbeatSeconds * 1000);
    connect(&m_heartbeat, &QTimer::timeout, this, [this] { enqueue({Request::Op::Heartbeat, {}, {}, 0, {}}); });
    m_heartbeat.start();
    // Queued at once rather than after the first interval: m_written is still false, so this run
    // goes through restore() and writes the gateway's counts.
    enqueue({Request::Op::Heartbeat, {}, {}, 0, {}});
}

RealtimeCounts::~RealtimeCounts() {
    m_heartbeat.stop();
    // Leave is queued behind all earlier requests, and the wait below lets run() finish with them
    // before the members it uses are destroyed.
    enqueue({Request::Op::Leave, {}, {}, 0, {}});
    m_pool.waitForDone();
}

void RealtimeCounts::take(Kind kind, const QString& subject, int cap, Done done) {
    ++m_pending;
    enqueue({Request::Op::Take, kindName(kind), subject, cap, std::move(done)});
}

void RealtimeCounts::release(Kind kind, const QString& subject) { enqueue({Request::Op::Release, kindName(kind), subject, 0, {}}); }

void RealtimeCounts::enqueue(Request request) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(request));
    // A run in progress picks the request up itself; starting another only when none runs keeps
    // the batches in order.
    if (m_running) return;
    m_running = true;
    m_pool.start([this] { run(); });
}

// Sends the whole of m_held, not a difference, so it needs no knowledge of what the database still
// has.
bool RealtimeCounts::restore(PgConnection& conn) {
    Json counts = Json::array();
    for (const auto& [key, n] : m_held)
        if (n > 0) counts.push_back(Json{{"k", key.first.toStdString()}, {"s", key.second.toStdString()}, {"n", n}});
    m_written = conn.exec("SELECT private.realtime_restore_channels($1::uuid, $2::jsonb)",
                          {m_gateway.toByteArray(QUuid::WithoutBraces), json::dump(counts)})
                    .ok;
    if (!m_written) std::fprintf(stderr, "tivorn-backend: realtime channel counts cannot be written; retrying\n");
    return m_written;
}

void RealtimeCounts::run() {
    PgConnection& conn = PgConnection::forThread(m_login, kCountSlot);
    const QByteArray gateway = m_gateway.toByteArray(QUuid::WithoutBraces);
    for (;;) {
        const auto batch = takeBatch(m_mutex, m_queue, m_running, kRequestsPerStatement);
        if (!batch) return;
        bool heartbeat = false, leave = false;
        Json changes = Json::array();
        for (const Request& r : *batch) {
            if (r.op == Request::Op::Heartbeat) heartbeat = true;
            if (r.op == Request::Op::Leave) leave = true;
            if (r.op == Request::Op::Take || r.op == Request::Op::Release)
                changes.push_back(Json{{"k", r.kind.toStdString()}, {"s", r.subject.toStdString()}, {"d", r.op == Request::Op::Take ? 1 : -1},
                                       {"c", r.cap}});
        }
        // Skipped while the rows are known to be missing, since restore() below writes them
        // anyway.
        if (heartbeat && m_written) {
            const PgResult r = conn.exec("SELECT private.realtime_gateway_heartbeat($1::uuid, $2::int)",
                                         {gateway, QByteArray::number(kLapseSeconds)});
            // Lapsed (the database was away, or this process stalled): other gateways no longer
            // count these channels, so they are written again.
            if (!r.ok || r.scalar() != QByteArray("t")) m_written = false;
        }
        if (!m_written) restore(conn);
        std::vector<Verdict> verdicts;
        // When restore() failed, no statement is sent: `verdicts` stays empty, takes are answered
        // Unknown, and releases still lower m_held.
        if (!changes.empty() && m_written) {
            const PgParams params{gateway, QByteArray::number(kLapseSeconds), json::dump(changes)};
            const QByteArray sql = "SELECT private.realtime_count_channels($1::uuid, $2::int, $3::jsonb)::text";
            PgResult r = conn.exec(sql, params);
            if (r.ok && !r.scalar()) {
                // The counts lapsed since the heartbeat: written again, then counted.
                if (restore(conn)) r = conn.exec(sql, params);
            }
            // The answer is a boolean array as text: {t,f} loses its braces and splits into t and
            // f, one per change in the order sent. A differing number of answers is treated as a
            // failure.
            const QList<QByteArray> answers = r.ok && r.scalar() ? r.scalar()->mid(1, r.scalar()->size() - 2).split(',') : QList<QByteArray>();
            if (answers.size() == qsizetype(changes.size())) {
                for (const QByteArray& a : answers) verdicts.push_back(a == "t" ? Verdict::Taken : Verdict::Full);
            } else {
                m_written = false;  // what the rows hold is not known: written again next time
            }
        }
        // What this gateway's rows hold now, taken places and releases alike: a release that
        // could not be written is written with the rest when the counts are restored.
        size_t next = 0;
        auto answers = std::make_shared<std::vector<std::pair<Done, Verdict>>>();
        for (Request& r : *batch) {
            if (r.op != Request::Op::Take && r.op != Request::Op::Release) continue;
            const Verdict v = next < verdicts.size() ? verdicts[next] : Verdict::Unknown;
            // Advances for releases too, because they have an answer of their own: for take,
            // release, take the second take reads the third answer.
            ++next;
            int& held = m_held[{r.kind, r.subject}];
            if (r.op == Request::Op::Release) held = std::max(0, held - 1);
            else if (v == Verdict::Taken) ++held;
            // Also drops the entry that the lookup above created for a refused take. `held` refers
            // into the map, so it must not be used after this.
            if (held == 0) m_held.erase({r.kind, r.subject});
            if (r.op == Request::Op::Take) answers->emplace_back(std::move(r.done), v);
        }
        // Comes after the batch's changes, so none of them is counted again once the rows are
        // given back.
        if (leave) {
            conn.exec("SELECT private.realtime_gateway_leave($1::uuid)", {gateway});
            m_held.clear();
            m_written = false;
        }
        if (answers->empty()) continue;
        // m_pending and the callbacks belong to the object's thread, so a batch's answers go there
        // together, in request order.
        QMetaObject::invokeMethod(
            this,
            [this, answers] {
                for (auto& [done, verdict] : *answers) {
                    // Lowered before the callback runs, so pending() no longer includes the
                    // request being answered.
                    --m_pending;
                    if (done) done(verdict);
                }
            },
            Qt::QueuedConnection);
    }
}
