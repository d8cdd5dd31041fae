/*
 * Translates each store call into one request on the shared client: procedure calls go straight to
 * its rpc, while table calls first build a query in one of the helpers below and then await its
 * execution. Nothing is caught or retried here, so an exception from a request reaches the caller.
 * The store keeps only a reference to the client and no state of its own.
 */
#include "services/category_domain_supabase_store.h"

#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"

namespace {

PostgrestQuery selectQuery(SupabaseClient& client, const QString& table, const QString& columns,
                           const CategoryDomainStore::Filters& filters) {
    PostgrestQuery query = client.from(table);
    query.select(columns);
    for (const auto& [column, value] : filters) {
        query.eq(column, Json(value));
    }
    // Asks for at most one row, so that no match comes back as a JSON null rather than a list;
    // selectAtMostOne relies on that.
    query.maybeSingle();
    return query;
}

PostgrestQuery insertQuery(SupabaseClient& client, const QString& table, const Json& row) {
    PostgrestQuery query = client.from(table);
    query.insert(row);
    return query;
}

PostgrestQuery updateQuery(SupabaseClient& client, const QString& table, const Json& values, const QString& column,
                           const Json& value) {
    PostgrestQuery query = client.from(table);
    query.update(values);
    // The filter limits the update to the matching rows; without it the request would address the
    // whole table.
    query.eq(column, value);
    return query;
}

}  // namespace

SupabaseCategoryDomainStore::SupabaseCategoryDomainStore(SupabaseClient& client) : m_client(client) {}

QCoro::Task<Json> SupabaseCategoryDomainStore::callProcedure(QString procedure, Json arguments) {
    co_return co_await m_client.rpc(procedure, arguments);
}

QCoro::Task<std::optional<Json>> SupabaseCategoryDomainStore::selectAtMostOne(QString table, QString columns,
                                                                             Filters filters) {
    const PostgrestQuery query = selectQuery(m_client, table, columns, filters);
    const Json row = co_await query.execute();
    if (row.is_null()) {
        co_return std::nullopt;
    }
    co_return row;
}

QCoro::Task<> SupabaseCategoryDomainStore::insertRow(QString table, Json row) {
    const PostgrestQuery query = insertQuery(m_client, table, row);
    co_await query.execute();
}

QCoro::Task<> SupabaseCategoryDomainStore::updateRows(QString table, Json values, QString column, Json value) {
    const PostgrestQuery query = updateQuery(m_client, table, values, column, value);
    co_await query.execute();
}
