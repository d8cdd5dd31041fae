// Maintenance of catalogue decks: edits of a deck's row, cascade deletes of a deck and of a
// master's decks, and the masters of a topic.
//
// The server's access rules decide who may change what; a change they refuse arrives as a
// request that touched no row. Each write below asks for the rows it touched and reports such a
// refusal instead of claiming success. A delete that touched fewer rows than it was for then
// looks for them: rows already gone (deleted elsewhere) are no refusal, and the delete is done.

#include "services/supabase_deck_service.h"

#include "services/api_config.h"
#include "services/supabase_deck_service_core.h"
#include "services/supabase_rows.h"
#include "utils/category_path.h"

#include <QSet>

namespace {

std::optional<QString> textOf(const Json& row, std::string_view key) { return json::text(json::at(row, key)); }

// An answer that is not an array counts as zero rows, which the callers treat like a write that
// touched nothing.
qsizetype rowCount(const Json& rows) { return rows.is_array() ? static_cast<qsizetype>(rows.size()) : 0; }

// The non-empty image paths of the rows, in their order.
QStringList imagePathsOf(const Json& rows) {
    QStringList paths;
    if (!rows.is_array()) return paths;
    for (const Json& row : rows) {
        const auto path = textOf(row, "image_path");
        if (path && !path->isEmpty()) paths.append(*path);
    }
    return paths;
}

// Deletes the rows of `table` where `column` equals `value`. When fewer than `expected` went,
// the rows left decide: any still there is `refusal`.
QCoro::Task<> deleteWhere(std::shared_ptr<DeckCatalogueCore> core, QString table, QString column, QString value,
                          QString returned, qsizetype expected, QString refusal) {
    // Asking the delete to return a column is what makes the removed rows countable. If 5 were
    // expected and 3 come back, the check below reads what is left; with 0 expected it ends here
    // without a second request.
    const Json rows = co_await core->configured().from(table).deleteRows().eq(column, value).select(returned).execute();
    if (rowCount(rows) >= expected) co_return;
    co_await supabaserows::requireGone(core->configured().from(table).select(returned).eq(column, value), refusal);
}

// The order is read, remove images, delete rows. The image paths are known only from the rows, so
// if removing an image fails, the rows are still there and a repeated delete finds the paths
// again.
QCoro::Task<> deleteDeckPreviewAssets(std::shared_ptr<DeckCatalogueCore> core, QString deckId) {
    const QString previews = ApiConfig::supabaseDeckPreviewsTable();
    const Json rows = co_await core->configured()
                          .from(previews)
                          .select(QStringLiteral("image_path"))
                          .eq(QStringLiteral("deck_id"), deckId)
                          .execute();
    const QStringList paths = imagePathsOf(rows);
    for (const QString& path : paths) {
        // Another deck showing the same image keeps it.
        const Json other = co_await core->configured()
                               .from(previews)
                               .select(QStringLiteral("deck_id"))
                               .eq(QStringLiteral("image_path"), path)
                               .neq(QStringLiteral("deck_id"), deckId)
                               .limit(1)
                               .execute();
        // The check is made for each path separately, so one shared image does not keep the deck's
        // other preview images from being removed.
        if (rowCount(other) > 0) continue;
        QStringList one{path};
        co_await core->configured().storage(ApiConfig::supabaseImagesBucket()).remove(one);
    }
    co_await deleteWhere(core, previews, QString::fromLatin1("deck_id"), deckId, QString::fromLatin1("deck_id"), rowCount(rows),
                         QStringLiteral("Deck %1 was not deleted: you are not allowed to remove its preview.").arg(deckId));
}

// Works from the outside in: preview, card media, card rows, dependent rows and then the deck row.
// A failure on the way throws before the deck row goes, so the deck can still be found and deleted
// again.
QCoro::Task<> deleteSingleDeck(std::shared_ptr<DeckCatalogueCore> core, QString deckId) {
    co_await deleteDeckPreviewAssets(core, deckId);
    // The card metadata has to be read before the rows are deleted, as it holds the media paths
    // and the master card ids that decide which images stay.
    const auto cards = co_await deckCatalogueFetchCardMeta(core, deckId);
    if (!cards.isEmpty()) {
        co_await deckCatalogueDeleteCardAssets(core, cards);
        // All rows of the deck are deleted by deck id, while the expected number comes from
        // metadata that leaves out rows without a card id. With 10 rows, one of them lacking an
        // id, 9 are expected and 10 returned, which passes.
        co_await deleteWhere(core, core->cardsTable(), QStringLiteral("deck_id"), deckId, QStringLiteral("card_id"), cards.size(),
                             QStringLiteral("Deck %1 was not deleted: you are not allowed to remove its cards.").arg(deckId));
    }
    // Shares, ratings and reports of other users are hidden from the caller, so their counts say
    // nothing; the deck row below is the check.
    const QStringList dependants{ApiConfig::supabaseDeckSharesTable(), ApiConfig::supabaseDeckRatingsTable(),
                                 ApiConfig::supabaseDeckReportsTable()};
    for (const QString& table : dependants)
        co_await core->configured().from(table).deleteRows().eq(QStringLiteral("deck_id"), deckId).execute();
    co_await deleteWhere(core, core->decksTable(), QStringLiteral("id"), deckId, QStringLiteral("id"), 1,
                         QStringLiteral("Deck %1 was not deleted: you are not allowed to delete it.").arg(deckId));
}

// Deletes copies depth first, then the deck itself. If A has copies B and C, and B has copy D, the
// order is D, B, C, A. A refusal in a copy throws and stops the cascade before its source is
// touched; copies deleted earlier stay deleted. The caller owns the visited set and must keep it
// until the task ends.
QCoro::Task<> deleteDeckCascade(std::shared_ptr<DeckCatalogueCore> core, QString deckId, QSet<QString>& visited) {
    if (visited.contains(deckId)) co_return;
    // The deck is marked before its copies are followed. Two decks naming each other as source
    // would otherwise recurse without end.
    visited.insert(deckId);
    const Json copies = co_await core->configured()
                            .from(core->decksTable())
                            .select(QStringLiteral("id"))
                            .eq(QStringLiteral("source_deck_id"), deckId)
                            .execute();
    if (copies.is_array())
        for (const Json& row : copies)
            if (const auto id = textOf(row, "id"); id && !id->isEmpty()) co_await deleteDeckCascade(core, *id, visited);
    co_await deleteSingleDeck(core, deckId);
}

// Reads the image paths from the master's card rows, so it has to run before those rows are
// deleted. The removal takes all paths in one request and is left out when there are none.
QCoro::Task<> deleteMasterCardAssets(std::shared_ptr<DeckCatalogueCore> core, QString masterId) {
    const Json rows = co_await core->configured()
                          .from(ApiConfig::supabaseDeckCardMastersTable())
                          .select(QStringLiteral("image_path"))
                          .eq(QStringLiteral("master_id"), masterId)
                          .execute();
    const QStringList paths = imagePathsOf(rows);
    if (!paths.isEmpty()) co_await core->configured().storage(ApiConfig::supabaseImagesBucket()).remove(paths);
}

}  // namespace

