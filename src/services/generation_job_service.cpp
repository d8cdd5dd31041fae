/*
 * Stores generation jobs as table rows through the Supabase client, then lists, cancels and
 * follows them. A followed job has two sources, a realtime stream and a repeating poll; both end
 * in JobWatch::deliver, which drops repeats and shuts both down at a terminal status. Streamed
 * rows also raise the process-wide JobRealtimeActivity flag. The jobrequest functions build the
 * JSON objects kept in a row's "request" column. Without a client, the job fetches, the open-job
 * check and the watch give empty results, while the other requests throw.
 */
#include "services/generation_job_service.h"

#include "platform/async.h"
#include "platform/rounding.h"
#include "platform/timers.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"
#include "services/study_feed_plan.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_realtime.h"

#include <QElapsedTimer>

#include <stdexcept>

namespace {

const QString kNotConfigured = QStringLiteral("Supabase is not configured.");
const QString kListColumns = QStringLiteral("id,status,progress,error,result_deck_id,request,job_type,updated_at");

[[noreturn]] void failNotConfigured() { throw std::runtime_error(kNotConfigured.toStdString()); }

// The parameters are taken by value so that they survive the suspension. None stands for a missing
// client as well as for a job that was not found; a failed request throws instead.
QCoro::Task<std::optional<GenerationJobUpdate>> fetchJobRow(QPointer<SupabaseClient> client, QString jobId) {
    if (!client) co_return std::nullopt;
    const Json row = co_await client->from(kGenerationJobsTable).select(QStringLiteral("*")).eq(QStringLiteral("id"), jobId).maybeSingle().execute();
    if (!row.is_object()) co_return std::nullopt;
    co_return GenerationJobUpdate::fromRow(row, jobId);
}

// One job followed through the realtime stream of its row and a poll every few seconds, until it
// reaches a terminal status or the watch is destroyed.
class JobWatch final : public GenerationJobWatch {
public:
    // The client must not be null here; watchJob checks that. The first poll starts at once
    // instead of one interval later, so a job that has already ended is reported without waiting
    // for a tick.
    JobWatch(SupabaseClient* client, Timers& timers, QString jobId)
        : m_client(client), m_timers(timers), m_jobId(std::move(jobId)) {
        m_stream = client->realtime().stream(kGenerationJobsTable, QStringLiteral("id"), QStringLiteral("id"), m_jobId);
        connect(m_stream, &RealtimeTableStream::rows, this, &JobWatch::onRows);
        // Realtime failures are not the watcher's concern: polling carries on regardless.
        detach(poll(), "job poll");
        armTick();
    }

    ~JobWatch() override {
        // Ended first, so that a poll still waiting for its reply finds its guard false and
        // touches no member of the destroyed watch.
        m_lifetime.end();
        stop();
    }

private:
    void onRows(const Json& rows) {
        if (!rows.is_array() || rows.empty()) return;
        // Marked even when deliver() then drops the row as a repeat, since any row proves that the
        // stream works. It also has to come before deliver(), whose listener may delete this
        // watch.
        JobRealtimeActivity::instance().markActive();
        deliver(GenerationJobUpdate::fromRow(rows.front(), m_jobId));
    }

    void armTick() {
        m_tick = m_timers.singleShot(GenerationJobService::kPollInterval, [this] {
            // The timer fires once, so each tick arms the next. Arming before the poll keeps the
            // pace independent of how long a request takes, and lets stop() cancel the new timer
            // even if the poll delivers a terminal status at once.
            armTick();
            detach(poll(), "job poll");
        });
    }

    QCoro::Task<> poll() {
        // Taken before the suspension and tested after it. The catch block and the test below both
        // return without touching a member, because the watch may be gone by then.
        const auto guard = m_lifetime.guard();
        std::optional<GenerationJobUpdate> update;
        try {
            update = co_await fetchJobRow(m_client, m_jobId);
        } catch (...) {
            co_return;  // the next tick tries again
        }
        if (!guard || !update) co_return;
        deliver(*update);
    }

    void deliver(const GenerationJobUpdate& update) {
        // Stream and poll can report the same state, and only the first report is passed on. After
        // a terminal status nothing passes: a poll that was under way when the stream said
        // "completed" cannot bring back an older "running".
        if (m_finished || GenerationJobService::isSameUpdate(m_last, update)) return;
        m_last = update;
        if (isTerminal(update.status)) {
            m_finished = true;
            stop();
        }
        // Last: a listener may delete the watch from its slot.
        emit updated(update);
    }

