#include "services/study_feed_service.h"

#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "services/study_feed_library.h"
#include "services/study_goal_service.h"
#include "services/supabase_deck_service.h"
#include "services/supabase_worker_service.h"

#include <stdexcept>

using namespace studyfeed;

struct StudyFeedContext {
    explicit StudyFeedContext(SupabaseClient* backend)
        : client(backend), decks(backend), goals(backend), jobs(backend) {}

    QPointer<SupabaseClient> client;
    SupabaseDeckService decks;
    StudyGoalService goals;
    GenerationJobService jobs;
    OpenAiCostEstimator estimator;
};

namespace {

// The library a pass fills, with its guard: false once the library is gone.
class GuardedLibrary {
public:
    GuardedLibrary(StudyFeedLibrary* library)
        : m_library(library), m_guard(library ? library->libraryGuard() : LifetimeToken::Guard()) {}
    explicit operator bool() const { return m_library && m_guard.isAlive(); }
    StudyFeedLibrary* operator->() const { return m_library; }

private:
    StudyFeedLibrary* m_library;
    LifetimeToken::Guard m_guard;
};

std::optional<StudyGoalDeck> indexed(const DeckIndex& index, const QString& deckId) {
    const auto found = index.constFind(deckId);
    if (found == index.constEnd()) return std::nullopt;
    return *found;
}

void replaceInIndex(DeckIndex& index, const QList<StudyGoalDeck>& links) {
    for (const StudyGoalDeck& link : links) index.insert(link.deckId, link);
}

// The library's current version of an item of the pass's working copy: the deck may have changed
// (reviews, edits) while the pass was waiting for the network.
std::optional<DeckLibraryItem> currentVersion(const QList<DeckLibraryItem>& library, const DeckLibraryItem& item) {
    for (const DeckLibraryItem& candidate : library) {
        const bool same = item.remoteId && !item.remoteId->isEmpty()
                              ? candidate.remoteId == item.remoteId
                              : candidate.createdAt == item.createdAt && candidate.title == item.title;
        if (same) return candidate;
    }
    return std::nullopt;
}

// Adds a catalogue deck to the library: as the user's own deck when the user owns it, as a copy
// otherwise. Whether a deck was added.
QCoro::Task<bool> downloadDeck(std::shared_ptr<StudyFeedContext> context, GuardedLibrary state, DeckSummary result,
                               QString userId) {
    const DeckDraft draft = co_await context->decks.fetchDeckById(result.deckId);
    if (!state) co_return false;
    const bool asCopy = !(result.ownerId && *result.ownerId == userId);
    const QList<DeckDraft> drafts{draft};
    co_return state->addRemoteDecks(drafts, asCopy, result.deckId) > 0;
}

// Appends the catalogue deck's new cards to the library deck. Whether any card was added.
QCoro::Task<bool> refreshDeckFromSource(std::shared_ptr<StudyFeedContext> context, GuardedLibrary state,
                                        DeckLibraryItem item, QString deckId) {
    if (!item.draft) co_return false;
    const DeckDraft remote = co_await context->decks.fetchDeckById(deckId);
    if (!state) co_return false;
    const std::optional<DeckLibraryItem> current = currentVersion(state->decks(), item);
    if (!current || !current->draft) co_return false;
    const std::optional<DeckDraft> merged = mergeNewCards(*current->draft, remote);
    if (!merged) co_return false;
    state->updateDeck(*current, *merged);
    co_return true;
}

// Starts the remote worker after a job was queued, when the settings ask for it. A start the
// cooldown refuses after a stop is made once the cooldown has run out (after a start the worker
// is running, and none is sent). A failure leaves the job queued and is not reported.
QCoro::Task<> autoStartWorkerIfNeeded(QPointer<SupabaseClient> client) {
    try {
        if (!ApiConfig::hasSupabase() || !client) co_return;
        BackendSettingsStore& store = BackendSettingsStore::instance();
        co_await store.ensureLoaded();
        const BackendSettings settings = store.settings().value();
        if (!shouldAutoStartWorker(settings)) co_return;
        if (!SupabaseWorkerService::canTriggerAction(settings.workerCooldownSeconds)) {
            SupabaseWorkerService::retryWhenCooldownEnds(settings.workerCooldownSeconds, [client] {
                detach(autoStartWorkerIfNeeded(client), "worker start after the cooldown");
            });
            co_return;
        }
        if (!client) co_return;
        SupabaseWorkerService worker(client);
        co_await worker.startWorker();
        SupabaseWorkerService::recordStart();
    } catch (const std::exception&) {
        // The queued job waits for a worker started another way.
    }
}

// Queues the deck, lets the application state follow the job and starts the worker if needed.
QCoro::Task<QString> queueDeck(std::shared_ptr<StudyFeedContext> context, GuardedLibrary state, DeckRequest request,
                               OpenAiCostEstimate estimate, QString userId) {
    const QString jobId = co_await context->jobs.enqueueJob(jobrequest::deckGeneration(request, estimate), userId);
    if (state) state->trackRemoteJob(jobId, request.topic, std::nullopt);
    co_await autoStartWorkerIfNeeded(context->client);
    co_return jobId;
}

}  // namespace

StudyFeedService::StudyFeedService(SupabaseClient* client) : m_context(std::make_shared<StudyFeedContext>(client)) {}

StudyFeedService::~StudyFeedService() = default;

