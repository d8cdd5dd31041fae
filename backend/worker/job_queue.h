#pragma once
// The worker's side of the "generation_jobs" queue, straight on the database: claiming with
// FOR UPDATE SKIP LOCKED, the claim's lease, progress, finishing, and the job's token charge. Every
// call is one short transaction under the service role, through the same procedures whoever else
// works the queue. Every claim of a job gets a token of its own (a new claim, a new token): the
// calls that change a job this worker claimed are made under that token, and the database refuses
// them once another claim took the job over (a worker paused past its lease writes nothing more
// to it). The worker's requests to the gateway carry the same token (claimHeader()).

#include "pg_connection.h"
#include "platform/json.h"

#include <QHash>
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
    // The token of this claim of the job.
    QString claimToken;
};

// The header that carries a claim's token on a request to the gateway.
inline constexpr char kJobClaimHeader[] = "X-Job-Claim";

// What a deck job writes when it publishes, recorded before the first write.
struct PublishPlan {
    QString deckId;
    // The job makes the deck (a generation); otherwise it adds cards to a deck that exists.
    bool newDeck = false;
    QStringList cardIds;
    // The claim whose files the cards name (their names carry its token).
    QString claimToken;
};

// A recorded publish and how much of it is in place.
struct PublishRecord {
    PublishPlan plan;
    bool deckExists = false;
    qint64 cardsPresent = 0;

    // Every card the job adds is in its deck: nothing is left to write but the finishing touches.
    bool complete() const { return deckExists && cardsPresent == plan.cardIds.size(); }
};

// A database call that failed; its text is the server's message.
class JobQueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JobLeasing {
    // How long a claim holds without being renewed; a running job whose lease ran out is claimed
    // by the next worker.
    int leaseSeconds = 300;
    // A job whose lease ran out this many times fails instead of being claimed again.
    int maxClaims = 3;
    // How long a job is tried again after failures that may pass (the gateway's 5xx answers),
    // from its first claim by this worker, or from the start of its publish when it has a mark
    // (kept across claims and workers): past it, such a failure fails the job and its charge
    // goes back, whatever claims are left.
    int retryDeadlineSeconds = 1800;
};

// Who holds a job now.
struct JobState {
    QString status;
    QString claimedBy;
    // The job's current claim is the one this worker made (its token, or the worker's id when
    // this queue did not claim the job itself).
    bool current = false;
};

class JobQueue {
public:
    // Only jobs of `jobTypes` are claimed ("" stands for the untyped deck jobs); the latency probe
    // is written already completed and is never among them.
    JobQueue(PgLogin login, QString workerId, QStringList jobTypes, JobLeasing leasing = {});

    // The oldest queued job, or a running one whose lease ran out.
    std::optional<ClaimedJob> claim();
    // Renews this worker's lease of the job; false when the job is no longer running for this
    // worker (canceled, finished, or taken over).
    bool renew(const QString& jobId);
    // False when the job is no longer running for this worker.
    bool progress(const QString& jobId, const Json& progress);
    // False when the job was no longer running for this worker.
    bool finish(const QString& jobId, bool completed, const std::optional<QString>& error,
                const std::optional<QString>& resultDeckId);
    // Ends this worker's lease of the job now, so that the next claim runs it again (and counts
    // against the claim limit, as a take-over does). False when the job is no longer running for
    // this worker.
    bool handBack(const QString& jobId);
    // How often the job has been claimed so far; 0 when the row is gone.
    int claimCount(const QString& jobId);
    // The job's status as stored now; none when the row is gone.
    std::optional<QString> status(const QString& jobId);
    // The job's status and worker as stored now; none when the row is gone.
    std::optional<JobState> state(const QString& jobId);
    // The job runs under the claim this worker made.
    bool holds(const QString& jobId);
    // The run of a job this worker claimed is over: its token is let go.
    void release(const QString& jobId) { m_claims.remove(jobId); }
    // Queues the preview image of a deck this worker published, for `userId`, unless the deck has
    // one or a preview job of it is queued or running. The new job's id, if one was queued. Not
    // made under the job's claim: a deck has at most one preview job waiting whoever asks, and
    // a former worker's call held up in the database must not hold up the job's next claim.
    std::optional<QString> queuePreview(const QString& deckId, const QString& userId);
    // Why the job's user may not run it (the server's rules for who may queue what); none when
    // the job may run.
    std::optional<QString> refusal(const QString& jobId);
    // Why the preview job may not have a picture drawn at the service's cost (the stored rights of
    // its user and of the deck's publisher decide); none when it may.
    std::optional<QString> previewDrawingRefusal(const QString& jobId);
    // Why the job's user may not have `cards` cards made at once (`batchGrid`: the grid side when
    // pictures are drawn in grids); none when the job may run.
    std::optional<QString> sizeRefusal(const QString& jobId, qint64 cards, std::optional<qint64> batchGrid);
    // Marks the job as writing its cards and records what it writes: from here it can no longer
    // be canceled, and its charge is not given back while the mark stands. False when the job is
    // no longer running for this worker (canceled just now); nothing may be written then.
    bool beginPublish(const QString& jobId, const PublishPlan& plan);
    // What the job wrote has been removed again: the mark is lifted (the job may be canceled and
    // its charge given back once more). False when the job is no longer running for this worker.
    bool endPublish(const QString& jobId);
    // The publish a job with a publishing mark recorded (under this claim or an earlier one); none
    // when the job has no mark.
    std::optional<PublishRecord> publishRecord(const QString& jobId);
    // How long ago (on the database's clock) the job's publishing mark was set; none without one.
    std::optional<qint64> publishingAgeMs(const QString& jobId);
    // Charges the job to its user once, at the price the worker worked out: the spend
    // procedure's answer. Throws when this worker's claim of the job no longer holds.
    Json charge(const QString& jobId, qint64 tokens, double costUsd);
    // Gives back what the job charged; the tokens returned (none when the job is another
    // claim's now).
    qint64 refund(const QString& jobId);

    // Stops this process (SIGSTOP) once, inside the first transaction made under a claim, after
    // the claim's check: a seam for tests of a worker paused while it holds its job's rows
    // (point "queue-transaction"; any other point is the runner's).
    void setPausePoint(const QString& point) { m_pauseInTransaction = point == QLatin1String("queue-transaction"); }

    const QString& workerId() const { return m_workerId; }
    const JobLeasing& leasing() const { return m_leasing; }

private:
    PgResult run(const QByteArray& sql, const PgParams& params);
    // The statement, in a transaction where this worker's claim of the job is checked first (and
    // holds until the commit); none when the claim no longer holds. Without a claim of the job
    // made here, the statement alone.
    // `running`: the job must still run (else it may have ended under the claim).
    std::optional<PgResult> runUnderClaim(const QString& jobId, const QByteArray& sql, const PgParams& params, bool running = true);

    PgLogin m_login;
    QString m_workerId;
    QStringList m_jobTypes;
    JobLeasing m_leasing;
    // The token of each job this queue claimed, by the job's id.
    QHash<QString, QString> m_claims;
    bool m_pauseInTransaction = false;
};
