#pragma once
// Works one claimed job to its end: deck generation and expansion through the application's own
// generation pipeline and catalogue service, deck previews, and the maintenance kinds. Progress
// goes to the job's row in the shape the client reads; a cancellation noticed between steps (or
// announced by the worker loop) stops the job, and whatever a failed or canceled job had charged
// is given back.

#include "job_queue.h"

#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "models/generation_progress.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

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

    // The contract's progress object for one report of the pipeline.
    static Json progressJson(const GenerationProgress& progress);
    // A deck-generation request object as queued (absent and null alike), for the pipeline.
    static DeckRequest deckRequestFromJson(const Json& request);
    // The job kinds this worker claims ("" is deck generation and expansion).
    static QStringList workedKinds();
    // An expansion asks to add cards to a deck that exists.
    static bool isExpansion(const ClaimedJob& job);

private:
    struct Context;

    QCoro::Task<std::optional<QString>> work(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<QString> generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<QString> expandDeck(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<QString> renderPreview(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<> backfillDomains(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<> auditGrammar(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<> syncMasterCategories(std::shared_ptr<Context> ctx, ClaimedJob job);
    QCoro::Task<> applyMasterDomains(std::shared_ptr<Context> ctx, ClaimedJob job);

    void charge(const ClaimedJob& job);
    void report(Context& ctx, const GenerationProgress& progress);
    void step(Context& ctx, qint64 index, qint64 total, const QString& message);
    static void throwIfCanceled(const Context& ctx);

    SupabaseClient& m_client;
    JobQueue& m_queue;
    std::unique_ptr<SupabaseDeckService> m_decks;
    std::shared_ptr<CategoryDomainStore> m_domains;
    std::shared_ptr<Context> m_current;
};
