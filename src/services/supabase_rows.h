#pragma once
// Small readers shared by the table services: a reply list read row by row, and the check that
// a delete or update really touched a row (the policies turn a refused write into zero rows).

#include "platform/json.h"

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

inline void requireSomeRows(const Json& rows, const QString& message) {
    if (!rows.is_array() || rows.empty()) throw std::runtime_error(message.toStdString());
}

}  // namespace supabaserows
