#include "services/deck_feedback_services.h"

#include "services/api_config.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_functions.h"

#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

SupabaseClient& need(const QPointer<SupabaseClient>& client) {
    if (!client) fail("Supabase is not configured.");
    return *client;
}

// The request steps work on a copy of the client pointer, never on the service object: a screen
// may drop its service while a request is under way.
QCoro::Task<DeckRatingSummary> readSummary(QPointer<SupabaseClient> client, QString deckId) {
    const Json deck = co_await need(client)
                          .from(ApiConfig::supabaseDecksTable())
                          .select(QStringLiteral("rating_avg, rating_count"))
                          .eq(QStringLiteral("id"), deckId)
                          .single()
                          .execute();
    DeckRatingSummary summary = DeckRatingSummary::fromDeckRow(deck);
    const QString userId = signedInUserId(client);
    if (!userId.isEmpty()) {
        const Json own = co_await need(client)
                             .from(ApiConfig::supabaseDeckRatingsTable())
                             .select(QStringLiteral("rating"))
                             .eq(QStringLiteral("deck_id"), deckId)
                             .eq(QStringLiteral("user_id"), userId)
                             .maybeSingle()
                             .execute();
        if (own.is_object()) {
            if (const auto value = json::integer(json::at(own, "rating"))) summary.userRating = int(*value);
        }
    }
    co_return summary;
}

}  // namespace

QString signedInUserId(SupabaseClient* client) {
    if (!client) return {};
    const auto session = client->auth().currentSession();
    if (!session || !session->isValid()) return {};
    return session->userId();
}

// Ratings ------------------------------------------------------------------------------------

DeckRatingService::DeckRatingService(SupabaseClient& client) : m_client(&client) {}

QCoro::Task<DeckRatingSummary> DeckRatingService::setRating(QString deckId, int rating) {
    const QPointer<SupabaseClient> client = m_client;
    if (rating < 1 || rating > 5) fail("Rating must be between 1 and 5.");
    const QString userId = signedInUserId(client);
    if (userId.isEmpty()) fail("Sign in to rate decks.");
    Json row = Json::object();
    row["deck_id"] = deckId;
    row["user_id"] = userId;
    row["rating"] = rating;
    co_await need(client).from(ApiConfig::supabaseDeckRatingsTable()).upsert(row, QStringLiteral("deck_id,user_id")).execute();
    co_return co_await readSummary(client, deckId);
}

QCoro::Task<DeckRatingSummary> DeckRatingService::fetchSummary(QString deckId) {
    return readSummary(m_client, std::move(deckId));
}

// Reports ------------------------------------------------------------------------------------

DeckReportService::DeckReportService(SupabaseClient& client) : m_client(&client) {}

QCoro::Task<> DeckReportService::submitReport(QString deckId, std::optional<QString> details, QString reason) {
    const QString userId = signedInUserId(m_client);
    if (userId.isEmpty()) fail("Sign in to report decks.");
    Json row = Json::object();
    row["deck_id"] = deckId;
    row["reporter_id"] = userId;
    row["reason"] = reason;
    row["details"] = json::orNull(details);
    co_await need(m_client).from(ApiConfig::supabaseDeckReportsTable()).insert(row).execute();
}

QCoro::Task<QList<DeckReportEntry>> DeckReportService::fetchReports() {
    const QString columns = QStringLiteral("id, deck_id, reason, details, status, created_at, reporter_id, deck:") +
                            ApiConfig::supabaseDecksTable() + QStringLiteral("(topic)");
    const Json rows = co_await need(m_client)
                          .from(ApiConfig::supabaseDeckReportsTable())
                          .select(columns)
                          .order(QStringLiteral("created_at"))
                          .limit(kListLimit)
                          .execute();
    QList<DeckReportEntry> entries;
    if (rows.is_array()) {
        for (const Json& row : rows) entries.append(DeckReportEntry::fromJson(row));
    }
    co_return entries;
}

// Sharing ------------------------------------------------------------------------------------

DeckShareService::DeckShareService(SupabaseClient& client) : m_client(&client) {}

QCoro::Task<> DeckShareService::shareDeck(QString deckId, QString email) {
    const QString address = email.trimmed();
    if (address.isEmpty()) fail("Provide an email to share with.");
    Json body = Json::object();
    body["deck_id"] = deckId;
    body["email"] = address;
    Json data;
    try {
        data = co_await need(m_client).functions().invoke(QStringLiteral("share-deck"), body);
    } catch (const FunctionsError& e) {
        // A refusal carries its reason as {"error": ...} in a non-2xx reply; the user sees that
        // reason rather than the bare status.
        data = e.details();
        if (!data.is_object() || json::at(data, "error").is_null()) throw;
    }
    if (data.is_object()) {
        const Json& error = json::at(data, "error");
        if (!error.is_null()) throw std::runtime_error(json::text(error).value_or(QString()).toStdString());
    }
}
