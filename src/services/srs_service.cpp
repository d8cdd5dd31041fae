#include "services/srs_service.h"

#include "platform/clock.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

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

// From this many cards on the due list is worked in slices on the thread pool: the lookups and
// copies are independent reads whose time is mostly memory latency, and the UI thread waits for
// them anyway.
constexpr qsizetype kSliceFrom = 8192;

struct Due {
    qint64 at;
    qsizetype index;
    bool operator<(const Due& o) const { return at != o.at ? at < o.at : index < o.index; }
};

struct Slice {
    qsizetype begin = 0;
    qsizetype end = 0;
    std::vector<qsizetype> fresh;  // never reviewed, in card order
    std::vector<Due> reviewed;     // reviewed and due
};

std::vector<Slice> slicesOf(qsizetype count) {
    const qsizetype parts =
        count < kSliceFrom ? 1 : std::clamp<qsizetype>(QThreadPool::globalInstance()->maxThreadCount(), 1, 8);
    std::vector<Slice> slices(static_cast<size_t>(parts));
    for (qsizetype p = 0; p < parts; ++p) {
        slices[size_t(p)].begin = count * p / parts;
        slices[size_t(p)].end = count * (p + 1) / parts;
    }
    return slices;
}

template <typename Work>
void forEachSlice(std::vector<Slice>& slices, Work work) {
    if (slices.size() == 1) work(slices.front());
    else QtConcurrent::blockingMap(slices, work);
}

}  // namespace

QList<FlashcardDraft> SrsService::dueCards(const QList<FlashcardDraft>& cards) const {
    const qint64 now = m_clock->now().micros();
    const SrsStore& store = *m_store;
    // Never-reviewed cards are due at the epoch and equal times keep card order, so the result is
    // the due cards ordered by (due time, position). New cards are already in that order among
    // themselves; only the reviewed ones are sorted, and the two runs are merged.
    std::vector<Slice> slices = slicesOf(cards.size());
    forEachSlice(slices, [&cards, &store, now](Slice& slice) {
        for (qsizetype i = slice.begin; i < slice.end; ++i) {
            const SrsCardState* state = store.find(cards[i].id);
            if (!state) {
                slice.fresh.push_back(i);
            } else if (const qint64 at = state->due.micros(); at <= now) {
                slice.reviewed.push_back({at, i});
            }
        }
    });
    std::vector<qsizetype> fresh;
    std::vector<Due> reviewed;
    for (const Slice& slice : slices) {
        fresh.insert(fresh.end(), slice.fresh.begin(), slice.fresh.end());
        reviewed.insert(reviewed.end(), slice.reviewed.begin(), slice.reviewed.end());
    }
    // Every card due, in the order given: the list itself, shared.
    if (reviewed.empty() && qsizetype(fresh.size()) == cards.size()) return cards;
    std::sort(reviewed.begin(), reviewed.end());

    std::vector<qsizetype> order;
    order.reserve(fresh.size() + reviewed.size());
    auto f = fresh.cbegin();
    auto r = reviewed.cbegin();
    while (f != fresh.cend() || r != reviewed.cend()) {
        const bool takeFresh = r == reviewed.cend() || (f != fresh.cend() && Due{0, *f} < *r);
        order.push_back(takeFresh ? *f++ : (r++)->index);
    }
    QList<FlashcardDraft> result(qsizetype(order.size()));
    FlashcardDraft* out = result.data();
    std::vector<Slice> copies = slicesOf(qsizetype(order.size()));
    forEachSlice(copies, [&cards, &order, out](Slice& slice) {
        for (qsizetype k = slice.begin; k < slice.end; ++k) out[k] = cards[order[size_t(k)]];
    });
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
