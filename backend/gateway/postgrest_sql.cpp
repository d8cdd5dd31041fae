#include "postgrest_sql.h"

#include <QHash>
#include <QSet>

#include <atomic>

namespace pgrst {

Json RestError::toJson() const {
    Json j = Json::object();
    j["code"] = QString::fromLatin1(code);
    j["details"] = details.isEmpty() ? Json(nullptr) : Json(details);
    j["hint"] = hint.isEmpty() ? Json(nullptr) : Json(hint);
    j["message"] = message;
    return j;
}

QByteArray quoteIdent(const QString& name) {
    QByteArray utf8 = name.toUtf8();
    utf8.replace('"', "\"\"");
    return '"' + utf8 + '"';
}

RestError tableNotFound(const QString& schema, const QString& table) {
    return {404, "PGRST205", QStringLiteral("Could not find the table '%1.%2' in the schema cache").arg(schema, table), {}, {}};
}

RestError columnNotFound(const QString& table, const QString& column) {
    return {400, "42703", QStringLiteral("column \"%1\" does not exist").arg(column),
            QStringLiteral("'%1' has no column '%2'.").arg(table, column), {}};
}

RestError payloadColumnNotFound(const QString& table, const QString& column) {
    return {400, "PGRST204", QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(column, table), {}, {}};
}

namespace {

// What json_agg writes between two rows: ", " and a line break with a blank.
constexpr qint64 kAggregateSeparator = 4;

QByteArray qualified(const SchemaSnapshot& s, const QString& table) {
    return quoteIdent(s.schema) + '.' + quoteIdent(table);
}

// The widest JSON text of a value of a type whose text has a bounded width, quotes included
// (the values the type prints longest: "-9223372036854775808", a year past 9999 with " BC", a
// time zone offset with seconds); 0 for other types, whose values are measured one by one.
qint64 widestText(const QString& type) {
    static const QHash<QString, qint64> kWidest = {
        {QStringLiteral("boolean"), 5},
        {QStringLiteral("smallint"), 6},
        {QStringLiteral("integer"), 11},
        {QStringLiteral("bigint"), 20},
        {QStringLiteral("oid"), 12},  // written as a string
        {QStringLiteral("real"), 16},
        {QStringLiteral("double precision"), 26},
        {QStringLiteral("uuid"), 38},
        {QStringLiteral("date"), 16},
        {QStringLiteral("time without time zone"), 17},
        {QStringLiteral("time with time zone"), 26},
        {QStringLiteral("timestamp without time zone"), 32},
        {QStringLiteral("timestamp with time zone"), 42},
    };
    return kWidest.value(type, 0);
}

// The length of `name` as a JSON string, the way the database writes an object's keys: a
// double quote, a backslash and \b \f \n \r \t take two bytes, other control characters six.
qint64 jsonStringLength(const QString& name);

// `name` as a JSON string, written as the database writes an object's keys (see jsonStringLength).
QByteArray jsonString(const QString& name) {
    static const char kHex[] = "0123456789abcdef";
    QByteArray out = "\"";
    for (const char c : name.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

qint64 jsonStringLength(const QString& name) { return jsonString(name).size(); }

class Builder {
public:
    // `answerBound` > 0: the statement stops (54000) once the rows it is about to give pass it:
    // the answer's rows in a running sum (measuredRows), related rows in the statement's running
    // size (private.answer_reserve).
    Builder(const SchemaSnapshot& schema, qint64 answerBound = 0) : m_schema(schema), m_answerBound(answerBound) {}

    QByteArray param(const std::optional<QString>& value) {
        m_params.append(value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt);
        return '$' + QByteArray::number(m_params.size());
    }
    QByteArray nextAlias() { return "_t" + QByteArray::number(m_aliasCounter++); }
    PgParams takeParams() { return std::move(m_params); }
    const SchemaSnapshot& schema() const { return m_schema; }

    // The relationship between `from` and `to` for an embed: `toOne` when `from` holds the key.
    struct Relation {
        const ForeignKey* fk = nullptr;
        bool toOne = false;
    };

    std::variant<Relation, RestError> relation(const QString& from, const QString& to, const QString& hint) {
        QList<Relation> found;
        for (const auto& fk : m_schema.foreignKeys) {
            const bool matchesHint = [&](bool toOne) {
                if (hint.isEmpty()) return true;
                if (fk.name == hint) return true;
                return fk.columns.size() == 1 && fk.columns.front() == hint && toOne == (fk.table == from);
            }(fk.table == from);
            if (!matchesHint) continue;
            if (fk.table == from && fk.refTable == to) found.append({&fk, true});
            else if (fk.table == to && fk.refTable == from) found.append({&fk, false});
        }
        if (found.isEmpty())
            return RestError{400, "PGRST200",
                             QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache").arg(from, to),
                             QStringLiteral("Searched for a foreign key relationship between '%1' and '%2' in the schema '%3', but no matches were found.")
                                 .arg(from, to, m_schema.schema),
                             {}};
        if (found.size() > 1)
            return RestError{300, "PGRST201",
                             QStringLiteral("Could not embed because more than one relationship was found for '%1' and '%2'").arg(from, to), {},
                             QStringLiteral("Try changing '%1' to one of the foreign key names, for example '%1!%2'.").arg(to, found.front().fk->name)};
        return found.front();
    }

    // "child.fk = parent.ref" for a relation seen from `parentAlias` (the parent table `from`).
    static QByteArray joinCondition(const Relation& rel, const QByteArray& parentAlias, const QByteArray& childAlias) {
        QList<QByteArray> parts;
        for (qsizetype i = 0; i < rel.fk->columns.size(); ++i) {
            const QByteArray fkCol = quoteIdent(rel.fk->columns[i]);
            const QByteArray refCol = quoteIdent(rel.fk->refColumns.value(i));
            if (rel.toOne) parts.append(childAlias + '.' + refCol + " = " + parentAlias + '.' + fkCol);
            else parts.append(childAlias + '.' + fkCol + " = " + parentAlias + '.' + refCol);
        }
        return parts.join(" AND ");
    }

    // The condition that reserves a related row's size (`size`, a bigint expression) in the
    // statement's running size of related rows; empty when no bound is kept.
    QByteArray reserve(const QByteArray& size) {
        if (m_answerBound <= 0) return {};
        if (m_statementKey.isEmpty()) {
            static std::atomic<quint64> statements{0};
            m_statementKey = param(QString::number(++statements));
        }
        return "private.answer_reserve(" + m_statementKey + ", " + bound() + ", " + size + ')';
    }
    // The bound as a parameter; empty when none is kept.
    QByteArray bound() {
        if (m_answerBound <= 0) return {};
        if (m_boundParam.isEmpty()) m_boundParam = param(QString::number(m_answerBound)) + "::bigint";
        return m_boundParam;
    }

    // The select list of `items` over `alias` (a row of `table`); inner embeds add to `conditions`.
    // `rowSize` receives an upper bound of the JSON text of one row of the list, embedded rows
    // aside (they are measured as they are read): its keys, braces and commas, the widest text
    // of each value of a type with a bounded width, and the JSON length of every other value,
    // escapes included (a column named several times is measured once). `extra` bytes are
    // added (the separator the row is given with). `depth`: the levels of embedding above
    // `items`. Two items of one name are refused: one JSON object cannot hold both.
    // `outputNames` receives the names of the list's members in order.
    std::optional<RestError> selectList(const TableInfo& table, const QByteArray& alias, const QList<SelectItem>& items,
                                        QByteArray* out, QList<QByteArray>* conditions, QByteArray* rowSize = nullptr,
                                        qint64 extra = 0, int depth = 0, QStringList* outputNames = nullptr) {
        QList<QByteArray> parts;
        QSet<QString> names;
        QStringList ordered;
        qint64 fixed = 2 + extra;
        // Columns measured value by value, with how often the list names each.
        QList<QString> measured;
        QHash<QString, qint64> measuredTimes;
        auto member = [&](const QString& name) -> std::optional<RestError> {
            if (names.contains(name))
                return RestError{400, "PGRST100", QStringLiteral("\"failed to parse select parameter\" (duplicate name \"%1\")").arg(name),
                                 QStringLiteral("More than one item of the select on '%1' is named '%2'; one JSON object cannot hold two "
                                                "members of one name.").arg(table.name, name),
                                 QStringLiteral("Name each item once, or rename one (alias:column).")};
            names.insert(name);
            ordered.append(name);
            fixed += jsonStringLength(name) + 1 + (names.size() > 1 ? 1 : 0);
            return std::nullopt;
        };
        auto value = [&](const ColumnInfo& c) {
            if (const qint64 widest = widestText(c.type)) {
                fixed += widest;
                return;
            }
            if (!measuredTimes.contains(c.name)) measured.append(c.name);
            ++measuredTimes[c.name];
        };
        for (const auto& item : items) {
            switch (item.kind) {
            case SelectItem::Kind::Star:
                for (const auto& c : table.columns) {
                    if (auto e = member(c.name)) return e;
                    value(c);
                    parts.append(alias + '.' + quoteIdent(c.name));
                }
                break;
            case SelectItem::Kind::Column: {
                const ColumnInfo* column = table.column(item.name);
                if (!column) return columnNotFound(table.name, item.name);
                if (auto e = member(item.outputName())) return e;
                value(*column);
                parts.append(alias + '.' + quoteIdent(item.name) + " AS " + quoteIdent(item.outputName()));
                break;
            }
            case SelectItem::Kind::Embed: {
                const TableInfo* target = m_schema.table(item.name);
                if (!target)
                    return RestError{400, "PGRST200",
                                     QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache").arg(table.name, item.name),
                                     {}, {}};
                auto rel = relation(table.name, item.name, item.hint);
                if (auto* e = std::get_if<RestError>(&rel)) return *e;
                const Relation r = std::get<Relation>(rel);
                if (auto e = member(item.outputName())) return e;
                fixed += 4;  // "null", or the brackets of an array
                const QByteArray child = nextAlias();
                QByteArray childList;
                QList<QByteArray> childConditions;
                QByteArray childSize;
                // Each related row of an array is followed by its separator.
                if (auto e = selectList(*target, child, item.children, &childList, &childConditions, &childSize,
                                        r.toOne ? 0 : kAggregateSeparator, depth + 1))
                    return e;
                QByteArray where = joinCondition(r, alias, child);
                for (const auto& c : childConditions) where += " AND " + c;
                const QByteArray from = qualified(m_schema, target->name) + " AS " + child;
                // Each related row is measured as it is read, in one running size with every
                // other related row of the statement, so an embed that fans out stops at the bound.
                // The database builds a related row's text once and copies it into every level
                // that holds it, up to the answer's row: it counts once for each.
                const QByteArray reserved = reserve('(' + childSize + ") * " + QByteArray::number(depth + 2));
                const QByteArray rowWhere = reserved.isEmpty() ? where : where + " AND " + reserved;
                QByteArray related = r.toOne ? "SELECT row_to_json(_e) AS _j FROM (SELECT " + childList + " FROM " + from + " WHERE " +
                                                   rowWhere + " LIMIT 1) AS _e"
                                             : "SELECT coalesce(json_agg(_e), '[]'::json) AS _j FROM (SELECT " + childList + " FROM " +
                                                   from + " WHERE " + rowWhere + ") AS _e";
                parts.append('(' + related + ") AS " + quoteIdent(item.outputName()));
                if (item.inner) conditions->append("EXISTS (SELECT 1 FROM " + from + " WHERE " + where + ")");
                break;
            }
            }
        }
        if (parts.isEmpty()) {
            parts.append("NULL::int AS \"_empty\"");
            fixed += 13;  // "_empty":null
            names.insert(QStringLiteral("_empty"));
            ordered.append(QStringLiteral("_empty"));
        }
        *out = parts.join(", ");
        if (outputNames) *outputNames = ordered;
        if (rowSize) {
            // A value's JSON text is the one the row gets (null: "null").
            QList<QByteArray> terms{QByteArray::number(fixed) + "::bigint"};
            for (const QString& name : measured) {
                const qint64 times = measuredTimes.value(name);
                terms.append((times > 1 ? QByteArray::number(times) + " * " : QByteArray()) + "coalesce(octet_length(to_json(" + alias +
                             '.' + quoteIdent(name) + ")::text), 4)");
            }
            *rowSize = terms.join(" + ");
        }
        return std::nullopt;
    }

    std::optional<RestError> whereClause(const TableInfo& table, const QByteArray& alias, const QList<Filter>& filters,
                                         QList<QByteArray>* conditions) {
        for (const auto& f : filters) {
            // "column->>key": the key's text in a JSON column.
            const qsizetype arrow = f.column.indexOf(QLatin1String("->>"));
            const QString name = arrow < 0 ? f.column : f.column.left(arrow);
            if (!table.column(name)) return columnNotFound(table.name, name);
            const QByteArray col = arrow < 0 ? alias + '.' + quoteIdent(name)
                                             : '(' + alias + '.' + quoteIdent(name) + "->>" + param(f.column.mid(arrow + 3)) + "::text)";
            QByteArray expr;
            switch (f.op) {
            case Op::Eq: expr = col + " = " + param(f.value); break;
            case Op::Neq: expr = col + " <> " + param(f.value); break;
            case Op::Gt: expr = col + " > " + param(f.value); break;
            case Op::Gte: expr = col + " >= " + param(f.value); break;
            case Op::Lt: expr = col + " < " + param(f.value); break;
            case Op::Lte: expr = col + " <= " + param(f.value); break;
            case Op::Like: expr = col + "::text LIKE " + param(f.value); break;
            case Op::Ilike: expr = col + "::text ILIKE " + param(f.value); break;
            case Op::In: {
                if (f.list.isEmpty()) {
                    expr = "false";
                    break;
                }
                QList<QByteArray> ps;
                for (const auto& m : f.list) ps.append(param(m));
                expr = col + " IN (" + ps.join(", ") + ')';
                break;
            }
            case Op::Is:
                if (f.isValue == QLatin1String("null")) expr = col + " IS NULL";
                else if (f.isValue == QLatin1String("true")) expr = col + " IS TRUE";
                else if (f.isValue == QLatin1String("false")) expr = col + " IS FALSE";
                else expr = col + " IS UNKNOWN";
                break;
            }
            conditions->append(f.negate ? "NOT (" + expr + ')' : expr);
        }
        return std::nullopt;
    }

    std::optional<RestError> orderClause(const TableInfo& table, const QByteArray& alias, const QList<OrderTerm>& order,
                                         const QList<SelectItem>& select, QByteArray* out) {
        QList<QByteArray> parts;
        for (const auto& term : order) {
            QByteArray expr;
            if (term.relation.isEmpty()) {
                if (!table.column(term.column)) return columnNotFound(table.name, term.column);
                expr = alias + '.' + quoteIdent(term.column);
            } else {
                // Ordering by a column of an embedded to-one relation, named by its alias or table.
                const SelectItem* embed = nullptr;
                for (const auto& item : select)
                    if (item.kind == SelectItem::Kind::Embed && (item.outputName() == term.relation || item.name == term.relation))
                        embed = &item;
                if (!embed)
                    return RestError{400, "PGRST108",
                                     QStringLiteral("'%1' is not an embedded resource in this request").arg(term.relation), {},
                                     QStringLiteral("Verify that '%1' is included in the 'select' query parameter.").arg(term.relation)};
                const TableInfo* target = m_schema.table(embed->name);
                auto rel = relation(table.name, embed->name, embed->hint);
                if (auto* e = std::get_if<RestError>(&rel)) return *e;
                const Relation r = std::get<Relation>(rel);
                if (!r.toOne)
                    return RestError{400, "PGRST118",
                                     QStringLiteral("A related order on '%1' is not possible").arg(term.relation),
                                     QStringLiteral("'%1' and '%2' do not form a many-to-one or one-to-one relationship").arg(table.name, embed->name), {}};
                if (!target->column(term.column)) return columnNotFound(target->name, term.column);
                const QByteArray child = nextAlias();
                expr = "(SELECT " + child + '.' + quoteIdent(term.column) + " FROM " + qualified(m_schema, target->name) + " AS " +
                       child + " WHERE " + joinCondition(r, alias, child) + " LIMIT 1)";
            }
            expr += term.descending ? " DESC" : " ASC";
            if (term.nullsFirst) expr += *term.nullsFirst ? " NULLS FIRST" : " NULLS LAST";
            parts.append(expr);
        }
        *out = parts.join(", ");
        return std::nullopt;
    }

private:
    const SchemaSnapshot& m_schema;
    PgParams m_params;
    int m_aliasCounter = 0;
    qint64 m_answerBound = 0;
    QByteArray m_statementKey;
    QByteArray m_boundParam;
};

QByteArray joinWhere(const QList<QByteArray>& conditions) {
    if (conditions.isEmpty()) return {};
    return " WHERE " + conditions.join(" AND ");
}

// An answer's JSON text read from `inner`, whose column _j holds it (and `others` further columns
// of it, as _a.<name>): the text comes back only when it is at most `maxBytes` long, NULL beyond
// (maxBytes 0: any length), followed by its length in bytes, so a refused answer never leaves the
// database. `inner` must be evaluated once: an aggregate, or fenced with OFFSET 0.
QByteArray boundedAnswer(Builder& b, const QByteArray& inner, qint64 maxBytes, const QByteArray& others = {}) {
    const QByteArray answer = maxBytes > 0 ? "CASE WHEN octet_length(_a._j) <= " + b.param(QString::number(maxBytes)) + " THEN _a._j END"
                                           : QByteArray("_a._j");
    return "SELECT " + answer + ", octet_length(_a._j)" + others + " FROM (" + inner + ") AS _a";
}

// The rows of `selectList` read from `from` (a source whose rows are named `alias`) where
// `conditions` hold, in `order`, within `window` (LIMIT/OFFSET text). With a bound, the rows'
// sizes (`rowSize`, each with the `separator` that follows it) add up as they are given, after
// the window (rows it leaves out are no part of the answer), and the statement stops at the first
// row past the bound. The running size is that of the answer's array were it to end at that row:
// its brackets, and no separator after its last row.
QByteArray measuredRows(Builder& b, const QByteArray& selectList, const QByteArray& rowSize, const QByteArray& from,
                        const QByteArray& alias, const QList<QByteArray>& conditions, const QByteArray& order = {},
                        const QByteArray& window = {}, qint64 separator = 1) {
    const QByteArray sorted = order.isEmpty() ? QByteArray() : " ORDER BY " + order;
    const QByteArray bound = b.bound();
    if (bound.isEmpty()) return "SELECT " + selectList + " FROM " + from + joinWhere(conditions) + sorted + window;
    // The rows in their order, then their running size (with the answer's opening bracket).
    const QByteArray rows = "SELECT " + alias + ".* FROM " + from + joinWhere(conditions) + sorted + window;
    return "SELECT " + selectList + " FROM (SELECT " + alias + ".*, " + QByteArray::number(2 - separator) + " + sum(" + rowSize +
           ") OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS _run FROM (" + rows + ") AS " + alias + ") AS " + alias +
           " WHERE CASE WHEN " + alias + "._run > " + bound + " THEN private.answer_too_long(" + bound + ") ELSE true END";
}

// The JSON array of `rows` (a select): the array (within `maxBytes`), its length and the count
// of rows.
QByteArray jsonRows(Builder& b, qint64 maxBytes, const QByteArray& rows) {
    return boundedAnswer(b, "SELECT coalesce(json_agg(_r), '[]'::json)::text AS _j, count(*) AS _c FROM (" + rows + ") AS _r", maxBytes,
                         ", _a._c");
}

// The answer's rows of `rows` (a select whose members are `names`, in order) for the caller to
// join as it reads them. With a bound each row comes in pieces, a member each: a key text
// (`{"name":` opening a row, `,"name":` after it, `}` closing it) and the member's JSON text,
// so the database never holds more than one member's text of a row at a time, however many
// long members the row has. The pieces follow their row in order: the VALUES are read row by row
// above the running size's window, which the database never runs in parallel. Without a bound
// each row is one JSON text.
Statement answerRows(Builder& b, const QStringList& names, const QByteArray& rows) {
    if (b.bound().isEmpty()) return Statement{"SELECT row_to_json(_r)::text FROM (" + rows + ") AS _r", b.takeParams(), true};
    QList<QByteArray> pieces;
    for (const QString& name : names)
        pieces.append('(' + b.param(QString::fromUtf8((pieces.isEmpty() ? "{" : ",") + jsonString(name) + ':')) +
                      "::text, coalesce(to_json(_r." + quoteIdent(name) + ")::text, 'null'))");
    pieces.append("('}', NULL)");
    return Statement{"SELECT _p._k, _p._v FROM (" + rows + ") AS _r CROSS JOIN LATERAL (VALUES " + pieces.join(", ") + ") AS _p(_k, _v)",
                     b.takeParams(), true, true};
}

std::atomic<quint64> g_payloadKeysLooked{0};

// Keys of the body objects in first-seen order, or the `columns=` list; checked against the table.
// Each key is checked when it is first met, so a body naming columns the table lacks is refused at
// the first of them, and the columns gathered are never more than the table's.
std::variant<QStringList, RestError> payloadColumns(const TableInfo& table, const Json& body, const QStringList& given) {
    quint64 looked = 0;
    QStringList cols;
    QSet<QString> known;
    auto check = [&](const QString& name) -> bool {
        ++looked;
        if (known.contains(name)) return true;
        if (!table.column(name)) return false;
        known.insert(name);
        return true;
    };
    std::optional<QString> unknown;
    if (!given.isEmpty()) {
        for (const auto& c : given)
            if (!check(c)) {
                unknown = c;
                break;
            }
        if (!unknown) cols = given;
    } else {
        auto addKeys = [&](const Json& obj) {
            for (auto it = obj.begin(); it != obj.end() && !unknown; ++it) {
                const QString k = QString::fromStdString(it.key());
                const qsizetype before = known.size();
                if (!check(k)) unknown = k;
                else if (known.size() > before) cols.append(k);
            }
        };
        if (body.is_array()) {
            for (const auto& o : body) {
                if (unknown) break;
                addKeys(o);
            }
        } else {
            addKeys(body);
        }
    }
    g_payloadKeysLooked.fetch_add(looked, std::memory_order_relaxed);
    if (unknown) return payloadColumnNotFound(table.name, *unknown);
    return cols;
}

std::optional<RestError> checkBody(const Json& body, bool allowArray) {
    const auto invalid = RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}};
    if (body.is_object()) return std::nullopt;
    if (allowArray && body.is_array()) {
        for (const auto& o : body)
            if (!o.is_object()) return invalid;
        return std::nullopt;
    }
    return invalid;
}

}  // namespace

std::variant<Statement, RestError> buildSelect(const SchemaSnapshot& schema, const ReadQuery& q) {
    const TableInfo* table = schema.table(q.table);
    if (!table) return tableNotFound(schema.schema, q.table);
    Builder b(schema, q.maxAnswerBytes);
    const QByteArray alias = b.nextAlias();
    QByteArray list;
    QByteArray rowSize;
    QList<QByteArray> conditions;
    // Each row is followed by a comma or the closing bracket.
    QStringList names;
    if (auto e = b.selectList(*table, alias, q.select, &list, &conditions, &rowSize, 1, 0, &names)) return *e;
    if (auto e = b.whereClause(*table, alias, q.filters, &conditions)) return *e;
    QByteArray order;
    if (auto e = b.orderClause(*table, alias, q.order, q.select, &order)) return *e;
    QByteArray window;
    if (q.limit) window += " LIMIT " + b.param(QString::number(*q.limit));
    if (q.offset > 0) window += " OFFSET " + b.param(QString::number(q.offset));
    const QByteArray rows = measuredRows(b, list, rowSize, qualified(schema, table->name) + " AS " + alias, alias, conditions, order, window);
    return answerRows(b, names, rows);
}

std::variant<Statement, RestError> buildCount(const SchemaSnapshot& schema, const ReadQuery& q) {
    const TableInfo* table = schema.table(q.table);
    if (!table) return tableNotFound(schema.schema, q.table);
    Builder b(schema);
    const QByteArray alias = b.nextAlias();
    QByteArray list;
    QList<QByteArray> conditions;
    // The select list is built only for its inner-embed conditions and its checks.
    if (auto e = b.selectList(*table, alias, q.select, &list, &conditions)) return *e;
    if (auto e = b.whereClause(*table, alias, q.filters, &conditions)) return *e;
    return Statement{"SELECT count(*) FROM " + qualified(schema, table->name) + " AS " + alias + joinWhere(conditions), b.takeParams()};
}

std::variant<Statement, RestError> buildInsert(const SchemaSnapshot& schema, const WriteQuery& q, const Json& body,
                                               const QStringList& columns, Prefer::Resolution resolution,
                                               const QStringList& onConflict, bool missingDefault) {
    const TableInfo* table = schema.table(q.table);
    if (!table) return tableNotFound(schema.schema, q.table);
    if (auto e = checkBody(body, true)) return *e;
    auto cols = payloadColumns(*table, body, columns);
    if (auto* e = std::get_if<RestError>(&cols)) return *e;
    const QStringList names = std::get<QStringList>(cols);

    Builder b(schema, q.returning ? q.maxAnswerBytes : 0);
    const QByteArray alias = b.nextAlias();
    const QByteArray target = qualified(schema, table->name);
    QByteArray insert = "INSERT INTO " + target + " AS " + alias;
    if (names.isEmpty()) {
        if (body.is_array() && body.size() != 1)
            return RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), QStringLiteral("Every object is empty"), {}};
        insert += " DEFAULT VALUES";
    } else {
        QList<QByteArray> quoted;
        for (const auto& n : names) quoted.append(quoteIdent(n));
        const QByteArray list = quoted.join(", ");
        const Json rows = body.is_array() ? body : Json::array({body});
        if (!missingDefault) {
            insert += " (" + list + ") SELECT " + list + " FROM json_populate_recordset(NULL::" + target + ", " +
                      b.param(json::dumpText(rows)) + "::json)";
        } else {
            // The body is read once, as a set of records through the table's row type, so every
            // value gets its column's type and the work grows with the body alone. A column no
            // row names is left out (its default); one that some rows name takes, in the others,
            // the default the catalogue gives for it (a view's own default only), as DEFAULT would.
            QList<QByteArray> present;
            QList<QByteArray> cells;
            for (const auto& n : names) {
                const std::string key = n.toStdString();
                qsizetype having = 0;
                for (const auto& row : rows) having += row.contains(key) ? 1 : 0;
                if (having == 0) continue;
                present.append(quoteIdent(n));
                const QByteArray value = "_p." + quoteIdent(n);
                if (having == qsizetype(rows.size())) {
                    cells.append(value);
                    continue;
                }
                const ColumnInfo* column = table->column(n);
                // Names and default texts come from the catalogue, never from the request.
                const QByteArray fallback = column->defaultValue.isEmpty() ? QByteArray("NULL") : '(' + column->defaultValue.toUtf8() + ')';
                cells.append("CASE WHEN _b._j ? " + b.param(n) + " THEN " + value + " ELSE " + fallback + "::" + column->type.toUtf8() + " END");
            }
            const QByteArray from = " FROM jsonb_array_elements(" + b.param(json::dumpText(rows)) +
                                    "::jsonb) WITH ORDINALITY AS _b(_j, _n) CROSS JOIN LATERAL jsonb_populate_record(NULL::" + target +
                                    ", _b._j) AS _p ORDER BY _b._n";
            if (present.isEmpty()) insert += " SELECT" + from;
            else insert += " (" + present.join(", ") + ") SELECT " + cells.join(", ") + from;
        }
    }
    if (resolution != Prefer::Resolution::None) {
        QStringList conflict = onConflict.isEmpty() ? table->primaryKey : onConflict;
        if (conflict.isEmpty())
            return RestError{400, "PGRST100", QStringLiteral("An upsert needs on_conflict or a primary key"), {}, {}};
        QList<QByteArray> quoted;
        for (const auto& c : conflict) {
            if (!table->column(c)) return payloadColumnNotFound(table->name, c);
            quoted.append(quoteIdent(c));
        }
        insert += " ON CONFLICT (" + quoted.join(", ") + ")";
        if (resolution == Prefer::Resolution::IgnoreDuplicates || names.isEmpty()) {
            insert += " DO NOTHING";
        } else {
            QList<QByteArray> sets;
            for (const auto& n : names) sets.append(quoteIdent(n) + " = EXCLUDED." + quoteIdent(n));
            insert += " DO UPDATE SET " + sets.join(", ");
        }
    }
    if (!q.returning) return Statement{insert, b.takeParams()};
    QByteArray list;
    QByteArray rowSize;
    QList<QByteArray> ignored;
    if (auto e = b.selectList(*table, alias, q.select, &list, &ignored, &rowSize, kAggregateSeparator)) return *e;
    return Statement{"WITH _w AS (" + insert + " RETURNING " + alias + ".*) " +
                         jsonRows(b, q.maxAnswerBytes, measuredRows(b, list, rowSize, "_w AS " + alias, alias, {}, {}, {}, kAggregateSeparator)),
                     b.takeParams()};
}

