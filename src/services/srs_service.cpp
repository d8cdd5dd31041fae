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

QList<FlashcardDraft> SrsService::dueCards(const QList<FlashcardDraft>& cards) const {
    const qint64 now = m_clock->now().micros();
    // Never-reviewed cards are due at the epoch and equal times keep deck order, so the result is
    // the due cards ordered by (due time, position). New cards are already in that order among
    // themselves; only the reviewed ones are sorted, and the two runs are merged.
    struct Due {
        qint64 at;
        qsizetype index;
        bool operator<(const Due& o) const { return at != o.at ? at < o.at : index < o.index; }
    };
    std::vector<Due> fresh;
    std::vector<Due> reviewed;
    fresh.reserve(size_t(cards.size()));
    reviewed.reserve(size_t(cards.size()));
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const SrsCardState* state = m_store->find(cards[i].id);
        if (!state) {
            fresh.push_back({0, i});
        } else if (const qint64 at = state->due.micros(); at <= now) {
            reviewed.push_back({at, i});
        }
    }
    // Every card due, in the order given: the list itself, shared.
    if (reviewed.empty() && qsizetype(fresh.size()) == cards.size()) return cards;
    std::sort(reviewed.begin(), reviewed.end());
    QList<FlashcardDraft> result;
    result.reserve(qsizetype(fresh.size() + reviewed.size()));
    auto f = fresh.cbegin();
    auto r = reviewed.cbegin();
    while (f != fresh.cend() || r != reviewed.cend()) {
        const bool takeFresh = r == reviewed.cend() || (f != fresh.cend() && *f < *r);
        result.append(cards[takeFresh ? (f++)->index : (r++)->index]);
    }
    return result;
}

SrsSummary SrsService::summarize(const QList<FlashcardDraft>& cards) const {
    const Timestamp now = m_clock->now();
    SrsSummary summary;
    summary.total = cards.size();
    for (const FlashcardDraft& card : cards) {
        const SrsCardState* state = m_store->find(card.id);
        if (!state) {
            ++summary.due;
            ++summary.newCards;
            continue;
        }
        ++summary.seen;
        if (state->due <= now) {
            ++summary.due;
        } else if (!summary.nextDue || state->due < *summary.nextDue) {
            summary.nextDue = state->due;
        }
    }
    return summary;
}

void SrsService::removeCards(const QSet<QString>& cardIds) { m_store->removeMany(cardIds); }

QCoro::Task<> SrsService::clearAll() { co_await m_store->clear(); }
