#include "pg_connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <utility>

bool isConnectionLoss(const PgError& error) {
    return error.sqlstate.startsWith("08") || error.sqlstate == "57P01" || error.sqlstate == "57P02" || error.sqlstate == "57P03";
}

bool isDatabaseUnavailable(const PgError& error) { return isConnectionLoss(error) || error.sqlstate.startsWith("53"); }

std::optional<QByteArray> PgResult::scalar() const {
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
}

namespace {

struct ThreadConnections {
    std::map<int, std::unique_ptr<PgConnection>> bySlot;
};

thread_local ThreadConnections t_connections;
thread_local std::shared_ptr<PgCancel> t_cancel;
thread_local quint64 t_roundTrips = 0;
std::atomic<int> g_statementTimeoutMs{0};
std::atomic<int> g_lockTimeoutMs{0};
std::atomic<int> g_idleInTransactionTimeoutMs{0};
std::atomic<int> g_tokenLifetimeSeconds{0};
std::atomic<int> g_deadlineMs{PgLink{}.deadlineMs};
std::mutex g_linkMutex;
PgLink g_link;  // under g_linkMutex
// Cancel requests under way on threads of their own; past the bound a dropped session goes
// without one (the server ends it once it finds the session gone).
std::atomic<int> g_cancelsRunning{0};
constexpr int kMostCancelsRunning = 16;

// A value in libpq's conninfo syntax (for QtSql's connect options): quoted, with quotes and
// backslashes escaped.
QByteArray conninfoValue(const QByteArray& value) {
    QByteArray quoted = value;
    quoted.replace("\\", "\\\\").replace("'", "\\'");
    return '\'' + quoted + '\'';
}

void logLine(const QString& line) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
}

// Names the connections of the process, each once.
std::atomic<quint64> g_connectionNumber{0};
std::atomic<int> g_openSessions{0};

}  // namespace

void PgCancel::cancel() {
    std::unique_lock lock(m_mutex);
    m_cancelled = true;
    const std::shared_ptr<pg_cancel> running = m_running;
    if (!running) return;
    // Sent outside the lock: the statement's own deadline still ends its wait when a dead link
    // holds up the cancel request, and its session is then dropped without waiting for it.
    m_sending = true;
    lock.unlock();
    char reason[256];
    PQcancel(running.get(), reason, int(sizeof reason));
    lock.lock();
    m_sending = false;
    m_sent.notify_all();
}

bool PgCancel::cancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

PgCancelScope::PgCancelScope(std::shared_ptr<PgCancel> cancel) : m_previous(std::exchange(t_cancel, std::move(cancel))) {}

PgCancelScope::~PgCancelScope() { t_cancel = std::move(m_previous); }

void PgConnection::setSessionTimeouts(const PgTimeouts& timeouts) {
    g_statementTimeoutMs = std::max(0, timeouts.statementMs);
    g_lockTimeoutMs = std::max(0, timeouts.lockMs);
    g_idleInTransactionTimeoutMs = std::max(0, timeouts.idleInTransactionMs);
}

void PgConnection::setLink(const PgLink& link) {
    std::lock_guard lock(g_linkMutex);
    g_link = link;
    g_deadlineMs = std::max(1, link.deadlineMs);
}

PgLink PgConnection::link() {
    std::lock_guard lock(g_linkMutex);
    return g_link;
}

std::vector<std::pair<QByteArray, QByteArray>> PgConnection::linkParameters() {
    const PgLink l = link();
    std::vector<std::pair<QByteArray, QByteArray>> params{
        {"connect_timeout", QByteArray::number(std::clamp((std::max(1, l.deadlineMs) + 999) / 1000, 2, 10))},
        {"keepalives", "1"},
        {"keepalives_idle", QByteArray::number(l.keepaliveIdle)},
        {"keepalives_interval", QByteArray::number(l.keepaliveInterval)},
        {"keepalives_count", QByteArray::number(l.keepaliveCount)},
        {"tcp_user_timeout", QByteArray::number(l.tcpUserTimeoutMs)},
    };
    for (const auto& [key, value] : {std::pair{"sslmode", &l.sslMode}, std::pair{"sslrootcert", &l.sslRootCert},
                                     std::pair{"sslcert", &l.sslCert}, std::pair{"sslkey", &l.sslKey}})
        if (!value->isEmpty()) params.emplace_back(key, value->toUtf8());
    return params;
}