// A PostgREST error is not caught here but passes to the caller. That lets runWithSchemaRetry see
// a missing column, turn its flag off and call again with fewer values.
QCoro::Task<> deckCatalogueUpdateDeckRow(std::shared_ptr<DeckCatalogueCore> core, QString deckId, Json values) {
    const Json rows = co_await core->configured()
                          .from(core->decksTable())
                          .update(values)
                          .eq(QStringLiteral("id"), deckId)
                          .select(QStringLiteral("id"))
                          .execute();
    if (rowCount(rows) == 0)
        throw SupabaseError(
            QStringLiteral("Deck %1 was not changed: it does not exist or you are not allowed to edit it.").arg(deckId));
}

// Changes only the fields that were given. A blank text is skipped and not written as null, so
// this method cannot clear a field.
QCoro::Task<> SupabaseDeckService::updateDeckDetails(QString deckId, DeckDetails details) {
    auto core = m_core;
    // Checks the configuration before anything else, so a missing one is reported even when there
    // turns out to be nothing to write.
    core->configured();
    // The values are built inside the action because each retry needs a set that matches its own
    // schema snapshot.
    const auto attempt = [core, deckId, details](DeckSchemaSupport s) -> QCoro::Task<> {
        Json values = Json::object();
        auto put = [&values](const char* key, const std::optional<QString>& text) {
        if (text && !text->trimmed().isEmpty()) values[key] = text->trimmed();
    };
    put("difficulty", details.difficulty);
        put("focus", details.focus);
        put("image_style", details.imageStyle);
        put("language", details.language);
        if (s.answerLanguage) put("answer_language", details.answerLanguage);
        if (s.formatRules) put("format_rules", details.formatRules);
        if (s.visibility && details.visibility) values["visibility"] = toString(*details.visibility);
        // This can also be reached on a retry: if only format_rules was given and the column turns
        // out to be missing, the second run has nothing left to write and ends without a request.
        if (values.empty()) co_return;
        co_await deckCatalogueUpdateDeckRow(core, deckId, values);
    };
        co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
}

