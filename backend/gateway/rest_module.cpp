/*
 * Turns HTTP requests on tables and functions into SQL run under the caller's role, and the
 * results into PostgREST-style responses. handle() settles the identity and picks read(), write()
 * or rpc(); these parse the query string, build a statement from a schema snapshot, open a
 * transaction through request_context, run the statement and end the transaction. A build that
 * fails on an unknown name is tried once more after a schema reload. A rate count is taken
 * together with BEGIN or, when the request is refused earlier, through counted(). Answers stay
 * JSON text and are held to the configured response size.
 */
#include "rest_module.h"

#include "browse_search_bounds.h"
#include "database_clock.h"
#include "memory_budget.h"
#include "request_context.h"

#include <QDateTime>
#include <QRegularExpression>

#include <unordered_map>

using namespace pgrst;

namespace {

const QByteArray kObjectMime = "application/vnd.pgrst.object+json";

// A substring test, so the media type also counts as one entry of a longer Accept list or with
// parameters after it.
bool wantsObject(const ApiRequest& request) {
    return request.header("accept").contains(kObjectMime);
}

RestError syntaxError(const SyntaxError& e) {
    return RestError{400, "PGRST100", e.message, e.details, {}};
}

// The errors a stale schema snapshot can cause. The callers apply this to what the statement
// builders return, before anything has run, so building again after a reload repeats no work in
// the database.
bool isSchemaMiss(const RestError& e) {
    return e.code == "PGRST205" || e.code == "PGRST204" || e.code == "PGRST202" || e.code == "42703" || e.code == "PGRST200";
}

RestError singleRowError(qint64 rows) {
    return RestError{406, "PGRST116", QStringLiteral("Cannot coerce the result to a single JSON object"),
                     QStringLiteral("The result contains %1 rows").arg(rows), {}};
}

// The query string after parsing. An absent limit means no window was asked for, which is why it
// is optional while the offset simply starts at 0.
struct ParsedQuery {
    QList<SelectItem> select;
    QList<Filter> filters;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    qint64 offset = 0;
    QStringList columns;
    QStringList onConflict;
};

// Gives none for empty text, for text that is not a number, for a negative value and for one too
// large for 64 bits, so the callers need a single test for a bad number.
std::optional<qint64> nonNegative(const QString& text) {
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < 0) return std::nullopt;
    return v;
}

// Walks the query in order and stops at the first error. Repeated order and filter keys add up,
// while a repeated select, limit, offset, columns or on_conflict replaces the earlier one. A key
// that is none of the reserved words is taken as a column filter, so a new reserved key needs its
// own branch here before the last one.
std::variant<ParsedQuery, RestError> parseQuery(const ApiRequest& request) {
    ParsedQuery q;
    SyntaxError err;
    bool selectSeen = false;
    for (const auto& [key, value] : request.query) {
        if (key == QLatin1String("select")) {
            auto s = parseSelect(value, &err);
            if (!s) return syntaxError(err);
            q.select = *s;
            selectSeen = true;
        } else if (key == QLatin1String("order")) {
            auto o = parseOrder(value, &err);
            if (!o) return syntaxError(err);
            q.order.append(*o);
        } else if (key == QLatin1String("limit")) {
            q.limit = nonNegative(value);
            // The refusal quotes at most 40 characters of the value, which keeps a long one from
            // being echoed back whole.
            if (!q.limit) return RestError{400, "PGRST100", QStringLiteral("\"failed to parse limit (%1)\"").arg(value.left(40)), {}, {}};
        } else if (key == QLatin1String("offset")) {
            const auto o = nonNegative(value);
            if (!o) return RestError{400, "PGRST100", QStringLiteral("\"failed to parse offset (%1)\"").arg(value.left(40)), {}, {}};
            q.offset = *o;
        } else if (key == QLatin1String("columns")) {
            auto c = parseColumnList(value, &err);
            if (!c) return syntaxError(err);
            q.columns = *c;
        } else if (key == QLatin1String("on_conflict")) {
            auto c = parseColumnList(value, &err);
            if (!c) return syntaxError(err);
            q.onConflict = *c;
        } else if (key == QLatin1String("apikey")) {
            // RequestIdentity has already read the key; without this branch it would be parsed as
            // a filter on a column called apikey.
            continue;
        } else if (key == QLatin1String("or") || key == QLatin1String("and") || key.startsWith(QLatin1String("not.")) ||
                   key.contains('.')) {
            // Refused rather than ignored: a dropped condition would make a read return, or an
            // update or delete touch, more rows than the caller meant.
            return RestError{400, "PGRST100", QStringLiteral("\"failed to parse filter (%1)\"").arg(key.left(60)),
                             QStringLiteral("logic trees and filters on embedded resources are not supported by this gateway"), {}};
        } else {
            auto f = parseFilter(key, value, &err);
            if (!f) return syntaxError(err);
            q.filters.append(*f);
        }
    }
    // Parsing empty text yields the default select list. The result is dereferenced without a
    // test, so parseSelect() has to keep accepting the empty string.
    if (!selectSeen) q.select = *parseSelect(QString(), &err);
    // A Range header ("0-19") sets the window when the query does not.
    const QByteArray range = request.header("range").trimmed();
    // A limit in the query makes the whole header ignored, its start included. Without one, "0-19"
    // gives offset 0 and limit 20, "20-" gives offset 20 and no limit, and "-5" has no start and
    // changes nothing.
    if (!range.isEmpty() && !q.limit) {
        const QList<QByteArray> parts = range.split('-');
        bool okFrom = false;
        const qint64 from = parts.value(0).toLongLong(&okFrom);
        if (parts.size() == 2 && okFrom && from >= 0) {
            // The header's start replaces an offset given in the query.
            q.offset = from;
            bool okTo = false;
            const qint64 to = parts.value(1).toLongLong(&okTo);
            if (okTo) {
                // A range that runs backwards, such as "5-3", would otherwise come out as a limit
                // of -1.
                if (to < from)
                    return RestError{416, "PGRST103", QStringLiteral("Requested range not satisfiable"), {}, {}};
                // Both ends are inclusive, hence the added one: "10-19" is 10 rows.
                q.limit = to - from + 1;
            }
        }
    }
    return q;
}

}  // namespace