    // Runs twice for a finished job, from deliver() and again from the destructor; the second call
    // finds no timer and no stream. The stream is disconnected before it is cancelled, so no row
    // reaches the watch during the cancellation.
    void stop() {
        m_tick.reset();
        if (RealtimeTableStream* stream = m_stream.data()) {
            m_stream.clear();
            stream->disconnect(this);
            detach(stream->cancel(), "job stream cancel");
        }
    }

    LifetimeToken m_lifetime;
    QPointer<SupabaseClient> m_client;
    Timers& m_timers;
    QString m_jobId;
    QPointer<RealtimeTableStream> m_stream;
    std::unique_ptr<TimerHandle> m_tick;
    // The last update passed on; empty until the first one, which therefore never counts as a
    // repeat.
    std::optional<GenerationJobUpdate> m_last;
    bool m_finished = false;
};

// An absent value leaves the key out altogether, while present but empty text is still written as
// "".
void putText(Json& object, const char* key, const std::optional<QString>& value) {
    if (value) object[key] = *value;
}

Json languageTargets(const QStringList& targets) {
    // Starting from an array makes an empty target list serialise as [] and not as null.
    Json list = Json::array();
    for (const QString& target : targets) list.push_back(target);
    return list;
}

}  // namespace

// ---- realtime activity -------------------------------------------------------------------------

JobRealtimeActivity& JobRealtimeActivity::instance() {
    static JobRealtimeActivity activity;
    return activity;
}

// Announces only the change from inactive to active, however many rows arrive. The flag is set
// before the signal, so a listener that reads it sees the new value.
void JobRealtimeActivity::markActive() {
    if (m_active) return;
    m_active = true;
    emit changed();
}

void JobRealtimeActivity::reset() {
    if (!m_active) return;
    m_active = false;
    emit changed();
}

// ---- service -----------------------------------------------------------------------------------

GenerationJobService::GenerationJobService(SupabaseClient* client, Timers* timers)
    : m_client(client), m_timers(timers ? timers : &Timers::system()) {}

// Null means that no job backend is available, so callers must test the result before using it.
std::unique_ptr<GenerationJobSource> GenerationJobService::forBackend(SupabaseClient* client, Timers* timers) {
    if (!client || !ApiConfig::hasSupabase()) return nullptr;
    return std::make_unique<GenerationJobService>(client, timers);
}

QCoro::Task<QString> GenerationJobService::enqueueJob(Json request, QString userId, std::optional<QString> deckId,
                                                      std::optional<QString> jobType) {
    if (!m_client) failNotConfigured();
    Json row = Json::object();
    row["user_id"] = userId;
    row["request"] = std::move(request);
    // An empty deck id or a blank job type leaves its column out of the insert. A row whose
    // job_type is null is what hasOpenDeckJob looks for, so storing "" instead would hide the job
    // from that check.
    if (deckId && !deckId->isEmpty()) row["deck_id"] = *deckId;
    if (jobType && !jobType->trimmed().isEmpty()) row["job_type"] = jobType->trimmed();
    // The insert returns the new row's id in the same request, so no second query is needed to
    // find the job.
    const Json inserted = co_await m_client->from(kGenerationJobsTable).insert(row).select(QStringLiteral("id")).single().execute();
    const QString id = json::text(json::at(inserted, "id")).value_or(QString());
    if (id.isEmpty()) throw std::runtime_error("Failed to enqueue generation job.");
    co_return id;
}

bool GenerationJobService::isAlreadyQueued(const std::exception& error) {
    const auto* refusal = dynamic_cast<const PostgrestError*>(&error);
    // 23505 is PostgreSQL's code for a unique violation: the insert collided with a row that is
    // already there. Any other exception type or code gives false.
    return refusal && refusal->code() == QLatin1String("23505");
}

QCoro::Task<std::optional<GenerationJobUpdate>> GenerationJobService::fetchJob(QString jobId) {
    co_return co_await fetchJobRow(m_client, jobId);
}

QCoro::Task<QList<GenerationJobUpdate>> GenerationJobService::fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                                       std::optional<Timestamp> updatedAfter) {
    if (!m_client) co_return QList<GenerationJobUpdate>{};
    PostgrestQuery query = m_client->from(kGenerationJobsTable);
    // The builder calls change the query in place, which is why their results can be ignored here
    // and in the optional filters below.
    query.select(kListColumns).eq(QStringLiteral("user_id"), userId);
    // An empty status list means no status filter, so jobs of every status are returned.
    if (!statuses.isEmpty()) {
        QStringList names;
        for (GenerationJobStatus status : statuses) names.append(toString(status));
        query.in(QStringLiteral("status"), names);
    }
    // The bound is inclusive: a job updated exactly at this instant is still listed.
    if (updatedAfter) query.gte(QStringLiteral("updated_at"), updatedAfter->toIso());
    query.order(QStringLiteral("updated_at")).limit(kListLimit);
    const Json rows = co_await query.execute();
    QList<GenerationJobUpdate> jobs;
    if (!rows.is_array()) co_return jobs;
    // Every row is kept; one without an id reads with an empty id, as no id was asked about.
    for (const Json& row : rows)
        if (row.is_object()) jobs.append(GenerationJobUpdate::fromRow(row, QString()));
    co_return jobs;
}

