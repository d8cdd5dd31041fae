#pragma once
// What the category cover and deck preview tools decide: the decks a run covers, the categories
// that get covers (every prefix of every deck's category, canonicalised, in code-unit order), the
// status of a category in the review, and the two runs themselves over injected calls, so that
// cancelling, counting and stopping at a failure can be followed without a backend.

#include "models/category_cover.h"
#include "models/deck_summary.h"

#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class SupabaseClient;

namespace cover_rules {

struct CoverTarget {
    QString categoryPath;  // canonical, unique within a target list
    QString displayName;   // the last segment of the path

    friend bool operator==(const CoverTarget&, const CoverTarget&) = default;
};

// Public decks, then shared ones, once per deck id: a repeated id keeps its first place and takes
// the later summary.
QList<DeckSummary> runDecks(const QList<DeckSummary>& publicDecks, const QList<DeckSummary>& sharedDecks);
QList<CoverTarget> buildTargets(const QList<DeckSummary>& decks);
// The key the cover service stores the category's cover and candidate under.
QString coverKey(const CoverTarget& target);

enum class CoverStatus { pending, approved, missing };
CoverStatus coverStatus(bool hasCandidate, bool approved);
QString coverStatusLabel(CoverStatus status);
// "3 / 12".
QString progressText(int done, int total);

// What a run and the screen share: the screen sets the cancel request and the switch, and clears
// `alive` when it goes away; the run counts.
struct RunControl {
    bool alive = true;
    bool cancelRequested = false;
    bool onlyMissing = true;
    int done = 0;
    int total = 0;
};

struct CoverRunCalls {
    std::function<QCoro::Task<bool>(QString path, QString displayName)> hasCover;
    std::function<QCoro::Task<bool>(QString path, QString displayName)> hasCandidate;
    std::function<QCoro::Task<std::optional<CategoryCoverCandidate>>(QString path, QString displayName)> generate;
    // A candidate came back for the target (only while the screen is alive).
    std::function<void(const CoverTarget&, const CategoryCoverCandidate&)> stored;
    // The count moved (only while the screen is alive).
    std::function<void()> progressed;
};

// Target by target: stops before asking and before generating when a cancel is requested (that
// target is not counted); with `onlyMissing`, read afresh per target, generates only for a target
// with neither cover nor candidate. A generation under way when cancelled is stored and counted.
// Failures of the calls reach the caller.
QCoro::Task<> runCoverBackfill(QList<CoverTarget> targets, CoverRunCalls calls, std::shared_ptr<RunControl> control);

struct PreviewRunCalls {
    std::function<QCoro::Task<bool>(DeckSummary deck)> hasPreview;
    std::function<QCoro::Task<>(DeckSummary deck)> enqueue;
    std::function<void()> progressed;
};

// Deck by deck, queues a preview job for every deck that has no preview row, also when a job of
// an earlier run for it has not finished (the run has no throttle of its own); a deck listed
// twice is queued once. Every deck handled is counted. Stops at the first failure, which reaches
// the caller; jobs queued so far stay.
QCoro::Task<> runPreviewBackfill(QList<DeckSummary> decks, PreviewRunCalls calls, std::shared_ptr<RunControl> control);

// Every row of a table, page by page in the order of `orderColumn` (unique), so that no row is
// skipped or read twice however many rows the server hands out per request.
inline constexpr qint64 kTablePageSize = 500;
QCoro::Task<QList<Json>> fetchAllRows(SupabaseClient* client, QString table, QString columns, QString orderColumn);

}  // namespace cover_rules