// Expired and wrong-audience tokens were readable but have unacceptable claims and get PGRST303;
// the other failures get PGRST301. The message goes into a quoted header parameter as it is, so
// the texts here must not contain double quotes.
ApiResponse RestModule::jwtRefusal(jwt::Failure failure) {
    const bool claims = failure == jwt::Failure::Expired || failure == jwt::Failure::WrongAudience;
    const QString message = failure == jwt::Failure::Expired         ? QStringLiteral("JWT expired")
                            : failure == jwt::Failure::WrongAudience ? QStringLiteral("JWT not in audience")
                            : failure == jwt::Failure::BadSignature  ? QStringLiteral("JWSError JWSInvalidSignature")
                                                                     : QStringLiteral("JWT cryptographic operation failed");
    ApiResponse r = errorResponse(RestError{401, claims ? "PGRST303" : "PGRST301", message, {}, {}});
    r.withHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message.toUtf8() + "\"");
    return r;
}

namespace {

QByteArray contentRange(qint64 offset, qint64 rows, std::optional<qint64> total) {
    const QByteArray totalText = total ? QByteArray::number(*total) : QByteArray("*");
    if (rows <= 0) return "*/" + totalText;
    return QByteArray::number(offset) + '-' + QByteArray::number(offset + rows - 1) + '/' + totalText;
}

// The length of an answer the statement held back as longer than the bound (column 0 NULL,
// column 1 its length), or none when it gave it.
std::optional<qint64> withheldAnswer(const PgResult& r) {
    // A result without rows or with a single column carries no length and counts as given. A NULL
    // answer is taken as withheld just when a length stands beside it, so an answer that is itself
    // NULL must come without one.
    if (r.rows.empty() || r.rows.front().size() < 2) return std::nullopt;
    const auto& row = r.rows.front();
    if (row[0] || !row[1]) return std::nullopt;
    return row[1]->toLongLong();
}

// The number of rows a rows statement reports (column 2).
qint64 rowCount(const PgResult& r) {
    // A missing row, a missing third column or a NULL in it counts as 0 rows, which a
    // single-object request then refuses.
    if (r.rows.empty() || r.rows.front().size() < 3 || !r.rows.front()[2]) return 0;
    return r.rows.front()[2]->toLongLong();
}

// What a select list repeats, counted at every level of its embedding.
struct SelectCounts {
    int items = 0;    // columns, stars and embedded resources
    int aliases = 0;  // columns given a name of their own (an embed's name is bounded with the embeds)
    int embeds = 0;
};

// Adds to the counts across the whole tree, so nesting cannot get round the limits:
// "id,name:title,author(id,born)" comes to 5 items, 1 alias and 1 embed, the two inner columns
// being counted like the outer ones.
void countSelect(const QList<SelectItem>& items, SelectCounts* counts) {
    for (const auto& item : items) {
        ++counts->items;
        if (item.kind == SelectItem::Kind::Column && !item.alias.isEmpty()) ++counts->aliases;
        if (item.kind == SelectItem::Kind::Embed) {
            ++counts->embeds;
            countSelect(item.children, counts);
        }
    }
}

}  // namespace

// Compares the counts with the configured maxima before any SQL is built, since the select list
// decides how large the statement grows. A count equal to its maximum passes. Embeds are tested
// first, so a select that breaks several limits is told about those.
std::optional<RestError> RestModule::checkSelect(const QList<SelectItem>& select) const {
    SelectCounts counts;
    countSelect(select, &counts);
    if (counts.embeds > m_config.maxEmbeds)
        return RestError{400, "PGRST100", QStringLiteral("\"failed to parse select\" (too many embedded resources)"),
                         QStringLiteral("The select embeds %1 resources; at most %2 are allowed.").arg(counts.embeds).arg(m_config.maxEmbeds),
                         QStringLiteral("Embed fewer resources, or read them in separate requests.")};
    if (counts.items > m_config.maxSelectItems)
        return RestError{400, "PGRST100", QStringLiteral("\"failed to parse select\" (too many items)"),
                         QStringLiteral("The select names %1 items; at most %2 are allowed.").arg(counts.items).arg(m_config.maxSelectItems),
                         QStringLiteral("Select fewer columns, or read them in separate requests.")};
    if (counts.aliases > m_config.maxSelectAliases)
        return RestError{400, "PGRST100", QStringLiteral("\"failed to parse select\" (too many renamed columns)"),
                         QStringLiteral("The select renames %1 columns; at most %2 are allowed.").arg(counts.aliases).arg(m_config.maxSelectAliases),
                         QStringLiteral("Rename fewer columns; a column is needed once only.")};
    return std::nullopt;
}

