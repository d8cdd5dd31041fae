#pragma once
// One database connection per pool thread, opened through QtSql's PostgreSQL driver. Statements go
// through libpq's parameterised execution on that connection, so every value travels apart from
// the SQL text and errors keep their separate fields (code, message, detail, hint).

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_cancel;
struct pg_result;

struct PgError {
    QByteArray sqlstate;
    QString message;
    QString detail;
    QString hint;
};

struct PgResult {
    bool ok = false;
    PgError error;  // when !ok
    std::vector<std::vector<std::optional<QByteArray>>> rows;
    qint64 affected = 0;

    // The first column of the first row (a statement that answers one JSON text), or none.
    std::optional<QByteArray> scalar() const;
};

using PgParams = QList<std::optional<QByteArray>>;

struct PgStatement {
    QByteArray sql;
    PgParams params;
    // Kept prepared on the connection after its first use, so that the server parses and plans
    // the text once per connection rather than on every request. Only for fixed texts that a
    // busy path runs over and over: each distinct text stays on the server while the
    // connection lasts.
    bool keep = false;
    // In a pipeline: committed by itself, before the statements after it run (a Sync follows it).
    // A statement that must stay whatever becomes of the transaction sent after it, such as a rate
    // count sent in the same round trip as the request's BEGIN.
    bool own = false;
};

// Whether `error` says the session is gone (SQLSTATE class 08, or the server ending it: 57P01
// admin shutdown, 57P02 crash shutdown, 57P03 cannot connect now). A statement the database did
// not answer within the link's deadline counts as one: its session was dropped.
bool isConnectionLoss(const PgError& error);

// Whether the database is out of reach (isConnectionLoss) or refuses for lack of room (class 53:
// disk, memory, connections): every API answers these 503, never 500.
bool isDatabaseUnavailable(const PgError& error);

// The SQLSTATE of a statement the database did not answer within the deadline (class 08: the
// session is gone). Its message says what was waited for, and for a write whether it may have
// been applied.
inline constexpr const char* kPgDeadlineState = "08T01";

// What every session opened from now on sets for itself (milliseconds; 0: none): no statement
// runs longer than `statementMs`, none waits longer than `lockMs` for a lock, and a session that
// stays idle inside a transaction longer than `idleInTransactionMs` is ended by the server, so a
// process paused between two statements of a transaction (a stop signal, a stalled thread) lets
// go of the rows it locked.
struct PgTimeouts {
    int statementMs = 0;
    int lockMs = 0;
    int idleInTransactionMs = 0;
};

// How every connection of the process reaches its database, set once at start. A link that drops
// packets rather than refusing them is found dead by TCP keepalives (a probe after `keepaliveIdle`
// seconds of silence, then every `keepaliveInterval` seconds, `keepaliveCount` unanswered ending
// it) and by the user time-out (data unacknowledged that many milliseconds), both the kernel's.
// Every statement, pipeline and commit waits at most `deadlineMs` for its answer: past it the
// statement is cancelled on the server (when the cancel can reach it), the session is dropped and
// the caller gets kPgDeadlineState; the next statement opens a new session. A connection attempt
// waits at most as long, within 2 to 10 s. The TLS values are libpq's sslmode, sslrootcert,
// sslcert and sslkey (empty: libpq's own default, which its PGSSL* environment may set).
struct PgLink {
    int deadlineMs = 20000;
    int keepaliveIdle = 5;
    int keepaliveInterval = 2;
    int keepaliveCount = 5;
    int tcpUserTimeoutMs = 15000;
    QString sslMode;
    QString sslRootCert;
    QString sslCert;
    QString sslKey;
};

struct PgLogin {
    QString host;
    int port = 5432;
    QString database;
    QString user;
    QString password;
};

