/*
 * Keeps the deck library, the review progress shown with it and the list of running generation
 * jobs, and tells screens about changes through signals. A change edits the item list in memory,
 * refreshes its derived labels with applySrsSummary, arms a delayed save and emits changed(). The
 * save writes a snapshot of the whole list and waits while the library is unread or being deleted.
 * Backend jobs arrive from a sync or a watch and pass through one update handler, which announces
 * their end and removes them later. Coroutines take a lifetime guard before they suspend and test
 * it before touching members again.
 */
#include "state/app_state.h"

#include "platform/async.h"
#include "platform/clock.h"
#include "platform/timers.h"
#include "services/deck_library_store.h"
#include "services/generation_job_service.h"
#include "services/generation_job_source.h"
#include "services/generation_job_store.h"

#include <QLoggingCategory>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

Q_LOGGING_CATEGORY(lcAppState, "tivorn.appstate")

namespace {

// These tags are saved with the deck and also steer behaviour: clearDownloadedDecks decides by
// Cloud and AI which decks go, so a changed text would no longer match the decks already stored.
const QString kTagAi = QStringLiteral("AI");
const QString kTagCloud = QStringLiteral("Cloud");
const QString kTagCopy = QStringLiteral("Copy");
const QString kRemotePrefix = QStringLiteral("Backend • ");
const QString kDeckPreview = QStringLiteral("deck_preview");

bool isMirrored(const std::optional<DeckDraft>& draft) {
    return draft && draft->generationSettings && draft->generationSettings->mirrorCards;
}

// An empty id counts as no id, so two decks with empty ids are not taken for the same one.
bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// Only a mirrored draft carries a review mode, and it starts with both directions; for other
// drafts the field stays unset.
std::optional<BilingualReviewMode> modeFor(const DeckDraft& draft) {
    return isMirrored(draft) ? std::optional(BilingualReviewMode::Both) : std::nullopt;
}

GenerationProgress queuedProgress() { return GenerationProgress::notStarted(QStringLiteral("Queued")); }

QSet<QString> cardIds(const std::optional<DeckDraft>& draft) {
    QSet<QString> ids;
    if (draft)
        for (const FlashcardDraft& card : draft->cards) ids.insert(card.id);
    return ids;
}

// The cards of `current` with the changes `mine` made to `base` (both read from the same deck):
// cards it dropped go, cards it changed take its version, cards it added follow at the end. Cards
// someone else added or changed in the meantime stay.
QList<FlashcardDraft> mergeCardChanges(const QList<FlashcardDraft>& base, const QList<FlashcardDraft>& mine,
                                       const QList<FlashcardDraft>& current) {
    // The maps point into `base` and `mine`, which must stay unchanged until the merge is done.
    // Example: base a b c, mine a' c d, current a b c e gives a' c e d: b was dropped by the
    // caller, e came from elsewhere, d is the caller's addition.
    QHash<QString, const FlashcardDraft*> before, after;
    for (const FlashcardDraft& card : base) before.insert(card.id, &card);
    for (const FlashcardDraft& card : mine) after.insert(card.id, &card);
    QList<FlashcardDraft> merged;
    QSet<QString> kept;
    for (const FlashcardDraft& card : current) {
        const FlashcardDraft* was = before.value(card.id);
        const FlashcardDraft* now = after.value(card.id);
        // Only a card the caller had seen counts as dropped. One missing from both `base` and
        // `mine` was added by someone else and stays.
        if (was && !now) continue;
        // The caller's version wins only where it differs from `base`; an untouched card keeps
        // whatever the library has now.
        merged.append(was && now && !(*now == *was) ? *now : card);
        kept.insert(card.id);
    }
    // A card that is in `base` but gone from `current` does not come back here, even if the caller
    // edited it. An id added on both sides keeps the version from `current`.
    for (const FlashcardDraft& card : mine)
        if (!before.contains(card.id) && !kept.contains(card.id)) {
            merged.append(card);
            kept.insert(card.id);
        }
    return merged;
}

// The library's current deck with what the caller changed between the copy it read (`base`) and
// the deck it gives (`mine`): every field the caller left as it was keeps its current value.
DeckDraft mergeDeckChanges(const std::optional<DeckDraft>& base, const DeckDraft& mine,
                           const std::optional<DeckDraft>& current) {
    // With no copy to compare against, or a library deck unchanged since that copy, there is
    // nothing to merge and the caller's deck is taken whole.
    if (!base || !current || *current == *base) return mine;
    DeckDraft merged = mine;
    // Takes a pointer to a member, so one lambda serves fields of different types. With base topic
    // A and current topic B, a caller still holding A ends up with B, while a caller who set C
    // keeps C. A new DeckDraft field needs its own line below, or the caller's old value replaces
    // a newer one.
    const auto keepCurrent = [&](auto DeckDraft::*field) {
        if (mine.*field == (*base).*field) merged.*field = (*current).*field;
    };
    keepCurrent(&DeckDraft::topic);
    keepCurrent(&DeckDraft::difficulty);
    keepCurrent(&DeckDraft::category);
    keepCurrent(&DeckDraft::focus);
    keepCurrent(&DeckDraft::formatRules);
    keepCurrent(&DeckDraft::imageStyle);
    keepCurrent(&DeckDraft::language);
    keepCurrent(&DeckDraft::answerLanguage);
    keepCurrent(&DeckDraft::voiceId);
    keepCurrent(&DeckDraft::generationSettings);
    keepCurrent(&DeckDraft::promptLog);
    keepCurrent(&DeckDraft::ownerId);
    keepCurrent(&DeckDraft::visibility);
    keepCurrent(&DeckDraft::sourceDeckId);
    keepCurrent(&DeckDraft::ratingAverage);
    keepCurrent(&DeckDraft::ratingCount);
    keepCurrent(&DeckDraft::generatedAt);
    keepCurrent(&DeckDraft::remoteId);
    // Cards have three cases: untouched by the caller, the current list is taken; untouched in the
    // library, the caller's list already in `merged` stands; changed on both sides, they are
    // merged card by card.
    if (mine.cards == base->cards) merged.cards = current->cards;
    else if (!(current->cards == base->cards)) merged.cards = mergeCardChanges(base->cards, mine.cards, current->cards);
    return merged;
}

}  // namespace

