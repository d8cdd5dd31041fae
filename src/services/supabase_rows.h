#pragma once
// Small readers shared by the table services: a reply list read row by row, and the checks that
// a delete or update really touched a row (the policies turn a refused write into zero rows).

#include "platform/json.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_error.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QString>

#include <stdexcept>

namespace supabaserows {

template <typename Record>
QList<Record> readRows(const Json& rows) {
    QList<Record> result;
    if (!rows.is_array()) return result;
    result.reserve(qsizetype(rows.size()));
    for (const Json& row : rows) {
        if (row.is_object()) result.append(Record::fromJson(row));
    }
    return result;
}

// After a write that touched fewer rows than it meant to: `remaining` reads the rows the write
// was for. Rows still there were refused (`refusal`); none left means they went elsewhere, and
// the write's aim holds.
inline QCoro::Task<> requireGone(PostgrestQuery remaining, QString refusal) {
    const Json rows = co_await remaining.limit(1).execute();
    if (rows.is_array() && !rows.empty()) throw SupabaseError(refusal);
}

// A delete (or a closing update) that answered `touched` rows: done when it touched one, or when
// the row it was for is gone (`remaining` finds nothing); otherwise refused.
inline QCoro::Task<> requireTouchedOrGone(Json touched, PostgrestQuery remaining, QString refusal) {
    if (touched.is_array() && !touched.empty()) co_return;
    co_await requireGone(std::move(remaining), std::move(refusal));
}

}  // namespace supabaserows