QCoro::Task<GenerationJobService::PreviewRoom> GenerationJobService::previewQueueRoom() {
    if (!m_client) failNotConfigured();
    const Json reply = co_await m_client->rpc(QStringLiteral("preview_queue_room"));
    if (!reply.is_object()) throw std::runtime_error("The preview room could not be read.");
    PreviewRoom room;
    // "open" must be an integer, but "limit" may be null, in which case room.limit keeps its
    // initial value. Any other type is an error, so a malformed reply is not mistaken for an empty
    // queue.
    const Json& open = json::at(reply, "open");
    const Json& limit = json::at(reply, "limit");
    if (!open.is_number_integer() || !(limit.is_null() || limit.is_number_integer()))
        throw std::runtime_error("The preview room could not be read.");
    // Negative counts are raised to zero: an "open" of -2 is read as 0.
    room.open = std::max(0, open.get<int>());
    if (limit.is_number_integer()) room.limit = std::max(0, limit.get<int>());
    co_return room;
}

// Works in two steps: the query narrows the rows to this user's queued or running jobs without a
// job type whose topic matches regardless of case, and studyfeed::hasOpenJobForTopic then decides
// on those rows. Filtering by topic in the query matters because of the row limit, which could
// otherwise cut off the matching job.
QCoro::Task<bool> GenerationJobService::hasOpenDeckJob(QString userId, QString topic) {
    if (!m_client) co_return false;
    const QString wanted = topic.trimmed();
    PostgrestQuery query = m_client->from(kGenerationJobsTable);
    query.select(kListColumns)
        .eq(QStringLiteral("user_id"), userId)
        .in(QStringLiteral("status"), QStringList{toString(GenerationJobStatus::Queued), toString(GenerationJobStatus::Running)})
        .is(QStringLiteral("job_type"), nullptr)
        .ilike(QStringLiteral("request->>topic"), PostgrestQuery::likeLiteral(wanted))
        .order(QStringLiteral("updated_at"))
        .limit(kListLimit);
    const Json rows = co_await query.execute();
    QList<GenerationJobUpdate> jobs;
    if (rows.is_array())
        for (const Json& row : rows)
            if (row.is_object()) jobs.append(GenerationJobUpdate::fromRow(row, QString()));
    co_return studyfeed::hasOpenJobForTopic(jobs, wanted);
}

// Without a client the caller gets a plain base-class watch instead of null, so it can connect to
// the result without a check.
std::unique_ptr<GenerationJobWatch> GenerationJobService::watchJob(const QString& jobId) {
    if (!m_client) return std::make_unique<GenerationJobWatch>();
    return std::make_unique<JobWatch>(m_client.data(), *m_timers, jobId);
}

QCoro::Task<std::optional<GenerationJobUpdate>> GenerationJobService::cancelJob(QString jobId) {
    if (!m_client) failNotConfigured();
    Json args = Json::object();
    args["job_id"] = jobId;
    const Json reply = co_await m_client->rpc(QStringLiteral("cancel_generation_job"), args);
    // A reply that is not an object gives none, which callers must tell apart from the exception
    // thrown when the client is missing.
    if (!reply.is_object()) co_return std::nullopt;
    co_return GenerationJobUpdate::fromRow(reply, jobId);
}

QCoro::Task<std::chrono::microseconds> GenerationJobService::measureInsertLatency(QString userId) {
    if (!m_client) failNotConfigured();
    Json row = Json::object();
    row["user_id"] = userId;
    row["job_type"] = jobtype::latencyCheck;
    // Inserted as already completed, so queries for queued or running jobs do not pick it up.
    row["status"] = toString(GenerationJobStatus::Completed);
    row["request"] = jobrequest::latencyCheck();
    QElapsedTimer stopwatch;
    // Started after the row is built, so the time covers sending the insert, the reply and the
    // resumption of this coroutine.
    stopwatch.start();
    // The row stays: the console's job list shows it as a finished latency check.
    co_await m_client->from(kGenerationJobsTable).insert(row).select(QStringLiteral("id")).single().execute();
    // Nanoseconds are cut to whole microseconds: 1234567 ns gives 1234.
    co_return std::chrono::microseconds(stopwatch.nsecsElapsed() / 1000);
}