// Says what to count, without counting yet. Callers with another role than anon get an empty
// RateCount, whose null limiter makes counted() and beginCounted() skip the counting. The key is
// the client's address, as an anonymous caller has no user to count by.
RestModule::RateCount RestModule::anonWriteCount(const ApiRequest& request, const RequestIdentity& identity) {
    if (identity.role != QLatin1String("anon")) return {};
    return {&m_anonWrites, request.remoteAddress, m_config.anonWritesPerWindow, m_config.anonWriteWindowSeconds,
            QStringLiteral("Too many writes without a signed-in user from this address; try again in %1 seconds")};
}

// None means the attempt was counted and the request may go on. A count that failed in the
// database refuses the request with that error, so writes do not slip through uncounted while
// counting is broken. Otherwise the waiting time fills both the message and Retry-After: 30 gives
// "try again in 30 seconds" and "30".
std::optional<ApiResponse> RestModule::refusalOf(const RateCount& count, const RateLimiter::Verdict& verdict, const RequestIdentity& identity) {
    if (verdict.counted()) return std::nullopt;
    if (verdict.kind == RateLimiter::Verdict::Kind::Failed) return databaseError(verdict.error, identity);
    ApiResponse refusal = errorResponse(RestError{429, "PGRST429", count.tooMany.arg(verdict.retryAfter), {}, {}});
    refusal.withHeader("Retry-After", QByteArray::number(verdict.retryAfter));
    return refusal;
}

// For requests refused before their transaction opens: the attempt still uses up the caller's
// rate, so malformed requests are not free. Returns the given refusal when the attempt was
// counted, or the 429 or database error in its place. A request must pass through here or through
// beginCounted(), not both, or it would be counted twice.
ApiResponse RestModule::counted(const RateCount& count, ApiResponse refusal, const RequestIdentity& identity) {
    if (!count.limiter) return refusal;
    const RateLimiter::Verdict verdict = count.limiter->attempt(connection(), count.key, count.limit, count.windowSeconds);
    return refusalOf(count, verdict, identity).value_or(std::move(refusal));
}

// Opens the request's transaction and takes its rate count in the same round trip. None means the
// transaction is open and the caller must commit it or roll it back; after a refusal nothing is
// left open.
std::optional<ApiResponse> RestModule::beginCounted(PgConnection& conn, const RateCount& count, const RequestIdentity& identity) {
    PgResult r;
    if (count.limiter) {
        // The count has to commit by itself, so a transaction still open on this connection is
        // ended before the limiter is handed the connection.
        conn.rollback();
        PgError error;
        const std::optional<PgStatement> take = count.limiter->attemptStatement(conn, count.key, count.limit, count.windowSeconds, &error);
        if (!take) return databaseError(error, identity);
        PgResult taken;
        r = request_context::begin(conn, identity, *take, &taken);
        // Tested before the result of BEGIN, so a caller over the rate is told that first. The
        // transaction may have opened all the same, as begin() does not look at the count, hence
        // the rollback.
        if (auto refusal = refusalOf(count, RateLimiter::verdictOf(taken), identity)) {
            conn.rollback();
            return refusal;
        }
    } else {
        r = request_context::begin(conn, identity);
    }
    if (!r.ok) return databaseError(r.error, identity);
    return std::nullopt;
}

// For an answer the statement measured and held back, so its exact size can be named;
// passedBound() serves the reads stopped halfway, where the full size is not known.
ApiResponse RestModule::tooLarge(qint64 size) const {
    return errorResponse(RestError{413, "54000",
                                   QStringLiteral("The answer would be %1 bytes, more than the %2 allowed").arg(size).arg(m_config.maxResponseBytes),
                                   {}, QStringLiteral("Ask for fewer rows (limit) or fewer embedded resources.")});
}

ApiResponse RestModule::passedBound() const {
    return errorResponse(RestError{413, "54000",
                                   QStringLiteral("The answer passed the %1 bytes allowed while it was read").arg(m_config.maxResponseBytes),
                                   {}, QStringLiteral("Ask for fewer rows (limit) or fewer embedded resources.")});
}

