/*
 * Decides which decks and categories a cover or preview run works on, and drives both runs over
 * injected calls. Deck lists are merged by id, and their categories are expanded into sorted,
 * unique targets of the type the cover run walks. Each run shares a RunControl with its starter:
 * it counts there and rereads the flags after suspensions, so a change made meanwhile takes effect
 * at the next check. Arguments are taken by value, which keeps them valid in the coroutine frame
 * while a call is pending.
 */
#include "screens/admin/category_cover_rules.h"

#include "services/category_cover_service.h"
#include "supabase/postgrest_query.h"
#include "utils/category_path.h"

#include <algorithm>

namespace cover_rules {

// `place` maps a deck id to its index in `out`. Public A, B and shared B, C give A, B, C, with B's
// summary taken from the shared list.
QList<DeckSummary> runDecks(const QList<DeckSummary>& publicDecks, const QList<DeckSummary>& sharedDecks) {
    QList<DeckSummary> out;
    QHash<QString, qsizetype> place;
    for (const auto* list : {&publicDecks, &sharedDecks}) {
        for (const auto& deck : *list) {
            auto it = place.constFind(deck.deckId);
            if (it != place.constEnd()) {
                out[*it] = deck;
            } else {
                place.insert(deck.deckId, out.size());
                out.append(deck);
            }
        }
    }
    return out;
}

// A deck filed under Languages > Spanish yields a target for Languages and one for Languages >
// Spanish; a second deck under Languages > French adds only its own. Duplicates are judged on the
// canonical path, so spellings that canonicalise alike share one target.
QList<CoverTarget> buildTargets(const QList<DeckSummary>& decks) {
    QList<CoverTarget> targets;
    QSet<QString> seen;
    for (const auto& deck : decks) {
        const QString path = CategoryPath::join(CategoryPath::parse(deck.category.value_or(QString())));
        if (path.isEmpty()) continue;
        QStringList prefix;
        for (const QString& segment : CategoryPath::parse(path)) {
            if (segment.trimmed().isEmpty()) continue;
            prefix.append(segment);
            const QString canonical = CategoryCoverService::canonicalCategoryPath(CategoryPath::join(prefix));
            if (canonical.isEmpty() || seen.contains(canonical)) continue;
            const QStringList segments = CategoryPath::parse(canonical);
            if (segments.isEmpty()) continue;
            seen.insert(canonical);
            targets.append({canonical, segments.last()});
        }
    }
    // The comparison ignores the locale, and unique paths leave no ties for the unstable sort to
    // reorder.
    std::sort(targets.begin(), targets.end(),
              [](const auto& a, const auto& b) { return QString::compare(a.categoryPath, b.categoryPath) < 0; });
    return targets;
}

QString coverKey(const CoverTarget& target) { return CategoryCoverService::coverKey(target.categoryPath, target.displayName); }

// A waiting candidate outranks an approved cover, so a category that has both shows as pending.
CoverStatus coverStatus(bool hasCandidate, bool approved) {
    if (hasCandidate) return CoverStatus::pending;
    return approved ? CoverStatus::approved : CoverStatus::missing;
}

QString coverStatusLabel(CoverStatus status) {
    switch (status) {
    case CoverStatus::pending: return QStringLiteral("Pending");
    case CoverStatus::approved: return QStringLiteral("Approved");
    case CoverStatus::missing: break;
    }
    return QStringLiteral("Missing");
}

QString progressText(int done, int total) { return QStringLiteral("%1 / %2").arg(done).arg(total); }

QCoro::Task<> runCoverBackfill(QList<CoverTarget> targets, CoverRunCalls calls, std::shared_ptr<RunControl> control) {
    for (const auto& target : targets) {
        if (control->cancelRequested) co_return;
        const bool hasCover = co_await calls.hasCover(target.categoryPath, target.displayName);
        const bool hasCandidate = co_await calls.hasCandidate(target.categoryPath, target.displayName);
        if (!control->alive) co_return;
        if (!control->onlyMissing || (!hasCover && !hasCandidate)) {
            // Asked again because a cancel may have arrived during the two lookups; past this
            // point the generation runs to its end.
            if (control->cancelRequested) co_return;
            const auto candidate = co_await calls.generate(target.categoryPath, target.displayName);
            if (!control->alive) co_return;
            if (candidate && calls.stored) calls.stored(target, *candidate);
        }
        // Also counts targets that were skipped or for which no candidate came back.
        control->done += 1;
        if (!control->alive) co_return;
        if (calls.progressed) calls.progressed();
    }
}

QCoro::Task<> runPreviewBackfill(QList<DeckSummary> decks, PreviewRunCalls calls, std::shared_ptr<RunControl> control) {
    QSet<QString> queued;
    for (const auto& deck : decks) {
        const bool hasPreview = co_await calls.hasPreview(deck);
        if (!control->alive) co_return;
        // The set is needed because a job queued a moment ago may not have produced its preview
        // row when the same deck comes up again.
        if (!hasPreview && !queued.contains(deck.deckId)) {
            co_await calls.enqueue(deck);
            queued.insert(deck.deckId);
            if (!control->alive) co_return;
        }
        control->done += 1;
        if (calls.progressed) calls.progressed();
    }
}

QCoro::Task<QList<Json>> fetchAllRows(SupabaseClient* client, QString table, QString columns, QString orderColumn) {
    QList<Json> rows;
    for (qint64 offset = 0;; offset += kTablePageSize) {
        PostgrestQuery query(client, table);
        // Both bounds are inclusive, hence the minus one: the first page asks for rows 0 to 499,
        // the second for 500 to 999.
        query.select(columns).order(orderColumn, true).range(offset, offset + kTablePageSize - 1);
        const Json page = co_await query.execute();
        if (!page.is_array()) break;
        for (const auto& row : page) rows.append(row);
        if (qint64(page.size()) < kTablePageSize) break;
    }
    co_return rows;
}

}  // namespace cover_rules