void PgConnection::cancelInBackground(pg_cancel* cancel) {
    if (!cancel) return;
    if (g_cancelsRunning.fetch_add(1) >= kMostCancelsRunning) {
        --g_cancelsRunning;
        PQfreeCancel(cancel);
        return;
    }
    std::thread([cancel] {
        // The session is dropped already: its server process may still go on with the rest of
        // what it was sent (the statements of a pipeline after the one that waited, a commit
        // waiting for a standby again) before it reads that its client left, so the cancel is sent
        // a few times over; a later one finds the process gone and does nothing.
        char reason[256];
        for (int round = 0; round < 4 && PQcancel(cancel, reason, int(sizeof reason)) == 1; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        PQfreeCancel(cancel);
        --g_cancelsRunning;
    }).detach();
}


void PgConnection::setTokenLifetime(int seconds) { g_tokenLifetimeSeconds = std::max(0, seconds); }

PgTimeouts PgConnection::sessionTimeouts() {
    return PgTimeouts{g_statementTimeoutMs.load(), g_lockTimeoutMs.load(), g_idleInTransactionTimeoutMs.load()};
}

QByteArray PgConnection::sessionOptions() {
    const PgTimeouts t = sessionTimeouts();
    return "-c statement_timeout=" + QByteArray::number(t.statementMs) + " -c lock_timeout=" + QByteArray::number(t.lockMs) +
           " -c idle_in_transaction_session_timeout=" + QByteArray::number(t.idleInTransactionMs);
}

bool PgConnection::startRunning(PgError* error) {
    if (!t_cancel) return true;
    std::lock_guard lock(t_cancel->m_mutex);
    if (t_cancel->m_cancelled) {
        error->sqlstate = "57014";
        error->message = QStringLiteral("canceling statement due to user request");
        return false;
    }
    t_cancel->m_running = std::shared_ptr<pg_cancel>(PQgetCancel(m_conn), [](pg_cancel* c) {
        if (c) PQfreeCancel(c);
    });
    return true;
}

void PgConnection::stopRunning() {
    if (!t_cancel) return;
    std::unique_lock lock(t_cancel->m_mutex);
    // A cancel under way reaches the server before the session runs anything else; a session
    // dropped meanwhile runs nothing more.
    if (isOpen()) t_cancel->m_sent.wait(lock, [] { return !t_cancel->m_sending; });
    t_cancel->m_running.reset();
}

quint64 PgConnection::roundTrips() { return t_roundTrips; }

PgConnection& PgConnection::forThread(const PgLogin& login, int slot) {
    auto& entry = t_connections.bySlot[slot];
    if (!entry) {
        const QString name = QStringLiteral("tivorn-db-%1-%2").arg(++g_connectionNumber).arg(slot);
        entry.reset(new PgConnection(login, name));
    }
    return *entry;
}

int PgConnection::openSessions() { return g_openSessions.load(); }

PgConnection::PgConnection(PgLogin login, QString name) : m_login(std::move(login)), m_name(std::move(name)) {}

PgConnection::~PgConnection() {
    // At thread exit: the session is closed through the handle kept, the handle let go, and only
    // then the registration removed (its driver goes with it).
    closeSession();
    if (m_db.isValid()) {
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
}

bool PgConnection::isOpen() const { return m_conn && !m_broken && PQstatus(m_conn) == CONNECTION_OK; }

bool PgConnection::stillConnected() {
    // A server that ends a session it is not running a statement for (its postmaster died, an
    // administrator ended it, it shuts down) says why and closes the socket; libpq learns of it
    // only when it next reads. Read now: the reason, then the end. A few rounds at most (a
    // notice and the end may arrive apart).
    for (int round = 0; round < 4; ++round) {
        if (!isOpen()) return false;
        pollfd waiting{PQsocket(m_conn), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) return true;
        if (PQconsumeInput(m_conn) != 1) return false;
    }
    return isOpen();
}

bool PgConnection::ensureOpen(PgError* error) {
    if (m_lostTransaction) {
        error->sqlstate = "08003";
        error->message = QStringLiteral("the database session ended inside a transaction");
        return false;
    }
    if (isOpen()) m_inTransaction = PQtransactionStatus(m_conn) != PQTRANS_IDLE;
    if (isOpen() && stillConnected()) return true;
    if (m_conn && m_inTransaction) {
        // Whatever the transaction did is gone: nothing more of it may run on a new session, out of
        // it, and its COMMIT must not answer well. Opened again once it is rolled back.
        m_lostTransaction = true;
        error->sqlstate = "08003";
        error->message = QStringLiteral("the database session ended inside a transaction");
        return false;
    }
    m_inTransaction = false;
    closeSession();
    if (!m_db.isValid()) m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    QSqlDatabase& db = m_db;
    db.setHostName(m_login.host);
    db.setPort(m_login.port);
    db.setDatabaseName(m_login.database);
    db.setUserName(m_login.user);
    db.setPassword(m_login.password);
    QByteArray options = "application_name=tivorn-backend";
    for (const auto& [key, value] : linkParameters()) options += ';' + key + '=' + conninfoValue(value);
    db.setConnectOptions(QString::fromUtf8(options));
    m_conn = nullptr;
    m_broken = false;
    if (!db.open()) {
        error->sqlstate = "08000";
        // The driver's text names host and user, never the password.
        error->message = QStringLiteral("database connection failed: %1").arg(db.lastError().databaseText().trimmed());
        return false;
    }
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0) {
        error->sqlstate = "08000";
        error->message = QStringLiteral("database driver handle is not a PostgreSQL connection");
        return false;
    }
    m_conn = *static_cast<PGconn* const*>(handle.data());
    m_counted = true;
    ++g_openSessions;
    m_prepared.clear();  // a new session has none
    // Statements are sent and their answers awaited here, each wait bounded by the deadline.
    PQsetnonblocking(m_conn, 1);
    // Times in replies are UTC, as the hosted service's are. No statement runs longer than the
    // time-out: a query that would (a request nesting embeds without end) ends with 57014. No
    // statement waits long for a lock, and a transaction left idle (its process paused) ends.
    // The database checks a token's expiry against the lifetime tokens are issued with (none: unset).
    const PgTimeouts timeouts = sessionTimeouts();
    const int lifetime = g_tokenLifetimeSeconds.load();
    const PgResult tz = exec("SELECT set_config('TimeZone', 'UTC', false), set_config('statement_timeout', $1, false), "
                             "set_config('lock_timeout', $2, false), set_config('idle_in_transaction_session_timeout', $3, false), "
                             "set_config('tivorn.token_lifetime', $4, false)",
                             {QByteArray::number(timeouts.statementMs), QByteArray::number(timeouts.lockMs),
                              QByteArray::number(timeouts.idleInTransactionMs), lifetime > 0 ? QByteArray::number(lifetime) : QByteArray("")});
    if (!tz.ok) {
        // Never used without its settings: opened again for the next statement.
        m_broken = true;
        *error = tz.error;
        return false;
    }
    return true;
}

namespace {

std::vector<const char*> valuesOf(const PgParams& params) {
    std::vector<const char*> values;
    values.reserve(size_t(params.size()));
    for (const auto& p : params) values.push_back(p ? p->constData() : nullptr);
    return values;
}

// Reads one result of libpq into ours; `res` may be null (the connection failed).
PgResult toResult(PGresult* res, PGconn* conn) {
    PgResult result;
    const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        result.ok = true;
        const int nrows = PQntuples(res);
        const int ncols = PQnfields(res);
        result.rows.resize(static_cast<size_t>(nrows));
        for (int r = 0; r < nrows; ++r) {
            auto& row = result.rows[static_cast<size_t>(r)];
            row.reserve(static_cast<size_t>(ncols));
            for (int c = 0; c < ncols; ++c) {
                if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
                else row.emplace_back(QByteArray(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
            }
        }
        const char* tuples = PQcmdTuples(res);
        result.affected = tuples && *tuples ? QByteArray(tuples).toLongLong() : nrows;
    } else if (status == PGRES_PIPELINE_ABORTED) {
        result.error.sqlstate = "25P02";  // in_failed_sql_transaction: skipped after a failure
        result.error.message = QStringLiteral("skipped after an earlier statement failed");
    } else {
        auto field = [res](int code) {
            const char* v = res ? PQresultErrorField(res, code) : nullptr;
            return v ? QString::fromUtf8(v) : QString();
        };
        result.error.sqlstate = field(PG_DIAG_SQLSTATE).toLatin1();
        result.error.message = field(PG_DIAG_MESSAGE_PRIMARY);
        result.error.detail = field(PG_DIAG_MESSAGE_DETAIL);
        result.error.hint = field(PG_DIAG_MESSAGE_HINT);
        if (result.error.message.isEmpty()) result.error.message = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        if (result.error.sqlstate.isEmpty()) result.error.sqlstate = PQstatus(conn) == CONNECTION_OK ? "XX000" : "08006";
    }
    return result;
}

}  // namespace

void PgConnection::expect(bool commits, bool leavesTransaction) {
    m_timedOut = false;
    m_commits = commits;
    m_leavesTransaction = leavesTransaction;
}

bool PgConnection::flushOut(const QDeadlineTimer& deadline) {
    for (;;) {
        const int state = PQflush(m_conn);
        if (state <= 0) return state == 0;
        pollfd waiting{PQsocket(m_conn), POLLIN | POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            giveUp();
            return false;
        }
        if ((waiting.revents & POLLIN) && PQconsumeInput(m_conn) != 1) return false;
    }
}

bool PgConnection::awaitResult(const QDeadlineTimer& deadline) {
    while (PQisBusy(m_conn)) {
        pollfd waiting{PQsocket(m_conn), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        if (ready == 0) {
            giveUp();
            return false;
        }
        // A failed read leaves the failure for PQgetResult to report, without waiting.
        if (PQconsumeInput(m_conn) != 1 && PQstatus(m_conn) != CONNECTION_OK) return true;
    }
    return true;
}

PGresult* PgConnection::nextResult(const QDeadlineTimer& deadline) {
    if (m_timedOut || !m_conn) return nullptr;
    if (!awaitResult(deadline)) return nullptr;
    return PQgetResult(m_conn);
}

void PgConnection::giveUp() {
    m_timedOut = true;
    // The server learns of it from a cancel request (which ends a commit's wait for a standby and
    // lets go of its locks); the request goes over a connection of its own, which a dead link could
    // hold, so from another thread.
    cancelInBackground(PQgetCancel(m_conn));
    const int ms = g_deadlineMs.load();
    if (m_commits)
        logLine(QStringLiteral("a commit was not confirmed within %1 ms (is a synchronous standby away, or the link to the "
                               "database down?); it may have been applied; the session was dropped")
                    .arg(ms));
    else
        logLine(QStringLiteral("the database did not answer within %1 ms (is the link to it down?); the statement was "
                               "cancelled and the session dropped")
                    .arg(ms));
    drop();
}

PgError PgConnection::sendFailed() {
    if (m_timedOut) return timedOutError();
    PgError error;
    error.sqlstate = "08006";
    error.message = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
    // The connection is in an unknown state: dropped, the next statement opens a new session.
    m_broken = true;
    return error;
}

PgError PgConnection::timedOutError() const {
    PgError error;
    error.sqlstate = kPgDeadlineState;
    const int ms = g_deadlineMs.load();
    if (m_commits) {
        error.message = QStringLiteral("The database did not confirm the write within %1 ms: it may have been applied "
                                       "(a commit is applied on the database before a synchronous standby confirms it)")
                            .arg(ms);
        error.hint = QStringLiteral("Read the data back before repeating the write.");
    } else {
        error.message = QStringLiteral("The database did not answer within %1 ms: the link to it may be down; nothing was applied")
                            .arg(ms);
        error.hint = QStringLiteral("Try again shortly.");
    }
    return error;
}

void PgConnection::drop() {
    // Nothing of a transaction left open on it may run on the next session.
    if (m_conn && m_leavesTransaction) m_lostTransaction = true;
    m_prepared.clear();
    closeSession();
}

void PgConnection::closeSession() {
    m_conn = nullptr;
    if (m_counted) {
        m_counted = false;
        --g_openSessions;
    }
    if (m_db.isOpen()) m_db.close();
}

namespace {

bool isCommit(const QByteArray& sql) {
    const QByteArray word = sql.trimmed().toUpper();
    return word == "COMMIT" || word == "END" || word.startsWith("COMMIT ") || word.startsWith("END ");
}

bool isBegin(const QByteArray& sql) {
    const QByteArray word = sql.trimmed().toUpper();
    return word == "BEGIN" || word.startsWith("BEGIN ") || word.startsWith("START TRANSACTION");
}

}  // namespace

PgResult PgConnection::exec(const QByteArray& sql, const PgParams& params) {
    PgResult result;
    if (!ensureOpen(&result.error)) return result;
    if (!startRunning(&result.error)) return result;
    struct Running {
        PgConnection* conn;
        ~Running() { conn->stopRunning(); }
    } running{this};
    const QDeadlineTimer deadline(g_deadlineMs.load());
    expect(isCommit(sql) || (!m_inTransaction && !isBegin(sql)), m_inTransaction || isBegin(sql));
    const std::vector<const char*> values = valuesOf(params);
    ++t_roundTrips;
    if (PQsendQueryParams(m_conn, sql.constData(), static_cast<int>(values.size()), nullptr, values.empty() ? nullptr : values.data(),
                          nullptr, nullptr, 0) != 1 ||
        !flushOut(deadline)) {
        result.error = sendFailed();
        return result;
    }
    // The last result is the statement's (a failure after a first result would follow it).
    bool any = false;
    while (PGresult* res = nextResult(deadline)) {
        result = toResult(res, m_conn);
        any = true;
        PQclear(res);
    }
    if (m_timedOut) result = PgResult{.ok = false, .error = timedOutError(), .rows = {}, .affected = 0};
    else if (!any) result = toResult(nullptr, m_conn);
    return result;
}

PgResult PgConnection::execRows(const QByteArray& sql, const PgParams& params, const RowSink& sink) {
    PgResult result;
    if (!ensureOpen(&result.error)) return result;
    if (!startRunning(&result.error)) return result;
    struct Running {
        PgConnection* conn;
        ~Running() { conn->stopRunning(); }
    } running{this};
    const QDeadlineTimer deadline(g_deadlineMs.load());
    expect(!m_inTransaction, m_inTransaction);
    const std::vector<const char*> values = valuesOf(params);
    ++t_roundTrips;
    if (PQsendQueryParams(m_conn, sql.constData(), static_cast<int>(values.size()), nullptr, values.empty() ? nullptr : values.data(),
                          nullptr, nullptr, 0) != 1) {
        result.error = sendFailed();
        return result;
    }
    PQsetSingleRowMode(m_conn);
    if (!flushOut(deadline)) {
        result.error = sendFailed();
        return result;
    }
    bool stopped = false;
    qint64 given = 0;
    // The deadline bounds each wait for the next row: a long answer that keeps coming is the
    // statement time-out's to end, a link that stops is this side's.
    QDeadlineTimer rowDeadline = deadline;
    while (PGresult* res = nextResult(rowDeadline)) {
        rowDeadline = QDeadlineTimer(g_deadlineMs.load());
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_SINGLE_TUPLE) {
            if (!stopped) {
                const int ncols = PQnfields(res);
                std::vector<std::optional<QByteArray>> row;
                row.reserve(static_cast<size_t>(ncols));
                for (int c = 0; c < ncols; ++c) {
                    if (PQgetisnull(res, 0, c)) row.emplace_back(std::nullopt);
                    else row.emplace_back(QByteArray(PQgetvalue(res, 0, c), PQgetlength(res, 0, c)));
                }
                PQclear(res);
                res = nullptr;
                if (sink(row)) {
                    ++given;
                } else {
                    // The server stops producing; what it sent meanwhile is read and dropped.
                    stopped = true;
                    if (PGcancel* cancel = PQgetCancel(m_conn)) {
                        char reason[256];
                        PQcancel(cancel, reason, int(sizeof reason));
                        PQfreeCancel(cancel);
                    }
                }
            }
        } else {
            result = toResult(res, m_conn);
            result.rows.clear();
        }
        if (res) PQclear(res);
    }
    if (m_timedOut) {
        result = PgResult{.ok = false, .error = timedOutError(), .rows = {}, .affected = given};
        return result;
    }
    result.affected = given;
    if (stopped) {
        result.ok = false;
        result.error.sqlstate = "57014";
        result.error.message = QStringLiteral("canceling statement: its rows were no longer wanted");
    }
    return result;
}

PgResult PgConnection::exec(const PgStatement& statement) {
    if (!statement.keep) return exec(statement.sql, statement.params);
    return std::move(execPipeline({statement}).front());
}

std::vector<PgResult> PgConnection::execPipeline(const std::vector<PgStatement>& statements) {
    std::vector<PgResult> results(statements.size());
    PgError error;
    const auto failAll = [&](const PgError& why) {
        for (PgResult& r : results) r = PgResult{.ok = false, .error = why, .rows = {}, .affected = 0};
        return results;
    };
    if (!ensureOpen(&error)) return failAll(error);
    if (!startRunning(&error)) return failAll(error);
    struct Running {
        PgConnection* conn;
        ~Running() { conn->stopRunning(); }
    } running{this};
    if (PQenterPipelineMode(m_conn) != 1) {
        // Not idle (cannot happen between requests): one statement at a time instead.
        stopRunning();
        for (size_t i = 0; i < statements.size(); ++i) results[i] = exec(statements[i].sql, statements[i].params);
        return results;
    }
    ++t_roundTrips;
    const QDeadlineTimer deadline(g_deadlineMs.load());
    {
        // Whether the round trip may commit, and whether it leaves a transaction open.
        bool commits = !m_inTransaction && !isBegin(statements.front().sql);
        bool open = m_inTransaction;
        for (const PgStatement& statement : statements) {
            if (isBegin(statement.sql)) open = true;
            if (isCommit(statement.sql)) {
                commits = commits || open;
                open = false;
            }
            commits = commits || statement.own;
        }
        expect(commits, open);
    }
    // The name each kept statement runs under, and whether it is prepared in this round trip.
    std::vector<QByteArray> names(statements.size());
    std::vector<bool> preparing(statements.size(), false);
    bool sent = true;
    for (size_t i = 0; i < statements.size() && sent; ++i) {
        const PgStatement& statement = statements[i];
        const std::vector<const char*> values = valuesOf(statement.params);
        const int count = static_cast<int>(values.size());
        const char* const* data = values.empty() ? nullptr : values.data();
        if (!statement.keep) {
            sent = PQsendQueryParams(m_conn, statement.sql.constData(), count, nullptr, data, nullptr, nullptr, 0) == 1;
            if (statement.own && i + 1 < statements.size()) sent = sent && PQpipelineSync(m_conn) == 1;
            continue;
        }
        names[i] = m_prepared.value(statement.sql);
        if (names[i].isEmpty()) {
            names[i] = "tivorn_" + QByteArray::number(++m_preparedCount);
            preparing[i] = true;
            sent = PQsendPrepare(m_conn, names[i].constData(), statement.sql.constData(), count, nullptr) == 1;
        }
        sent = sent && PQsendQueryPrepared(m_conn, names[i].constData(), count, data, nullptr, nullptr, 0) == 1;
        // Its own end: committed (or failed) by itself, whatever becomes of the statements after it.
        if (statement.own && i + 1 < statements.size()) sent = sent && PQpipelineSync(m_conn) == 1;
    }
    sent = sent && PQpipelineSync(m_conn) == 1 && flushOut(deadline);
    if (m_timedOut) return failAll(timedOutError());
    if (!sent) {
        error.sqlstate = "08006";
        error.message = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        // The connection is in an unknown state: dropped, the next statement opens a new session
        // (with the session's settings, which a reset of libpq's alone would not make).
        m_broken = true;
        return failAll(error);
    }
    // Each statement's result is followed by a null; the sync's marker ends the pipeline.
    const auto next = [this, &deadline] {
        PGresult* res = nextResult(deadline);
        PgResult result = m_timedOut ? PgResult{.ok = false, .error = timedOutError(), .rows = {}, .affected = 0} : toResult(res, m_conn);
        if (res) PQclear(res);
        while (PGresult* extra = nextResult(deadline)) PQclear(extra);
        return result;
    };
    for (size_t i = 0; i < statements.size(); ++i) {
        if (preparing[i]) {
            PgResult prepared = next();
            if (prepared.ok) m_prepared.insert(statements[i].sql, names[i]);
            results[i] = next();
            // A text the server would not prepare: its own failure says why, not the skip.
            if (!prepared.ok) results[i] = std::move(prepared);
        } else {
            results[i] = next();
        }
        // A kept statement the server no longer has, or whose result columns changed with the
        // schema, is prepared anew under a fresh name the next time.
        if (!names[i].isEmpty() && (results[i].error.sqlstate == "26000" || results[i].error.sqlstate == "0A000"))
            m_prepared.remove(statements[i].sql);
        // The end of its own transaction: the statements after it start afresh.
        if (statements[i].own && i + 1 < statements.size()) {
            if (PGresult* res = nextResult(deadline)) PQclear(res);
        }
    }
    while (PGresult* res = nextResult(deadline)) {
        const bool synced = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
        PQclear(res);
        if (synced) break;
    }
    // Past the deadline the session is gone: what was answered before it stands, the rest says
    // why it has no answer.
    if (m_timedOut) return results;
    PQexitPipelineMode(m_conn);
    return results;
}

PgResult PgConnection::begin() {
    return std::move(beginWith({}).front());
}

std::vector<PgResult> PgConnection::beginWith(const std::vector<PgStatement>& statements) {
    std::vector<PgStatement> all{{"BEGIN", {}, true}};
    all.insert(all.end(), statements.begin(), statements.end());
    for (int attempt = 1;; ++attempt) {
        rollback();
        const bool hadSession = isOpen();
        std::vector<PgResult> results = execPipeline(all);
        // A session that ended between the check for it and the statements (or while they ran):
        // the transaction they opened ended with it, so they run again on a new one, once. Not
        // after a deadline passed: the request has waited its time already.
        const bool lost = std::any_of(results.begin(), results.end(), [](const PgResult& r) { return isConnectionLoss(r.error); });
        if (!lost || m_timedOut || !hadSession || isOpen() || attempt == 2) return results;
    }
}

void PgConnection::rollback() {
    m_lostTransaction = false;
    m_inTransaction = false;
    // Not through exec: a cancelled request still ends its transaction.
    if (isOpen() && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
        ++t_roundTrips;
        const QDeadlineTimer deadline(g_deadlineMs.load());
        expect(false, false);
        if (PQsendQuery(m_conn, "ROLLBACK") != 1 || !flushOut(deadline)) {
            if (!m_timedOut) m_broken = true;
            return;
        }
        while (PGresult* res = nextResult(deadline)) PQclear(res);
    }
}
