/*
 * Chooses the deck to review, puts its due cards in a lightly shuffled order and reports when a
 * session starts and ends. Each build() resolves the active deck, ends a running session that
 * belongs to another deck, takes or draws the order, and starts a session if none is running. The
 * review_queue functions do the ordering, mostly on positions in the deck's card list, so that
 * cards need not be copied. Deck key, seed and cached order are shared between the steps of
 * build(), which therefore depend on their sequence.
 */
#include "services/review_session.h"

#include "platform/clock.h"
#include "services/review_deck_source.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <utility>

namespace review_queue {

// Identifies a deck across library snapshots. The creation time and title stand in until there is
// a non-empty remote id, so the key changes once a deck gains one.
QString deckKey(const DeckLibraryItem& item) {
    if (item.remoteId && !item.remoteId->isEmpty()) return *item.remoteId;
    // Millisecond precision in local time, whatever precision and kind the creation time has.
    return Timestamp::fromMillis(item.createdAt.millis(), false).toIso() + QLatin1Char('|') + item.title;
}

QString cardsSignature(const QList<FlashcardDraft>& due, const DeckLibraryItem& item) {
    std::vector<size_t> hashes;
    hashes.reserve(size_t(due.size()));
    // The hash seed 0 has to match the one in factsFor, or the two overloads would give different
    // signatures for the same cards.
    for (const FlashcardDraft& card : due) hashes.push_back(qHash(card.id, 0));
    return cardsSignature(hashes, item);
}

QString cardsSignature(const std::vector<size_t>& idHashes, const DeckLibraryItem& item) {
    // The hash depends on order and wraps modulo 2^64. Hashes 5 then 7 go from 17 to 624 to 23095,
    // giving "23095-2-none" when no mode is set; 7 then 5 give 23167.
    quint64 h = 17;
    for (const size_t hash : idHashes) h = (h * 37u) ^ quint64(hash);
    const QString mode = item.bilingualMode ? toString(*item.bilingualMode) : QStringLiteral("none");
    return QStringLiteral("%1-%2-%3").arg(h).arg(idHashes.size()).arg(mode);
}

// Returns a permutation of 0 to count - 1 in which an index comes at most two places early but may
// be delayed for longer. With count 4 and picks 2, 0, 0, 0 the window goes {0,1,2}, {0,1,3},
// {1,3}, {3} and the result is 2, 0, 1, 3. Counts of one or less use no random number.
std::vector<qsizetype> softShuffleOrder(qsizetype count, RandomSource& random) {
    std::vector<qsizetype> result;
    result.reserve(size_t(std::max<qsizetype>(0, count)));
    if (count == 1) result.push_back(0);
    if (count <= 1) return result;
    // Only the first three remaining cards can be drawn, so a window of three indices in their
    // order stands for the remaining list: linear instead of removing from the front of a copy.
    std::array<qsizetype, 3> window{};
    int width = 0;
    qsizetype next = 0;
    while (width < 3 && next < count) window[size_t(width++)] = next++;
    while (width > 0) {
        const int pick = int(random.bounded(quint32(width)));
        result.push_back(window[size_t(pick)]);
        // Closing the gap keeps the window in ascending order; its last slot is then refilled, or
        // dropped when no index is left.
        for (int i = pick; i + 1 < width; ++i) window[size_t(i)] = window[size_t(i + 1)];
        if (next < count) {
            window[size_t(width - 1)] = next++;
        } else {
            --width;
        }
    }
    return result;
}

QList<FlashcardDraft> softShuffle(const QList<FlashcardDraft>& cards, RandomSource& random) {
    if (cards.size() <= 1) return cards;
    QList<FlashcardDraft> result;
    result.reserve(cards.size());
    for (const qsizetype i : softShuffleOrder(cards.size(), random)) result.append(cards[i]);
    return result;
}

// Sorting the two sides gives a card and its mirror image the same key: "Hola"/"Hello" and
// "Hello"/"Hola" both become "hello|hola".
QString pairKey(const FlashcardDraft& card) {
    const QString q = card.question.trimmed().toLower();
    const QString a = card.answer.trimmed().toLower();
    // Code-unit order, as QString's operator< compares.
    return q < a ? q + QLatin1Char('|') + a : a + QLatin1Char('|') + q;
}

// Separates equal neighbours in one forward pass by swapping in the nearest later entry with
// another key. Both vectors must have the same length, with keys[i] belonging to order[i]. Keys A
// A A B C become A B A A C, then A B A C A. Equal keys at the very end stay together: B A A is
// left as it is.
void avoidConsecutiveKeys(std::vector<qsizetype>& order, std::vector<const QString*>& keys) {
    // A swap leaves the places it searched, up to the one it filled, all of the searched key, and
    // every later search among them asks for that same key: it goes on from where the last one
    // stopped instead of scanning them again, so each place is looked at about once.
    size_t runEnd = 0;  // every place between i and runEnd holds the key of place i
    for (size_t i = 1; i < order.size(); ++i) {
        // This refers to the string, not to the slot in keys, so it still names the searched key
        // after the pointers are swapped.
        const QString& key = *keys[i];
        if (*keys[i - 1] != key) continue;
        size_t j = std::max(i + 1, runEnd);
        while (j < order.size() && *keys[j] == key) ++j;
        // Only this key is left: no later place can be filled by another.
        if (j == order.size()) return;
        std::swap(order[i], order[j]);
        std::swap(keys[i], keys[j]);
        runEnd = j + 1;
    }
}

QList<FlashcardDraft> avoidConsecutivePairs(const QList<FlashcardDraft>& cards) {
    if (cards.size() <= 1) return cards;
    // Keys follow their cards through the swaps; each is computed once.
    std::vector<QString> keyOf;
    keyOf.reserve(size_t(cards.size()));
    for (const FlashcardDraft& card : cards) keyOf.push_back(pairKey(card));
    std::vector<qsizetype> order(size_t(cards.size()));
    std::vector<const QString*> keys(size_t(cards.size()));
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = qsizetype(i);
        // Pointers into keyOf are taken only once it is full; growing it later could move the
        // strings and leave them dangling.
        keys[i] = &keyOf[i];
    }
    avoidConsecutiveKeys(order, keys);
    QList<FlashcardDraft> out;
    out.reserve(cards.size());
    for (const qsizetype i : order) out.append(cards[i]);
    return out;
}

