/*
 * Collects the parts of one PostgREST call through chained methods and turns them into an HTTP
 * request. The write methods set verb and body, the filters append encoded pairs, and ordering,
 * paging and shape wait in fields until request() assembles them without changing the builder.
 * Each value is percent-encoded exactly once, either when it is added or in request(). execute()
 * passes the assembled request to the client.
 */
#include "supabase/postgrest_query.h"

#include "supabase/supabase_client.h"

#include <QSet>
#include <QUrl>

namespace {

constexpr char kObjectMime[] = "application/vnd.pgrst.object+json";

// postgrest-js drops blanks outside double quotes so "id, topic" selects "topic", not " topic".
QString compactColumns(const QString& columns) {
    // Each double quote flips the state, so id, "my col" becomes id,"my col": the blank after the
    // comma goes, the one inside the name stays.
    QString out;
    bool quoted = false;
    for (const QChar c : columns) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c.isSpace()) continue;
        out += c;
    }
    return out;
}

}  // namespace

QByteArray PostgrestRequest::encodedQuery() const {
    QByteArray out;
    // Keys and values arrive encoded; encoding them again here would turn each % into %25.
    for (const auto& [key, value] : query) {
        if (!out.isEmpty()) out += '&';
        out += key + '=' + value;
    }
    return out;
}

// The first header of that name wins, whatever its case; an absent one gives an empty array.
QByteArray PostgrestRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

PostgrestQuery::PostgrestQuery(SupabaseClient* client, QString table) : m_client(client), m_table(std::move(table)) {}

QByteArray PostgrestQuery::encode(const QString& text) {
    return QUrl::toPercentEncoding(text);
}

QString PostgrestQuery::valueText(const Json& value) {
    // Dumping a string as JSON would put quotes around it, and the filter would then compare
    // against those quotes too.
    if (value.is_string()) return value.get<QString>();
    return json::dumpText(value);
}

QString PostgrestQuery::quoteInMember(const QString& value) {
    QString out;
    out.reserve(value.size() + 2);
    out += '"';
    for (const QChar c : value) {
        // A quote or backslash gets a backslash in front, so a"b is sent as "a\"b" and the inner
        // quote does not end the member.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

PostgrestQuery& PostgrestQuery::select(const QString& columns) {
    m_select = compactColumns(columns);
    // Covers a select() that follows the write; setWrite() covers one that precedes it, so the
    // order of the two calls does not matter.
    if (m_method != "GET") addPrefer("return=representation");
    return *this;
}

void PostgrestQuery::addPrefer(const QByteArray& value) {
    if (!m_prefer.contains(value)) m_prefer.append(value);
}

void PostgrestQuery::setWrite(const QByteArray& method, const Json* body) {
    m_method = method;
    // A null body, as deleteRows() passes, leaves m_body empty, and request() then sends no
    // Content-Type.
    m_body = body ? json::dump(*body) : QByteArray();
    // A select() named before the write asks for the rows back as well.
    if (m_select) addPrefer("return=representation");
}

PostgrestQuery& PostgrestQuery::insert(const Json& values) {
    setWrite("POST", &values);
    if (values.is_array()) {
        // Rows may name different keys; PostgREST otherwise takes the first row's keys only.
        QStringList keys;
        // The set answers whether a key was seen, while the list keeps first-seen order. Rows
        // {"a":1} and {"b":2} give "a","b".
        QSet<QString> seen;
        for (const Json& row : values) {
            if (!row.is_object()) continue;
            for (auto it = row.begin(); it != row.end(); ++it) {
                const QString key = QString::fromStdString(it.key());
                if (!seen.contains(key)) {
                    seen.insert(key);
                    keys.append(quoteInMember(key));
                }
            }
        }
        m_columns = encode(keys.join(','));
    }
    return *this;
}

PostgrestQuery& PostgrestQuery::update(const Json& values) {
    setWrite("PATCH", &values);
    return *this;
}

PostgrestQuery& PostgrestQuery::upsert(const Json& values, const QString& onConflict, bool ignoreDuplicates) {
    // An upsert is the same POST as an insert, including the column list; the Prefer value is what
    // makes the server resolve conflicts.
    insert(values);
    addPrefer(ignoreDuplicates ? "resolution=ignore-duplicates" : "resolution=merge-duplicates");
    if (!onConflict.trimmed().isEmpty()) m_onConflict = encode(compactColumns(onConflict));
    return *this;
}

PostgrestQuery& PostgrestQuery::deleteRows() {
    // The affected rows come from the filters alone; with none added, the request addresses the
    // whole table.
    setWrite("DELETE", nullptr);
    return *this;
}

PostgrestQuery& PostgrestQuery::filter(const QString& column, const char* op, const QString& operand) {
    // Operator and operand are encoded together: gte("age", 18) becomes age=gte.18. Filters are
    // appended, so a gte and an lt on one column are both sent and form a range.
    m_filters.append(qMakePair(encode(column), encode(QString::fromLatin1(op) + '.' + operand)));
    return *this;
}

PostgrestQuery& PostgrestQuery::eq(const QString& column, const Json& value) { return filter(column, "eq", valueText(value)); }
PostgrestQuery& PostgrestQuery::neq(const QString& column, const Json& value) { return filter(column, "neq", valueText(value)); }
PostgrestQuery& PostgrestQuery::gt(const QString& column, const Json& value) { return filter(column, "gt", valueText(value)); }
PostgrestQuery& PostgrestQuery::gte(const QString& column, const Json& value) { return filter(column, "gte", valueText(value)); }
PostgrestQuery& PostgrestQuery::lt(const QString& column, const Json& value) { return filter(column, "lt", valueText(value)); }
PostgrestQuery& PostgrestQuery::lte(const QString& column, const Json& value) { return filter(column, "lte", valueText(value)); }
PostgrestQuery& PostgrestQuery::like(const QString& column, const QString& pattern) { return filter(column, "like", pattern); }
PostgrestQuery& PostgrestQuery::ilike(const QString& column, const QString& pattern) { return filter(column, "ilike", pattern); }

QString PostgrestQuery::likeLiteral(const QString& text) {
    QString pattern;
    pattern.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == u'\\' || c == u'%' || c == u'_') pattern += u'\\';
        // The replacement for * goes in without a backslash so that it stays a wildcard, while a
        // literal _ is escaped: a*b_c becomes a_b\_c.
        pattern += c == u'*' ? QChar(u'_') : c;
    }
    return pattern;
}

