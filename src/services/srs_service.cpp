#include "services/srs_service.h"

#include "platform/clock.h"

#include <algorithm>
#include <vector>

SrsService::SrsService() : SrsService(std::make_unique<SrsStore>(), Clock::system()) {}

SrsService::SrsService(std::unique_ptr<SrsStore> store, Clock& clock, RandomSource* random)
    : m_ownRandom(random ? nullptr : std::make_unique<SeededRandom>()),
      m_store(std::move(store)),
      m_clock(&clock),
      m_scheduler(clock, random ? *random : *m_ownRandom) {}

SrsService::~SrsService() = default;

QCoro::Task<> SrsService::load() { co_await m_store->load(); }

QCoro::Task<> SrsService::save() { co_await m_store->save(); }

QCoro::Task<SrsCardState> SrsService::reviewCard(FlashcardDraft card, ReviewRating rating) {
    const SrsCardState next = m_scheduler.review(card.id, m_store->stateFor(card.id), rating);
    m_store->upsert(next);
    co_await m_store->save();
    co_return next;
}

namespace {

// Indexes kept at most: a library holds a few hundred decks at the very most.
constexpr size_t kMaxIndexes = 512;

}  // namespace

SrsDueIndex& SrsService::indexFor(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const {
    std::erase_if(m_indexes, [](const std::unique_ptr<SrsDueIndex>& index) { return !index->inUse(); });
    const auto it = std::find_if(m_indexes.begin(), m_indexes.end(),
                                 [&](const std::unique_ptr<SrsDueIndex>& index) { return index->covers(cards, first, step); });
    if (it != m_indexes.end()) {
        std::rotate(it, it + 1, m_indexes.end());
        SrsDueIndex& index = *m_indexes.back();
        index.catchUp(*m_store);
        return index;
    }
    if (m_indexes.size() >= kMaxIndexes) m_indexes.erase(m_indexes.begin());
    m_indexes.push_back(std::make_unique<SrsDueIndex>(cards, first, step, *m_store));
    return *m_indexes.back();
}

std::vector<qsizetype> SrsService::duePositions(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const {
    if (cards.isEmpty()) return {};
    return indexFor(cards, first, step).duePositions(m_clock->now().micros());
}

QList<FlashcardDraft> SrsService::dueCards(const QList<FlashcardDraft>& cards) const {
    const std::vector<qsizetype> order = duePositions(cards);
    // Every card due, in the order given: the list itself, shared.
    if (qsizetype(order.size()) == cards.size() && std::is_sorted(order.begin(), order.end())) return cards;
    QList<FlashcardDraft> result;
    result.reserve(qsizetype(order.size()));
    for (const qsizetype pos : order) result.append(cards[pos]);
    return result;
}

SrsSummary SrsService::summarize(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const {
    if (cards.isEmpty()) return {};
    return indexFor(cards, first, step).summary(m_clock->now(), *m_store);
}

void SrsService::removeCards(const QSet<QString>& cardIds) { m_store->removeMany(cardIds); }

QCoro::Task<> SrsService::clearAll() { co_await m_store->clear(); }