std::variant<Statement, RestError> buildUpdate(const SchemaSnapshot& schema, const WriteQuery& q, const Json& body) {
    const TableInfo* table = schema.table(q.table);
    if (!table) return tableNotFound(schema.schema, q.table);
    if (auto e = checkBody(body, false)) return *e;
    auto cols = payloadColumns(*table, body, {});
    if (auto* e = std::get_if<RestError>(&cols)) return *e;
    const QStringList names = std::get<QStringList>(cols);
    if (names.isEmpty())
        return RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), QStringLiteral("Nothing to update"), {}};

    Builder b(schema, q.returning ? q.maxAnswerBytes : 0);
    const QByteArray alias = b.nextAlias();
    const QByteArray target = qualified(schema, table->name);
    QList<QByteArray> sets;
    for (const auto& n : names) sets.append(quoteIdent(n) + " = _b." + quoteIdent(n));
    QList<QByteArray> conditions;
    const QByteArray bodyParam = b.param(json::dumpText(body));
    if (auto e = b.whereClause(*table, alias, q.filters, &conditions)) return *e;
    const QByteArray update = "UPDATE " + target + " AS " + alias + " SET " + sets.join(", ") +
                              " FROM (SELECT * FROM json_populate_record(NULL::" + target + ", " + bodyParam + "::json)) AS _b" +
                              joinWhere(conditions);
    if (!q.returning) return Statement{update, b.takeParams()};
    QByteArray list;
    QByteArray rowSize;
    QList<QByteArray> ignored;
    if (auto e = b.selectList(*table, alias, q.select, &list, &ignored, &rowSize, kAggregateSeparator)) return *e;
    return Statement{"WITH _w AS (" + update + " RETURNING " + alias + ".*) " +
                         jsonRows(b, q.maxAnswerBytes, measuredRows(b, list, rowSize, "_w AS " + alias, alias, {}, {}, {}, kAggregateSeparator)),
                     b.takeParams()};
}