// Runs without the schema retry, since visibility is the only value: dropping it would leave
// nothing to change, so a missing column reaches the caller as an error.
QCoro::Task<> SupabaseDeckService::updateVisibility(QString deckId, DeckVisibility visibility) {
    auto core = m_core;
    core->configured();
    Json values = Json::object();
    values["visibility"] = toString(visibility);
    co_await deckCatalogueUpdateDeckRow(core, deckId, values);
}

QCoro::Task<> SupabaseDeckService::updateCategory(QString categoryPath, QString deckId) {
    auto core = m_core;
    core->configured();
    const QString normalised = CategoryPath::normalize(categoryPath);
    const auto attempt = [core, deckId, normalised](DeckSchemaSupport s) -> QCoro::Task<> {
        // A missing column is an error here because the category is the whole request. If the
        // first run discovers that it is missing, the retry arrives here and throws this message.
        if (!s.category) throw SupabaseError(QStringLiteral("Category is not available in the current schema."));
        Json values = Json::object();
        // An empty path is written as null, which clears the category in the row.
        values["category"] = normalised.isEmpty() ? Json(nullptr) : Json(normalised);
        co_await deckCatalogueUpdateDeckRow(core, deckId, values);
    };
    co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
}

// An absent category leaves the column alone, while one that normalises to empty clears it. A
// blank topic is ignored. Unlike updateCategory, this drops the category quietly when the schema
// has no such column, so a title given with it is still saved.
QCoro::Task<> SupabaseDeckService::updateDeckMetadata(QString deckId, std::optional<QString> category,
                                                      std::optional<QString> topic) {
    auto core = m_core;
    core->configured();
    const std::optional<QString> title = topic ? std::optional<QString>(topic->trimmed()) : std::nullopt;
    const std::optional<QString> path = category ? std::optional<QString>(CategoryPath::normalize(*category)) : std::nullopt;
    const auto attempt = [core, deckId, title, path](DeckSchemaSupport s) -> QCoro::Task<> {
        Json values = Json::object();
        if (title && !title->isEmpty()) values["topic"] = *title;
        if (path && s.category) values["category"] = path->isEmpty() ? Json(nullptr) : Json(*path);
        // Nothing usable was given, or the category was the only value and its column is missing,
        // so no request is sent.
        if (values.empty()) co_return;
        co_await deckCatalogueUpdateDeckRow(core, deckId, values);
    };
    co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
}