AppState::AppState(QObject* parent) : AppState(Parts{}, parent) {}

// Each part left out falls back to the real one. Members are initialised in the order the class
// declares them, not in the order of this list, so m_clock must be declared before m_srs, and
// m_timers before m_jobSource, which use them.
AppState::AppState(Parts parts, QObject* parent)
    : QObject(parent),
      m_clock(parts.clock ? parts.clock : &Clock::system()),
      m_timers(parts.timers ? parts.timers : &Timers::system()),
      m_library(parts.library ? std::move(parts.library) : std::make_unique<DeckLibraryStore>()),
      m_srs(parts.srs ? std::move(parts.srs) : std::make_unique<SrsService>(std::make_unique<SrsStore>(), *m_clock)),
      m_jobStore(parts.jobStore ? std::move(parts.jobStore) : std::make_unique<GenerationJobStore>()),
      m_jobSource(parts.jobs ? std::move(parts.jobs) : GenerationJobService::forBackend(parts.backend, m_timers)) {}

AppState::~AppState() {
    // The lifetime ends before the flush, so setSaveError still records a failed last write but
    // returns before it emits a signal from a half-destroyed object.
    m_lifetime.end();
    flush();
    m_removalTimers.clear();
    // The watches are held as raw pointers, and this map is their owner, so they are deleted here.
    for (auto& [id, watch] : m_watches) delete watch;
    m_watches.clear();
}

// ---- library -----------------------------------------------------------------------------------

qsizetype AppState::indexForDeck(const DeckLibraryItem& item) const {
    // Screens hold copies of items, so an entry is found by its values. The remote id is tried
    // first; if no entry has it, creation time and title decide, which still finds an entry whose
    // copy differs in its remote id.
    if (present(item.remoteId)) {
        for (qsizetype i = 0; i < m_items.size(); ++i)
            if (m_items[i].remoteId == item.remoteId) return i;
    }
    for (qsizetype i = 0; i < m_items.size(); ++i)
        if (m_items[i].createdAt == item.createdAt && m_items[i].title == item.title) return i;
    for (qsizetype i = 0; i < m_items.size(); ++i)
        if (&m_items[i] == &item) return i;
    return -1;
}

// Fields stored beside the draft take precedence, and the draft's own copy fills in those that are
// missing. The due label, progress and status are not set here; the caller runs applySrsSummary
// afterwards.
DeckLibraryItem AppState::itemFromStored(const StoredDeck& s) const {
    const std::optional<DeckDraft>& d = s.draft;
    DeckLibraryItem item;
    item.title = s.title;
    item.createdAt = s.createdAt;
    item.remoteId = s.remoteId ? s.remoteId : (d ? d->remoteId : std::nullopt);
    item.visibility = s.visibility ? *s.visibility : (d ? d->visibility : DeckVisibility::Private);
    item.ownerId = s.ownerId ? s.ownerId : (d ? d->ownerId : std::nullopt);
    item.sourceDeckId = s.sourceDeckId ? s.sourceDeckId : (d ? d->sourceDeckId : std::nullopt);
    item.ratingAverage = s.ratingAverage ? s.ratingAverage : (d ? d->ratingAverage : std::nullopt);
    item.ratingCount = s.ratingCount ? s.ratingCount : (d ? d->ratingCount : std::nullopt);
    // A stored mode is ignored for a deck that is not mirrored, and a mirrored deck without one
    // gets both directions.
    if (isMirrored(d)) item.bilingualMode = s.bilingualMode.value_or(BilingualReviewMode::Both);
    if (!s.tags.isEmpty()) {
        item.tags = s.tags;
    } else {
        // Tags are made up only when none were stored: a deck with a remote id and no difficulty
        // gets Cloud and Beginner.
        const QString level = d && !d->difficulty.isEmpty() ? d->difficulty : QStringLiteral("Beginner");
        item.tags = {present(item.remoteId) ? kTagCloud : kTagAi, level};
    }
    item.cards = d ? d->displayCardCount() : 0;
    item.draft = d;
    return item;
}

// The card count, due label, progress and status are left out, since loading works them out again
// from the draft and the review states.
StoredDeck AppState::storedFromItem(const DeckLibraryItem& item) {
    return StoredDeck{.title = item.title,
                      .createdAt = item.createdAt,
                      .tags = item.tags,
                      .remoteId = item.remoteId,
                      .visibility = item.visibility,
                      .ownerId = item.ownerId,
                      .sourceDeckId = item.sourceDeckId,
                      .ratingAverage = item.ratingAverage,
                      .ratingCount = item.ratingCount,
                      .bilingualMode = item.bilingualMode,
                      .draft = item.draft};
}

// Describes the cards under review as a start and a step over the full list, so no filtered copy
// is needed. A mirrored deck alternates its two directions: of six cards, LearningToNative takes
// positions 0, 2 and 4, and the opposite direction takes 1, 3 and 5.
AppState::ReviewSelection AppState::reviewSelection(const DeckLibraryItem& item) {
    if (!item.draft) return {};
    const QList<FlashcardDraft>& cards = item.draft->cards;
    const BilingualReviewMode mode = item.bilingualMode.value_or(BilingualReviewMode::Both);
    if (!isMirrored(item.draft) || mode == BilingualReviewMode::Both) return {cards, 0, 1};
    return {cards, mode == BilingualReviewMode::LearningToNative ? 0 : 1, 2};
}