std::variant<Statement, RestError> buildDelete(const SchemaSnapshot& schema, const WriteQuery& q) {
    const TableInfo* table = schema.table(q.table);
    if (!table) return tableNotFound(schema.schema, q.table);
    Builder b(schema, q.returning ? q.maxAnswerBytes : 0);
    const QByteArray alias = b.nextAlias();
    QList<QByteArray> conditions;
    if (auto e = b.whereClause(*table, alias, q.filters, &conditions)) return *e;
    const QByteArray del = "DELETE FROM " + qualified(schema, table->name) + " AS " + alias + joinWhere(conditions);
    if (!q.returning) return Statement{del, b.takeParams()};
    QByteArray list;
    QByteArray rowSize;
    QList<QByteArray> ignored;
    if (auto e = b.selectList(*table, alias, q.select, &list, &ignored, &rowSize, kAggregateSeparator)) return *e;
    return Statement{"WITH _w AS (" + del + " RETURNING " + alias + ".*) " +
                         jsonRows(b, q.maxAnswerBytes, measuredRows(b, list, rowSize, "_w AS " + alias, alias, {}, {}, {}, kAggregateSeparator)),
                     b.takeParams()};
}

quint64 payloadKeysLooked() { return g_payloadKeysLooked.load(std::memory_order_relaxed); }