QCoro::Task<StudyFeedSyncResult> StudyFeedService::syncFeed(StudyFeedSyncInput input) {
    const std::shared_ptr<StudyFeedContext> context = m_context;
    StudyFeedSyncResult result;
    QList<StudyGoal> active;
    for (const StudyGoal& goal : input.goals) {
        if (goal.isActive) active.append(goal);
    }
    if (active.isEmpty() || input.feedBuffer < 1 || !input.state) co_return result;

    const GuardedLibrary state = input.state;
    const QString userId = input.userId;
    const int buffer = input.feedBuffer;
    QList<DeckLibraryItem> library = state->decks();
    const StudyLanguagePair pair = inferLanguagePair(library);

    QHash<QString, QList<StudyGoalDeck>> goalLinks;
    DeckIndex index;
    const QList<StudyGoalDeck> fetched = co_await context->goals.fetchGoalDecks(userId);
    if (!state) co_return result;
    for (const StudyGoalDeck& link : fetched) {
        goalLinks[link.goalId].append(link);
        index.insert(link.deckId, link);
    }

    // Automatic queueing: the server is asked for an open job on each goal's topic; the jobs this
    // pass queues are remembered too. Every goal is checked against the same balance: the pass
    // deducts nothing.
    QList<GenerationJobUpdate> queuedThisPass;

    for (const StudyGoal& goal : active) {
        const QList<DeckSummary> results = co_await context->decks.searchPublicDecks(goal.goalText, qint64(buffer) * 3);
        if (!state) co_return result;
        result.recommendations.insert(goal.id, results);

        if (results.isEmpty()) {
            if (!input.backendGenerationAllowed || !input.generatesOnBackend) continue;
            const QString topic = goal.goalText.trimmed();
            if (topic.isEmpty()) continue;
            const std::optional<DeckRequest> request = buildGoalRequest(input.audioGenerationAllowed, goal, pair, topic);
            if (!request) continue;
            const OpenAiCostEstimate estimate = context->estimator.estimateDeck(*request);
            if (!balanceCovers(input.unlimitedTokens, input.tokenBalance, estimate.tokenBatches)) continue;
            if (hasOpenJobForTopic(queuedThisPass, topic)) continue;
            const bool open = co_await context->jobs.hasOpenDeckJob(userId, topic);
            if (!state) co_return result;
            if (open) continue;
            const QString jobId = co_await queueDeck(context, state, *request, estimate, userId);
            GenerationJobUpdate queued;
            queued.id = jobId;
            queued.topic = topic;
            queuedThisPass.append(queued);
            ++result.queued;
            continue;
        }

        QList<StudyGoalDeck>& links = goalLinks[goal.id];
        const QList<StudyGoalDeck> fresh = newLinks(results, links, userId, goal.id, Timestamp::nowUtc());
        if (!fresh.isEmpty()) {
            co_await context->goals.upsertGoalDecks(fresh);
            links.append(fresh);
            replaceInIndex(index, fresh);
        }

        const ReadyPass ready = readyPass(results, library, index, buffer, userId, goal.id, Timestamp::nowUtc());
        if (!ready.readyLinks.isEmpty()) {
            co_await context->goals.upsertGoalDecks(ready.readyLinks);
            replaceInIndex(index, ready.readyLinks);
        }
        QStringList feed = ready.feed;

        for (const DeckSummary& chosen : chooseDownloads(results, library, feed.size(), buffer)) {
            const bool added = co_await downloadDeck(context, state, chosen, userId);
            if (!state) co_return result;
            if (!added) continue;
            for (const DeckLibraryItem& item : state->decks()) {
                if (holds(item, chosen.deckId) && !library.contains(item)) library.append(item);
            }
            feed.append(chosen.deckId);
            const QList<StudyGoalDeck> link{
                readyLink(indexed(index, chosen.deckId), userId, goal.id, chosen, Timestamp::nowUtc())};
            co_await context->goals.upsertGoalDecks(link);
            replaceInIndex(index, link);
            ++result.downloaded;
        }

        const QList<StudyGoalDeck> demoted = demotions(links, feed);
        if (!demoted.isEmpty()) {
            co_await context->goals.upsertGoalDecks(demoted);
            replaceInIndex(index, demoted);
        }

        for (const DeckSummary& found : results) {
            const DeckLibraryItem* local = findLocalDeck(library, found.deckId);
            if (!local) continue;
            const std::optional<StudyGoalDeck> link = indexed(index, found.deckId);
            if (!hasGrown(link, found)) continue;
            const bool refreshed = co_await refreshDeckFromSource(context, state, *local, found.deckId);
            if (!state) co_return result;
            if (!refreshed) continue;
            const QList<StudyGoalDeck> refreshedLink{readyLink(link, userId, goal.id, found, Timestamp::nowUtc())};
            co_await context->goals.upsertGoalDecks(refreshedLink);
            ++result.updated;
        }
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> StudyFeedService::queueGoalTopic(bool audioAllowed, StudyFeedLibrary* state,
                                                                     StudyGoal goal, bool unlimitedTokens,
                                                                     StudyLanguagePair pair,
                                                                     std::optional<qint64> tokenBalance, QString topic,
                                                                     QString userId) {
    const std::shared_ptr<StudyFeedContext> context = m_context;
    const GuardedLibrary guardedState = state;
    const std::optional<DeckRequest> request = buildGoalRequest(audioAllowed, goal, pair, topic);
    if (!request) co_return std::nullopt;
    const OpenAiCostEstimate estimate = context->estimator.estimateDeck(*request);
    if (!balanceCovers(unlimitedTokens, tokenBalance, estimate.tokenBatches))
        throw std::runtime_error("Not enough tokens to generate this deck.");
    co_return co_await queueDeck(context, guardedState, *request, estimate, userId);
}
