// The Home tab's recommendations: catalogue decks for each goal, topic suggestions for goals that
// are short of material, and the "Get" and "Generate" actions on them. Arguments of awaited calls
// are named locals: GCC 12 may destroy a temporary of an awaited call twice.

#include "models/home_rules.h"
#include "screens/home/goal_card.h"
#include "screens/home/home_backend.h"
#include "screens/home/home_screen.h"
#include "services/api_config.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/refresh_scheduler.h"

#include <QVBoxLayout>

#include <exception>

namespace {


}  // namespace

// No entry means that no catalogue failure is recorded for the goal; a new load removes the old
// entry before it starts.
std::optional<QString> HomeScreen::recommendationsErrorFor(const QString& goalId) const {
    const auto it = m_browseErrors.constFind(goalId);
    if (it == m_browseErrors.cend()) return std::nullopt;
    return *it;
}

// Empty means no advice has been stored yet, which differs from a stored result that happens to
// hold no suggestions.
std::optional<TopicAdvisorResult> HomeScreen::suggestionsFor(const QString& goalId) const {
    const auto it = m_suggestions.constFind(goalId);
    if (it == m_suggestions.cend()) return std::nullopt;
    return *it;
}

std::optional<QString> HomeScreen::suggestionsErrorFor(const QString& goalId) const {
    const auto it = m_suggestionErrors.constFind(goalId);
    if (it == m_suggestionErrors.cend()) return std::nullopt;
    return *it;
}

GoalCard* HomeScreen::goalCardFor(const QString& goalId) const {
    for (GoalCard* card : goalCards()) {
        if (card->goal().id == goalId) return card;
    }
    return nullptr;
}

// Resets everything kept per goal, including the marks of running requests. Those requests are not
// cancelled; they notice the change through the epoch.
void HomeScreen::clearRecommendations() {
    // Each coroutine below saves this number before its first await and compares it afterwards.
    // With 4 saved and 5 found here, its answer belongs to the earlier state and is dropped.
    ++m_userEpoch;
    m_browseRecommendations.clear();
    m_browseLoading.clear();
    m_browseErrors.clear();
    m_suggestions.clear();
    m_suggestionsLoading.clear();
    m_suggestionErrors.clear();
    m_queuedTopics.clear();
    m_gettingDecks.clear();
    m_queueingTopics.clear();
}

// Leaves the epoch alone so that loads for other goals carry on. The marks of running "Get" and
// "Generate" actions are also left, since those actions remove their own when they end.
void HomeScreen::forgetGoalRecommendations(const QString& goalId) {
    m_browseRecommendations.remove(goalId);
    m_browseLoading.remove(goalId);
    m_browseErrors.remove(goalId);
    m_suggestions.remove(goalId);
    m_suggestionsLoading.remove(goalId);
    m_suggestionErrors.remove(goalId);
    m_queuedTopics.remove(goalId);
}

// Looks at the live list rather than a copy, which lets a coroutine find out after an await that
// its goal was removed meanwhile.
bool HomeScreen::isGoalListed(const QString& goalId) const {
    return std::any_of(m_goals.cbegin(), m_goals.cend(), [&](const StudyGoal& g) { return g.id == goalId; });
}

// Goal and deck must match in the same row, so a deck linked to another goal does not count.
bool HomeScreen::isDeckLinked(const QString& goalId, const QString& deckId) const {
    return std::any_of(m_goalDecks.cbegin(), m_goalDecks.cend(),
                       [&](const StudyGoalDeck& row) { return row.goalId == goalId && row.deckId == deckId; });
}

