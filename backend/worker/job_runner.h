#pragma once
// Works one claimed job to its end. The runner is the core every job kind shares: the claim's
// checks, dispatch by kind, progress in the shape the client reads, the lease, and the money. The
// kinds themselves live by family: deck jobs (generation, expansion, previews) in deck_jobs.cpp,
// catalogue upkeep (domains, grammar audit, master categories) in catalogue_jobs.cpp, and the
// language variants of master decks in master_language_jobs.cpp.
//
// Each job's request is read once, at the start of the run, into a value of its kind
// (job_requests.h); checks, charge and work all read that value.
//
// A cancellation noticed between steps (or announced by the worker loop) stops the job, and
// whatever a failed or canceled job had charged is given back, unless the job's cards were
// written: once a deck job starts publishing (having recorded the deck and card ids it writes) it
// can no longer be canceled, and it ends completed and charged (or, when publishing fails, its
// written cards are removed before the charge goes back; when even that fails, the job stays
// running with its mark, for the next claim). A job taken over while it published finishes that
// same publish, or removes it and starts over. While a job runs its lease is
// renewed; a job that is no longer this worker's (taken over after its lease ran out) is dropped
// without a word to its row or its charge, and every write its run still tries is refused: each
// goes out under the token of this worker's claim (the gateway's requests carry it in a header,
// the queue's calls check it), and the database takes it only while that claim holds. A failed
// job's last progress carries its error's text. A job that failed on a server error of the
// gateway (its database stalled, say) and wrote nothing is not failed but left to its next claim,
// charge and all, until the claim limit is reached.

#include "job_queue.h"
#include "job_requests.h"

#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "models/generation_progress.h"
#include "services/deck_generation_service.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class AppConfigStore;
class CategoryDomainStore;
class DeckGenerationService;
class SupabaseClient;
class SupabaseDeckService;

class JobRunner {
public:
    // `client` speaks to the gateway with the service role; both must outlive the runner.
    JobRunner(SupabaseClient& client, JobQueue& queue);
    ~JobRunner();

    // Works the job and writes its end (completed or failed; a canceled job keeps its status).
    // Never throws.
    QCoro::Task<> run(ClaimedJob job);

    // The job being worked, if any.
    std::optional<QString> currentJobId() const;
    // The job was canceled: its provider requests are abandoned at once. With a reason (the
    // worker is stopping) the job ends failed with that text instead of staying canceled.
    void cancel(const QString& jobId, const std::optional<QString>& reason = std::nullopt);
    // The job was taken over by another claim: its run stops at once, publishing or not.
    void lose(const QString& jobId);

    // Stops this process (SIGSTOP) once, when a run first reaches the named point: a seam for
    // tests of a worker paused past its lease (points: see pauseAt's calls).
    void setPausePoint(const QString& point) { m_pausePoint = point; }

    // The contract's progress object for one report of the pipeline.
    static Json progressJson(const GenerationProgress& progress);
    // The progress a completed job's row ends with: "Done", at 100 %, on the last of its steps.
    static GenerationProgress doneProgress(const std::optional<GenerationProgress>& last);
    // The progress a failed job's row ends with: the failure's text as its message, at 100 %, on
    // the last of its steps.
    static GenerationProgress failedProgress(const std::optional<GenerationProgress>& last, const QString& failure);
    // The job kinds this worker claims ("" is deck generation and expansion).
    static QStringList workedKinds();
    // A category path moved from one language to another: the segments naming `from` name `to`.
    static std::optional<QString> categoryForLanguage(const std::optional<QString>& category, const QString& from,
                                                      const QString& to);

private:
    struct Context;

    QCoro::Task<std::optional<QString>> work(std::shared_ptr<Context> ctx, ClaimedJob job, JobRequest request);
    // Deck jobs (deck_jobs.cpp).
    QCoro::Task<QString> generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job, DeckGenerationJob asked);
    QCoro::Task<QString> expandDeck(std::shared_ptr<Context> ctx, ClaimedJob job, DeckExpansionJob asked);
    QCoro::Task<QString> renderPreview(std::shared_ptr<Context> ctx, DeckPreviewJob job);
    // Catalogue upkeep (catalogue_jobs.cpp).
    QCoro::Task<> backfillDomains(std::shared_ptr<Context> ctx, DomainBackfillJob job);
    QCoro::Task<> auditGrammar(std::shared_ptr<Context> ctx, GrammarAuditJob job);
    QCoro::Task<> syncMasterCategories(std::shared_ptr<Context> ctx, MasterCategorySyncJob job);
    QCoro::Task<> applyMasterDomains(std::shared_ptr<Context> ctx, MasterDomainApplyJob job);
    // Language variants of masters (master_language_jobs.cpp); new variants belong to `userId`
    // when the deck they follow has no owner.
    QCoro::Task<> backfillMasterLanguages(std::shared_ptr<Context> ctx, MasterLanguageBackfillJob job, QString userId);
    QCoro::Task<> regenerateMasterLanguages(std::shared_ptr<Context> ctx, MasterLanguageRegenerateJob job);
    QCoro::Task<> seedMissingMasters(std::shared_ptr<Context> ctx, qint64 limit);
    QCoro::Task<DeckGenerationResult> generateVariant(std::shared_ptr<Context> ctx, DeckRequest request, qint64 index,
                                                      qint64 total);
    void queuePreview(const QString& deckId, const QString& userId);

    QCoro::Task<> checkJob(ClaimedJob job);
    void charge(const ClaimedJob& job, const DeckRequest& request, const QList<FlashcardDraft>& existingCards = {});
    // The last step of a deck job: `plan` is recorded, then its cards are written; a cancellation
    // is too late from here.
    void beginPublishing(Context& ctx, const ClaimedJob& job, qint64 steps, const PublishPlan& plan);
    // A deck job whose publish began under an earlier claim (its worker died while writing): a
    // complete publish is finished (the deck's id answered), a partial one is removed again and
    // none is answered, so the job starts over. None as well when nothing was recorded.
    QCoro::Task<std::optional<QString>> resumePublish(std::shared_ptr<Context> ctx, ClaimedJob job);
    // Removes what `plan` wrote and lifts the job's publishing mark; when that fails the job's
    // writes stand (and stay paid for).
    QCoro::Task<> unpublish(std::shared_ptr<Context> ctx, ClaimedJob job, PublishPlan plan);
    void giveBackIfStopped(const QString& jobId);
    void pauseAt(const char* point);
    void report(Context& ctx, const GenerationProgress& progress);
    void step(Context& ctx, qint64 index, qint64 total, const QString& message);
    static void throwIfCanceled(const Context& ctx);

    SupabaseClient& m_client;
    JobQueue& m_queue;
    std::unique_ptr<SupabaseDeckService> m_decks;
    std::shared_ptr<CategoryDomainStore> m_domains;
    // The settings row's configuration overrides, read afresh for every job.
    std::unique_ptr<AppConfigStore> m_settings;
    std::shared_ptr<Context> m_current;
    QString m_pausePoint;
    // When this worker first claimed each job it may claim again (handed back, or its publish
    // left standing); a job that ends for good leaves it.
    QHash<QString, QElapsedTimer> m_firstClaimed;
    // Whether the job has been tried longer than the leasing's retry deadline.
    bool pastRetryDeadline(const QString& jobId);
};