// Decides what a watcher hears about: a change confined to a field not compared here is dropped by
// JobWatch::deliver. A new field that listeners depend on has to be added to this comparison.
bool GenerationJobService::isSameUpdate(const std::optional<GenerationJobUpdate>& previous, const GenerationJobUpdate& next) {
    if (!previous) return false;
    return previous->status == next.status && previous->error == next.error && previous->resultDeckId == next.resultDeckId &&
           previous->topic == next.topic && previous->jobType == next.jobType && previous->progress == next.progress;
}

// ---- request objects ---------------------------------------------------------------------------

namespace jobrequest {

Json deckGeneration(const DeckRequest& request, const OpenAiCostEstimate& estimate) {
    Json object = Json::object();
    object["topic"] = request.topic;
    object["difficulty"] = request.difficulty;
    putText(object, "category", request.category);
    putText(object, "focus", request.focus);
    putText(object, "format_rules", request.formatRules);
    putText(object, "image_style", request.imageStyle);
    object["language"] = request.language;
    putText(object, "answer_language", request.answerLanguage);
    putText(object, "voice_id", request.voiceId);
    object["card_count"] = request.cardCount;
    object["generate_images"] = request.generateImages;
    object["generate_audio"] = request.generateAudio;
    object["batch_image_mode"] = request.batchImageMode;
    object["batch_grid_size"] = request.batchGridSize;
    object["mirror_cards"] = request.mirrorCards;
    object["auto_skill_category"] = request.autoSkillCategory;
    // Fixed for every request; nothing in DeckRequest is consulted for it.
    object["visibility"] = "public";
    object["token_batches"] = estimate.tokenBatches;
    // Rounded once, after adding: 0.00004 for text and 0.00004 for images give 0.0001, whereas
    // rounding each part first would give 0.
    object["estimated_cost_usd"] = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
    return object;
}

Json deckPreview(const QString& deckId, std::optional<bool> force) {
    Json object = Json::object();
    object["deck_id"] = deckId;
    // Three cases stay distinct: no value leaves the key out, while true and false are both
    // written.
    if (force) object["force"] = *force;
    return object;
}

Json domainBackfillDeck(const QString& deckId, bool missingOnly) {
    Json object = Json::object();
    object["deck_id"] = deckId;
    object["missing_only"] = missingOnly;
    return object;
}

// The batch counterpart of domainBackfillDeck: it names no deck but carries a limit, with language
// and skill as optional filters that appear only when given.
Json domainBackfillMany(qint64 limit, bool missingOnly, const std::optional<QString>& language,
                        const std::optional<QString>& skill) {
    Json object = Json::object();
    object["limit"] = limit;
    object["missing_only"] = missingOnly;
    putText(object, "language", language);
    putText(object, "skill", skill);
    return object;
}

Json grammarAudit(qint64 limit, const std::optional<QString>& language, std::optional<bool> forceAi) {
    Json object = Json::object();
    object["limit"] = limit;
    putText(object, "language", language);
    if (forceAi) object["force_ai"] = *forceAi;
    return object;
}

Json masterCategorySync(qint64 limit) {
    Json object = Json::object();
    object["limit"] = limit;
    return object;
}

Json masterDomainApply(const Json& domainMapping) {
    Json object = Json::object();
    // The mapping is nested as it was passed in; its shape is not checked here.
    object["domain_mapping"] = domainMapping;
    return object;
}

Json masterLanguageBackfill(qint64 limit, bool generateAudio, const QStringList& targets, bool seedMissingMasters) {
    Json object = Json::object();
    object["limit"] = limit;
    object["generate_audio"] = generateAudio;
    // The key is present even without targets, then holding an empty list.
    object["language_targets"] = languageTargets(targets);
    object["seed_missing_masters"] = seedMissingMasters;
    return object;
}

Json masterLanguageRegenerate(qint64 limit, bool generateAudio, const QStringList& targets, bool includeGrammar,
                              bool autoOverride) {
    Json object = Json::object();
    object["limit"] = limit;
    object["generate_audio"] = generateAudio;
    object["language_targets"] = languageTargets(targets);
    object["include_grammar"] = includeGrammar;
    object["auto_override"] = autoOverride;
    return object;
}

Json latencyCheck() {
    Json object = Json::object();
    object["latency_check"] = true;
    return object;
}

}  // namespace jobrequest
