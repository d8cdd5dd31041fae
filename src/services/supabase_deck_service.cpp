/*
 * Supplies what the catalogue operations share: access to the configured client, the record of
 * which optional columns the database has, and the readers for deck rows. summaryColumns builds a
 * select list from that record, and disableMissingColumn switches off the flag behind a column the
 * server reports as missing, so that the next list no longer names it. parseSummary fills defaults
 * for absent values and therefore reads rows from either list. The record sits in the core, which
 * running coroutines hold through their own shared pointer.
 */
#include "services/supabase_deck_service.h"

#include "services/api_config.h"
#include "services/supabase_deck_service_core.h"
#include "supabase/supabase_auth.h"
#include "utils/category_path.h"

namespace {

// The optional columns in the order a missing-column error is tested against them.
struct OptionalColumn {
    const char* column;
    bool DeckSchemaSupport::*flag;
};
// Eleven columns share ten flags, because a missing "rating_avg" or "rating_count" turns off both
// rating columns. With one flag lost per refusal, ten refusals are the most there can be, and the
// eleventh run is the last.
constexpr OptionalColumn kOptionalColumns[] = {
    {"byte_size", &DeckSchemaSupport::byteSize},
    {"owner_id", &DeckSchemaSupport::ownerId},
    {"user_id", &DeckSchemaSupport::userId},
    {"visibility", &DeckSchemaSupport::visibility},
    {"source_deck_id", &DeckSchemaSupport::sourceDeckId},
    {"category", &DeckSchemaSupport::category},
    {"rating_avg", &DeckSchemaSupport::ratings},
    {"rating_count", &DeckSchemaSupport::ratings},
    {"format_rules", &DeckSchemaSupport::formatRules},
    {"answer_language", &DeckSchemaSupport::answerLanguage},
    {"master_id", &DeckSchemaSupport::masterId},
};

std::optional<QString> textOf(const Json& row, std::string_view key) { return json::text(json::at(row, key)); }

}  // namespace

// Core -----------------------------------------------------------------------------------------

SupabaseClient& DeckCatalogueCore::configured() const {
    // Throws rather than returning a null pointer, so callers can use the reference at once. Both
    // the settings and the client object must be present.
    if (!ApiConfig::hasSupabase() || !client) throw SupabaseError(QStringLiteral("Missing Supabase configuration."));
    return *client;
}

// A session with an empty user id counts as signed out.
std::optional<QString> DeckCatalogueCore::currentUserId() const {
    if (!client) return std::nullopt;
    const auto session = client->auth().currentSession();
    if (!session || session->userId().isEmpty()) return std::nullopt;
    return session->userId();
}

QString DeckCatalogueCore::decksTable() const { return ApiConfig::supabaseDecksTable(); }
QString DeckCatalogueCore::cardsTable() const { return ApiConfig::supabaseDeckCardsTable(); }

SupabaseDeckService::SupabaseDeckService(SupabaseClient* client)
    : m_core(std::make_shared<DeckCatalogueCore>(client)) {}

SupabaseDeckService::~SupabaseDeckService() = default;

// The caller gets a copy; flags turned off later do not show in it.
DeckSchemaSupport SupabaseDeckService::currentSchemaSupport() const { return m_core->support; }

QCoro::Task<> SupabaseDeckService::validateConnection() {
    // Keeps the core alive across both requests even if the service object is destroyed in
    // between.
    auto core = m_core;
    SupabaseClient& client = core->configured();
    // The rows are dropped, since only a failure matters: it leaves as an exception, and the cards
    // table is then not asked. An empty table passes.
    co_await client.from(core->decksTable()).select(QStringLiteral("id")).limit(1).execute();
    co_await client.from(core->cardsTable()).select(QStringLiteral("deck_id")).limit(1).execute();
}

// Schema tolerance -----------------------------------------------------------------------------

bool SupabaseDeckService::isMissingColumnMessage(const QString& message, const QString& column) {
    // Only the message is lowered, so `column` must already be in lower case. The first pattern is
    // PostgREST's wording, as in "Could not find the 'byte_size' column of ...", the second that
    // of PostgreSQL itself.
    const QString lower = message.toLower();
    return lower.contains(QStringLiteral("could not find the '") + column + QStringLiteral("' column")) ||
           lower.contains(QStringLiteral("column \"") + column + QStringLiteral("\" does not exist"));
}