// Lets another thread stop what the statements of one request are doing (its client went away):
// the statement running at the time is cancelled on the server, and any later statement of the
// request fails at once (SQLSTATE 57014) without reaching the server. Thread-safe.
class PgCancel {
public:
    void cancel();
    bool cancelled() const;

private:
    friend class PgConnection;
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::shared_ptr<pg_cancel> m_running;  // the running statement's cancel handle
    // A cancel request is on its way: the statement's thread waits for it before its session
    // runs anything else (a cancel that arrived late would end the next statement), unless the
    // session was dropped meanwhile.
    bool m_sending = false;
    std::condition_variable m_sent;
};

// While it lives, statements on the calling thread's connections answer to `cancel`.
class PgCancelScope {
public:
    explicit PgCancelScope(std::shared_ptr<PgCancel> cancel);
    ~PgCancelScope();
    PgCancelScope(const PgCancelScope&) = delete;
    PgCancelScope& operator=(const PgCancelScope&) = delete;

private:
    std::shared_ptr<PgCancel> m_previous;
};

class PgConnection {
public:
    // The time-outs every connection opened from now on sets for its session. The gateway and
    // the worker set them once at start.
    static void setSessionTimeouts(const PgTimeouts& timeouts);
    static PgTimeouts sessionTimeouts();
    // How the connections opened from now on reach the database, and how long every statement
    // waits for its answer from now on. The gateway and the worker set it once at start.
    static void setLink(const PgLink& link);
    static PgLink link();
    // libpq's connection keywords and values for the link (time-outs, keepalives, TLS), for the
    // connections opened apart from this class.
    static std::vector<std::pair<QByteArray, QByteArray>> linkParameters();
    // Asks the server to cancel what the dropped session `cancel` names is doing, from a thread of
    // its own (a cancel request is a connection of its own, which a dead link could hold for
    // minutes), a few times over. Takes the handle.
    static void cancelInBackground(pg_cancel* cancel);
    // How long the access tokens of this process's auth service live (seconds; 0: not known). Every
    // session opened from now on carries it as `tivorn.token_lifetime`, and the database refuses a
    // session's token whose expiry lies further ahead than that from its own clock.
    static void setTokenLifetime(int seconds);
    // The same as libpq's "options" connection value ("-c statement_timeout=..."), for the
    // connections opened apart from this class.
    static QByteArray sessionOptions();

    // How many times the calling thread has sent statements and waited for their answers (one
    // round trip each: a statement, a pipeline, a rollback; a session opened counts its settings).
    static quint64 roundTrips();

    // The connection of the calling thread for `login`, opened (or re-opened) on demand: a
    // statement after a failed attempt to open it (the server out of room, out of reach) tries
    // again. `slot` separates several logins used by one thread. The thread's connections end
    // with it (their sessions given back to the server), so a pool whose idle threads expire
    // gives back the sessions of the threads it lets go.
    static PgConnection& forThread(const PgLogin& login, int slot);
    // How many connections of this class are open in the process now (sessions held).
    static int openSessions();

    PgResult exec(const QByteArray& sql, const PgParams& params = {});
    PgResult exec(const PgStatement& statement);
    // Runs a statement whose rows are handed to `row` one at a time as they arrive (libpq's
    // single-row mode): this side holds one row at a time, never the whole result. When `row`
    // answers false the statement is cancelled on the server and its remaining rows are skipped;
    // the transaction is then failed, for the caller to roll back. The result holds no rows: it
    // says whether the statement ended well (`affected`: the rows handed over) or why it failed.
    using RowSink = std::function<bool(std::vector<std::optional<QByteArray>>& row)>;
    PgResult execRows(const QByteArray& sql, const PgParams& params, const RowSink& row);
    // Sends the statements at once and reads their results after (libpq's pipeline mode): one
    // round trip to the server instead of one per statement, for a short fixed sequence such as
    // BEGIN, the request's settings, a lookup and COMMIT. As the server skips what follows a
    // failed statement, those results fail too (SQLSTATE of the first failure's kind is kept
    // only in that result; the skipped ones say so). One result per statement, always.
    // Statements marked `keep` are prepared in the same round trip the first time.
    std::vector<PgResult> execPipeline(const std::vector<PgStatement>& statements);
    // BEGIN / COMMIT / ROLLBACK helpers; rollback never fails loudly.
    // Starts the request's transaction. Whatever an earlier request left open on this connection
    // (one whose client left between two statements, so that its later statements, the rollback
    // among them, were refused before they reached the server) is rolled back first: its role and
    // claims must not carry over to the next request.
    PgResult begin();
    // begin() with `statements` sent after the BEGIN in the same round trip (the request's
    // settings): one result per statement, BEGIN's first. They must not end the transaction.
    // As nothing of them can have committed, they are sent once more on a new session when the
    // session turns out to be gone (isConnectionLoss).
    std::vector<PgResult> beginWith(const std::vector<PgStatement>& statements);
    PgResult commit() { return exec("COMMIT"); }
    void rollback();
    bool isOpen() const;

