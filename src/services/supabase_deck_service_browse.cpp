// Listing catalogue decks: the public search, paged lists, the decks of a category and the goal
// index.

#include "services/supabase_deck_service.h"

#include "services/api_config.h"
#include "services/supabase_deck_service_core.h"

#include <QRegularExpression>

namespace {

// Words that say nothing about a subject and would only narrow the category search. They must be
// in lower case, since they are compared with lowered text, and words of one or two letters need
// no entry because the length test drops them earlier.
const QStringList kStopWords{QStringLiteral("the"),  QStringLiteral("and"),   QStringLiteral("for"),
                             QStringLiteral("with"), QStringLiteral("from"),  QStringLiteral("that"),
                             QStringLiteral("this"), QStringLiteral("want"),  QStringLiteral("study"),
                             QStringLiteral("learn"), QStringLiteral("into"), QStringLiteral("about")};
// Each token becomes one more condition that a category has to meet, so a long sentence without
// this cap would hardly match anything.
constexpr int kMaxSearchTokens = 4;

// A reply that is not an array counts as no rows.
QList<DeckSummary> summariesOf(const Json& rows) {
    QList<DeckSummary> list;
    if (!rows.is_array()) return list;
    for (const Json& row : rows) list.append(SupabaseDeckService::parseSummary(row));
    return list;
}

// Offset 0 asks for the first page by limit, a later page by its row range.
PostgrestQuery& page(PostgrestQuery& query, qint64 offset) {
    if (offset < 1) return query.limit(SupabaseDeckService::kPageSize);
    // Both ends of the range are included, hence the minus one: offset 200 asks for rows 200 to
    // 399.
    return query.range(offset, offset + SupabaseDeckService::kPageSize - 1);
}

}  // namespace

QStringList SupabaseDeckService::extractSearchTokens(const QString& text) {
    // Only ASCII letters and digits belong to a word. Text written wholly in another script
    // therefore gives no tokens, and searchPublicDecks goes straight to the topic search.
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    QStringList pieces;
    for (const QString& piece : text.toLower().split(separators)) {
        const QString trimmed = piece.trimmed();
        // Drops short words as well as the empty pieces that split leaves at the ends of the text.
        if (trimmed.size() > 2) pieces.append(trimmed);
    }
    QStringList tokens;
    for (const QString& piece : pieces) {
        if (kStopWords.contains(piece) || tokens.contains(piece)) continue;
        tokens.append(piece);
        if (tokens.size() == kMaxSearchTokens) break;
    }
    return tokens;
}

QCoro::Task<QList<DeckSummary>> SupabaseDeckService::searchPublicDecks(QString text, qint64 limit) {
    auto core = m_core;
    // Called for its exception alone: a missing configuration is reported even for a blank text.
    core->configured();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) co_return QList<DeckSummary>{};
    // One complete run of the search for a given set of flags. It builds its columns and filters
    // from `s` each time, so a repeated run leaves out the column that was refused. The captures
    // are copies held by `attempt`, which stays in this coroutine's frame until the awaited runs
    // are over.
    const auto attempt = [core, trimmed, limit](DeckSchemaSupport s) -> QCoro::Task<QList<DeckSummary>> {
        SupabaseClient& client = core->configured();
        const QString columns = summaryColumns(s);
        const QStringList tokens = extractSearchTokens(trimmed);
        // Gives a fresh query on each call, so the category conditions of the first search do not
        // carry over into the topic search.
        auto base = [&] {
            PostgrestQuery query = client.from(core->decksTable()).select(columns);
            // The filter would itself name a missing column, so it is left out when the flag is
            // off.
            if (s.visibility) query.eq(QStringLiteral("visibility"), "public");
            return query;
    };
    if (!tokens.isEmpty() && s.category) {
                PostgrestQuery query = base();
                // The conditions add up: for spanish and grammar the category must contain both,
                // in any order and any case.
                for (const QString& token : tokens)
                    query.ilike(QStringLiteral("category"), QStringLiteral("%") + token + QStringLiteral("%"));
                query.order(QStringLiteral("created_at")).limit(limit);
                const Json rows = co_await query.execute();
                const QList<DeckSummary> found = summariesOf(rows);
                // The topic search runs only when the categories gave nothing; the two results are
                // never mixed.
                if (!found.isEmpty()) co_return found;
            }
            PostgrestQuery query = base();
            // Here the whole trimmed text must appear as one piece, stop words included. "spanish
            // grammar" finds "Basic Spanish Grammar" but not "Grammar of Spanish".
            query.ilike(QStringLiteral("topic"), QStringLiteral("%") + trimmed + QStringLiteral("%"))
                .order(QStringLiteral("created_at"))
                .limit(limit);
            const Json rows = co_await query.execute();
            co_return summariesOf(rows);
        };
        co_return co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
}

