#pragma once
// What the review screen reviews and in which order: the active deck, the order of its due cards,
// the shown card, and the analytics session that brackets a run of reviews on one deck. No widgets:
// the screen calls build() on each refresh and shows the result.
//
// Cost: build() asks the deck source (AppState) for the due list of one deck on every call (a
// merge over the review store's due index, linear in the due cards, no card copied), and draws a
// new order only when that list changed, which it does after each rating; the order itself is
// linear in the due cards. Orders are positions in the deck's shared card list.

#include "models/deck_library_item.h"
#include "models/flashcard_draft.h"
#include "models/srs_card_state.h"
#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class Clock;
class ReviewDeckSource;
class RandomSource;

// Cards of a shared list in a chosen order, held by position: no card is copied.
class CardOrder {
public:
    CardOrder() = default;
    CardOrder(QList<FlashcardDraft> cards, std::vector<qsizetype> positions)
        : m_cards(std::move(cards)), m_positions(std::move(positions)) {}
    qsizetype size() const { return qsizetype(m_positions.size()); }
    bool isEmpty() const { return m_positions.empty(); }
    const FlashcardDraft& operator[](qsizetype i) const { return m_cards[m_positions[size_t(i)]]; }
    QList<FlashcardDraft> toList() const;

private:
    QList<FlashcardDraft> m_cards;
    std::vector<qsizetype> m_positions;
};

namespace review_queue {

// The remote id when present and not empty, else the creation time (local ISO-8601 with
// milliseconds), "|" and the topic.
QString deckKey(const DeckLibraryItem& item);
// "<h>-<count>-<mode>" where h folds the card ids' hashes (h = h*37 ^ hash, from 17, wrapping),
// and mode is the item's bilingual mode identifier or "none". Stable within one run only.
QString cardsSignature(const QList<FlashcardDraft>& due, const DeckLibraryItem& item);
// The same from the ids' hashes (qHash(id, 0)) in due order.
QString cardsSignature(const std::vector<size_t>& idHashes, const DeckLibraryItem& item);
// Each step takes one of the (up to) three most urgent remaining cards, uniformly.
QList<FlashcardDraft> softShuffle(const QList<FlashcardDraft>& cards, RandomSource& random);
// The same as a permutation of 0..count-1.
std::vector<qsizetype> softShuffleOrder(qsizetype count, RandomSource& random);
// The question and the answer, trimmed and lower-cased, the smaller first, joined by "|": a card
// and its mirrored twin share it.
QString pairKey(const FlashcardDraft& card);
// One forward pass that moves a card away from an equal-keyed predecessor by swapping it with the
// first later card of another key; a pair only its own two cards can fill stays adjacent.
QList<FlashcardDraft> avoidConsecutivePairs(const QList<FlashcardDraft>& cards);
// The same over any sequence given the key of each element (keys[i] of order[i]); both are
// permuted together. Linear in the elements, however many share a key.
void avoidConsecutiveKeys(std::vector<qsizetype>& order, std::vector<const QString*>& keys);
// Whether the order spaces the pairs of this deck: mirrored decks and decks reviewed both ways.
bool spacesPairs(const DeckLibraryItem& item);
// Soft shuffle, then pair spacing for mirrored decks and decks reviewed in both directions.
QList<FlashcardDraft> applyOrdering(const QList<FlashcardDraft>& due, const DeckLibraryItem& item,
                                    RandomSource& random);
// The same for due cards given as positions (in due order), answering positions; keyOf(position)
// gives a card's pairKey.
std::vector<qsizetype> orderPositions(const std::vector<qsizetype>& due, const DeckLibraryItem& item,
                                      RandomSource& random, const std::function<const QString&(qsizetype)>& keyOf);

}  // namespace review_queue

class ReviewSession {
public:
    // Where the analytics events go: event name, properties, deck id, duration in ms, success.
    using EventSink = std::function<void(const QString& event, const Json& properties,
                                         const std::optional<QString>& deckId, std::optional<qint64> durationMs,
                                         std::optional<bool> success)>;
    // The random source of each order, made from the session's seed; the default is SeededRandom.
    using RandomFactory = std::function<std::unique_ptr<RandomSource>(qint64 seed)>;

    static inline const QString kScreenName = QStringLiteral("Review");

    ReviewSession(const DeckLibraryItem& opening, Clock& clock, RandomFactory random = {});

    // What one build shows.
    struct View {
        std::optional<DeckLibraryItem> active;
        CardOrder order;  // empty without an active deck
        int position = 0;
        // The shown card (the position limited to the last index); none when the order is empty.
        std::optional<FlashcardDraft> shownCard() const;
    };

    // The work of one screen build: resolves the active deck, ends a session that belongs to
    // another deck (or to none), computes or reuses the order and opens a session when none runs.
    // Calling it again without a change in the source changes nothing and sends nothing.
    View build(const ReviewDeckSource& state, const EventSink& events);

    // After AppState has stored a rating: back to the first card of the (new) order, answer hidden.
    // Not called when the rating failed, so position and answer stay.
    void ratingStored();

    void trackSessionStart(const DeckLibraryItem& item, qsizetype cardCount, const EventSink& events);
    void trackSessionEnd(const EventSink& events);

    int position() const { return m_position; }
    bool answerShown() const { return m_answerShown; }
    void setAnswerShown(bool shown) { m_answerShown = shown; }
    bool sessionRunning() const { return m_sessionRunning; }
    std::optional<QString> keptDeckKey() const { return m_keptDeckKey; }
    std::optional<QString> sessionDeckKey() const { return m_sessionDeckKey; }
    std::optional<qint64> seed() const { return m_seed; }

private:
    struct Active {
        DeckLibraryItem item;
        QList<FlashcardDraft> cards;      // the deck's list, shared
        std::vector<qsizetype> due;       // positions in `cards`, asked once per build
    };
    std::optional<Active> resolveActiveDeck(const ReviewDeckSource& state);
    CardOrder resolveSessionCards(const Active& active);
    // What the orders need of each card of the active deck's list, worked out once per list.
    struct DeckFacts {
        QList<FlashcardDraft> cards;
        std::vector<size_t> idHashes;
        std::vector<std::optional<QString>> pairKeys;  // filled as orders need them
    };
    DeckFacts& factsFor(const QList<FlashcardDraft>& cards);

    Clock* m_clock;
    RandomFactory m_random;
    std::optional<QString> m_keptDeckKey;
    int m_position = 0;
    bool m_answerShown = false;
    bool m_sessionRunning = false;
    std::optional<DeckLibraryItem> m_sessionItem;
    std::optional<QString> m_sessionDeckKey;
    std::optional<qint64> m_sessionCardCount;
    std::optional<qint64> m_sessionStartMicros;
    std::optional<QString> m_cachedSignature;
    CardOrder m_cachedOrder;
    DeckFacts m_facts;
    std::optional<qint64> m_seed;
};
