#pragma once
// Turns parsed PostgREST requests into SQL. Identifiers are taken only after they were found in
// the schema snapshot and are then double-quoted; every value becomes a bound parameter ($n).
// Each statement answers JSON text, so no column type is ever mapped on the gateway side.

#include "pg_connection.h"
#include "postgrest_parser.h"
#include "schema_cache.h"

#include "platform/json.h"

#include <variant>

namespace pgrst {

struct RestError {
    int status = 400;
    QByteArray code;
    QString message;
    QString details;
    QString hint;

    Json toJson() const;
};

struct Statement {
    QByteArray sql;
    PgParams params;
};

QByteArray quoteIdent(const QString& name);

struct ReadQuery {
    QString table;
    QList<SelectItem> select;
    QList<Filter> filters;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    qint64 offset = 0;
    qint64 maxAnswerBytes = 0;  // the longest answer given back (0: any)
};

// Answers one row: the JSON array of the selected rows as text (NULL when it is longer than
// maxAnswerBytes, so that it never leaves the database), its length in bytes, and the number of
// rows.
std::variant<Statement, RestError> buildSelect(const SchemaSnapshot& schema, const ReadQuery& q);
// Answers one row: the count of rows matching the filters.
std::variant<Statement, RestError> buildCount(const SchemaSnapshot& schema, const ReadQuery& q);

struct WriteQuery {
    QString table;
    QList<Filter> filters;      // update, delete
    QList<SelectItem> select;   // the representation to return
    bool returning = false;     // false: no RETURNING (RLS select policies need not pass)
    qint64 maxAnswerBytes = 0;  // with `returning`: answered as buildSelect answers
};

// Insert of an object or an array of objects; `columns` as given by `columns=` or empty.
// With a resolution other than None this is an upsert on `onConflict` (primary key when empty).
// A column that a row lacks is NULL in that row, or its default with `missingDefault`. The body
// is one parameter, named once in the statement, whatever the rows.
std::variant<Statement, RestError> buildInsert(const SchemaSnapshot& schema, const WriteQuery& q, const Json& body,
                                               const QStringList& columns, Prefer::Resolution resolution,
                                               const QStringList& onConflict, bool missingDefault = false);
std::variant<Statement, RestError> buildUpdate(const SchemaSnapshot& schema, const WriteQuery& q, const Json& body);
std::variant<Statement, RestError> buildDelete(const SchemaSnapshot& schema, const WriteQuery& q);

struct RpcCall {
    QString function;
    Json args = Json::object();  // named arguments
    bool readOnly = false;       // a GET: only functions that cannot write may run
    // The shaping of a set-returning function's rows, as on a table read (select empty: all).
    QList<SelectItem> select;
    QList<Filter> filters;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    qint64 offset = 0;
    qint64 maxAnswerBytes = 0;  // the longest answer given back (0: any)
};

// A call of a function with named arguments; answers one row with the JSON result text (an array
// for set-returning functions, shaped by the call's select, filters, order and window; null for
// void ones; NULL too when longer than maxAnswerBytes) and its length in bytes (NULL for void).
std::variant<Statement, RestError> buildRpc(const SchemaSnapshot& schema, const RpcCall& call);
// A POST's call with these arguments and no shaping.
std::variant<Statement, RestError> buildRpc(const SchemaSnapshot& schema, const QString& function, const Json& args);
// Whether `name` is an argument of some function called `function` (a GET's query keys are
// arguments or filters).
bool isFunctionArgument(const SchemaSnapshot& schema, const QString& function, const QString& name);

RestError tableNotFound(const QString& schema, const QString& table);
// 42703 for select/filter/order; its message names the column as the database does for an
// unqualified reference (`column "x" does not exist`), the form clients look for.
RestError columnNotFound(const QString& table, const QString& column);
RestError payloadColumnNotFound(const QString& table, const QString& column);  // PGRST204: body, columns, on_conflict

}  // namespace pgrst