bool isFunctionArgument(const SchemaSnapshot& schema, const QString& function, const QString& name) {
    for (const auto& fn : schema.functions.value(function))
        for (const auto& a : fn.args)
            if (a.name == name) return true;
    return false;
}

std::variant<Statement, RestError> buildRpc(const SchemaSnapshot& schema, const RpcCall& call) {
    const QString& function = call.function;
    const Json& args = call.args;
    auto notFound = [&](const QStringList& names) {
        return RestError{404, "PGRST202",
                         QStringLiteral("Could not find the function %1.%2(%3) in the schema cache").arg(schema.schema, function, names.join(", ")),
                         QStringLiteral("Searched for the function %1.%2 with parameters %3, but no matches were found in the schema cache.")
                             .arg(schema.schema, function, names.join(", ")),
                         {}};
    };
    if (!args.is_object()) return RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}};
    QStringList given;
    for (auto it = args.begin(); it != args.end(); ++it) given.append(QString::fromStdString(it.key()));
    const QSet<QString> givenSet(given.cbegin(), given.cend());
    const auto overloads = schema.functions.value(function);
    const FunctionInfo* chosen = nullptr;
    for (const auto& fn : overloads) {
        // Every given name must be an argument: with more names than arguments some is not.
        bool fits = given.size() <= fn.args.size();
        for (qsizetype i = 0; fits && i < given.size(); ++i) {
            bool found = false;
            for (const auto& a : fn.args) found = found || a.name == given[i];
            fits = found;
        }
        for (const auto& a : fn.args) fits = fits && (a.hasDefault || givenSet.contains(a.name));
        if (fits) {
            chosen = &fn;
            break;
        }
    }
    if (!chosen) return notFound(given);
    // A GET must not change anything, so a function that may write is only run by a POST.
    if (call.readOnly && chosen->isVolatile)
        return RestError{405, "25006", QStringLiteral("cannot execute %1.%2() in a read-only transaction").arg(schema.schema, function), {},
                         QStringLiteral("Call this function with POST.")};

    Builder b(schema, call.maxAnswerBytes);
    QList<QByteArray> defs;
    QList<QByteArray> callArgs;
    for (const auto& a : chosen->args) {
        if (!givenSet.contains(a.name)) continue;
        // The type text comes from the catalogue, never from the request.
        defs.append(quoteIdent(a.name) + ' ' + a.type.toUtf8());
        callArgs.append(quoteIdent(a.name) + " => _a." + quoteIdent(a.name));
    }
    const QByteArray fnCall = quoteIdent(schema.schema) + '.' + quoteIdent(chosen->name) + '(' + callArgs.join(", ") + ')';
    const QByteArray from = defs.isEmpty() ? QByteArray() : " FROM json_to_record(" + b.param(json::dumpText(args)) + "::json) AS _a(" + defs.join(", ") + ')';
    if (chosen->returnsVoid) return Statement{"SELECT NULL::text, NULL::int FROM (SELECT " + fnCall + from + ") AS _v", b.takeParams()};
    // OFFSET 0 keeps the call in its subquery: it runs once, however often its answer is named.
    if (!chosen->returnsSet) {
        // The element count of an array answer, read from its text without building it.
        const QByteArray elements =
            call.single ? QByteArray(", CASE WHEN json_typeof(_a._j::json) = 'array' THEN json_array_length(_a._j::json) END") : QByteArray();
        return Statement{boundedAnswer(b, "SELECT to_json(" + fnCall + ")::text AS _j" + from + " OFFSET 0", call.maxAnswerBytes, elements),
                         b.takeParams()};
    }

    // The rows of a set-returning function are read like a table's: the result columns are known
    // from the catalogue, and a function returning an exposed table's rows embeds its relations.
    const QByteArray source = (from.isEmpty() ? QByteArray(" FROM ") : from + ", LATERAL ") + fnCall;
    QByteArray window;
    if (call.limit) window += " LIMIT " + b.param(QString::number(*call.limit));
    if (call.offset > 0) window += " OFFSET " + b.param(QString::number(call.offset));
    const QByteArray alias = b.nextAlias();
    if (chosen->resultColumns.isEmpty()) {
        // Rows of one scalar each: nothing to select, filter or order by.
        const QString rowsName = function;
        for (const auto& item : call.select)
            if (item.kind != SelectItem::Kind::Star) return columnNotFound(rowsName, item.name);
        if (!call.filters.isEmpty()) return columnNotFound(rowsName, call.filters.front().column);
        if (!call.order.isEmpty()) return columnNotFound(rowsName, call.order.front().column);
        const QByteArray text = "to_json(" + alias + "._v)::text";
        return Statement{measuredRows(b, text, "coalesce(octet_length(" + text + "), 4) + 1", source.mid(6) + " AS " + alias + "(_v)", alias,
                                      {}, {}, window),
                         b.takeParams(), true};
    }
    TableInfo rows;
    rows.name = chosen->resultTable.isEmpty() ? function : chosen->resultTable;
    rows.columns = chosen->resultColumns;
    QList<SelectItem> select = call.select;
    if (select.isEmpty()) {
        SelectItem star;
        star.kind = SelectItem::Kind::Star;
        select.append(star);
    }
    QByteArray list;
    QByteArray rowSize;
    QList<QByteArray> conditions;
    QStringList names;
    if (auto e = b.selectList(rows, alias, select, &list, &conditions, &rowSize, 1, 0, &names)) return *e;
    if (auto e = b.whereClause(rows, alias, call.filters, &conditions)) return *e;
    QByteArray order;
    if (auto e = b.orderClause(rows, alias, call.order, select, &order)) return *e;
    // `source` starts with " FROM ".
    const QByteArray measured = measuredRows(b, list, rowSize, source.mid(6) + " AS " + alias, alias, conditions, order, window);
    return answerRows(b, names, measured);
}

std::variant<Statement, RestError> buildRpc(const SchemaSnapshot& schema, const QString& function, const Json& args) {
    RpcCall call;
    call.function = function;
    call.args = args;
    return buildRpc(schema, call);
}

}  // namespace pgrst
