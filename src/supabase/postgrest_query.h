#pragma once
// PostgREST query builder. Every filter value is percent-encoded as a whole, so no value can add
// a parameter or change an operator; members of `in` lists are double-quoted with `"` and `\`
// escaped, so commas and parentheses inside a value stay part of it.

#include "platform/json_fwd.h"
#include "supabase/supabase_error.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

class SupabaseClient;

struct PostgrestRequest {
    enum class Shape {
        Many,         // the reply as it comes (a list for reads)
        Single,       // exactly one row as an object, else PGRST116 from the server
        MaybeSingle,  // null for no row, the object for one, PGRST116 for more
    };
    QByteArray method = "GET";
    QString path;  // encoded, below the project address: "rest/v1/decks"
    // Query items, both sides already percent-encoded, in the order they are sent.
    QList<QPair<QByteArray, QByteArray>> query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Shape shape = Shape::Many;

    QByteArray encodedQuery() const;
    QByteArray header(const QByteArray& name) const;
};

class PostgrestQuery {
public:
    // `client` may be null for building requests only.
    PostgrestQuery(SupabaseClient* client, QString table);

    // Columns as PostgREST reads them: "id,topic", "*", "deck:decks(id,topic)". Blanks outside
    // double quotes are dropped. On a write it asks for the written rows back.
    PostgrestQuery& select(const QString& columns = QStringLiteral("*"));
    // An object or a list of objects; a list names the union of its keys in `columns`.
    PostgrestQuery& insert(const Json& values);
    PostgrestQuery& update(const Json& values);
    // Insert, or on a conflict of `onConflict` (comma-separated columns; empty: the primary
    // key) merge into the stored row, or leave it when `ignoreDuplicates`.
    PostgrestQuery& upsert(const Json& values, const QString& onConflict = {}, bool ignoreDuplicates = false);
    PostgrestQuery& deleteRows();

    PostgrestQuery& eq(const QString& column, const Json& value);
    PostgrestQuery& neq(const QString& column, const Json& value);
    PostgrestQuery& gt(const QString& column, const Json& value);
    PostgrestQuery& gte(const QString& column, const Json& value);
    PostgrestQuery& lt(const QString& column, const Json& value);
    PostgrestQuery& lte(const QString& column, const Json& value);
    // Patterns use % and _ as SQL does (PostgREST also reads * as %).
    PostgrestQuery& like(const QString& column, const QString& pattern);
    PostgrestQuery& ilike(const QString& column, const QString& pattern);
    // A like pattern for `text` itself: "%", "_" and "\" escaped. A "*" cannot be escaped (the
    // server reads it as "%" whatever precedes it), so it is sent as "_", any one character: the
    // rows matched then hold every row equal to `text`, and the caller compares them.
    static QString likeLiteral(const QString& text);
    // `values` is a JSON list; each member is sent as its text form, double-quoted.
    PostgrestQuery& in(const QString& column, const Json& values);
    PostgrestQuery& in(const QString& column, const QStringList& values);
    // null, true or false.
    PostgrestQuery& is(const QString& column, const Json& value);

    // Descending unless asked otherwise. With `referencedTable` (an embedded table's alias or
    // name) the rows are ordered by that embedded row's column. Without `nullsFirst` nulls take
    // the database's place for the direction (first when descending).
    PostgrestQuery& order(const QString& column, bool ascending = false, const QString& referencedTable = {},
                          std::optional<bool> nullsFirst = std::nullopt);
    PostgrestQuery& limit(qint64 count);
    // Rows `from` to `to`, both included, counted from 0.
    PostgrestQuery& range(qint64 from, qint64 to);
    PostgrestQuery& single();
    PostgrestQuery& maybeSingle();

    PostgrestRequest request() const;
    // Runs the request: the reply's JSON (null for a write that returns nothing); PostgrestError
    // on a refused request. Needs a client.
    QCoro::Task<Json> execute() const;

    // The text a filter sends for a JSON value: a string as itself, other values as JSON.
    static QString valueText(const Json& value);
    // One `in` member: "text" with `\` and `"` escaped.
    static QString quoteInMember(const QString& value);
    static QByteArray encode(const QString& text);

private:
    PostgrestQuery& filter(const QString& column, const char* op, const QString& operand);
    void setWrite(const QByteArray& method, const Json* body);
    void addPrefer(const QByteArray& value);

    SupabaseClient* m_client;
    QString m_table;
    QByteArray m_method = "GET";
    std::optional<QString> m_select;
    QList<QPair<QByteArray, QByteArray>> m_filters;
    QStringList m_order;
    std::optional<qint64> m_limit;
    std::optional<qint64> m_offset;
    QByteArray m_onConflict;
    QByteArray m_columns;
    QList<QByteArray> m_prefer;
    QByteArray m_body;
    PostgrestRequest::Shape m_shape = PostgrestRequest::Shape::Many;
};