QList<FlashcardDraft> AppState::reviewSet(const DeckLibraryItem& item) {
    const ReviewSelection selection = reviewSelection(item);
    if (selection.step == 1) return selection.cards;
    QList<FlashcardDraft> set;
    // The extra one covers an odd count: five cards with step 2 reserve 3 places, for positions 0,
    // 2 and 4.
    set.reserve(selection.cards.size() / selection.step + 1);
    for (qsizetype i = selection.first; i < selection.cards.size(); i += selection.step) set.append(selection.cards[i]);
    return set;
}

QString AppState::dueLabel(const SrsSummary& summary, const Timestamp& now) {
    if (summary.total == 0) return QStringLiteral("No cards");
    if (summary.due > 0) return QStringLiteral("%1 due").arg(summary.due);
    // The division drops the part of a day: 50 hours give 2 and read "In 2 days", 30 hours give 1
    // and read "Tomorrow". Less than a day, or no next date, gives 0.
    const qint64 days = summary.nextDue ? now.microsTo(*summary.nextDue) / Timestamp::kMicrosPerDay : 0;
    if (days <= 0) return QStringLiteral("Due now");
    if (days == 1) return QStringLiteral("Tomorrow");
    return QStringLiteral("In %1 days").arg(days);
}

double AppState::progress(const SrsSummary& summary) {
    // An empty deck returns early, which avoids dividing zero by zero. Otherwise 3 seen of 12
    // gives 0.25.
    if (summary.total <= 0) return 0.0;
    return std::clamp(double(summary.seen) / double(summary.total), 0.0, 1.0);
}

QString AppState::status(const SrsSummary& summary) {
    if (summary.total == 0) return QStringLiteral("Empty");
    if (summary.due == 0) return QStringLiteral("Scheduled");
    return QStringLiteral("Review");
}

// Refreshes the three fields that depend on review states and the clock. Run it after any change
// to the draft, the review mode or the states; it neither saves nor notifies, which is left to the
// caller.
void AppState::applySrsSummary(DeckLibraryItem& item) const {
    const SrsSummary summary = summarizeDeck(item);
    item.dueLabel = dueLabel(summary, m_clock->now());
    item.progress = progress(summary);
    item.status = status(summary);
}

void AppState::forgetCardStates(const QSet<QString>& ids) {
    if (ids.isEmpty()) return;
    // The states leave memory at once, so a summary made right after this call no longer counts
    // them; only the file write runs on in the background.
    m_srs->removeCards(ids);
    detach(saveCardStates(), "review state save");
}