// Walks the goals one at a time, awaiting the catalogue load of each and, where material is short,
// the topic advice before moving on.
QCoro::Task<> HomeScreen::refreshRecommendations() {
    if (!m_backend->configured()) co_return;
    const auto guard = m_lifetime.guard();
    const quint64 epoch = m_userEpoch;
    const qint64 buffer = ApiConfig::homeFeedBuffer();
    QHash<QString, QList<StudyGoalDeck>> rowsByGoal;
    for (const StudyGoalDeck& row : std::as_const(m_goalDecks)) rowsByGoal[row.goalId].append(row);
    // A copy: goals removed while the pass walks are skipped, not walked off the end of.
    const QList<StudyGoal> goals = m_goals;
    for (const StudyGoal& goal : goals) {
        // The guard is tested before the epoch because the epoch is a member of the screen, which
        // may have been destroyed during an await.
        if (!guard || m_userEpoch != epoch) co_return;
        if (!isGoalListed(goal.id)) continue;
        const QList<DeckSummary> feed = m_feedByGoal.value(goal.id);
        const QList<StudyGoalDeck> rows = rowsByGoal.value(goal.id);
        const int found = co_await loadBrowseRecommendationsForGoal(goal, feed, rows);
        if (!guard || m_userEpoch != epoch) co_return;
        const std::optional<QString> key = ApiConfig::openAiKey();
        // Advice is requested only if the catalogue gave few decks, the feed is below its buffer,
        // a key is present and the goal still exists. A failed catalogue load returns 0 and so
        // counts as few.
        if (found < kFewRecommendations && feed.size() < buffer && key && !key->isEmpty() && isGoalListed(goal.id)) {
            QStringList extra;
            for (const DeckSummary& deck : m_browseRecommendations.value(goal.id)) extra << deck.topic;
            co_await loadRecommendationsForGoal(goal, feed, extra);
        }
    }
}

// Returns the number of decks stored for the goal, or 0 if a load is already running, the load
// failed or its answer came too late. The parameters are taken by value because they must outlive
// the suspensions.
QCoro::Task<int> HomeScreen::loadBrowseRecommendationsForGoal(StudyGoal goal, QList<DeckSummary> feed, QList<StudyGoalDeck> rows) {
    if (m_browseLoading.contains(goal.id)) co_return 0;
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    const quint64 epoch = m_userEpoch;
    const auto current = [this, guard, epoch, id = goal.id] { return guard.isAlive() && m_userEpoch == epoch && isGoalListed(id); };
    std::optional<QString> path;
    // The goal's own category wins if anything is left after trimming; otherwise a path is derived
    // from the goal text. With neither, the page loop is skipped and the text search runs.
    if (goal.categoryPath && !goal.categoryPath->trimmed().isEmpty()) path = goal.categoryPath->trimmed();
    else path = home_rules::languageCategoryPath(goal.goalText);
    // Set before the first await, so a second call for this goal returns at once instead of
    // loading in parallel.
    m_browseLoading.insert(goal.id);
    m_browseErrors.remove(goal.id);
    m_refresh->schedule();

    // Decks already in the feed or linked to the goal are not recommended again, even if a linked
    // one is missing from the feed.
    QSet<QString> excluded;
    for (const DeckSummary& deck : std::as_const(feed)) excluded.insert(deck.deckId);
    for (const StudyGoalDeck& row : std::as_const(rows)) excluded.insert(row.deckId);
    QList<DeckSummary> found;
    int result = 0;
    try {
        if (path && !path->isEmpty()) {
            // The limit is tested between pages, so a page is always taken whole and the list may
            // exceed kEnoughNewDecks. The offset counts catalogue rows, not kept decks: page 0
            // starts at 0 and page 2 at twice the page size, however many were excluded.
            for (int page = 0; page < kRecommendationPages && found.size() < kEnoughNewDecks; ++page) {
                const QString categoryPath = *path;
                const qint64 offset = qint64(kRecommendationPageSize) * page;
                const QList<DeckSummary> decks = co_await backend->fetchCategoryDecks(categoryPath, kRecommendationPageSize, offset);
                if (!current()) break;
                if (decks.isEmpty()) break;
                for (const DeckSummary& deck : decks) {
                    if (!excluded.contains(deck.deckId)) found.append(deck);
                }
            }
        }
        // The text search is a fallback for when the category yielded nothing new; a single deck
        // found there is enough to skip it.
        if (current() && found.isEmpty()) {
            const QList<DeckSummary> matches = co_await backend->searchPublicDecks(goal.goalText, kSearchLimit);
            if (current()) {
                for (const DeckSummary& deck : matches) {
                    if (!excluded.contains(deck.deckId)) found.append(deck);
                }
            }
        }
        if (current()) {
            // An empty list is stored too, replacing recommendations from an earlier pass. After
            // an exception this is not reached, so the earlier list stays and pages already
            // collected are dropped.
            m_browseRecommendations.insert(goal.id, found);
            result = int(found.size());
        }
    } catch (const std::exception& e) {
        if (current()) m_browseErrors.insert(goal.id, home_rules::failureOf(e));
    }
    // The loading mark goes whatever happened, unless the state it belonged to is gone.
    if (guard && m_userEpoch == epoch) {
        m_browseLoading.remove(goal.id);
        m_refresh->schedule();
    }
    co_return result;
}