// Joins the rows' texts into one JSON array as they arrive and counts its elements. With `pieces`,
// a text starting with '{' opens a new element and another text continues the last one: '{"id":1',
// ',"n":2}' and '{"id":3}' become [{"id":1,"n":2},{"id":3}] with a count of 2. A continuing piece
// must therefore not begin with '{'. When `passed` is set, `joined` holds no usable answer and the
// caller has to roll back.
PgResult RestModule::readJoinedRows(PgConnection& conn, const Statement& statement, QByteArray* joined, qint64* rows, bool* passed) const {
    // A bound of 0 or less turns the length check below off.
    const qint64 bound = m_config.maxResponseBytes;
    *joined = "[";
    *rows = 0;
    *passed = false;
    PgResult r = conn.execRows(statement.sql, statement.params, [&](std::vector<std::optional<QByteArray>>& row) {
        const std::optional<QByteArray>& text = row.empty() ? std::nullopt : row.front();
        if (!statement.pieces || (text && text->startsWith('{'))) {
            if (*rows > 0) *joined += ',';
            ++*rows;
        }
        *joined += text ? *text : QByteArray("null");
        // In pieces mode a second column holds text that follows directly on the first, with no
        // comma between them.
        if (statement.pieces && row.size() > 1 && row[1]) *joined += *row[1];
        // The closing bracket is still to come.
        if (bound > 0 && joined->size() + 1 > bound) {
            *passed = true;
            // Frees what was gathered at once; the caller answers with an error and has no use for
            // part of an array.
            joined->clear();
            // Returning false ends the reading.
            return false;
        }
        return true;
    });
    *joined += ']';
    return r;
}

namespace {

// The one element of a JSON array text known to hold exactly one.
QByteArray onlyElement(const QByteArray& array) {
    // Cuts off the two brackets without parsing: '[{"id":1}]' gives '{"id":1}'. With two elements
    // it would yield '{..},{..}', which is not JSON, so callers check the count first.
    const QByteArray trimmed = array.trimmed();
    return trimmed.mid(1, trimmed.size() - 2).trimmed();
}

}  // namespace

RestModule::RestModule(const GatewayConfig& config, SchemaCache& schema)
    : m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword}, m_config(config), m_schema(schema) {}

// Slot 0 of the calling thread. counted(), beginCounted() and the handlers all fetch it here, so a
// transaction must be ended on every path before a handler returns, or it would still be open for
// the next user of the connection.
PgConnection& RestModule::connection() { return PgConnection::forThread(m_login, 0); }

// Maps an SQLSTATE to an HTTP status; the order of the tests matters. Exact codes come before
// their classes: 25006 gives 405 although class 25 gives 500. The test for an unavailable database
// also precedes the classes, so a code it claims from one of them gives 503. An SQL function can
// choose its status with PTnnn, as PT401 for an ended session gives 401. A code matched by none of
// the tests gives 400.
int RestModule::statusForSqlState(const QByteArray& s, bool authenticated) {
    if (s.size() == 5 && s.startsWith("PT") && s.mid(2).toInt() >= 100) return s.mid(2).toInt();
    // Missing privilege: a signed-in caller is forbidden (403), while an anonymous one might
    // succeed after signing in (401).
    if (s == "42501") return authenticated ? 403 : 401;
    if (s == "23503" || s == "23505") return 409;
    if (s == "42P01" || s == "42883") return 404;
    if (s == "25006") return 405;
    if (s == "P0001") return 400;
    // The database out of reach (shutting down, crashed, starting) or out of room.
    if (isDatabaseUnavailable(PgError{s, {}, {}, {}})) return 503;
    if (s.startsWith("54")) return 413;
    if (s.startsWith("0L") || s.startsWith("0P") || s.startsWith("28")) return 403;
    if (s.startsWith("25") || s.startsWith("2D") || s.startsWith("38") || s.startsWith("39") || s.startsWith("3B") ||
        s.startsWith("40") || s.startsWith("55") || s.startsWith("57") || s.startsWith("58") || s.startsWith("F0") ||
        s.startsWith("HV") || s.startsWith("XX") || s == "09000")
        return 500;
    return 400;
}

ApiResponse RestModule::errorResponse(const RestError& error) {
    return ApiResponse::json(error.status, error.toJson());
}

// Passes on the database's own code, message, detail and hint; the role matters just for choosing
// between 401 and 403. Only a missing column is reworded.
ApiResponse RestModule::databaseError(const PgError& error, const RequestIdentity& identity) {
    const bool authenticated = identity.role != QLatin1String("anon");
    RestError e{statusForSqlState(error.sqlstate, authenticated), error.sqlstate, error.message, error.detail, error.hint};
    if (error.sqlstate == "42703") e = missingColumnWording(e);
    return errorResponse(e);
}

RestError RestModule::missingColumnWording(const RestError& error) {
    // A column the schema snapshot still lists but the database has dropped reaches the database,
    // whose text names it qualified or by its relation; clients recognise a missing column only by
    // the unqualified text or the schema-cache text, so it is worded as those.
    static const QRegularExpression qualified(QStringLiteral("^column [^\\s\"]+\\.(.+) does not exist$"));
    static const QRegularExpression ofRelation(QStringLiteral("^column \"(.+)\" of relation \"(.+)\" does not exist$"));
    RestError e = error;
    // 'column films.titel does not exist' becomes 'column "titel" does not exist'. The pattern
    // takes as much as it can before the last dot, so a schema in front of the table is dropped
    // too.
    if (const auto m = qualified.match(error.message); m.hasMatch()) {
        e.message = QStringLiteral("column \"%1\" does not exist").arg(m.captured(1));
    } else if (const auto r = ofRelation.match(error.message); r.hasMatch()) {
        // An insert or update naming a dropped column gets the same error the builder gives for a
        // column missing from the snapshot; only the database's detail is carried over.
        e = payloadColumnNotFound(r.captured(2), r.captured(1));
        e.details = error.details;
    }
    return e;
}