// Runs detached, so nobody awaits its outcome: a failure is turned into a storage problem for the
// user instead of leaving as an exception.
QCoro::Task<> AppState::saveCardStates() {
    const auto guard = m_lifetime.guard();
    QString error;
    try {
        co_await m_srs->save();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (guard && !error.isEmpty()) reportStorageProblem(error);
}

QCoro::Task<> AppState::loadLocalData() {
    // m_loading is set before the first suspension, so a second call made while the files are read
    // returns at once and the decks are not appended twice.
    if (m_isLoaded || m_loading) co_return;
    m_loading = true;
    // Screens show the library as loading, not as empty, until the load's end notifies again.
    emit changed();
    const auto guard = m_lifetime.guard();
    QStringList problems;
    QList<StoredDeck> stored;
    try {
        stored = co_await m_library->load();
    } catch (const std::exception& e) {
        problems << QStringLiteral("The deck library could not be loaded: %1").arg(QString::fromUtf8(e.what()));
    }
    if (!guard) co_return;
    try {
        // The review states must be in memory before the summaries below are worked out.
        co_await m_srs->load();
    } catch (const std::exception& e) {
        problems << QStringLiteral("The review progress could not be loaded: %1").arg(QString::fromUtf8(e.what()));
    }
    if (!guard) co_return;
    // The library's problem goes first, ahead of any load error collected above.
    if (!m_library->readProblem().isEmpty()) problems.prepend(m_library->readProblem());
    if (!m_srs->store().readProblem().isEmpty()) problems << m_srs->store().readProblem();

    // Decks added while the file was read stay in front of the loaded ones.
    for (const StoredDeck& s : stored) m_items.append(itemFromStored(s));
    // Covers the decks added during the load too, because their summaries were made before the
    // review states had been read.
    for (DeckLibraryItem& item : m_items) applySrsSummary(item);
    m_loadProblems = problems;
    for (const QString& problem : std::as_const(problems)) reportStorageProblem(problem);
    // Both flags change before the signal, so listeners already see the finished state.
    // flushDeckSave also needs m_isLoaded, or the held-back save would be turned away again.
    m_loading = false;
    m_isLoaded = true;
    emit changed();
    // Saves asked for while loading were held back so they could not overwrite the file unread.
    if (m_savePending && !m_saveTimer && !m_saveRunning) saveDecks();
}

DeckLibraryItem AppState::addGeneratedDeck(const DeckDraft& draft) {
    DeckLibraryItem item;
    item.title = draft.topic;
    item.cards = draft.displayCardCount();
    item.tags = {kTagAi, draft.difficulty};
    item.createdAt = draft.generatedAt;
    item.visibility = draft.visibility;
    item.ownerId = draft.ownerId;
    item.sourceDeckId = draft.sourceDeckId;
    item.ratingAverage = draft.ratingAverage;
    item.ratingCount = draft.ratingCount;
    item.remoteId = draft.remoteId;
    item.bilingualMode = modeFor(draft);
    item.draft = draft;
    // The summary is filled in before the item is copied into the list, so the returned copy and
    // the entry agree. That copy can later be passed to updateDeck or removeDeck, which look the
    // entry up by its values.
    applySrsSummary(item);
    m_items.prepend(item);
    saveDecks();
    emit changed();
    return item;
}

// Returns how many decks were really added; with none, nothing is saved and no signal is sent.
int AppState::addRemoteDecks(const QList<DeckDraft>& drafts, bool asCopy,
                             const std::optional<QString>& sourceDeckIdOverride) {
    // A copy is in the library when an entry came from the same catalogue deck, a cloud deck when
    // an entry has its id. The ids of the library are gathered once; each deck added joins them, so
    // a deck listed twice is added once.
    QSet<QString> known;
    if (!drafts.isEmpty()) {
        known.reserve(m_items.size() + drafts.size());
        for (const DeckLibraryItem& item : std::as_const(m_items)) {
            const std::optional<QString>& id = asCopy ? item.sourceDeckId : item.remoteId;
            if (present(id)) known.insert(*id);
        }
    }
    QList<DeckLibraryItem> fresh;
    for (const DeckDraft& original : drafts) {
        std::optional<QString> remoteId = original.remoteId;
        std::optional<QString> sourceId = original.sourceDeckId;
        if (asCopy) {
            // A copy keeps the remote id only if the original is public, and it remembers where it
            // came from: the override if one is given, otherwise the original's remote id.
            remoteId = original.visibility == DeckVisibility::Public ? original.remoteId : std::nullopt;
            sourceId = sourceDeckIdOverride ? sourceDeckIdOverride : original.remoteId;
        }
        const std::optional<QString>& key = asCopy ? sourceId : remoteId;
        // A deck without a usable key cannot be recognised and is added every time. With a
        // non-empty override all drafts share one key, so a single call adds at most one deck.
        if (present(key) && known.contains(*key)) continue;

        DeckDraft draft = original;
        if (asCopy) {
            draft.sourceDeckId = sourceId;
            draft.remoteId = remoteId;
            // A copy starts without an owner, and the item below takes its owner from this draft.
            draft.ownerId.reset();
        }
        DeckLibraryItem item;
        item.title = draft.topic;
        item.cards = draft.displayCardCount();
        item.tags = {asCopy ? kTagCopy : kTagCloud, draft.difficulty};
        item.createdAt = draft.generatedAt;
        item.visibility = draft.visibility;
        item.ownerId = draft.ownerId;
        item.sourceDeckId = draft.sourceDeckId;
        item.ratingAverage = draft.ratingAverage;
        item.ratingCount = draft.ratingCount;
        item.bilingualMode = modeFor(draft);
        item.remoteId = remoteId;
        item.draft = std::move(draft);
        applySrsSummary(item);
        if (present(key)) known.insert(*key);
        fresh.append(std::move(item));
    }
    const int added = int(fresh.size());
    if (added > 0) {
        // The last one added comes first, before the decks already there.
        fresh.reserve(fresh.size() + m_items.size());
        // Drafts A, B and C added in front of X end up as C, B, A, X. Building one new list moves
        // each old item once instead of shifting the list for every deck added.
        std::reverse(fresh.begin(), fresh.end());
        for (DeckLibraryItem& item : m_items) fresh.append(std::move(item));
        m_items = std::move(fresh);
        saveDecks();
        emit changed();
    }
    return added;
}

void AppState::updateDeck(const DeckLibraryItem& item, const DeckDraft& draft) {
    const qsizetype index = indexForDeck(item);
    if (index < 0) return;
    // The caller's item may be a copy read before other changes landed (an upload that gave the
    // deck its catalogue id, cards added by another run): only what the caller changed since its
    // copy is applied to the current entry.
    const DeckDraft merged = mergeDeckChanges(item.draft, draft, m_items[index].draft);
    // Compared with the entry as it is now, not with the caller's copy: if the entry holds a, b
    // and e and the merge holds a and e, only the review state of b goes.
    QSet<QString> removed = cardIds(m_items[index].draft);
    removed.subtract(cardIds(merged));
    forgetCardStates(removed);

    // The title and creation time stay as they were, even if the topic changed, so copies held by
    // screens still find this entry through indexForDeck.
    DeckLibraryItem next = m_items[index];
    next.cards = merged.displayCardCount();
    // A merged draft without a remote id leaves the id already on the entry in place.
    if (merged.remoteId) next.remoteId = merged.remoteId;
    next.draft = merged;
    applySrsSummary(next);
    m_items[index] = std::move(next);
    saveDecks();
    emit changed();
}

void AppState::removeDeck(const DeckLibraryItem& item) {
    const qsizetype index = indexForDeck(item);
    if (index < 0) return;
    // The ids come from the current entry, so cards added after the caller took its copy are
    // forgotten too. They must be read before the entry is removed.
    forgetCardStates(cardIds(m_items[index].draft));
    m_items.removeAt(index);
    saveDecks();
    emit changed();
}

void AppState::markDeckUploaded(const DeckLibraryItem& item, const QString& remoteId,
                                const std::optional<QString>& ownerId, const std::optional<QString>& sourceDeckId,
                                DeckVisibility visibility) {
    const qsizetype index = indexForDeck(item);
    if (index < 0) return;
    DeckLibraryItem next = m_items[index];
    // An AI tag stays beside the new Cloud tag, which is what keeps a generated deck from being
    // removed by clearDownloadedDecks once it is uploaded.
    if (!next.tags.contains(kTagCloud)) next.tags.prepend(kTagCloud);
    if (next.draft) {
        // The draft is updated first because the item's fields below are read back from it, which
        // keeps the two in step. A missing owner or source leaves the draft's own value alone.
        next.draft->remoteId = remoteId;
        next.draft->visibility = visibility;
        if (ownerId) next.draft->ownerId = ownerId;
        if (sourceDeckId) next.draft->sourceDeckId = sourceDeckId;
    }
    // Points into `next`, so it must not be used after `next` is moved into the list.
    const DeckDraft* draft = next.draft ? &*next.draft : nullptr;
    next.visibility = draft ? draft->visibility : visibility;
    // The order is the draft, then the argument, then the caller's item. Since a given argument
    // was just written to the draft, it still wins over an older value there.
    next.ownerId = draft && draft->ownerId ? draft->ownerId : (ownerId ? ownerId : item.ownerId);
    next.sourceDeckId = draft && draft->sourceDeckId ? draft->sourceDeckId : (sourceDeckId ? sourceDeckId : item.sourceDeckId);
    next.ratingAverage = draft && draft->ratingAverage ? draft->ratingAverage : item.ratingAverage;
    next.ratingCount = draft && draft->ratingCount ? draft->ratingCount : item.ratingCount;
    next.remoteId = remoteId;
    applySrsSummary(next);
    m_items[index] = std::move(next);
    saveDecks();
    emit changed();
}

void AppState::updateBilingualMode(const DeckLibraryItem& item, BilingualReviewMode mode) {
    const qsizetype index = indexForDeck(item);
    if (index < 0 || !isMirrored(item.draft) || m_items[index].bilingualMode == mode) return;
    m_items[index].bilingualMode = mode;
    // The mode decides which half of a mirrored deck is counted, so the labels change with it.
    applySrsSummary(m_items[index]);
    saveDecks();
    emit changed();
}

// Removes decks tagged Cloud but not AI and returns their number; a deck tagged only as a copy
// stays. Nothing is awaited, so the list cannot change between the count and the removal.
QCoro::Task<int> AppState::clearDownloadedDecks() {
    QSet<QString> ids;
    qsizetype count = 0;
    for (const DeckLibraryItem& item : std::as_const(m_items)) {
        if (item.tags.contains(kTagCloud) && !item.tags.contains(kTagAi)) {
            ids.unite(cardIds(item.draft));
            ++count;
        }
    }
    if (count == 0) co_return 0;
    forgetCardStates(ids);
    m_items.removeIf([](const DeckLibraryItem& item) { return item.tags.contains(kTagCloud) && !item.tags.contains(kTagAi); });
    saveDecks();
    emit changed();
    co_return int(count);
}

QCoro::Task<> AppState::clearLocalData() {
    // The files go first, each tried whatever became of the others; the library in memory is
    // emptied only once its file is gone, so a delete that fails leaves the user looking at what
    // the next start will load, and says so. (The review and job stores keep what their files
    // hold the same way.) A library save armed meanwhile waits for the end.
    m_generationProgress.reset();
    m_generationTopic.reset();
    clearRemoteJobs();
    const auto guard = m_lifetime.guard();
    // A counter rather than a flag, so of two overlapping deletions the one that ends first does
    // not let saves through while the other is still at work.
    ++m_clearing;
    // Only the timer goes; m_savePending keeps its value, so a save asked for earlier is armed
    // again below.
    m_saveTimer.reset();
    QStringList failures;
    bool libraryGone = false;
    const auto attempt = [&failures](const std::exception& e) { failures.append(QString::fromUtf8(e.what())); };
    try {
        co_await m_jobStore->clear();
    } catch (const std::exception& e) {
        attempt(e);
    }
    if (!guard) co_return;
    try {
        co_await m_srs->clearAll();
    } catch (const std::exception& e) {
        attempt(e);
    }
    if (!guard) co_return;
    try {
        co_await m_library->clear();
        libraryGone = true;
    } catch (const std::exception& e) {
        attempt(e);
    }
    if (!guard) co_return;
    --m_clearing;
    // Runs after m_clearing has been lowered and before the save is armed, so that save writes the
    // emptied list and not the deleted decks.
    if (libraryGone) m_items.clear();
    if (m_savePending) saveDecks();
    emit changed();
    // Thrown last, when the state is settled and listeners have been told, with the messages of
    // all failed deletions joined into one.
    if (!failures.isEmpty())
        throw std::runtime_error(
            QStringLiteral("Some local data could not be deleted: %1").arg(failures.join(u' ')).toStdString());
}

// ---- save loop ---------------------------------------------------------------------------------

void AppState::saveDecks() {
    // Each call replaces the timer and so restarts the delay, which turns a quick series of
    // changes into one write.
    m_savePending = true;
    m_saveTimer = m_timers->singleShot(kSaveDelay, [this] {
        // An empty handle means that no save is waiting, which loadLocalData and flush both test.
        m_saveTimer.reset();
        detach(flushDeckSave(), "deck library save");
    });
}

QCoro::Task<> AppState::flushDeckSave() {
    // Until the library has been read, a write would replace decks that are not in memory yet;
    // while the local data is being deleted, it would bring the library file back.
    if (m_saveRunning || !m_isLoaded || m_clearing > 0) co_return;
    // Returning above leaves m_savePending set, and whoever was in the way arms the save again
    // when done: the running write, the load or the deletion.
    m_saveRunning = true;
    // Lowered before the snapshot is taken, so a change made during the write raises it again and
    // is not mistaken for one already written.
    m_savePending = false;
    QList<StoredDeck> stored;
    stored.reserve(m_items.size());
    for (const DeckLibraryItem& item : std::as_const(m_items)) stored.append(storedFromItem(item));
    const auto guard = m_lifetime.guard();
    QString error;
    try {
        co_await m_library->save(std::move(stored));
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!guard) co_return;
    m_saveRunning = false;
    // A successful write passes an empty text, which clears the error of an earlier failure.
    setSaveError(error);
    // Changes made during the write are written once more; a failed write is tried again with
    // the next change, or when the application quits.
    if (m_savePending) saveDecks();
}

// Writes synchronously, because at shutdown there is no later moment for a delayed save or a
// suspended coroutine to finish.
void AppState::flush() {
    // Each file's last write is waited for, and one that failed is made once more.
    for (const QString& error : {m_srs->store().flush(), m_jobStore->flush()})
        if (!error.isEmpty()) qCWarning(lcAppState, "%s", qUtf8Printable(error));
    if (!m_saveTimer && !m_savePending) {
        // No change since the library's last write: it is made again only when it failed.
        const QString error = m_library->flush();
        if (!error.isEmpty()) {
            qCWarning(lcAppState, "%s", qUtf8Printable(error));
            setSaveError(error);
        }
        return;
    }
    m_saveTimer.reset();
    // The list in memory holds only what was added since the start, so writing it now would
    // replace the stored decks with those few.
    if (!m_isLoaded) {
        qCWarning(lcAppState, "Library changes made before the library was read are not written.");
        return;
    }
    m_savePending = false;
    QList<StoredDeck> stored;
    stored.reserve(m_items.size());
    for (const DeckLibraryItem& item : std::as_const(m_items)) stored.append(storedFromItem(item));
    try {
        m_library->saveNow(stored);
        setSaveError({});
    } catch (const std::exception& e) {
        qCWarning(lcAppState, "%s", e.what());
        setSaveError(QString::fromUtf8(e.what()));
    }
}

void AppState::setSaveError(const QString& error) {
    // The same failure twice in a row changes nothing and is not announced again.
    if (error == m_saveError) return;
    m_saveError = error;
    if (!m_lifetime.isAlive()) return;
    if (!error.isEmpty()) reportStorageProblem(error + QStringLiteral(". It is tried again with the next change."));
    emit changed();
}

void AppState::reportStorageProblem(const QString& text) {
    // Each text is told once, and takeStorageProblems does not empty the set of told ones. Callers
    // may pass an empty text for no problem, as loadJobStore does.
    if (text.isEmpty() || m_toldStorageProblems.contains(text)) return;
    m_toldStorageProblems.insert(text);
    m_newStorageProblems.append(text);
    emit storageProblemsAdded();
}

// Hands over the problems not yet collected and leaves the list empty, so two readers do not both
// show the same message.
QStringList AppState::takeStorageProblems() { return std::exchange(m_newStorageProblems, {}); }

// Load problems stay listed, while the save error is the current one and disappears after a write
// succeeds.
QString AppState::storageNotice() const {
    QStringList lines = m_loadProblems;
    if (!m_saveError.isEmpty()) lines << m_saveError + QStringLiteral(". It is tried again with the next change.");
    return lines.join(QLatin1Char('\n'));
}

// ---- reviews -----------------------------------------------------------------------------------

QCoro::Task<> AppState::recordReview(DeckLibraryItem item, FlashcardDraft card, ReviewRating rating) {
    const auto guard = m_lifetime.guard();
    // The exception is held back so that the deck's labels are refreshed and listeners told before
    // the caller learns of the failure.
    std::exception_ptr failure;
    try {
        co_await m_srs->reviewCard(std::move(card), rating);
    } catch (const std::exception& e) {
        // The new state is held in memory even when the file could not be written; the next
        // rating, or the end of the session, writes it again.
        failure = std::current_exception();
        if (guard) reportStorageProblem(QString::fromUtf8(e.what()));
    }
    if (!guard) co_return;
    // Looked up only after the wait, since the list may have been reordered or the deck removed in
    // the meantime.
    const qsizetype index = indexForDeck(item);
    if (index >= 0) {
        applySrsSummary(m_items[index]);
        emit changed();
    }
    if (failure) std::rethrow_exception(failure);
}

// The positions count through the deck's full card list, not through reviewSet: with one direction
// of a mirrored deck they may be 1, 3 and 5.
QList<FlashcardDraft> AppState::dueCardsForDeck(const DeckLibraryItem& item) const {
    const DuePositions due = duePositionsForDeck(item);
    QList<FlashcardDraft> cards;
    cards.reserve(qsizetype(due.positions.size()));
    for (const qsizetype pos : due.positions) cards.append(due.cards[pos]);
    return cards;
}

AppState::DuePositions AppState::duePositionsForDeck(const DeckLibraryItem& item) const {
    ReviewSelection selection = reviewSelection(item);
    // The positions must be computed before the cards are moved into the result below.
    std::vector<qsizetype> positions = m_srs->duePositions(selection.cards, selection.first, selection.step);
    return {std::move(selection.cards), std::move(positions)};
}

SrsSummary AppState::summarizeDeck(const DeckLibraryItem& item) const {
    // Uses the same selection as duePositionsForDeck, so the labels and the cards offered for
    // review follow the same direction.
    const ReviewSelection selection = reviewSelection(item);
    if (selection.cards.isEmpty()) return {};
    return m_srs->summarize(selection.cards, selection.first, selection.step);
}

// ---- local generation --------------------------------------------------------------------------

// Each of the three notifies, also when it leaves the state as it was.
void AppState::startGeneration(const GenerationProgress& progress, const QString& topic) {
    m_generationProgress = progress;
    m_generationTopic = topic;
    emit changed();
}

void AppState::updateGeneration(const GenerationProgress& progress) {
    m_generationProgress = progress;
    emit changed();
}

void AppState::completeGeneration() {
    m_generationProgress.reset();
    m_generationTopic.reset();
    emit changed();
}

// ---- counters and notices ----------------------------------------------------------------------

void AppState::requestHomeRefresh() {
    // A counter instead of a flag: two requests in a row give two different values, and nobody has
    // to reset it.
    ++m_homeRefreshToken;
    emit changed();
}

void AppState::requestBrowseImageRefresh() {
    ++m_browseImageRefreshToken;
    emit changed();
}

void AppState::emitHomeGoalCreated(const StudyGoal& goal) { emit homeGoalCreated(goal); }

// ---- backend jobs ------------------------------------------------------------------------------

AppState::RemoteJob* AppState::findJob(const QString& id) {
    // The pointer leads into m_jobs and is good only until the list changes. Code that emits a
    // signal in between must look the job up again, as markRemoteJobFailed does.
    for (RemoteJob& job : m_jobs)
        if (job.id == id) return &job;
    return nullptr;
}

void AppState::trackRemoteJob(const QString& jobId, const QString& label,
                              const std::optional<GenerationProgress>& progress) {
    if (!m_jobSource) return;
    const GenerationProgress next = progress.value_or(queuedProgress());
    // A job already listed is refreshed in place and gets no second watch. An empty label leaves
    // its topic as it was.
    if (RemoteJob* job = findJob(jobId)) {
        job->progress = next;
        if (!label.isEmpty()) job->topic = kRemotePrefix + label;
        emit changed();
        return;
    }
    // The job is listed before its watch starts, because handleRemoteJobUpdate ignores updates for
    // an id it cannot find, previews aside.
    m_jobs.append(RemoteJob{.id = jobId, .topic = kRemotePrefix + label, .progress = next, .error = {}, .resultDeckId = {}});
    emit changed();
    subscribe(jobId);
}

void AppState::subscribe(const QString& id) {
    std::unique_ptr<GenerationJobWatch> watch = m_jobSource->watchJob(id);
    if (!watch) return;
    // Ownership passes to m_watches; dropWatch or the destructor frees the watch.
    GenerationJobWatch* raw = watch.release();
    connect(raw, &GenerationJobWatch::updated, this,
            [this](const GenerationJobUpdate& update) { handleRemoteJobUpdate(update); });
    connect(raw, &GenerationJobWatch::failed, this, [this, id](const QString& error) { markRemoteJobFailed(id, error); });
    m_watches[id] = raw;
}

void AppState::dropWatch(const QString& id) {
    const auto it = m_watches.find(id);
    if (it == m_watches.end()) return;
    GenerationJobWatch* watch = it->second;
    // `id` may refer to the key of this very entry, as when clearRemoteJobs calls, so it must not
    // be read after the erase.
    m_watches.erase(it);
    // The watch may be the sender of the update being handled.
    watch->disconnect(this);
    // Deletion waits for the event loop, so a watch that is in the middle of emitting can return
    // from its signal first.
    watch->deleteLater();
}

void AppState::stopTracking(const QString& id) {
    m_removalTimers.erase(id);
    m_jobs.removeIf([&id](const RemoteJob& job) { return job.id == id; });
    dropWatch(id);
}

void AppState::emitRemoteNotice(const GenerationJobUpdate& update) {
    emit remoteJobNotice(RemoteJobNotice{.status = update.status, .resultDeckId = update.resultDeckId, .jobType = update.jobType});
}

void AppState::handleRemoteJobUpdate(const GenerationJobUpdate& update) {
    // A preview job is not shown as a row: its update is passed on as a notice, whatever the
    // status, and tracking ends there.
    if (update.jobType == kDeckPreview) {
        emitRemoteNotice(update);
        stopTracking(update.id);
        return;
    }
    RemoteJob* job = findJob(update.id);
    if (!job) return;
    RemoteJob next = *job;
    // An update may be partial: fields it leaves out keep their last known value.
    if (update.progress) next.progress = *update.progress;
    if (update.topic) next.topic = kRemotePrefix + *update.topic;
    if (update.error) next.error = update.error;
    if (update.resultDeckId) next.resultDeckId = update.resultDeckId;
    *job = std::move(next);
    emit changed();
    if (isTerminal(update.status)) {
        // A copy, because the id is still needed after listeners have run and the watch has been
        // dropped.
        const QString id = update.id;
        // Once a job's end is announced, later views of the same end (the watch seeing the row a
        // cancel already answered, a poll racing the stream) stay silent.
        if (m_removalTimers.count(id)) return;
        emitRemoteNotice(update);
        if (!findJob(id)) return;  // a listener cleared the list
        dropWatch(id);
        rememberAnnounced(id);
        // The entry in m_removalTimers also marks the end as announced; later updates and watch
        // failures check it for as long as the job is still listed.
        scheduleRemoteJobRemoval(id);
    }
}

void AppState::rememberAnnounced(const QString& id) {
    detach(rememberAnnouncedTask(id), "remembering an announced job");
}

// The id is taken by value, since the caller's string may be gone by the time the coroutine
// resumes.
QCoro::Task<> AppState::rememberAnnouncedTask(QString id) {
    const auto guard = m_lifetime.guard();
    // The file is read before it is written, so ids remembered earlier are kept.
    co_await loadJobStore();
    if (!guard) co_return;
    QStringList notified = m_jobStore->notifiedJobIds();
    if (notified.contains(id)) co_return;
    // New ids go to the end, so trimming from the front forgets the oldest first.
    notified.append(id);
    while (notified.size() > kRememberedJobIds) notified.removeFirst();
    QString error;
    try {
        // The last sync time is written back unchanged. Moving it here could make the next sync
        // skip jobs that finished in between.
        co_await m_jobStore->save(m_jobStore->lastSyncAt(), notified);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (guard && !error.isEmpty()) reportStorageProblem(error);
}

QCoro::Task<> AppState::loadJobStore() {
    if (m_jobStoreLoaded) co_return;
    const auto guard = m_lifetime.guard();
    co_await m_jobStore->load();
    if (!guard) co_return;
    // Set only after a load that did not throw, so a failed one is tried again by the next caller.
    m_jobStoreLoaded = true;
    reportStorageProblem(m_jobStore->readProblem());
}

void AppState::markRemoteJobFailed(const QString& id, const QString& error) {
    RemoteJob* job = findJob(id);
    // A job whose end was already announced is left alone, so a late watch failure cannot turn a
    // completed job into a failed one.
    if (!job || m_removalTimers.count(id)) return;
    emit remoteJobNotice(RemoteJobNotice{.status = GenerationJobStatus::Failed});
    job = findJob(id);  // a listener may have changed the list
    if (!job) return;
    // The step and bar stay where the job was; only the message tells the failure.
    job->progress.message = QStringLiteral("Failed");
    job->error = error;
    emit changed();
    scheduleRemoteJobRemoval(id);
}

void AppState::scheduleRemoteJobRemoval(const QString& id) {
    // The finished job stays listed until kFinishedJobLinger has passed, then its row, its watch
    // and the announced mark go together.
    m_removalTimers[id] = m_timers->singleShot(kFinishedJobLinger, [this, id] {
        m_removalTimers.erase(id);
        m_jobs.removeIf([&id](const RemoteJob& job) { return job.id == id; });
        dropWatch(id);
        emit changed();
    });
}

void AppState::clearRemoteJobs() {
    ++m_syncGeneration;  // a sync still running is abandoned: its jobs are the signed-out user's
    // Lowered here because the abandoned sync no longer counts as current and will not lower it
    // itself.
    m_syncRunning = false;
    m_lastSyncedUserId.reset();
    m_removalTimers.clear();
    while (!m_watches.empty()) dropWatch(m_watches.begin()->first);
    m_jobs.clear();
    emit changed();
}

QCoro::Task<> AppState::syncRemoteJobs(QString userId) {
    if (userId.isEmpty()) {
        // An empty user id means nobody is signed in.
        clearRemoteJobs();
        co_return;
    }
    if (!m_jobSource) co_return;
    // Only a repeat for the same user is turned away; a sync for another user goes on and
    // overtakes the running one.
    if (m_syncRunning && m_lastSyncedUserId == userId) co_return;
    m_syncRunning = true;
    m_lastSyncedUserId = userId;
    // If the sync for A got number 1 and one for B then gets 2, A finds after its next wait that 1
    // is no longer current and stops.
    const quint64 generation = ++m_syncGeneration;
    const auto guard = m_lifetime.guard();
    // A sign-out or a newer sync for someone else overtakes this one; it then stops quietly.
    const auto current = [&] { return guard.isAlive() && m_syncGeneration == generation; };
    // An overtaken sync must not lower the flag, which by then belongs to the newer one.
    const auto finish = [&] {
        if (current()) m_syncRunning = false;
    };
    try {
        co_await loadJobStore();
        if (!current()) co_return;
        // Lists built outside the awaited calls: GCC 12 cannot keep an initializer list across them.
        QList<GenerationJobStatus> statuses;
        statuses << GenerationJobStatus::Queued << GenerationJobStatus::Running;
        // Active jobs are fetched without a time limit, so one started long before the last sync
        // is still picked up.
        const QList<GenerationJobUpdate> active = co_await m_jobSource->fetchJobs(statuses, userId, std::nullopt);
        if (!current()) co_return;
        for (const GenerationJobUpdate& job : active) {
            if (job.jobType == kDeckPreview) continue;
            trackRemoteJob(job.id, job.topic.value_or(QStringLiteral("Backend job")), job.progress);
        }
        statuses.clear();
        statuses << GenerationJobStatus::Completed << GenerationJobStatus::Failed << GenerationJobStatus::Canceled;
        const QList<GenerationJobUpdate> finished =
            co_await m_jobSource->fetchJobs(statuses, userId, m_jobStore->lastSyncAt());
        if (!current()) co_return;
        // Read after the fetch, so ids that rememberAnnouncedTask stored during the wait are
        // included and not announced twice.
        QStringList notified = m_jobStore->notifiedJobIds();
        QSet<QString> known(notified.cbegin(), notified.cend());
        for (const GenerationJobUpdate& job : finished) {
            if (known.contains(job.id)) continue;
            // Also guards against a job that is listed twice in the same answer.
            known.insert(job.id);
            notified.append(job.id);
            emitRemoteNotice(job);
        }
        while (notified.size() > kRememberedJobIds) notified.removeFirst();
        try {
            // The sync time moves on only here, after both lists were handled. If a fetch throws,
            // the old time stays and the next sync asks for the same span again.
            co_await m_jobStore->save(m_clock->nowUtc(), notified);
        } catch (const std::exception& e) {
            if (guard) reportStorageProblem(QString::fromUtf8(e.what()));
            throw;
        }
    } catch (...) {
        // Without this the flag would stay up after an error and block further syncs for the same
        // user.
        finish();
        throw;
    }
    finish();
}

QCoro::Task<> AppState::cancelRemoteJob(QString jobId) {
    if (!m_jobSource || !findJob(jobId)) co_return;
    const auto guard = m_lifetime.guard();
    const std::optional<GenerationJobUpdate> answer = co_await m_jobSource->cancelJob(jobId);
    if (!guard) co_return;
    // The answer goes through the same handler as a watch update, so the notice, the removal and
    // the remembered id work alike, and whichever comes second stays silent.
    if (answer) {
        handleRemoteJobUpdate(*answer);
        co_return;
    }
    // Without an answer the job is treated as canceled, and a matching update is built here.
    GenerationJobUpdate update{.id = jobId, .status = GenerationJobStatus::Canceled, .error = QStringLiteral("Canceled")};
    if (const RemoteJob* job = findJob(jobId)) {
        update.progress = job->progress;
        // The notice takes its deck id from the update, not from the listed job, so a known one
        // has to be carried over. The job may also have left the list during the wait, and the
        // update is then ignored.
        update.resultDeckId = job->resultDeckId;
    }
    handleRemoteJobUpdate(update);
}

QList<GenerationTaskSnapshot> AppState::activeGenerationTasks() const {
    QList<GenerationTaskSnapshot> tasks;
    // There is at most one local generation; it comes first, under the fixed id "local", ahead of
    // the backend jobs in their list order.
    if (m_generationProgress)
        tasks.append(GenerationTaskSnapshot{.id = QStringLiteral("local"),
                                            .topic = m_generationTopic,
                                            .progress = *m_generationProgress,
                                            .isRemote = false});
    for (const RemoteJob& job : m_jobs)
        tasks.append(GenerationTaskSnapshot{.id = job.id, .topic = job.topic, .progress = job.progress, .isRemote = true});
    return tasks;
}
