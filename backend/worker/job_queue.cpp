#include "job_queue.h"

#include <QDebug>

#include <csignal>

namespace {

QByteArray textArray(const QStringList& items) {
    // A text[] literal; every element quoted, quotes and backslashes escaped.
    QByteArray out = "{";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        QByteArray item = items[i].toUtf8();
        item.replace("\\", "\\\\").replace("\"", "\\\"");
        out += '"' + item + '"';
    }
    return out + '}';
}

std::optional<QString> optionalText(const std::optional<QByteArray>& value) {
    if (!value) return std::nullopt;
    return QString::fromUtf8(*value);
}

}  // namespace

JobQueue::JobQueue(PgLogin login, QString workerId, QStringList jobTypes, JobLeasing leasing)
    : m_login(std::move(login)), m_workerId(std::move(workerId)), m_jobTypes(std::move(jobTypes)), m_leasing(leasing) {}

PgResult JobQueue::run(const QByteArray& sql, const PgParams& params) {
    const auto r = runUnderClaim(QString(), sql, params);
    return *r;
}

std::optional<PgResult> JobQueue::runUnderClaim(const QString& jobId, const QByteArray& sql, const PgParams& params, bool running) {
    PgConnection& conn = PgConnection::forThread(m_login, 7);
    PgResult r = conn.begin();
    if (r.ok) r = conn.exec("SET LOCAL ROLE service_role");
    if (r.ok) r = conn.exec("SELECT set_config('request.jwt.claims', '{\"role\":\"service_role\"}', true)");
    if (r.ok && !jobId.isEmpty() && m_claims.contains(jobId)) {
        r = conn.exec("SELECT private.job_claim_holds($1, $2::boolean)",
                      {m_claims.value(jobId).toUtf8(), running ? QByteArray("t") : QByteArray("f")});
        if (r.ok && r.scalar().value_or("f") != "t") {
            conn.rollback();
            return std::nullopt;
        }
        if (r.ok && m_pauseInTransaction) {
            m_pauseInTransaction = false;
            qInfo().noquote() << "pausing inside a queue transaction";
            ::raise(SIGSTOP);
        }
    }
    if (r.ok) {
        PgResult statement = conn.exec(sql, params);
        if (statement.ok) {
            const PgResult committed = conn.commit();
            if (committed.ok) return statement;
            r = committed;
        } else {
            r = statement;
        }
    }
    conn.rollback();
    throw JobQueueError(r.error.message.isEmpty() ? std::string("The job queue could not be reached.")
                                                   : r.error.message.toStdString());
}

std::optional<ClaimedJob> JobQueue::claim() {
    const PgResult r = run("SELECT c.id, c.user_id, c.request::text, c.deck_id, c.job_type, public.generation_job_claim_token(c.id) "
                           "FROM public.claim_generation_job($1, $2::text[], $3::int, $4::int) c",
                           {m_workerId.toUtf8(), textArray(m_jobTypes), QByteArray::number(m_leasing.leaseSeconds),
                            QByteArray::number(m_leasing.maxClaims)});
    if (r.rows.empty()) return std::nullopt;
    const auto& row = r.rows.front();
    ClaimedJob job;
    job.id = QString::fromUtf8(row[0].value_or(QByteArray()));
    job.userId = QString::fromUtf8(row[1].value_or(QByteArray()));
    const Json request = json::parse(row[2].value_or(QByteArray("{}")));
    if (request.is_object()) job.request = request;
    job.deckId = optionalText(row[3]);
    job.jobType = optionalText(row[4]);
    job.claimToken = QString::fromUtf8(row[5].value_or(QByteArray()));
    m_claims.insert(job.id, job.claimToken);
    return job;
}

bool JobQueue::renew(const QString& jobId) {
    const auto r = runUnderClaim(jobId, "SELECT public.renew_generation_job_lease($1, $2, $3::int)",
                                 {jobId.toUtf8(), m_workerId.toUtf8(), QByteArray::number(m_leasing.leaseSeconds)});
    return r && r->scalar().value_or("f") == "t";
}

bool JobQueue::progress(const QString& jobId, const Json& progress) {
    const auto r = runUnderClaim(jobId, "SELECT public.update_generation_job_progress($1, $2::jsonb, $3)",
                                 {jobId.toUtf8(), json::dump(progress), m_workerId.toUtf8()});
    return r && r->scalar().value_or("f") == "t";
}

bool JobQueue::finish(const QString& jobId, bool completed, const std::optional<QString>& error,
                      const std::optional<QString>& resultDeckId) {
    PgParams params{jobId.toUtf8(), completed ? QByteArray("completed") : QByteArray("failed")};
    params.append(error ? std::optional(error->toUtf8()) : std::nullopt);
    params.append(resultDeckId ? std::optional(resultDeckId->toUtf8()) : std::nullopt);
    params.append(m_workerId.toUtf8());
    const auto r = runUnderClaim(jobId, "SELECT public.finish_generation_job($1, $2, $3, $4, $5)", params);
    return r && r->scalar().value_or("f") == "t";
}

std::optional<qint64> JobQueue::publishingAgeMs(const QString& jobId) {
    const PgResult r = run("SELECT (extract(epoch from clock_timestamp() - publishing_at) * 1000)::bigint "
                           "FROM public.generation_jobs WHERE id = $1",
                           {jobId.toUtf8()});
    const std::optional<QByteArray> age = r.rows.empty() ? std::nullopt : r.scalar();
    if (!age) return std::nullopt;
    return age->toLongLong();
}

