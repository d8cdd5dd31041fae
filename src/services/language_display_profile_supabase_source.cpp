/*
 * Runs a single-row query filtered on "language_key" and turns an answer that is not a JSON object
 * into none; an exception from the query reaches the awaiting caller.
 */
#include "services/language_display_profile_supabase_source.h"

#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"

QCoro::Task<std::optional<Json>> SupabaseLanguageDisplayProfileSource::fetchProfileRow(QString table, QString columns,
                                                                                      QString key) {
    PostgrestQuery query = m_client.from(table);
    query.select(columns).eq(QStringLiteral("language_key"), Json(key)).maybeSingle();
    const Json row = co_await query.execute();
    if (!row.is_object()) co_return std::nullopt;
    co_return row;
}