// Stored advice is kept and not requested again for the goal. A failure stores only an error, so a
// later pass can retry.
QCoro::Task<> HomeScreen::loadRecommendationsForGoal(StudyGoal goal, QList<DeckSummary> feed, QStringList extraTopics) {
    if (m_suggestions.contains(goal.id) || m_suggestionsLoading.contains(goal.id)) co_return;
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    const quint64 epoch = m_userEpoch;
    const auto current = [this, guard, epoch, id = goal.id] { return guard.isAlive() && m_userEpoch == epoch && isGoalListed(id); };
    QStringList existing;
    for (const DeckSummary& deck : std::as_const(feed)) existing << deck.topic;
    // With an empty feed the goal text stands in for its topics: goal text "Spanish" and extra
    // topic "Verbs" give the list "Spanish", "Verbs".
    if (feed.isEmpty()) existing << goal.goalText;
    existing << extraTopics;
    m_suggestionsLoading.insert(goal.id);
    m_suggestionErrors.remove(goal.id);
    m_refresh->schedule();
    try {
        const TopicAdvisorResult result = co_await backend->suggestGoalTopics(existing, goal.goalText, goal.goalType);
        if (current()) m_suggestions.insert(goal.id, result);
    } catch (const std::exception& e) {
        if (current()) m_suggestionErrors.insert(goal.id, home_rules::failureOf(e));
    }
    if (guard && m_userEpoch == epoch) {
        m_suggestionsLoading.remove(goal.id);
        m_refresh->schedule();
    }
}

QCoro::Task<> HomeScreen::queueRecommendation(StudyGoal goal, TopicAdvisorSuggestion suggestion) {
    const std::optional<QString> user = userId();
    if (!user) {
        showMessage(QStringLiteral("Sign in to generate decks."));
        co_return;
    }
    // One set holds requests still running, the other topics already accepted; either blocks a
    // second click. Topics are compared by exact text.
    if (m_queueingTopics.value(goal.id).contains(suggestion.topic) || m_queuedTopics.value(goal.id).contains(suggestion.topic)) co_return;
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    const quint64 epoch = m_userEpoch;
    const auto current = [this, guard, epoch] { return guard.isAlive() && m_userEpoch == epoch; };
    m_queueingTopics[goal.id].insert(suggestion.topic);
    m_refresh->schedule();
    std::optional<QString> message;
    try {
        const BackendSettings settings = co_await backend->loadSettings();
        // The mark can be left behind here: either the screen is gone, or the epoch moved and
        // clearRecommendations has already emptied the set.
        if (!current()) co_return;
        const bool onBackend = home_rules::generatesOnBackend(
            {.hasBackend = backend->configured(), .settings = settings, .user = m_auth->user(), .roleOverride = m_auth->roleOverride()});
        // Tested first, so this message wins even when the rules would also refuse the backend for
        // this user.
        if (settings.backendGenerationDisabled) {
            message = QStringLiteral("Cloud generation is disabled.");
        } else if (!onBackend) {
            message = QStringLiteral("Enable cloud generation to use recommendations.");
        } else {
            const StudyLanguagePair pair = StudyFeedService::inferLanguagePair(m_appState->decks());
            const std::optional<qint64> balance = m_auth->effectiveTokenBalance();
            const bool audioAllowed = !settings.audioGenerationDisabled;
            const bool unlimited = m_auth->hasUnlimitedTokens();
            const QString userIdText = *user;
            const std::optional<QString> jobId = co_await backend->queueGoalTopic(audioAllowed, m_appState, goal, unlimited, pair, balance,
                                                                                   suggestion.topic, userIdText);
            if (!current()) co_return;
            // Without a job id the topic is not recorded as queued, so the user can try it again.
            if (!jobId) message = QStringLiteral("Unable to queue generation for this topic.");
            else m_queuedTopics[goal.id].insert(suggestion.topic);
        }
    } catch (const std::exception& e) {
        if (!current()) co_return;
        message = home_rules::failureOf(e);
    }
    m_queueingTopics[goal.id].remove(suggestion.topic);
    m_refresh->schedule();
    if (message) showMessage(*message);
}