    ~PgConnection();

private:
    PgConnection(PgLogin login, QString name);
    bool ensureOpen(PgError* error);
    // False when the session ended while this side was not looking (the server restarted, or
    // an administrator ended it): its last words wait in the socket, read here without blocking.
    bool stillConnected();
    // Registers the statement about to run with the thread's PgCancel; false when the request
    // was cancelled already (`error` says so).
    bool startRunning(PgError* error);
    void stopRunning();
    // Sends what libpq holds for the server, waiting for the socket until `deadline`. False when
    // it could not: the connection failed, or the deadline passed (giveUp()).
    bool flushOut(const QDeadlineTimer& deadline);
    // Waits until libpq holds the next whole result (or the end of the results), until
    // `deadline`. False when the deadline passed (giveUp()); a failed connection returns true and
    // PQgetResult then says why.
    bool awaitResult(const QDeadlineTimer& deadline);
    // The next result, or null at the end of the results and when the deadline passed
    // (m_timedOut then says so).
    pg_result* nextResult(const QDeadlineTimer& deadline);
    // Notes what is about to be waited for, for giveUp(): whether it commits (or may, outside a
    // transaction) and whether it leaves a transaction open on the server.
    void expect(bool commits, bool leavesTransaction);
    // Past the deadline: the statement is cancelled on the server from another thread, the
    // session is dropped at once (never used again) and m_timedOut says so.
    void giveUp();
    // The error of a statement that was not answered in time.
    PgError timedOutError() const;
    // The error of a statement that could not be sent (or past the deadline, timedOutError()); the
    // session is marked broken.
    PgError sendFailed();
    // Closes the session now; a transaction open on it counts as lost until rollback().
    void drop();
    // Closes the session (if open) and forgets its handle.
    void closeSession();

    PgLogin m_login;
    // The registration's name is unique in the process, never reused: a thread that ends tears
    // its connections down after its QThread may already run again on a new thread (a pool's
    // expired thread restarted, or a new QThread at the freed one's address), whose connections
    // must not meet the old ones' names. The registration is reached through m_db alone, never
    // looked up by name: at thread exit QtSql's check of the calling thread no longer holds.
    QString m_name;
    QSqlDatabase m_db;
    pg_conn* m_conn = nullptr;
    bool m_counted = false;  // m_conn counts in openSessions()
    // Statement text -> name of its prepared statement on the server, for this session only.
    QHash<QByteArray, QByteArray> m_prepared;
    int m_preparedCount = 0;
    // A transaction was open on the session when it was lost: statements fail (08003) instead of
    // running on a new session outside it, until rollback() ends it on this side.
    bool m_inTransaction = false;
    bool m_lostTransaction = false;
    bool m_broken = false;  // left in an unknown state: opened again before its next statement
    // The last statement, pipeline or commit was not answered within the deadline: what it
    // waited for, and whether it may have written (a commit, or a statement outside a transaction).
    bool m_timedOut = false;
    bool m_commits = false;            // what is waited for may commit
    bool m_leavesTransaction = false;  // what is waited for leaves a transaction open
};
