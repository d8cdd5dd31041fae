#pragma once
// The client side of the backend's generation queue ("generation_jobs"): queueing jobs, reading
// one job or a user's recent jobs, following one job through the table's realtime stream plus
// polling, cancelling through the backend procedure, and timing one insert.

#include "models/deck_request.h"
#include "models/generation_job.h"
#include "platform/json_fwd.h"
#include "services/generation_job_source.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

class SupabaseClient;
class Timers;
struct OpenAiCostEstimate;

// Whether any job watch has ever received a row through realtime; the admin console shows from it
// whether job updates arrive live or only by polling. Process-wide, false at start, never set back
// (except by reset() in tests).
class JobRealtimeActivity final : public QObject {
    Q_OBJECT
public:
    static JobRealtimeActivity& instance();

    bool isActive() const { return m_active; }
    void markActive();
    void reset();

signals:
    void changed();

private:
    JobRealtimeActivity() = default;
    bool m_active = false;
};

class GenerationJobService final : public GenerationJobSource {
public:
    static constexpr std::chrono::milliseconds kPollInterval{4000};

    // `client` may be null when no backend is configured: reads then answer nothing, watches stay
    // silent, and writes fail with "Supabase is not configured.". `timers` drives the polling;
    // none: the system's.
    explicit GenerationJobService(SupabaseClient* client, Timers* timers = nullptr);

    // Queues a job and answers its id. Adds "deck_id" only for a non-empty `deckId` and "job_type"
    // (trimmed) only for a type that is not blank. Checks no balance.
    QCoro::Task<QString> enqueueJob(Json request, QString userId, std::optional<QString> deckId = std::nullopt,
                                    std::optional<QString> jobType = std::nullopt);
    // Whether an enqueue failed because the server holds an open job of the same deck already
    // (one open preview per deck): the work is queued, by someone.
    static bool isAlreadyQueued(const std::exception& error);
    QCoro::Task<std::optional<GenerationJobUpdate>> fetchJob(QString jobId);

    QCoro::Task<QList<GenerationJobUpdate>> fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                     std::optional<Timestamp> updatedAfter) override;
    // Whether the user has a queued or running deck generation (no job type) whose request topic
    // is `topic`, both trimmed, ignoring case; asked of the server for that topic alone, however
    // many other jobs are open.
    QCoro::Task<bool> hasOpenDeckJob(QString userId, QString topic);
    // The signed-in user's room for preview jobs, both read together: how many of her "deck_preview"
    // jobs are queued or running, and how many she may have open (none: no bound, as for an owner).
    struct PreviewRoom {
        int open = 0;
        std::optional<int> limit;
    };
    QCoro::Task<PreviewRoom> previewQueueRoom();
    std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) override;
    QCoro::Task<std::optional<GenerationJobUpdate>> cancelJob(QString jobId) override;

    // How long one insert of a finished "latency_check" row takes, from before the insert to its
    // answer; the row stays in the queue.
    QCoro::Task<std::chrono::microseconds> measureInsertLatency(QString userId);

    static bool realtimeActive() { return JobRealtimeActivity::instance().isActive(); }

    // A job source over `client` when the backend is configured (ApiConfig::hasSupabase) and a
    // client exists; otherwise none, and the owner's remote-job operations do nothing.
    static std::unique_ptr<GenerationJobSource> forBackend(SupabaseClient* client, Timers* timers = nullptr);

    // Whether a watch would deliver `next` after `previous`: everything the update carries is
    // compared, so a change of the row's update time alone delivers nothing.
    static bool isSameUpdate(const std::optional<GenerationJobUpdate>& previous, const GenerationJobUpdate& next);

private:
    QPointer<SupabaseClient> m_client;
    Timers* m_timers;
};

// The fixed name of the queue table.
inline const QString kGenerationJobsTable = QStringLiteral("generation_jobs");

// The "job_type" values of the maintenance jobs; deck generation and deck expansion carry none.
namespace jobtype {
inline const QString deckPreview = QStringLiteral("deck_preview");
inline const QString domainBackfill = QStringLiteral("domain_backfill");
inline const QString grammarAudit = QStringLiteral("grammar_audit");
inline const QString masterCategorySync = QStringLiteral("master_category_sync");
inline const QString masterDomainApply = QStringLiteral("master_domain_apply");
inline const QString masterLanguageBackfill = QStringLiteral("master_language_backfill");
inline const QString masterLanguageRegenerate = QStringLiteral("master_language_regenerate");
inline const QString latencyCheck = QStringLiteral("latency_check");
}  // namespace jobtype

// The request objects of each kind of job, keys in the order the worker documents them; optional
// keys are left out rather than written as null.
namespace jobrequest {
// A deck generation: the request's fields, its token batches and its estimated cost (text plus
// images, four decimals). The text switch is not sent; the visibility is always public.
Json deckGeneration(const DeckRequest& request, const OpenAiCostEstimate& estimate);
Json deckPreview(const QString& deckId, std::optional<bool> force = std::nullopt);
Json domainBackfillDeck(const QString& deckId, bool missingOnly);
Json domainBackfillMany(qint64 limit, bool missingOnly, const std::optional<QString>& language = std::nullopt,
                        const std::optional<QString>& skill = std::nullopt);
Json grammarAudit(qint64 limit, const std::optional<QString>& language = std::nullopt,
                  std::optional<bool> forceAi = std::nullopt);
Json masterCategorySync(qint64 limit);
Json masterDomainApply(const Json& domainMapping);
Json masterLanguageBackfill(qint64 limit, bool generateAudio, const QStringList& languageTargets, bool seedMissingMasters);
Json masterLanguageRegenerate(qint64 limit, bool generateAudio, const QStringList& languageTargets, bool includeGrammar,
                              bool autoOverride);
Json latencyCheck();
}  // namespace jobrequest
