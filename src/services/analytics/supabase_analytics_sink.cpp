/*
 * Turns a batch of analytics events into one JSON array and inserts it into the configured table
 * with a single request. When the insert fails, isFinalRefusal sorts the error: a final refusal
 * becomes AnalyticsBatchRejected, while other errors reach the caller unchanged.
 */
#include "services/analytics/supabase_analytics_sink.h"

#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

SupabaseAnalyticsSink::SupabaseAnalyticsSink(SupabaseClient* client, QString table)
    : m_client(client), m_table(std::move(table)) {}

bool SupabaseAnalyticsSink::isFinalRefusal(int httpStatus) {
    // A timed-out or rate-limited request may well pass later.
    return httpStatus >= 400 && httpStatus < 500 && httpStatus != 408 && httpStatus != 429;
}

QCoro::Task<> SupabaseAnalyticsSink::sendBatch(QList<AnalyticsEvent> events) {
    if (events.isEmpty()) co_return;
    if (!m_client) throw std::runtime_error("Supabase is not configured.");
    Json rows = Json::array();
    for (const AnalyticsEvent& event : events) rows.push_back(event.toJson());
    PostgrestQuery query = m_client->from(m_table);
    query.insert(rows);
    bool rejected = false;
    QString rejection;
    try {
        co_await query.execute();
    } catch (const PostgrestError& e) {
        if (!isFinalRefusal(e.httpStatus())) throw;
        rejected = true;
        // The message is filled in last, so a %1 inside it is not taken for a placeholder.
        rejection = QStringLiteral("HTTP %1: %2").arg(e.httpStatus()).arg(e.message());
    }
    if (rejected) throw AnalyticsBatchRejected(rejection.toStdString());
}