ApiResponse RestModule::anonBodyRefusal(const GatewayConfig& config, bool rpc) {
    return errorResponse(RestError{413, "PGRST413",
                                   QStringLiteral("Request body too large for a request without a signed-in user (at most %1 bytes)")
                                       .arg(config.anonMaxBodyBytes),
                                   {}, rpc ? QStringLiteral("Send a smaller body.") : QStringLiteral("Send fewer or smaller rows per request.")});
}

// Reserves memory for the parsed form of the body, which takes more room than its text, and so
// must run before parseRequestJson(). A request that holds no reservation is not charged. NotNow
// can pass when other requests finish, so it gives 503 with Retry-After; Never cannot be helped by
// waiting and gives 413.
std::optional<ApiResponse> RestModule::chargeParse(const ApiRequest& request) {
    if (!request.held) return std::nullopt;
    switch (request.held->grow(jsonParseCost(request.body))) {
    case MemoryBudget::Take::Taken:
        return std::nullopt;
    case MemoryBudget::Take::NotNow:
        return errorResponse(RestError{503, "PGRST503", QStringLiteral("The server holds too much for its clients at the moment; try again later"),
                                       {}, {}})
            .withHeader("Retry-After", "1");
    case MemoryBudget::Take::Never:
        break;
    }
    return errorResponse(RestError{413, "PGRST413", QStringLiteral("Request body too large to be read within the server's memory budget"),
                                   {}, QStringLiteral("Send fewer values per request.")});
}

// Checks the API key first, then the token, then the path and the method, so a caller without a
// valid key learns nothing about which paths exist. A path is one table name, or "rpc/" and one
// function name; a further slash gives 404 with an empty object.
ApiResponse RestModule::handle(const ApiRequest& request, const QString& subPath) {
    const RequestIdentity identity = RequestIdentity::resolve(request, m_config, DatabaseClock::process().nowSeconds());
    if (identity.key != RequestIdentity::KeyState::Ok) return apiKeyRefusal(identity.key);
    if (!identity.ok()) return jwtRefusal(identity.tokenFailure);

    if (subPath.startsWith(QLatin1String("rpc/"))) {
        const QString function = subPath.mid(4);
        if (function.isEmpty() || function.contains('/')) return ApiResponse::json(404, Json::object());
        if (request.method != "GET" && request.method != "POST")
            return errorResponse(RestError{405, "PGRST101", QStringLiteral("Only GET and POST are allowed for functions"), {}, {}});
        return rpc(request, identity, function);
    }
    if (subPath.isEmpty() || subPath.contains('/')) return ApiResponse::json(404, Json::object());
    if (request.method == "GET" || request.method == "HEAD") return read(request, identity, subPath);
    if (request.method == "POST" || request.method == "PATCH" || request.method == "DELETE") return write(request, identity, subPath);
    return errorResponse(RestError{405, "PGRST117", QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromLatin1(request.method)), {}, {}});
}