// A mode other than Both rules spacing out, even for a mirrored deck. With no mode set, the deck's
// mirrorCards setting decides.
bool spacesPairs(const DeckLibraryItem& item) {
    if (item.bilingualMode && *item.bilingualMode != BilingualReviewMode::Both) return false;
    const bool mirrored = item.draft && item.draft->generationSettings && item.draft->generationSettings->mirrorCards;
    return mirrored || item.bilingualMode == BilingualReviewMode::Both;
}

// keyOf must return references that stay valid until this returns, because their addresses are
// collected before any are compared. It is not called when pairs need no spacing.
std::vector<qsizetype> orderPositions(const std::vector<qsizetype>& due, const DeckLibraryItem& item,
                                      RandomSource& random, const std::function<const QString&(qsizetype)>& keyOf) {
    if (due.size() <= 1) return due;
    std::vector<qsizetype> order = softShuffleOrder(qsizetype(due.size()), random);
    // Turns indices into the due list into deck positions: due {4, 7, 9} with order {2, 0, 1}
    // becomes {9, 4, 7}.
    for (qsizetype& i : order) i = due[size_t(i)];
    if (!spacesPairs(item)) return order;
    std::vector<const QString*> keys;
    keys.reserve(order.size());
    for (const qsizetype pos : order) keys.push_back(&keyOf(pos));
    avoidConsecutiveKeys(order, keys);
    return order;
}

QList<FlashcardDraft> applyOrdering(const QList<FlashcardDraft>& due, const DeckLibraryItem& item,
                                    RandomSource& random) {
    if (due.size() <= 1) return due;
    std::vector<qsizetype> all(size_t(due.size()));
    for (size_t i = 0; i < all.size(); ++i) all[i] = qsizetype(i);
    // Sized up front and never grown, so the references keyOf hands out remain valid while other
    // keys are filled in.
    std::vector<std::optional<QString>> keys(all.size());
    const auto keyOf = [&](qsizetype i) -> const QString& {
        if (!keys[size_t(i)]) keys[size_t(i)] = pairKey(due[i]);
        return *keys[size_t(i)];
    };
    return CardOrder(due, orderPositions(all, item, random, keyOf)).toList();
}

}  // namespace review_queue

