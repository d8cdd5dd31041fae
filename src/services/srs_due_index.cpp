#include "services/srs_due_index.h"

#include "services/srs_service.h"
#include "services/srs_store.h"

#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <limits>

namespace {

// From this many cards on a rebuild looks the states up in slices on the thread pool: the
// lookups are independent reads whose time is mostly memory latency.
constexpr qsizetype kSliceFrom = 8192;

struct Slice {
    qsizetype begin = 0;
    qsizetype end = 0;
};

std::vector<Slice> slicesOf(qsizetype count) {
    const qsizetype parts =
        count < kSliceFrom ? 1 : std::clamp<qsizetype>(QThreadPool::globalInstance()->maxThreadCount(), 1, 8);
    std::vector<Slice> slices(static_cast<size_t>(parts));
    for (qsizetype p = 0; p < parts; ++p) slices[size_t(p)] = {count * p / parts, count * (p + 1) / parts};
    return slices;
}

}  // namespace

SrsDueIndex::SrsDueIndex(QList<FlashcardDraft> cards, qsizetype first, qsizetype step, const SrsStore& store)
    : m_cards(std::move(cards)), m_first(std::max<qsizetype>(0, first)), m_step(std::max<qsizetype>(1, step)) {
    m_count = m_first < m_cards.size() ? (m_cards.size() - m_first + m_step - 1) / m_step : 0;
    rebuild(store);
}

bool SrsDueIndex::covers(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const {
    return m_cards.isSharedWith(cards) && m_first == first && m_step == step;
}

void SrsDueIndex::rebuild(const SrsStore& store) {
    m_revision = store.revision();
    m_seen.assign(size_t(m_count), 0);
    m_at.assign(size_t(m_count), 0);
    const auto lookUp = [this, &store](const Slice& slice) {
        for (qsizetype slot = slice.begin; slot < slice.end; ++slot) {
            if (const SrsCardState* state = store.find(m_cards.at(positionOf(slot)).id)) {
                m_seen[size_t(slot)] = 1;
                m_at[size_t(slot)] = state->due.micros();
            }
        }
    };
    const std::vector<Slice> slices = slicesOf(m_count);
    if (slices.size() == 1) lookUp(slices.front());
    else QtConcurrent::blockingMap(slices, lookUp);

    m_fresh.clear();
    m_reviewed.clear();
    for (qsizetype slot = 0; slot < m_count; ++slot) {
        if (m_seen[size_t(slot)]) m_reviewed.push_back({m_at[size_t(slot)], positionOf(slot)});
        else m_fresh.push_back(positionOf(slot));
    }
    std::sort(m_reviewed.begin(), m_reviewed.end());
}

void SrsDueIndex::buildIdLookup() {
    m_slotOf.clear();
    m_slotOf.reserve(m_count);
    m_nextSame.assign(size_t(m_count), -1);
    // Backwards, so that each id ends up at its first slot with the later ones chained behind.
    for (qsizetype slot = m_count - 1; slot >= 0; --slot) {
        auto it = m_slotOf.find(m_cards.at(positionOf(slot)).id);
        if (it == m_slotOf.end()) {
            m_slotOf.insert(m_cards.at(positionOf(slot)).id, slot);
        } else {
            m_nextSame[size_t(slot)] = *it;
            *it = slot;
        }
    }
    m_lookupBuilt = true;
}

void SrsDueIndex::catchUp(const SrsStore& store) {
    if (store.revision() == m_revision) return;
    const std::optional<QList<QString>> changed = store.changedSince(m_revision);
    // Past a point, walking the whole list is cheaper than moving entries one by one.
    if (!changed || changed->size() > std::max<qsizetype>(64, m_count / 16)) {
        rebuild(store);
        return;
    }
    if (!m_lookupBuilt) buildIdLookup();
    QSet<QString> done;
    for (const QString& id : *changed) {
        if (done.contains(id)) continue;
        done.insert(id);
        const auto it = m_slotOf.constFind(id);
        if (it == m_slotOf.constEnd()) continue;
        for (qsizetype slot = *it; slot >= 0; slot = m_nextSame[size_t(slot)]) refresh(slot, store);
    }
    m_revision = store.revision();
}

void SrsDueIndex::refresh(qsizetype slot, const SrsStore& store) {
    const qsizetype pos = positionOf(slot);
    const SrsCardState* state = store.find(m_cards.at(pos).id);
    const bool seen = state != nullptr;
    const qint64 at = seen ? state->due.micros() : 0;
    const bool wasSeen = m_seen[size_t(slot)] != 0;
    if (seen == wasSeen && (!seen || at == m_at[size_t(slot)])) return;

    if (wasSeen) {
        const Entry old{m_at[size_t(slot)], pos};
        const auto it = std::lower_bound(m_reviewed.begin(), m_reviewed.end(), old);
        if (it != m_reviewed.end() && it->pos == pos) m_reviewed.erase(it);
    } else {
        const auto it = std::lower_bound(m_fresh.begin(), m_fresh.end(), pos);
        if (it != m_fresh.end() && *it == pos) m_fresh.erase(it);
    }
    if (seen) {
        const Entry next{at, pos};
        m_reviewed.insert(std::upper_bound(m_reviewed.begin(), m_reviewed.end(), next), next);
    } else {
        m_fresh.insert(std::upper_bound(m_fresh.begin(), m_fresh.end(), pos), pos);
    }
    m_seen[size_t(slot)] = seen ? 1 : 0;
    m_at[size_t(slot)] = at;
}

std::vector<qsizetype> SrsDueIndex::duePositions(qint64 now) const {
    const auto dueEnd =
        std::upper_bound(m_reviewed.begin(), m_reviewed.end(), Entry{now, std::numeric_limits<qsizetype>::max()});
    std::vector<qsizetype> order;
    order.reserve(m_fresh.size() + size_t(dueEnd - m_reviewed.begin()));
    // Never-reviewed cards rank as due at the epoch, so a reviewed card due before it comes first.
    auto f = m_fresh.cbegin();
    auto r = m_reviewed.cbegin();
    while (f != m_fresh.cend() || r != dueEnd) {
        const bool takeFresh = r == dueEnd || (f != m_fresh.cend() && Entry{0, *f} < *r);
        order.push_back(takeFresh ? *f++ : (r++)->pos);
    }
    return order;
}

SrsSummary SrsDueIndex::summary(const Timestamp& now, const SrsStore& store) const {
    const auto dueEnd = std::upper_bound(m_reviewed.begin(), m_reviewed.end(),
                                         Entry{now.micros(), std::numeric_limits<qsizetype>::max()});
    SrsSummary summary;
    summary.total = m_count;
    summary.newCards = qint64(m_fresh.size());
    summary.seen = qint64(m_reviewed.size());
    summary.due = summary.newCards + qint64(dueEnd - m_reviewed.begin());
    if (dueEnd != m_reviewed.end()) {
        if (const SrsCardState* state = store.find(m_cards.at(dueEnd->pos).id)) summary.nextDue = state->due;
    }
    return summary;
}
