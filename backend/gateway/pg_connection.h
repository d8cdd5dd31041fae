#pragma once
// One database connection per pool thread, opened through QtSql's PostgreSQL driver. Statements go
// through libpq's parameterised execution on that connection, so every value travels apart from
// the SQL text and errors keep their separate fields (code, message, detail, hint).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct pg_conn;
struct pg_cancel;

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
// admin shutdown, 57P02 crash shutdown, 57P03 cannot connect now).
bool isConnectionLoss(const PgError& error);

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
    pg_cancel* m_running = nullptr;  // the running statement's cancel handle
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

    // The connection of the calling thread for `login`, opened (or re-opened) on demand.
    // `slot` separates several logins used by one thread.
    static PgConnection& forThread(const PgLogin& login, int slot);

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
    // Notes whether a transaction is open before a statement is sent (see m_inTransaction).
    void noteTransaction();
    // Registers the statement about to run with the thread's PgCancel; false when the request
    // was cancelled already (`error` says so).
    bool startRunning(PgError* error);
    void stopRunning();

    PgLogin m_login;
    QString m_name;
    pg_conn* m_conn = nullptr;
    // Statement text -> name of its prepared statement on the server, for this session only.
    QHash<QByteArray, QByteArray> m_prepared;
    int m_preparedCount = 0;
    // A transaction was open on the session when it was lost: statements fail (08003) instead of
    // running on a new session outside it, until rollback() ends it on this side.
    bool m_inTransaction = false;
    bool m_lostTransaction = false;
    bool m_broken = false;  // left in an unknown state: opened again before its next statement
};
