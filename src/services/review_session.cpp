#include "services/review_session.h"

#include "platform/clock.h"
#include "state/app_state.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <utility>

namespace review_queue {

QString deckKey(const DeckLibraryItem& item) {
    if (item.remoteId && !item.remoteId->isEmpty()) return *item.remoteId;
    // Millisecond precision in local time, whatever precision and kind the creation time has.
    return Timestamp::fromMillis(item.createdAt.millis(), false).toIso() + QLatin1Char('|') + item.title;
}

QString cardsSignature(const QList<FlashcardDraft>& due, const DeckLibraryItem& item) {
    quint64 h = 17;
    for (const FlashcardDraft& card : due) h = (h * 37u) ^ quint64(qHash(card.id, 0));
    const QString mode = item.bilingualMode ? toString(*item.bilingualMode) : QStringLiteral("none");
    return QStringLiteral("%1-%2-%3").arg(h).arg(due.size()).arg(mode);
}

QList<FlashcardDraft> softShuffle(const QList<FlashcardDraft>& cards, RandomSource& random) {
    if (cards.size() <= 1) return cards;
    // Only the first three remaining cards can be drawn, so a window of three indices in their
    // order stands for the remaining list: linear instead of removing from the front of a copy.
    QList<FlashcardDraft> result;
    result.reserve(cards.size());
    std::array<qsizetype, 3> window{};
    int width = 0;
    qsizetype next = 0;
    while (width < 3 && next < cards.size()) window[size_t(width++)] = next++;
    while (width > 0) {
        const int pick = int(random.bounded(quint32(width)));
        result.append(cards[window[size_t(pick)]]);
        for (int i = pick; i + 1 < width; ++i) window[size_t(i)] = window[size_t(i + 1)];
        if (next < cards.size()) {
            window[size_t(width - 1)] = next++;
        } else {
            --width;
        }
    }
    return result;
}

QString pairKey(const FlashcardDraft& card) {
    const QString q = card.question.trimmed().toLower();
    const QString a = card.answer.trimmed().toLower();
    // Code-unit order, as QString's operator< compares.
    return q < a ? q + QLatin1Char('|') + a : a + QLatin1Char('|') + q;
}

QList<FlashcardDraft> avoidConsecutivePairs(const QList<FlashcardDraft>& cards) {
    if (cards.size() <= 1) return cards;
    QList<FlashcardDraft> out = cards;
    // Keys follow their cards through the swaps; each is computed once.
    QStringList keys;
    keys.reserve(out.size());
    for (const FlashcardDraft& card : out) keys.append(pairKey(card));
    for (qsizetype i = 1; i < out.size(); ++i) {
        if (keys[i - 1] != keys[i]) continue;
        for (qsizetype j = i + 1; j < out.size(); ++j) {
            if (keys[j] != keys[i - 1]) {
                out.swapItemsAt(i, j);
                keys.swapItemsAt(i, j);
                break;
            }
        }
    }
    return out;
}

QList<FlashcardDraft> applyOrdering(const QList<FlashcardDraft>& due, const DeckLibraryItem& item,
                                    RandomSource& random) {
    if (due.size() <= 1) return due;
    QList<FlashcardDraft> shuffled = softShuffle(due, random);
    if (item.bilingualMode && *item.bilingualMode != BilingualReviewMode::Both) return shuffled;
    const bool mirrored = item.draft && item.draft->generationSettings && item.draft->generationSettings->mirrorCards;
    if (mirrored || item.bilingualMode == BilingualReviewMode::Both) return avoidConsecutivePairs(shuffled);
    return shuffled;
}

}  // namespace review_queue

namespace {

std::unique_ptr<RandomSource> seededRandom(qint64 seed) {
    const auto bits = quint64(seed);
    return std::make_unique<SeededRandom>(quint32(bits ^ (bits >> 32)));
}

bool hasCards(const DeckLibraryItem& item) { return item.draft && !item.draft->cards.isEmpty(); }

}  // namespace

std::optional<FlashcardDraft> ReviewSession::View::shownCard() const {
    if (order.isEmpty()) return std::nullopt;
    return order[std::min<qsizetype>(position, order.size() - 1)];
}

