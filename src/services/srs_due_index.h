#pragma once
// Which cards of one list are due, kept up to date with the review store instead of looked up
// card by card: the reviewed cards sorted by due time, so that the due ones are a prefix, and the
// never-reviewed ones in list order. A rating moves one entry; the due list of a deck is a merge
// of two runs and its summary a binary search.

#include "models/flashcard_draft.h"
#include "platform/timestamp.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

class SrsStore;
struct SrsSummary;

class SrsDueIndex {
public:
    // Every `step`-th card of `cards` from `first` (a mirrored deck reviewed in one direction
    // takes every other card). The list is shared, never copied.
    SrsDueIndex(QList<FlashcardDraft> cards, qsizetype first, qsizetype step, const SrsStore& store);

    // Whether this index stands for that very list (the same shared data, not equal cards).
    bool covers(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const;
    // Whether anyone besides the index still holds its list.
    bool inUse() const { return !m_cards.isDetached(); }

    // Applies the store's changes since the index was last brought up to date.
    void catchUp(const SrsStore& store);

    // The due cards as positions in the list: never reviewed first in list order, then the
    // reviewed ones due at or before `now`, earliest first; equal due times keep list order.
    // (A never-reviewed card counts as due at the epoch.)
    std::vector<qsizetype> duePositions(qint64 now) const;
    SrsSummary summary(const Timestamp& now, const SrsStore& store) const;

    const QList<FlashcardDraft>& cards() const { return m_cards; }

private:
    struct Entry {
        qint64 at;      // due time, micros
        qsizetype pos;  // in m_cards
        bool operator<(const Entry& o) const { return at != o.at ? at < o.at : pos < o.pos; }
    };
    qsizetype count() const { return m_count; }
    qsizetype positionOf(qsizetype slot) const { return m_first + slot * m_step; }
    void rebuild(const SrsStore& store);
    void buildIdLookup();
    // Moves one card to where its state (or its lack of one) puts it.
    void refresh(qsizetype slot, const SrsStore& store);

    QList<FlashcardDraft> m_cards;
    qsizetype m_first = 0;
    qsizetype m_step = 1;
    qsizetype m_count = 0;  // cards taken from the list
    quint64 m_revision = 0;

    std::vector<qsizetype> m_fresh;  // positions without a state, ascending
    std::vector<Entry> m_reviewed;   // sorted
    // Per card taken (slot): whether it has a state, and its due time.
    std::vector<char> m_seen;
    std::vector<qint64> m_at;
    // Built on the first change: id -> first slot, and each slot's next slot with the same id.
    QHash<QString, qsizetype> m_slotOf;
    std::vector<qsizetype> m_nextSame;
    bool m_lookupBuilt = false;
};
