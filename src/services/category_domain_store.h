#pragma once
// The backend side of category domain resolution: the shared "category_domains" table and its
// vector search procedure. The resolver speaks to it through this interface, so the production
// adapter over the backend client stays a thin translation and tests hand in a fake.

#include "platform/json_fwd.h"

#include <QList>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>
#include <utility>

class CategoryDomainStore {
public:
    static inline const QString kTable = QStringLiteral("category_domains");
    static inline const QString kMatchProcedure = QStringLiteral("match_category_domains");
    static inline const QString kRecordColumns = QStringLiteral("id, usage_count, sample_topics, embedding");

    // Column equal to value, all of them (a PostgREST "eq" filter each).
    using Filters = QList<std::pair<QString, QString>>;

    virtual ~CategoryDomainStore() = default;

    // A remote procedure call with a JSON object of named arguments; the reply's JSON.
    virtual QCoro::Task<Json> callProcedure(QString procedure, Json arguments) = 0;
    // The selected columns of the one row matching every filter, none when no row does. Throws
    // on a failed request, including one that matched more than one row.
    virtual QCoro::Task<std::optional<Json>> selectAtMostOne(QString table, QString columns, Filters filters) = 0;
    virtual QCoro::Task<> insertRow(QString table, Json row) = 0;
    // Sets `values` on the rows whose `column` equals `value`.
    virtual QCoro::Task<> updateRows(QString table, Json values, QString column, Json value) = 0;
};