// Renames the decks of a master together with the master, so their titles stay alike. Without a
// master_id column the decks cannot be found that way, and only the given deck is renamed.
QCoro::Task<> SupabaseDeckService::updateDeckTitleForMaster(QString deckId, QString masterId, QString title) {
    auto core = m_core;
    core->configured();
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty()) throw SupabaseError(QStringLiteral("Deck title cannot be empty."));
    const auto attempt = [core, deckId, masterId, trimmed](DeckSchemaSupport s) -> QCoro::Task<> {
        Json values = Json::object();
        values["topic"] = trimmed;
        if (!s.masterId) {
        co_await deckCatalogueUpdateDeckRow(core, deckId, values);
        co_return;
        }
        // This goes before the masters row because it is the request that can fail on a missing
        // master_id column. At that point nothing has changed yet, so the retry can start over
        // with the single-deck branch. The number of decks touched is not checked; a master may
        // have none.
        co_await core->configured().from(core->decksTable()).update(values).eq(QStringLiteral("master_id"), masterId).execute();
        const Json masters = co_await core->configured()
                             .from(ApiConfig::supabaseDeckMastersTable())
                             .update(values)
                             .eq(QStringLiteral("id"), masterId)
                             .select(QStringLiteral("id"))
                             .execute();
        if (rowCount(masters) == 0)
        throw SupabaseError(
            QStringLiteral("Master %1 was not renamed: it does not exist or you are not allowed to edit it.").arg(masterId));
    };
    co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
}

// Removes the deck and, through the source links, its copies and their copies. A deck that is
// already gone is no error.
QCoro::Task<> SupabaseDeckService::deleteDeck(QString deckId) {
    auto core = m_core;
    core->configured();
    QSet<QString> visited;
    co_await deleteDeckCascade(core, deckId, visited);
}

QCoro::Task<> SupabaseDeckService::deleteMasterDecks(QString masterId) {
    auto core = m_core;
    core->configured();
    const Json decks = co_await core->configured()
                           .from(core->decksTable())
                           .select(QStringLiteral("id"))
                           .eq(QStringLiteral("master_id"), masterId)
                           .execute();
    // One set serves the whole loop, because a deck of this master may also be a copy of another.
    // If B is a copy of A and both are listed, the cascade of A deletes B and the later turn of B
    // returns at once.
    QSet<QString> visited;
    if (decks.is_array())
        for (const Json& row : decks)
            if (const auto id = textOf(row, "id"); id && !id->isEmpty()) co_await deleteDeckCascade(core, *id, visited);
    // The images go before the card master rows, which hold the only paths read for them. The
    // master row goes last, so after an earlier failure the master can still be deleted again.
    co_await deleteMasterCardAssets(core, masterId);
    co_await core->configured()
        .from(ApiConfig::supabaseDeckCardMastersTable())
        .deleteRows()
        .eq(QStringLiteral("master_id"), masterId)
        .execute();
    co_await deleteWhere(core, ApiConfig::supabaseDeckMastersTable(), QStringLiteral("id"), masterId, QStringLiteral("id"), 1,
                         QStringLiteral("Master %1 was not deleted: you are not allowed to delete it.").arg(masterId));
}

QCoro::Task<QList<DeckMasterSummary>> SupabaseDeckService::fetchMastersByTopic(QString topic) {
    auto core = m_core;
    core->configured();
    const QString trimmed = topic.trimmed();
    QList<DeckMasterSummary> list;
    // A blank topic gives an empty list without asking the server. Otherwise the trimmed text has
    // to equal the stored topic exactly; this is no partial search.
    if (trimmed.isEmpty()) co_return list;
    const Json rows = co_await core->configured()
                          .from(ApiConfig::supabaseDeckMastersTable())
                          .select(QStringLiteral("id, topic, skill, image_style, card_count"))
                          .eq(QStringLiteral("topic"), trimmed)
                          .execute();
    if (!rows.is_array()) co_return list;
    for (const Json& row : rows) {
        DeckMasterSummary master = DeckMasterSummary::fromJson(row, trimmed);
        // A master without an id is left out, since renaming and deleting both address masters by
        // id.
        if (!master.id.isEmpty()) list.append(std::move(master));
    }
    co_return list;
}
