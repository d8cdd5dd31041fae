#pragma once
// The worker's side of the "generation_jobs" queue, straight on the database: claiming with
// FOR UPDATE SKIP LOCKED, progress, finishing, and the job's token charge. Every call is one short
// transaction under the service role, through the same procedures whoever else works the queue.

#include "pg_connection.h"
#include "platform/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

struct ClaimedJob {
    QString id;
    QString userId;
    Json request = Json::object();
    std::optional<QString> deckId;
    std::optional<QString> jobType;
};

// A database call that failed; its text is the server's message.
class JobQueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JobQueue {
public:
    // Only jobs of `jobTypes` are claimed ("" stands for the untyped deck jobs); the latency probe
    // is written already completed and is never among them.
    JobQueue(PgLogin login, QString workerId, QStringList jobTypes);

    std::optional<ClaimedJob> claim();
    // False when the job is no longer running (canceled, or finished elsewhere).
    bool progress(const QString& jobId, const Json& progress);
    // False when the job was no longer running.
    bool finish(const QString& jobId, bool completed, const std::optional<QString>& error,
                const std::optional<QString>& resultDeckId);
    // The job's status as stored now; none when the row is gone.
    std::optional<QString> status(const QString& jobId);
    // Charges the job's token batches to its user once: the spend procedure's answer.
    Json charge(const QString& jobId);
    // Gives back what the job charged; the tokens returned.
    qint64 refund(const QString& jobId);

    const QString& workerId() const { return m_workerId; }

private:
    PgResult run(const QByteArray& sql, const PgParams& params);

    PgLogin m_login;
    QString m_workerId;
    QStringList m_jobTypes;
};