QCoro::Task<QList<DeckSummary>> SupabaseDeckService::fetchDeckSummaries(DeckRemoteFilter filter, qint64 offset) {
    auto core = m_core;
    core->configured();
    if (filter == DeckRemoteFilter::Shared) {
        // The shared list is selected by user id, so without a session it fails before any request
        // is sent.
        const auto userId = core->currentUserId();
        if (!userId || userId->isEmpty()) throw SupabaseError(QStringLiteral("Sign in to view shared decks."));
        // The user id is copied into the closure, so a repeated run asks for the same user even if
        // the session changes meanwhile.
        const auto attempt = [core, offset, user = *userId](DeckSchemaSupport s) -> QCoro::Task<QList<DeckSummary>> {
            SupabaseClient& client = core->configured();
            const QString decks = core->decksTable();
            // Starts from the share rows and embeds the deck of each under the name "deck", so a
            // row arrives as {"deck": {...}} and has to be unwrapped before parseSummary can read
            // it.
            PostgrestQuery query = client.from(ApiConfig::supabaseDeckSharesTable())
                                       .select(QStringLiteral("deck:") + decks + '(' + summaryColumns(s) + ')');
            // This "user_id" belongs to the share row and not to the deck, whose owner columns are
            // part of the embedded list.
            query.eq(QStringLiteral("user_id"), user).order(QStringLiteral("created_at"), false, decks);
            const Json rows = co_await page(query, offset).execute();
            QList<DeckSummary> list;
            // Shares whose deck does not come back as an object are skipped. The page counts share
            // rows, so the list can be shorter than 200 without being the last page.
            if (rows.is_array())
                for (const Json& row : rows)
                    if (const Json& deck = json::at(row, "deck"); deck.is_object()) list.append(parseSummary(deck));
            co_return list;
        };
        co_return co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
    }
    // Serves every filter value other than Shared and needs no signed-in user.
    const auto publicAttempt = [core, offset](DeckSchemaSupport s) -> QCoro::Task<QList<DeckSummary>> {
        SupabaseClient& client = core->configured();
        PostgrestQuery query = client.from(core->decksTable()).select(summaryColumns(s));
        if (s.visibility) query.eq(QStringLiteral("visibility"), "public");
        query.order(QStringLiteral("created_at"));
        const Json rows = co_await page(query, offset).execute();
        co_return summariesOf(rows);
    };
    co_return co_await DeckCatalogueCore::runWithSchemaRetry(core, publicAttempt);
}

QCoro::Task<QList<DeckSummary>> SupabaseDeckService::fetchBrowseDecksByCategory(QString categoryPath, qint64 pageSize,
                                                                                qint64 offset, std::optional<QString> query) {
    auto core = m_core;
    SupabaseClient& client = core->configured();
    // Offset 5000 is still requested; 5001 gives an empty list without a request, which a paging
    // caller can take as the end.
    if (offset > kBrowseMaxOffset) co_return {};
    Json args = Json::object();
    args["category_path"] = categoryPath;
    args["scope"] = "both";
    // Without a search text the key is still sent, with the value null.
    args["search"] = json::orNull(query);
    args["limit_count"] = pageSize;
    args["offset_count"] = offset;
    // No schema retry is needed around this call, because the request names no table columns;
    // parseSummary fills in whatever the returned rows lack.
    const Json rows = co_await client.rpc(QStringLiteral("browse_decks_by_category"), args);
    QList<DeckSummary> list;
    if (!rows.is_array()) co_return list;
    for (const Json& row : rows)
        if (row.is_object()) list.append(parseSummary(row));
    co_return list;
}

QCoro::Task<QList<BrowseCategoryEntry>> SupabaseDeckService::fetchBrowseGoals(qint64 offset, std::optional<QString> search) {
    auto core = m_core;
    SupabaseClient& client = core->configured();
    if (offset > kBrowseMaxOffset) co_return {};
    Json args = Json::object();
    args["scope"] = "both";
    args["search"] = json::orNull(search);
    // The page size is fixed, so successive pages start at 0, 24, 48 and so on. The offset counts
    // the procedure's rows, before unnamed entries are dropped below, so it must not be advanced
    // by the length of the returned list.
    args["limit_count"] = kGoalPageSize;
    args["offset_count"] = offset;
    const Json rows = co_await client.rpc(QStringLiteral("browse_goal_index"), args);
    QList<BrowseCategoryEntry> list;
    if (!rows.is_array()) co_return list;
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        BrowseCategoryEntry entry = BrowseCategoryEntry::fromJson(row);
        // Trimming serves only the test: an entry with a blank name is dropped, and the others
        // keep their name as received.
        if (!entry.displayName.trimmed().isEmpty()) list.append(std::move(entry));
    }
    co_return list;
}
