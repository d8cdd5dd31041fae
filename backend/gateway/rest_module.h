#pragma once
// /rest/v1: the PostgREST subset the client uses, over the exposed schema.

#include "gateway_config.h"
#include "pg_connection.h"
#include "postgrest_sql.h"
#include "rate_limiter.h"
#include "request_identity.h"
#include "route_module.h"
#include "schema_cache.h"

class RestModule final : public RouteModule {
public:
    RestModule(const GatewayConfig& config, SchemaCache& schema);
    QString prefix() const override { return QStringLiteral("/rest/v1"); }
    ApiResponse handle(const ApiRequest& request, const QString& subPath) override;

    // PostgREST's mapping of a database error to an HTTP status (42501 depends on the role).
    static int statusForSqlState(const QByteArray& sqlstate, bool authenticated);
    static ApiResponse errorResponse(const pgrst::RestError& error);
    static ApiResponse databaseError(const PgError& error, const RequestIdentity& identity);
    // A missing column reported by the database itself, worded as the gateway's own checks word it.
    static pgrst::RestError missingColumnWording(const pgrst::RestError& error);
    // The refusal of a body over anon_max_body_bytes made with the anon key alone (a write, or
    // a procedure's call when `rpc`).
    static ApiResponse anonBodyRefusal(const GatewayConfig& config, bool rpc);
    // The refusal of a token that did not verify.
    static ApiResponse jwtRefusal(jwt::Failure failure);

private:
    ApiResponse read(const ApiRequest& request, const RequestIdentity& identity, const QString& table);
    ApiResponse write(const ApiRequest& request, const RequestIdentity& identity, const QString& table);
    ApiResponse rpc(const ApiRequest& request, const RequestIdentity& identity, const QString& function);

    // None when the select's embeds, items and renamed columns are within their bounds (max_embeds,
    // max_select_items, max_select_aliases), otherwise its refusal.
    std::optional<pgrst::RestError> checkSelect(const QList<pgrst::SelectItem>& select) const;
    // A request counted against a rate (writes with the anon key alone per address, searches per
    // caller). The count goes with the request's BEGIN in one round trip and is committed by
    // itself, so it stays whatever becomes of the request; a request refused before it reaches
    // its transaction is counted alone first. Either way every such request counts, and one over
    // the rate is refused (429, Retry-After) whatever else is wrong with it.
    struct RateCount {
        RateLimiter* limiter = nullptr;  // none: not counted
        QString key;
        int limit = 0;
        int windowSeconds = 0;
        QString tooMany;  // the refusal's text; %1: the seconds to wait
    };
    RateCount anonWriteCount(const ApiRequest& request, const RequestIdentity& identity);
    // The answer to a count that did not count (over the rate, or the database failed); none when counted.
    static std::optional<ApiResponse> refusalOf(const RateCount& count, const RateLimiter::Verdict& verdict, const RequestIdentity& identity);
    // `refusal`, after the count; the count's own refusal instead when the request is over its rate.
    ApiResponse counted(const RateCount& count, ApiResponse refusal, const RequestIdentity& identity);
    // The request's transaction begun (request_context::begin) with the count sent ahead; none when
    // it is open, else the answer (the count's refusal, or the database's failure).
    std::optional<ApiResponse> beginCounted(PgConnection& conn, const RateCount& count, const RequestIdentity& identity);
    // The refusal of an answer of `size` bytes, over max_response_bytes.
    ApiResponse tooLarge(qint64 size) const;
    // The rows of a statement that answers one JSON text per row, joined into the JSON array
    // `joined` as they arrive; reading stops as soon as the array passes max_response_bytes
    // (`passed` is then set and the statement is cancelled). `rows` counts the rows joined.
    PgResult readJoinedRows(PgConnection& conn, const pgrst::Statement& statement, QByteArray* joined, qint64* rows,
                            bool* passed) const;
    ApiResponse passedBound() const;
    // What parsing the request's body builds, charged to its hold before it is parsed: none when
    // it fits (or the request has no hold), else the refusal (503 while others hold the budget, 413
    // when it could never fit).
    static std::optional<ApiResponse> chargeParse(const ApiRequest& request);

    PgConnection& connection();
    PgLogin m_login;
    GatewayConfig m_config;
    SchemaCache& m_schema;
    // Counted in the database, through the request's connection as its transaction begins.
    RateLimiter m_anonWrites{QStringLiteral("anon-writes")};
    RateLimiter m_searches{QStringLiteral("searches")};  // browse searches, per user (per address for the anon key)
};
