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
    // The statement answers one JSON text per row, for the caller to join into an array while it
    // reads them, rather than one row holding the whole answer.
    bool joinRows = false;
    // Each row comes in pieces, two texts each: a key text and a member's JSON text (none after
    // the closing brace); a piece starting with '{' opens a row.
    bool pieces = false;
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

// Answers the selected rows, one JSON object each (joinRows); with maxAnswerBytes the statement
// stops (54000) before it gives a row past that bound, the rows' sizes counted as an upper bound.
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
    bool single = false;        // one object is wanted: a function's answer also says how many elements its array has
};

// A call of a function with named arguments. A set-returning function's rows, shaped by the
// call's select, filters, order and window, are answered one JSON text each (joinRows), bounded
// as a table read's. Any other function answers one row with its JSON result text (null for void
// ones; NULL too when longer than maxAnswerBytes), its length in bytes (NULL for void) and, for
// `single`, the number of elements when the result is an array (NULL otherwise).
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
// The body keys and `columns=` names an insert or update has looked at, over the process: a body
// naming a column the table lacks is refused at that key, so tests count the work a body makes.
quint64 payloadKeysLooked();

}  // namespace pgrst