bool JobQueue::handBack(const QString& jobId) {
    const auto r = runUnderClaim(jobId,
                                 "UPDATE public.generation_jobs SET lease_expires_at = now() "
                                 "WHERE id = $1 AND status = 'running' AND claimed_by IS NOT DISTINCT FROM $2 RETURNING 1",
                                 {jobId.toUtf8(), m_workerId.toUtf8()});
    return r && !r->rows.empty();
}

int JobQueue::claimCount(const QString& jobId) {
    const PgResult r = run("SELECT claim_count FROM public.generation_jobs WHERE id = $1", {jobId.toUtf8()});
    return r.rows.empty() ? 0 : r.scalar().value_or("0").toInt();
}

std::optional<QString> JobQueue::status(const QString& jobId) {
    const PgResult r = run("SELECT status FROM public.generation_jobs WHERE id = $1", {jobId.toUtf8()});
    if (r.rows.empty()) return std::nullopt;
    return optionalText(r.rows.front()[0]);
}

std::optional<JobState> JobQueue::state(const QString& jobId) {
    const PgResult r = run("SELECT status, claimed_by, public.generation_job_claim_token(id) FROM public.generation_jobs WHERE id = $1",
                           {jobId.toUtf8()});
    if (r.rows.empty()) return std::nullopt;
    const auto& row = r.rows.front();
    JobState state{QString::fromUtf8(row[0].value_or(QByteArray())), QString::fromUtf8(row[1].value_or(QByteArray()))};
    const auto claimed = m_claims.constFind(jobId);
    state.current = claimed != m_claims.constEnd() ? row[2] && QString::fromUtf8(*row[2]) == *claimed : state.claimedBy == m_workerId;
    return state;
}

bool JobQueue::holds(const QString& jobId) {
    const auto now = state(jobId);
    return now && now->current && now->status == QLatin1String("running");
}

std::optional<QString> JobQueue::queuePreview(const QString& deckId, const QString& userId) {
    const PgResult r = run("SELECT public.queue_deck_preview($1, $2)", {deckId.toUtf8(), userId.toUtf8()});
    return optionalText(r.scalar());
}

std::optional<QString> JobQueue::refusal(const QString& jobId) {
    const PgResult r = run("SELECT public.generation_job_refusal($1)", {jobId.toUtf8()});
    return optionalText(r.scalar());
}

std::optional<QString> JobQueue::previewDrawingRefusal(const QString& jobId) {
    const PgResult r = run("SELECT public.preview_drawing_refusal($1)", {jobId.toUtf8()});
    return optionalText(r.scalar());
}

std::optional<QString> JobQueue::sizeRefusal(const QString& jobId, qint64 cards, std::optional<qint64> batchGrid) {
    PgParams params{jobId.toUtf8(), QByteArray::number(cards)};
    params.append(batchGrid ? std::optional(QByteArray::number(*batchGrid)) : std::nullopt);
    const PgResult r = run("SELECT public.generation_job_size_refusal($1, $2::bigint, $3::int)", params);
    return optionalText(r.scalar());
}

bool JobQueue::beginPublish(const QString& jobId, const PublishPlan& plan) {
    const auto r = runUnderClaim(jobId, "SELECT public.begin_generation_job_publish($1, $2, $3, $4::boolean, $5::text[])",
                                 {jobId.toUtf8(), m_workerId.toUtf8(), plan.deckId.toUtf8(),
                                  plan.newDeck ? QByteArray("t") : QByteArray("f"), textArray(plan.cardIds)});
    return r && r->scalar().value_or("f") == "t";
}

bool JobQueue::endPublish(const QString& jobId) {
    const auto r = runUnderClaim(jobId, "SELECT public.end_generation_job_publish($1, $2)", {jobId.toUtf8(), m_workerId.toUtf8()});
    return r && r->scalar().value_or("f") == "t";
}

std::optional<PublishRecord> JobQueue::publishRecord(const QString& jobId) {
    const PgResult r = run("SELECT deck_id, new_deck, card_ids::text, deck_exists, cards_present, claim_token "
                           "FROM public.generation_job_publish($1)",
                           {jobId.toUtf8()});
    if (r.rows.empty()) return std::nullopt;
    const auto& row = r.rows.front();
    PublishRecord record;
    record.plan.deckId = QString::fromUtf8(row[0].value_or(QByteArray()));
    record.plan.newDeck = row[1].value_or("f") == "t";
    const Json ids = json::parse(row[2].value_or(QByteArray("[]")));
    if (ids.is_array())
        for (const Json& id : ids)
            if (const auto text = json::text(id)) record.plan.cardIds << *text;
    record.deckExists = row[3].value_or("f") == "t";
    record.cardsPresent = row[4].value_or("0").toLongLong();
    record.plan.claimToken = QString::fromUtf8(row[5].value_or(QByteArray()));
    return record;
}

Json JobQueue::charge(const QString& jobId, qint64 tokens, double costUsd) {
    const auto r = runUnderClaim(jobId, "SELECT public.charge_generation_job($1, $2::bigint, $3::numeric)::text",
                                 {jobId.toUtf8(), QByteArray::number(tokens), QByteArray::number(costUsd, 'f', 4)});
    if (!r) throw JobQueueError("The job's claim has passed to another worker.");
    return json::parse(r->scalar().value_or("null"));
}

qint64 JobQueue::refund(const QString& jobId) {
    const auto r = runUnderClaim(jobId, "SELECT public.refund_generation_job($1)", {jobId.toUtf8()}, false);
    if (!r) return 0;
    return r->scalar().value_or("0").toLongLong();
}
