/*
 * Takes the tasks held by the run-progress queue and turns them into public decks. run() checks
 * the preconditions, then either hands the list to the backend or enters runLocally(), which leads
 * one task at a time through token reservation, generation, upload and insertion into the app
 * state. Task statuses and the run-active flag live in the queue, not in this object. After a
 * suspension the local path tests the queue's guard before it touches the queue again or emits a
 * message, because the console may have closed meanwhile.
 */
#include "screens/admin/catalog_generation_run.h"

#include "models/generation_progress.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/run_progress_queue.h"
#include "state/app_state.h"
#include "utils/category_path.h"

#include <exception>

CatalogGenerationRun::CatalogGenerationRun(RunProgressQueue& queue, std::function<bool()> useBackend, QObject* parent)
    : QObject(parent), m_queue(queue), m_useBackend(std::move(useBackend)) {}

CatalogGenerationRun::~CatalogGenerationRun() = default;

// An absent owner or remote id leaves the deck's own value in place, while the category is always
// overwritten. The deck is taken by value, so runLocally() can stamp the same draft twice: once
// for the upload and once more with the ids the upload returned.
DeckDraft CatalogGenerationRun::applyCatalogMetadata(DeckDraft deck, const QString& categoryPath,
                                                     const std::optional<QString>& ownerId,
                                                     const std::optional<QString>& remoteId) {
    const QString category = CategoryPath::normalize(categoryPath);
    deck.category = category.isEmpty() ? std::nullopt : std::optional<QString>(category);
    if (ownerId) deck.ownerId = ownerId;
    deck.visibility = DeckVisibility::Public;
    if (remoteId) deck.remoteId = remoteId;
    return deck;
}

QCoro::Task<> CatalogGenerationRun::run() {
    if (m_queue.runActive()) co_return;
    AdminRunServices& services = m_queue.services();
    if (!services.userId() || !services.isOwner()) {
        emit message(QStringLiteral("Owner access is required for deck generation."));
        co_return;
    }
    if (!services.hasDeckService()) {
        emit message(admin_rules::kNotConfigured);
        co_return;
    }
    // An empty callback counts as "not the backend", so the run is then done locally.
    if (m_useBackend && m_useBackend()) {
        co_await m_queue.queueBackendGeneration();
        co_return;
    }
    co_await runLocally();
}

QCoro::Task<> CatalogGenerationRun::runLocally() {
    if (!m_queue.ensureTasks()) co_return;
    // Taken before the first co_await, so that it can still be asked once the queue may be gone.
    const auto alive = m_queue.guard();
    AdminRunServices& services = m_queue.services();
    AppState* appState = m_queue.appState();
    m_queue.setRunActive(true);
    for (qsizetype i = 0; i < m_queue.tasks().size(); ++i) {
        const AdminTaskStatus status = m_queue.tasks()[i].status;
        // Finished tasks are passed over, so starting again picks up only pending, failed and
        // paused ones.
        if (status != AdminTaskStatus::pending && status != AdminTaskStatus::failed && status != AdminTaskStatus::paused) {
            continue;
        }
        m_queue.setStatus(i, AdminTaskStatus::running);
        // A copy, not a reference: it is still read after the suspensions below, when the list may
        // have changed.
        const AdminTopicTask task = m_queue.tasks()[i];
        const DeckRequest request = runprogress::buildRequestForTask(task, m_queue.resolve(task));
        if (!services.missingProviders(request).isEmpty()) {
            m_queue.setStatus(i, AdminTaskStatus::failed);
            emit message(QStringLiteral("Missing provider configuration."));
            // Leaves the loop instead of returning, so the run-active flag is still cleared at the
            // end; the tasks after this one keep their status.
            break;
        }
        const OpenAiCostEstimate estimate = services.estimateDeck(request, QList<FlashcardDraft>());
        const auto refusal = co_await services.reserveGenerationTokens(estimate);
        if (!alive) co_return;
        if (refusal) {
            m_queue.setStatus(i, AdminTaskStatus::failed);
            emit message(*refusal);
            break;
        }

        GenerationProgress start;
        start.stage = GenerationStage::Text;
        start.completed = 0;
        start.total = 1;
        start.message = QStringLiteral("Drafting cards");
        start.stepIndex = 1;
        // Two steps plus one for each kind of media asked for: images without audio gives 3, both
        // give 4.
        start.stepTotal = 2 + (request.generateImages ? 1 : 0) + (request.generateAudio ? 1 : 0);
        if (appState) appState->startGeneration(start, task.topic);

        bool failed = false;
        std::optional<DeckDraft> generated;
        try {
            const GenerationProgressCallback onProgress = [alive, appState](const GenerationProgress& progress) {
                if (alive && appState) appState->updateGeneration(progress);
            };
            auto result = co_await services.generateDeck(request, onProgress);
            generated = std::move(result.deck);
        } catch (const std::exception&) {
            // Unlike a refused reservation, a failed generation costs only this task; the loop
            // goes on with the next.
            failed = true;
        }
        if (!alive) {
            // The console closed during the generation: drop the deck, but leave no progress behind.
            if (appState) appState->completeGeneration();
            co_return;
        }
        if (!failed) {
            m_queue.setStatus(i, AdminTaskStatus::uploading);
            const std::optional<QString> owner = services.userId();
            try {
                const DeckUploadResult uploaded =
                    co_await services.uploadDeck(applyCatalogMetadata(*generated, task.category, owner));
                if (appState) {
                    // The owner reported by the upload wins over the signed-in user read before
                    // it.
                    appState->addGeneratedDeck(applyCatalogMetadata(*generated, task.category,
                                                                    uploaded.ownerId ? uploaded.ownerId : owner,
                                                                    uploaded.id));
                }
            } catch (const std::exception&) {
                failed = true;
            }
        }
        // Runs after success and failure alike, and ahead of the guard check, so the progress
        // display ends even when the console closed during the upload.
        if (appState) appState->completeGeneration();
        if (!alive) co_return;
        m_queue.setStatus(i, failed ? AdminTaskStatus::failed : AdminTaskStatus::complete);
    }
    m_queue.setRunActive(false);
}
