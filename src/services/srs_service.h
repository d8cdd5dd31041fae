#pragma once
// Which cards are due, how a list of cards stands, and what a rating does to one card.

#include "models/flashcard_draft.h"
#include "models/srs_card_state.h"
#include "platform/timestamp.h"
#include "services/fsrs_scheduler.h"
#include "services/srs_due_index.h"
#include "services/srs_store.h"

#include <QList>
#include <QSet>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

class Clock;
class RandomSource;

// How a list of cards stands now.
struct SrsSummary {
    qint64 total = 0;
    qint64 due = 0;       // never reviewed, or due time not after now
    qint64 newCards = 0;  // never reviewed
    qint64 seen = 0;      // with a review state
    std::optional<Timestamp> nextDue{};  // earliest due time after now

    friend bool operator==(const SrsSummary&, const SrsSummary&) = default;
};

class SrsService {
public:
    // The store in the application-support directory, the system clock and a fresh generator.
    SrsService();
    // `random` may be null for a fresh generator of the service's own.
    SrsService(std::unique_ptr<SrsStore> store, Clock& clock, RandomSource* random = nullptr);
    ~SrsService();
    SrsService(const SrsService&) = delete;
    SrsService& operator=(const SrsService&) = delete;

    QCoro::Task<> load();
    QCoro::Task<> save();
    // Schedules the card (only its id is used), stores the state and writes the file.
    QCoro::Task<SrsCardState> reviewCard(FlashcardDraft card, ReviewRating rating);
    // The due cards, earliest due first; never-reviewed cards first, in the order given.
    QList<FlashcardDraft> dueCards(const QList<FlashcardDraft>& cards) const;
    // The same for every `step`-th card of `cards` from `first`, as positions in `cards`: no card
    // is copied. Each list asked about keeps an index (SrsDueIndex) for as long as its holders
    // keep the list unchanged, so that asking again costs the due cards, not the list.
    std::vector<qsizetype> duePositions(const QList<FlashcardDraft>& cards, qsizetype first = 0,
                                        qsizetype step = 1) const;
    SrsSummary summarize(const QList<FlashcardDraft>& cards, qsizetype first = 0, qsizetype step = 1) const;
    // Forgets the states in memory only; the caller saves.
    void removeCards(const QSet<QString>& cardIds);
    QCoro::Task<> clearAll();

    SrsStore& store() { return *m_store; }
    const SrsStore& store() const { return *m_store; }
    Clock& clock() const { return *m_clock; }

private:
    SrsDueIndex& indexFor(const QList<FlashcardDraft>& cards, qsizetype first, qsizetype step) const;

    std::unique_ptr<RandomSource> m_ownRandom;
    std::unique_ptr<SrsStore> m_store;
    Clock* m_clock;
    FsrsScheduler m_scheduler;
    // Most recently used last; an index whose list nobody else holds any more is dropped.
    mutable std::vector<std::unique_ptr<SrsDueIndex>> m_indexes;
};
