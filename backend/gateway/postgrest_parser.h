#pragma once
// Parsing of the PostgREST query language the client sends (select lists, filters, ordering,
// Prefer headers). Pure: no database, no schema; names are checked later against the schema.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace pgrst {

struct SyntaxError {
    QString message;
    QString details;
};

struct SelectItem {
    enum class Kind { Star, Column, Embed };
    Kind kind = Kind::Column;
    QString name;   // column, or the embedded table
    QString alias;  // output key when renamed (empty: the name)
    QString hint;   // "!hint": a foreign key name or column naming the relationship
    bool inner = false;  // "!inner": keep only parents that have a related row
    QList<SelectItem> children;

    QString outputName() const { return alias.isEmpty() ? name : alias; }
};

// Deepest embedding a select may ask for ("a(b(c))" is two levels).
inline constexpr int kMaxSelectDepth = 16;
// The longest name the database keeps whole: it cuts a longer identifier to this many bytes, so
// two output names alike in these bytes would become one JSON key twice. A longer one is refused.
inline constexpr int kMaxNameBytes = 63;

// "a,b,alias:col,rel:table!hint(x,y),*" -> items; an empty text means "*".
std::optional<QList<SelectItem>> parseSelect(const QString& text, SyntaxError* error);

enum class Op { Eq, Neq, Gt, Gte, Lt, Lte, Like, Ilike, In, Is };

struct Filter {
    QString column;
    Op op = Op::Eq;
    bool negate = false;
    QString value;       // single-value operators (like/ilike with '*' turned into '%')
    QStringList list;    // in.(...) members
    QString isValue;     // is.: "null", "true", "false" or "unknown"
};

// Parses the value side "[not.]op.value" of a query item whose key is `column`.
std::optional<Filter> parseFilter(const QString& column, const QString& value, SyntaxError* error);

struct OrderTerm {
    QString relation;  // "rel(col)": ordering by a column of an embedded to-one relation
    QString column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

std::optional<QList<OrderTerm>> parseOrder(const QString& text, SyntaxError* error);

// `columns=` of an insert: "\"a\",\"b\"" or "a,b".
std::optional<QStringList> parseColumnList(const QString& text, SyntaxError* error);

struct Prefer {
    enum class Return { Minimal, Representation, HeadersOnly };
    Return returning = Return::Minimal;
    bool countExact = false;
    enum class Resolution { None, MergeDuplicates, IgnoreDuplicates };
    Resolution resolution = Resolution::None;
    bool missingDefault = false;
};

// Several Prefer headers arrive comma-joined; unknown preferences are ignored, as PostgREST does.
Prefer parsePrefer(const QByteArray& header);

}  // namespace pgrst