// Makes sure the deck is in the library, stores its link to the goal, and only then updates the
// screen's own lists.
QCoro::Task<> HomeScreen::getBrowseRecommendation(StudyGoal goal, DeckSummary summary) {
    const std::optional<QString> user = userId();
    if (!user) {
        showMessage(QStringLiteral("Sign in to add decks."));
        co_return;
    }
    if (isDeckLinked(goal.id, summary.deckId)) {
        showMessage(QStringLiteral("Already in this goal."));
        co_return;
    }
    if (m_gettingDecks.value(goal.id).contains(summary.deckId)) co_return;
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    const quint64 epoch = m_userEpoch;
    const auto current = [this, guard, epoch] { return guard.isAlive() && m_userEpoch == epoch; };
    m_gettingDecks[goal.id].insert(summary.deckId);
    m_refresh->schedule();
    const QList<DeckLibraryItem> library = m_appState->decks();
    // Either id is enough: a library item that is this deck or names it as its source makes the
    // download unnecessary.
    const bool inLibrary = std::any_of(library.cbegin(), library.cend(), [&](const DeckLibraryItem& item) {
        return item.remoteId == summary.deckId || item.sourceDeckId == summary.deckId;
    });
    // Stays empty until the backend has accepted the link, and so decides below whether anything
    // is shown as added.
    std::optional<StudyGoalDeck> stored;
    try {
        bool added = false;
        if (!inLibrary) {
            const DeckDraft draft = co_await backend->fetchDeck(summary.deckId);
            if (!current()) co_return;
            // Only a deck owned by the signed-in user is added as itself; one with another owner,
            // or with no owner id, is added as a copy.
            const bool asCopy = !(summary.ownerId && *summary.ownerId == *user);
            added = m_appState->addRemoteDecks({draft}, asCopy, summary.deckId) > 0;
        }
        const bool ready = inLibrary || added;
        const Timestamp now = Timestamp::nowUtc();
        StudyGoalDeck row;
        row.userId = *user;
        row.goalId = goal.id;
        row.deckId = summary.deckId;
        // If the download added nothing to the library, the link is stored as Queued and gets no
        // sync time.
        row.status = ready ? StudyGoalDeckStatus::Ready : StudyGoalDeckStatus::Queued;
        row.lastCardCount = summary.cardCount;
        if (ready) row.lastSyncedAt = now;
        row.createdAt = now;
        row.updatedAt = now;
        const QList<StudyGoalDeck> rows{row};
        co_await backend->upsertGoalDecks(rows);
        stored = row;
    } catch (const std::exception&) {
        // The action ends quietly; a deck already added to the library stays there.
    }
    if (!current()) co_return;
    m_gettingDecks[goal.id].remove(summary.deckId);
    m_refresh->schedule();
    // The link may already be stored when the goal turns out to be gone; the local lists are then
    // left untouched.
    if (!stored || !isGoalListed(goal.id)) co_return;
    m_goalDecks.prepend(*stored);
    QList<DeckSummary>& feed = m_feedByGoal[goal.id];
    // The check avoids a second tile if a feed pass brought the deck in while this action was
    // waiting.
    if (std::none_of(feed.cbegin(), feed.cend(), [&](const DeckSummary& d) { return d.deckId == summary.deckId; })) feed.prepend(summary);
    showMessage(QStringLiteral("Added to Home."));
    // The new deck is already in the local lists, so the sync runs detached and this action ends
    // without waiting for it.
    detach(syncFeed(), "home feed sync");
}