// Parses and builds everything before BEGIN, so a bad request costs no transaction. The rows and
// the optional exact count are then read in one transaction, under the same role and claims.
ApiResponse RestModule::read(const ApiRequest& request, const RequestIdentity& identity, const QString& table) {
    auto parsed = parseQuery(request);
    if (auto* e = std::get_if<RestError>(&parsed)) return errorResponse(*e);
    const ParsedQuery& pq = std::get<ParsedQuery>(parsed);
    const Prefer prefer = parsePrefer(request.header("prefer"));
    // The response bound goes into the query as well, so the statement can stop by itself;
    // readJoinedRows() checks the exact length on this side.
    ReadQuery q{table, pq.select, pq.filters, pq.order, pq.limit, pq.offset, m_config.maxResponseBytes};
    if (auto e = checkSelect(pq.select)) return errorResponse(*e);

    PgConnection& conn = connection();
    // Runs a builder and, on a schema miss, once more if the snapshot was old enough to be
    // reloaded. Each attempt fetches the snapshot anew, since the second must see the reloaded
    // one. An unknown name asked for again and again thus does not cause a reload each time.
    auto build = [&](auto&& builder) {
        auto s = builder(*m_schema.snapshot(), q);
        if (auto* e = std::get_if<RestError>(&s); e && isSchemaMiss(*e) && m_schema.reloadIfOlderThan(conn, 2000))
            s = builder(*m_schema.snapshot(), q);
        return s;
    };
    auto select = build(buildSelect);
    if (auto* e = std::get_if<RestError>(&select)) return errorResponse(*e);
    std::optional<Statement> count;
    // Built before the rows are read, so an error in it is reported before any database work.
    if (prefer.countExact) {
        auto c = build(buildCount);
        if (auto* e = std::get_if<RestError>(&c)) return errorResponse(*e);
        count = std::get<Statement>(c);
    }

    PgResult r = request_context::begin(conn, identity);
    if (!r.ok) return databaseError(r.error, identity);
    // The statement gives the answer's rows one by one, each reserving an upper bound of its
    // size in a running answer size first, at every level of embedding; past
    // max_response_bytes it stops there (54000). The rows are joined here as they arrive, and
    // the exact length stops the reading too, so neither side holds much more than the bound.
    const Statement& st = std::get<Statement>(select);
    QByteArray rowsJson;
    qint64 rows = 0;
    bool passed = false;
    r = readJoinedRows(conn, st, &rowsJson, &rows, &passed);
    // Tested before r.ok, so that a read stopped by the callback is answered with 413 whatever
    // execRows() reports for it.
    if (passed) {
        conn.rollback();
        return passedBound();
    }
    if (!r.ok) {
        conn.rollback();
        return databaseError(r.error, identity);
    }
    std::optional<qint64> total;
    // Runs after the rows, on the same connection and before the commit, so row-level security
    // applies to the total as it did to the rows.
    if (count) {
        const PgResult c = conn.exec(count->sql, count->params);
        if (!c.ok) {
            conn.rollback();
            return databaseError(c.error, identity);
        }
        total = c.scalar().value_or("0").toLongLong();
    }
    conn.commit();

    ApiResponse response;
    response.status = 200;
    if (wantsObject(request)) {
        // The count is of rows read, so a filter matching several rows passes here when a limit of
        // 1 cuts them down to one.
        if (rows != 1) return errorResponse(singleRowError(rows));
        response.body = onlyElement(rowsJson);
    } else {
        response.body = rowsJson;
        // 206 says there are rows outside this page: offset 0 with 10 rows of 57 gives 206, 57 of
        // 57 gives 200. Without a counted total this cannot be known and the status stays 200.
        if (total && (q.offset > 0 || q.offset + rows < *total)) response.status = 206;
    }
    response.withHeader("Content-Range", contentRange(q.offset, rows, total));
    // HEAD does the same reading as GET, so its status and Content-Range agree; just the body is
    // dropped.
    if (request.method == "HEAD") response.body.clear();
    return response;
}

// Inserts, updates or deletes rows by method. The cheap refusals come first, then the body is
// parsed and the statement built, and only then does the transaction open. From the JSON parse on,
// a refusal goes through counted(), until beginCounted() takes the count for the statement that
// runs.
ApiResponse RestModule::write(const ApiRequest& request, const RequestIdentity& identity, const QString& table) {
    auto parsed = parseQuery(request);
    if (auto* e = std::get_if<RestError>(&parsed)) return errorResponse(*e);
    const ParsedQuery& pq = std::get<ParsedQuery>(parsed);
    const Prefer prefer = parsePrefer(request.header("prefer"));
    // parseQuery() turns a Range header into a limit and an offset too, so such a header on an
    // update or delete is refused here as well.
    if (request.method != "POST" && (pq.limit || pq.offset > 0))
        return errorResponse(RestError{400, "PGRST100", QStringLiteral("limit and offset are not supported on updates and deletes"), {}, {}});
    // As on the hosted service, an update or delete must name the rows it touches.
    if (request.method != "POST" && pq.filters.isEmpty())
        return errorResponse(RestError{400, "21000", QStringLiteral("%1 requires a WHERE clause").arg(request.method == "PATCH" ? "UPDATE" : "DELETE"), {}, {}});

    // Refused before the body is read: its size and the address's rate bound what a caller
    // without an account can make the gateway do.
    if (identity.role == QLatin1String("anon") && request.body.size() > m_config.anonMaxBodyBytes) return anonBodyRefusal(m_config, false);
    // A delete's body is not read, so it needs no memory for parsing.
    if (request.method != "DELETE")
        if (auto refusal = chargeParse(request)) return *refusal;
    const RateCount rate = anonWriteCount(request, identity);
    Json body = Json::object();
    if (request.method != "DELETE") {
        body = parseRequestJson(request.body);
        if (body.is_discarded())
            return counted(rate, errorResponse(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}}), identity);
    }
    // Bounds the rows of one insert. A single object is one row and needs no check.
    if (body.is_array() && body.size() > size_t(m_config.maxInsertRows))
        return counted(rate,
                       errorResponse(RestError{413, "PGRST413",
                                               QStringLiteral("Too many rows in one request: %1, at most %2 are allowed").arg(body.size()).arg(m_config.maxInsertRows),
                                               {}, QStringLiteral("Send the rows in several requests.")}),
                       identity);
    const bool representation = prefer.returning == Prefer::Return::Representation;
    WriteQuery q{table, pq.filters, pq.select, representation, m_config.maxResponseBytes};
    // The select list shapes just the returned rows, so it is not checked when none are asked for.
    if (representation)
        if (auto e = checkSelect(pq.select)) return counted(rate, errorResponse(*e), identity);

    PgConnection& conn = connection();
    // Keeps hold of one snapshot for the whole build, so a reload by another request cannot change
    // it halfway. A second call picks up the reloaded one.
    auto buildOnce = [&]() -> std::variant<Statement, RestError> {
        const auto snap = m_schema.snapshot();
        if (request.method == "POST") return buildInsert(*snap, q, body, pq.columns, prefer.resolution, pq.onConflict, prefer.missingDefault);
        if (request.method == "PATCH") return buildUpdate(*snap, q, body);
        return buildDelete(*snap, q);
    };
    auto built = buildOnce();
    if (auto* e = std::get_if<RestError>(&built); e && isSchemaMiss(*e) && m_schema.reloadIfOlderThan(conn, 2000)) built = buildOnce();
    if (auto* e = std::get_if<RestError>(&built)) return counted(rate, errorResponse(*e), identity);
    const Statement& st = std::get<Statement>(built);

    if (auto refusal = beginCounted(conn, rate, identity)) return *refusal;
    PgResult r = conn.exec(st.sql, st.params);
    if (!r.ok) {
        conn.rollback();
        return databaseError(r.error, identity);
    }
    // Without a representation the count comes from the command itself; with one it is replaced
    // below by the count the statement reports.
    qint64 rows = r.affected;
    QByteArray rowsJson;
    if (representation) {
        // A representation that cannot be given undoes the write, as a single-object one does.
        if (const auto withheld = withheldAnswer(r)) {
            conn.rollback();
            return tooLarge(*withheld);
        }
        rowsJson = r.scalar().value_or("[]");
        rows = rowCount(r);
        if (wantsObject(request) && rows != 1) {
            // A single-object reply that cannot be given undoes the write, as PostgREST does.
            conn.rollback();
            return errorResponse(singleRowError(rows));
        }
    }
    // The result is checked because a commit can still fail, for example on a deferred constraint;
    // reporting success then would claim a write that did not happen.
    const PgResult c = conn.commit();
    if (!c.ok) return databaseError(c.error, identity);

    ApiResponse response;
    if (representation) {
        response.status = request.method == "POST" ? 201 : 200;
        response.body = wantsObject(request) ? onlyElement(rowsJson) : rowsJson;
    } else {
        response = ApiResponse::empty(request.method == "POST" ? 201 : 204);
    }
    // A write has no window, so the range part is "*"; the number of rows stands behind the slash
    // just when an exact count was asked for.
    response.withHeader("Content-Range", "*/" + (prefer.countExact ? QByteArray::number(rows) : QByteArray("*")));
    return response;
}