bool SupabaseDeckService::isMissingColumn(const std::exception& error, const QString& column) {
    // Other exception types give false even when their text would match.
    const auto* postgrest = dynamic_cast<const PostgrestError*>(&error);
    return postgrest && isMissingColumnMessage(postgrest->message(), column);
}

bool SupabaseDeckService::disableMissingColumn(DeckSchemaSupport& support, const QString& message) {
    for (const OptionalColumn& entry : kOptionalColumns) {
        // Flags that are already off are skipped, so a second complaint about the same column
        // gives false instead of asking for another identical run.
        if (!(support.*entry.flag)) continue;
        if (isMissingColumnMessage(message, QString::fromLatin1(entry.column))) {
            support.*entry.flag = false;
            return true;
        }
    }
    return false;
}

QString SupabaseDeckService::summaryColumns(const DeckSchemaSupport& support) {
    QStringList columns{QStringLiteral("id"), QStringLiteral("topic"), QStringLiteral("difficulty"),
                        QStringLiteral("card_count"), QStringLiteral("created_at")};
    if (support.category) columns << QStringLiteral("category");
    if (support.byteSize) columns << QStringLiteral("byte_size");
    if (support.visibility) columns << QStringLiteral("visibility");
    // "user_id" is only the substitute for a database without "owner_id"; the two are never
    // requested together. parseSummary reads them in the same order of preference.
    if (support.ownerId)
        columns << QStringLiteral("owner_id");
    else if (support.userId)
        columns << QStringLiteral("user_id");
    if (support.masterId) columns << QStringLiteral("master_id");
    if (support.ratings) columns << QStringLiteral("rating_avg") << QStringLiteral("rating_count");
    return columns.join(QStringLiteral(", "));
}

// Row readers ----------------------------------------------------------------------------------

Timestamp SupabaseDeckService::parseTimestamp(const Json& value) {
    if (value.is_string()) {
        if (const auto parsed = Timestamp::parse(QString::fromStdString(value.get_ref<const std::string&>())))
            return parsed->toLocal();
    }
    // A missing or unreadable time becomes the current time, so such a row looks as if it had just
    // been created.
    return Timestamp::nowLocal();
}

qint64 SupabaseDeckService::parseInteger(const Json& value) { return json::integer(value).value_or(0); }

std::optional<qint64> SupabaseDeckService::parseOptionalCount(const Json& value) {
    // Null means the count is unknown and stays none. A value that is present but unreadable goes
    // through parseInteger and becomes 0.
    if (value.is_null() || value.is_discarded()) return std::nullopt;
    return parseInteger(value);
}

std::optional<double> SupabaseDeckService::parseOptionalDouble(const Json& value) {
    if (value.is_null() || value.is_discarded()) return std::nullopt;
    return json::number(value);
}

DeckSummary SupabaseDeckService::parseSummary(const Json& row) {
    DeckSummary summary;
    summary.deckId = textOf(row, "id").value_or(QString());
    summary.topic = textOf(row, "topic").value_or(QStringLiteral("Untitled deck"));
    if (const auto category = textOf(row, "category")) {
        // A category that normalises to nothing leaves the field unset, so a blank path is not
        // shown as a category.
        const QString normalised = CategoryPath::normalize(*category);
        if (!normalised.isEmpty()) summary.category = normalised;
    }
    summary.difficulty = textOf(row, "difficulty").value_or(QStringLiteral("Beginner"));
    summary.cardCount = parseInteger(json::at(row, "card_count"));
    summary.createdAt = parseTimestamp(json::at(row, "created_at"));
    summary.byteSize = parseOptionalCount(json::at(row, "byte_size"));
    summary.visibility = parseDeckVisibility(textOf(row, "visibility"));
    summary.ownerId = textOf(row, "owner_id");
    if (!summary.ownerId) summary.ownerId = textOf(row, "user_id");
    summary.masterId = textOf(row, "master_id");
    summary.ratingAverage = parseOptionalDouble(json::at(row, "rating_avg"));
    summary.ratingCount = parseOptionalCount(json::at(row, "rating_count"));
    return summary;
}

QList<QStringList> SupabaseDeckService::chunked(const QStringList& values, int size) {
    QList<QStringList> chunks;
    // A size of 0 or less is taken as 1, because a step of 0 would never end the loop. With 120
    // values and a size of 50 the pieces hold 50, 50 and 20; an empty list gives no pieces.
    const int step = size > 0 ? size : 1;
    for (qsizetype start = 0; start < values.size(); start += step) chunks.append(values.mid(start, step));
    return chunks;
}