ReviewSession::ReviewSession(const DeckLibraryItem& opening, Clock& clock, RandomFactory random)
    : m_clock(&clock),
      m_random(random ? std::move(random) : RandomFactory(seededRandom)),
      m_keptDeckKey(review_queue::deckKey(opening)) {}

ReviewSession::View ReviewSession::build(const AppState& state, const EventSink& events) {
    View view;
    std::optional<Active> active = resolveActiveDeck(state);
    if (m_sessionRunning && active && review_queue::deckKey(active->item) != m_sessionDeckKey) trackSessionEnd(events);
    if (!active && m_sessionRunning) trackSessionEnd(events);
    if (!active) return view;
    view.order = resolveSessionCards(active->item, active->due);
    if (!view.order.isEmpty()) trackSessionStart(active->item, view.order.size(), events);
    view.active = std::move(active->item);
    view.position = m_position;
    return view;
}

void ReviewSession::ratingStored() {
    m_position = 0;
    m_answerShown = false;
}

std::optional<ReviewSession::Active> ReviewSession::resolveActiveDeck(const AppState& state) {
    const QList<DeckLibraryItem> decks = state.decks();
    if (m_keptDeckKey) {
        for (const DeckLibraryItem& item : decks) {
            if (review_queue::deckKey(item) != *m_keptDeckKey) continue;
            if (hasCards(item)) {
                QList<FlashcardDraft> due = state.dueCardsForDeck(item);
                if (!due.isEmpty()) return Active{item, std::move(due)};
            }
            break;
        }
        m_keptDeckKey.reset();
    }
    for (const DeckLibraryItem& item : decks) {
        if (!hasCards(item)) continue;
        QList<FlashcardDraft> due = state.dueCardsForDeck(item);
        if (due.isEmpty()) continue;
        m_keptDeckKey = review_queue::deckKey(item);
        return Active{item, std::move(due)};
    }
    return std::nullopt;
}

QList<FlashcardDraft> ReviewSession::resolveSessionCards(const DeckLibraryItem& item, const QList<FlashcardDraft>& due) {
    const QString signature = review_queue::cardsSignature(due, item);
    if (m_sessionDeckKey != review_queue::deckKey(item)) m_seed = m_clock->now().millis();
    if (signature == m_cachedSignature && !m_cachedOrder.isEmpty()) return m_cachedOrder;
    if (!m_seed) m_seed = m_clock->now().millis();
    m_cachedSignature = signature;
    // Every order of one session is drawn by a generator started afresh from the same seed.
    const std::unique_ptr<RandomSource> random = m_random(*m_seed);
    m_cachedOrder = review_queue::applyOrdering(due, item, *random);
    return m_cachedOrder;
}

void ReviewSession::trackSessionStart(const DeckLibraryItem& item, qsizetype cardCount, const EventSink& events) {
    if (m_sessionRunning) return;
    m_sessionRunning = true;
    m_sessionItem = item;
    m_sessionDeckKey = review_queue::deckKey(item);
    m_sessionCardCount = cardCount;
    m_sessionStartMicros = m_clock->now().micros();
    if (!events) return;
    Json properties = Json::object();
    properties["topic"] = item.title;
    properties["card_count"] = qint64(cardCount);
    events(QStringLiteral("review_session_started"), properties, item.remoteId ? item.remoteId : item.sourceDeckId,
           std::nullopt, std::nullopt);
}

void ReviewSession::trackSessionEnd(const EventSink& events) {
    if (!m_sessionRunning) return;
    const qint64 durationMs = (m_clock->now().micros() - m_sessionStartMicros.value_or(0)) / 1000;
    if (events && m_sessionItem) {
        Json properties = Json::object();
        properties["topic"] = m_sessionItem->title;
        properties["card_count"] = m_sessionCardCount.value_or(0);
        events(QStringLiteral("review_session_ended"), properties,
               m_sessionItem->remoteId ? m_sessionItem->remoteId : m_sessionItem->sourceDeckId, durationMs, true);
    }
    m_sessionRunning = false;
    m_sessionItem.reset();
    m_sessionDeckKey.reset();
    m_sessionCardCount.reset();
    m_sessionStartMicros.reset();
    m_cachedSignature.reset();
    m_cachedOrder.clear();
    m_seed.reset();
}