namespace {

std::unique_ptr<RandomSource> seededRandom(qint64 seed) {
    const auto bits = quint64(seed);
    // Folds the upper half into the lower so that both affect the 32-bit seed: 4294967301 (2^32 +
    // 5) gives 5 ^ 1 = 4. The unsigned copy makes the shift bring in zeros for a negative seed
    // too.
    return std::make_unique<SeededRandom>(quint32(bits ^ (bits >> 32)));
}

bool hasCards(const DeckLibraryItem& item) { return item.draft && !item.draft->cards.isEmpty(); }

}  // namespace

QList<FlashcardDraft> CardOrder::toList() const {
    QList<FlashcardDraft> list;
    list.reserve(size());
    for (const qsizetype pos : m_positions) list.append(m_cards[pos]);
    return list;
}

std::optional<FlashcardDraft> ReviewSession::View::shownCard() const {
    if (order.isEmpty()) return std::nullopt;
    // A position past the end shows the last card, which can happen when the order has become
    // shorter than the position.
    return order[std::min<qsizetype>(position, order.size() - 1)];
}

// Keeping the opening deck's key makes the first build() prefer that deck. An empty factory is
// replaced by the seeded default.
ReviewSession::ReviewSession(const DeckLibraryItem& opening, Clock& clock, RandomFactory random)
    : m_clock(&clock),
      m_random(random ? std::move(random) : RandomFactory(seededRandom)),
      m_keptDeckKey(review_queue::deckKey(opening)) {}

ReviewSession::View ReviewSession::build(const ReviewDeckSource& state, const EventSink& events) {
    View view;
    std::optional<Active> active = resolveActiveDeck(state);
    // The old session must end before cards are resolved: ending it clears the cached order and
    // seed, and trackSessionStart does nothing while a session is running.
    if (m_sessionRunning && active && review_queue::deckKey(active->item) != m_sessionDeckKey) trackSessionEnd(events);
    if (!active && m_sessionRunning) trackSessionEnd(events);
    if (!active) return view;
    view.order = resolveSessionCards(*active);
    if (!view.order.isEmpty()) trackSessionStart(active->item, view.order.size(), events);
    // The item is moved out last, since both the ordering and the start event read it.
    view.active = std::move(active->item);
    view.position = m_position;
    return view;
}

// Returns to the front of the order with the answer hidden. If the rating changes the due list,
// the next build() sees a new signature and draws a new order from the session's seed.
void ReviewSession::ratingStored() {
    m_position = 0;
    m_answerShown = false;
}

// Stays with the kept deck while it has due cards; otherwise takes the first deck in library order
// that has some and keeps that one from then on.
std::optional<ReviewSession::Active> ReviewSession::resolveActiveDeck(const ReviewDeckSource& state) {
    const QList<DeckLibraryItem> decks = state.decks();
    if (m_keptDeckKey) {
        for (const DeckLibraryItem& item : decks) {
            if (review_queue::deckKey(item) != *m_keptDeckKey) continue;
            if (hasCards(item)) {
                ReviewDeckSource::DuePositions due = state.duePositionsForDeck(item);
                if (!due.positions.empty()) return Active{item, std::move(due.cards), std::move(due.positions)};
            }
            break;
        }
        // The kept deck is gone or has nothing due. Forgetting it here matters when the search
        // below finds nothing either, as later calls are then not tied to it.
        m_keptDeckKey.reset();
    }
    for (const DeckLibraryItem& item : decks) {
        if (!hasCards(item)) continue;
        ReviewDeckSource::DuePositions due = state.duePositionsForDeck(item);
        if (due.positions.empty()) continue;
        m_keptDeckKey = review_queue::deckKey(item);
        return Active{item, std::move(due.cards), std::move(due.positions)};
    }
    return std::nullopt;
}