PostgrestQuery& PostgrestQuery::in(const QString& column, const Json& values) {
    QStringList members;
    // Anything but a list leaves no members and sends in.(), which matches no row. The list
    // [1,"x,y"] sends ("1","x,y").
    if (values.is_array())
        for (const Json& v : values) members.append(quoteInMember(valueText(v)));
    return filter(column, "in", '(' + members.join(',') + ')');
}

PostgrestQuery& PostgrestQuery::in(const QString& column, const QStringList& values) {
    QStringList members;
    for (const QString& v : values) members.append(quoteInMember(v));
    return filter(column, "in", '(' + members.join(',') + ')');
}

PostgrestQuery& PostgrestQuery::is(const QString& column, const Json& value) {
    // Every value that is not a boolean, strings and numbers included, ends up as null.
    QString operand = QStringLiteral("null");
    if (value.is_boolean()) operand = value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return filter(column, "is", operand);
}

PostgrestQuery& PostgrestQuery::order(const QString& column, bool ascending, const QString& referencedTable,
                                      std::optional<bool> nullsFirst) {
    // order("topic", true, "deck", false) gives deck(topic).asc.nullslast. Repeated calls add
    // further sort keys in call order.
    QString term = referencedTable.isEmpty() ? column : referencedTable + '(' + column + ')';
    term += ascending ? QStringLiteral(".asc") : QStringLiteral(".desc");
    if (nullsFirst) term += *nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast");
    m_order.append(term);
    return *this;
}

PostgrestQuery& PostgrestQuery::limit(qint64 count) {
    m_limit = count;
    return *this;
}

PostgrestQuery& PostgrestQuery::range(qint64 from, qint64 to) {
    m_offset = from;
    // Both ends count, hence the 1: range(20, 29) gives offset 20 and limit 10. The limit field is
    // shared with limit(), so the later call decides it.
    m_limit = to - from + 1;
    return *this;
}

PostgrestQuery& PostgrestQuery::single() {
    // Shares one field with maybeSingle(); whichever is called last decides the shape.
    m_shape = PostgrestRequest::Shape::Single;
    return *this;
}

PostgrestQuery& PostgrestQuery::maybeSingle() {
    m_shape = PostgrestRequest::Shape::MaybeSingle;
    return *this;
}

PostgrestRequest PostgrestQuery::request() const {
    PostgrestRequest r;
    r.method = m_method;
    r.path = QStringLiteral("rest/v1/") + QString::fromLatin1(encode(m_table));
    r.shape = m_shape;
    // Only a read falls back to all columns; a write without select() sends no select parameter.
    if (m_select) r.query.append(qMakePair(QByteArray("select"), QByteArray(encode(*m_select))));
    else if (m_method == "GET") r.query.append(qMakePair(QByteArray("select"), QByteArray("*")));
    if (!m_columns.isEmpty()) r.query.append(qMakePair(QByteArray("columns"), QByteArray(m_columns)));
    if (!m_onConflict.isEmpty()) r.query.append(qMakePair(QByteArray("on_conflict"), QByteArray(m_onConflict)));
    // These pairs were encoded in filter(), unlike the select and order texts, which are encoded
    // here.
    r.query.append(m_filters);
    if (!m_order.isEmpty()) r.query.append(qMakePair(QByteArray("order"), QByteArray(encode(m_order.join(',')))));
    if (m_offset) r.query.append(qMakePair(QByteArray("offset"), QByteArray(QByteArray::number(*m_offset))));
    if (m_limit) r.query.append(qMakePair(QByteArray("limit"), QByteArray(QByteArray::number(*m_limit))));
    // All preferences travel in one comma-separated header, for example
    // return=representation,resolution=merge-duplicates.
    if (!m_prefer.isEmpty()) r.headers.append(qMakePair(QByteArray("Prefer"), QByteArray(m_prefer.join(','))));
    // maybeSingle() takes the list and judges the count itself, so no row is not a failure.
    if (m_shape == PostgrestRequest::Shape::Single) r.headers.append(qMakePair(QByteArray("Accept"), QByteArray(kObjectMime)));
    else r.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    if (!m_body.isEmpty()) {
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        r.body = m_body;
    }
    return r;
}

QCoro::Task<Json> PostgrestQuery::execute() const {
    // This function is not a coroutine itself, so a missing client throws at the call, before
    // there is a task to await.
    if (!m_client) throw SupabaseError(QStringLiteral("No backend client for this query."));
    return m_client->executePostgrest(request());
}