// Calls a function with arguments from the body (POST) or the query string (GET). The arguments
// and the shaping of the rows are worked out inside the build, as both may change with a reloaded
// snapshot.
ApiResponse RestModule::rpc(const ApiRequest& request, const RequestIdentity& identity, const QString& function) {
    // A call made with the anon key alone is held to the body bound of anonymous writes.
    if (identity.role == QLatin1String("anon") && request.body.size() > m_config.anonMaxBodyBytes) return anonBodyRefusal(m_config, true);
    // Parsed once, outside the build, so a second attempt neither parses the body nor charges its
    // memory again. A blank body means a call without arguments.
    Json postArgs = Json::object();
    if (request.method == "POST" && !request.body.trimmed().isEmpty()) {
        if (auto refusal = chargeParse(request)) return *refusal;
        postArgs = parseRequestJson(request.body);
        if (!postArgs.is_object()) return errorResponse(RestError{400, "PGRST102", QStringLiteral("Empty or invalid json"), {}, {}});
    }
    // Searches have a rate per signed-in user, and per client address for the anon key alone:
    // each reads the catalogue's search index.
    RateCount rate;
    // Looks for the search text before the call is built, so that a search refused while building
    // can be counted too. A blank search is not counted, and the service role is exempt.
    if (!identity.isService() && browse_search::takesSearch(function)) {
        const Json& given = json::at(postArgs, "search");
        const QString search = request.method == "POST" ? (given.is_string() ? QString::fromStdString(given.get<std::string>()) : QString())
                                                        : request.queryValue(QStringLiteral("search")).value_or(QString());
        if (!search.trimmed().isEmpty()) {
            // The prefixes keep the two kinds of key apart, so an address cannot share a count
            // with a user id.
            const QString who = identity.userId.isEmpty() ? QStringLiteral("addr:") + request.remoteAddress
                                                          : QStringLiteral("user:") + identity.userId;
            rate = {&m_searches, who, m_config.browseSearchRatePerUser, m_config.browseSearchWindowSeconds,
                    QStringLiteral("Too many searches; try again in %1 seconds")};
        }
    }
    // POST: the body holds the arguments and the query string shapes the rows. GET: a query key
    // naming an argument of the function is that argument; the shaping keys, and any other key
    // written as a filter, shape the rows. Which keys are arguments depends on the snapshot.
    auto makeCall = [&](const SchemaSnapshot& snapshot) -> std::variant<RpcCall, RestError> {
        RpcCall call;
        call.function = function;
        call.readOnly = request.method == "GET";
        // A copy, because a GET has its argument keys taken out of the query before parseQuery()
        // sees it; the headers stay, so a Range header still applies.
        ApiRequest shaping = request;
        if (request.method == "POST") {
            call.args = postArgs;
        } else {
            static const QStringList shapingKeys{QStringLiteral("select"), QStringLiteral("order"), QStringLiteral("limit"),
                                                 QStringLiteral("offset"), QStringLiteral("apikey")};
            shaping.query.clear();
            // A repeated key keeps its first place and its last value, as on an object; the
            // arguments are appended with an index of their places rather than looked up one by one.
            auto& members = static_cast<std::vector<Json::object_t::value_type>&>(call.args.get_ref<Json::object_t&>());
            // Maps an argument's name to its index in `members`, which saves a search through the
            // list for each key of a long query string.
            std::unordered_map<std::string, std::size_t> places;
            for (const auto& [key, value] : request.query) {
                SyntaxError ignored;
                // A name the function declares is an argument even if its value looks like a
                // filter. Otherwise "id=eq.5" shapes the rows, while "id=5" does not parse as a
                // filter and is passed as an argument.
                const bool argument = !shapingKeys.contains(key) &&
                                      (isFunctionArgument(snapshot, function, key) || !parseFilter(key, value, &ignored));
                if (!argument) {
                    shaping.query.append({key, value});
                    continue;
                }
                std::string name = key.toStdString();
                // The index is the place the new member is about to take. For "a=1&b=2&a=3" the
                // second "a" finds index 0 and overwrites it, giving {"a":"3","b":"2"}; the values
                // are passed on as strings.
                const auto [place, fresh] = places.emplace(name, members.size());
                if (fresh) members.emplace_back(std::move(name), Json(value));
                else members[place->second].second = Json(value);
            }
        }
        if (auto e = browse_search::checkCall(function, call.args, m_config)) return *e;
        auto parsed = parseQuery(shaping);
        if (auto* e = std::get_if<RestError>(&parsed)) return *e;
        const ParsedQuery& pq = std::get<ParsedQuery>(parsed);
        if (auto e = checkSelect(pq.select)) return *e;
        call.select = pq.select;
        call.filters = pq.filters;
        call.order = pq.order;
        call.limit = pq.limit;
        call.offset = pq.offset;
        call.maxAnswerBytes = m_config.maxResponseBytes;
        call.single = wantsObject(request);
        return call;
    };
    // Calls makeCall() on each attempt, since a reload can turn a key from a filter into an
    // argument or back.
    auto buildOnce = [&]() -> std::variant<Statement, RestError> {
        const auto snapshot = m_schema.snapshot();
        auto call = makeCall(*snapshot);
        if (auto* e = std::get_if<RestError>(&call)) return *e;
        return buildRpc(*snapshot, std::get<RpcCall>(call));
    };

    PgConnection& conn = connection();
    auto built = buildOnce();
    if (auto* e = std::get_if<RestError>(&built); e && isSchemaMiss(*e) && m_schema.reloadIfOlderThan(conn, 2000)) built = buildOnce();
    if (auto* e = std::get_if<RestError>(&built)) {
        ApiResponse refusal = errorResponse(*e);
        // A 405 has to name the methods that do work.
        if (e->status == 405) refusal.withHeader("Allow", "OPTIONS,POST");
        return counted(rate, std::move(refusal), identity);
    }
    const Statement& st = std::get<Statement>(built);

    if (auto refusal = beginCounted(conn, rate, identity)) return *refusal;
    PgResult r;
    // As on the hosted service, a GET runs read-only: a function that writes fails there (405).
    if (request.method == "GET") {
        // Set after BEGIN so it covers this transaction alone. The rate count has committed ahead
        // of it and can still be written for a GET.
        r = conn.exec("SET TRANSACTION READ ONLY");
        if (!r.ok) {
            conn.rollback();
            return databaseError(r.error, identity);
        }
    }
    ApiResponse response;
    response.status = 200;
    // A set-returning function's rows are read as a table's are; any other answer comes whole,
    // held back by the statement when it is too long. Neither is parsed here.
    std::optional<qint64> elements;
    // The rows are gathered straight into the response body, so a large set is not held a second
    // time.
    if (st.joinRows) {
        bool passed = false;
        qint64 rows = 0;
        r = readJoinedRows(conn, st, &response.body, &rows, &passed);
        elements = rows;
        if (passed) {
            conn.rollback();
            return passedBound();
        }
    } else {
        r = conn.exec(st.sql, st.params);
    }
    if (!r.ok) {
        conn.rollback();
        return databaseError(r.error, identity);
    }
    if (!st.joinRows) {
        // Checked before the body is read: a withheld answer has NULL in its first column and
        // would otherwise go out as "null".
        if (const auto withheld = withheldAnswer(r)) {
            conn.rollback();
            return tooLarge(*withheld);
        }
        // The statement reports a number of elements in its third column when the answer has one;
        // otherwise `elements` stays empty and the answer is not treated as an array.
        if (!r.rows.empty() && r.rows.front().size() > 2 && r.rows.front()[2]) elements = r.rows.front()[2]->toLongLong();
        response.body = r.scalar().value_or("null");
        // Lets go of the result's own hold on the text, which the body now carries, before the
        // commit is waited for.
        r.rows.clear();
    }
    const PgResult c = conn.commit();
    if (!c.ok) return databaseError(c.error, identity);
    // An answer without an element count, such as a scalar, is returned as it is, since there is
    // no array to unwrap.
    if (wantsObject(request) && elements) {
        if (*elements != 1) return errorResponse(singleRowError(*elements));
        response.body = onlyElement(response.body);
    }
    return response;
}