ReviewSession::DeckFacts& ReviewSession::factsFor(const QList<FlashcardDraft>& cards) {
    // Shared storage proves equal contents without comparing cards: the copy held in m_facts keeps
    // the buffer alive, and a change through another copy detaches that copy first. Empty lists
    // are left out of the shortcut.
    if (m_facts.cards.isSharedWith(cards) && !cards.isEmpty()) return m_facts;
    m_facts.cards = cards;
    m_facts.idHashes.resize(size_t(cards.size()));
    for (qsizetype i = 0; i < cards.size(); ++i) m_facts.idHashes[size_t(i)] = qHash(cards[i].id, 0);
    // Discards every pair key of the previous list; new ones are filled in on demand.
    m_facts.pairKeys.assign(size_t(cards.size()), std::nullopt);
    return m_facts;
}

CardOrder ReviewSession::resolveSessionCards(const Active& active) {
    const DeckLibraryItem& item = active.item;
    DeckFacts& facts = factsFor(active.cards);
    std::vector<size_t> hashes;
    hashes.reserve(active.due.size());
    for (const qsizetype pos : active.due) hashes.push_back(facts.idHashes[size_t(pos)]);
    const QString signature = review_queue::cardsSignature(hashes, item);
    // Before a session starts there is no session deck key, so the first build takes a fresh seed
    // from the clock. trackSessionStart then stores the key, and the seed stays fixed until the
    // session ends.
    if (m_sessionDeckKey != review_queue::deckKey(item)) m_seed = m_clock->now().millis();
    // The same due ids in the same sequence and mode reuse the order, so repeated builds do not
    // reshuffle the cards on screen.
    if (signature == m_cachedSignature && !m_cachedOrder.isEmpty()) return m_cachedOrder;
    if (!m_seed) m_seed = m_clock->now().millis();
    m_cachedSignature = signature;
    // Every order of one session is drawn by a generator started afresh from the same seed.
    const std::unique_ptr<RandomSource> random = m_random(*m_seed);
    // Pair keys are worked out once per card of the deck, when an order first needs them.
    const auto keyOf = [&facts, &active](qsizetype pos) -> const QString& {
        // The vector keeps its size while the order is drawn, so orderPositions can safely hold
        // addresses of these keys.
        std::optional<QString>& key = facts.pairKeys[size_t(pos)];
        if (!key) key = review_queue::pairKey(active.cards[pos]);
        return *key;
    };
    m_cachedOrder = CardOrder(active.cards, review_queue::orderPositions(active.due, item, *random, keyOf));
    return m_cachedOrder;
}

void ReviewSession::trackSessionStart(const DeckLibraryItem& item, qsizetype cardCount, const EventSink& events) {
    // Later builds of a running session stop here, so the card count and start time remain those
    // of its first build.
    if (m_sessionRunning) return;
    m_sessionRunning = true;
    m_sessionItem = item;
    m_sessionDeckKey = review_queue::deckKey(item);
    m_sessionCardCount = cardCount;
    m_sessionStartMicros = m_clock->now().micros();
    // The state above is set even without a sink, because the session deck key also decides
    // whether the seed is kept.
    if (!events) return;
    Json properties = Json::object();
    properties["topic"] = item.title;
    properties["card_count"] = qint64(cardCount);
    events(QStringLiteral("review_session_started"), properties, item.remoteId ? item.remoteId : item.sourceDeckId,
           std::nullopt, std::nullopt);
}

void ReviewSession::trackSessionEnd(const EventSink& events) {
    if (!m_sessionRunning) return;
    // Integer division drops the partial millisecond: 2500900 microseconds are reported as 2500
    // ms.
    const qint64 durationMs = (m_clock->now().micros() - m_sessionStartMicros.value_or(0)) / 1000;
    if (events && m_sessionItem) {
        Json properties = Json::object();
        properties["topic"] = m_sessionItem->title;
        properties["card_count"] = m_sessionCardCount.value_or(0);
        events(QStringLiteral("review_session_ended"), properties,
               m_sessionItem->remoteId ? m_sessionItem->remoteId : m_sessionItem->sourceDeckId, durationMs, true);
    }
    // Cleared only after the event has read the item and count. Dropping the seed and cached order
    // as well gives the next session a new shuffle, even on the same deck.
    m_sessionRunning = false;
    m_sessionItem.reset();
    m_sessionDeckKey.reset();
    m_sessionCardCount.reset();
    m_sessionStartMicros.reset();
    m_cachedSignature.reset();
    m_cachedOrder = {};
    m_seed.reset();
}
