#include "request_context.h"

#include <atomic>

namespace request_context {

namespace {

std::atomic<int> g_signedInTimeoutMs{0};
std::atomic<int> g_anonTimeoutMs{0};

// The caller's statement time-out as text, or none to keep the connection's.
std::optional<QByteArray> timeoutFor(const RequestIdentity& identity) {
    const int ms = identity.role == QLatin1String("anon") ? g_anonTimeoutMs.load() : g_signedInTimeoutMs.load();
    if (ms <= 0) return std::nullopt;
    return QByteArray::number(ms);
}

}  // namespace

void setStatementTimeouts(int signedInMs, int anonMs) {
    g_signedInTimeoutMs = signedInMs;
    g_anonTimeoutMs = anonMs;
}

namespace {

// The first failure of BEGIN and the settings, or the settings' good result.
PgResult opened(PgConnection& conn, PgResult& begun, PgResult& applied) {
    PgResult r = std::move(!begun.ok ? begun : applied);
    if (!r.ok) conn.rollback();
    return r;
}

}  // namespace

PgResult begin(PgConnection& conn, const RequestIdentity& identity) {
    std::vector<PgResult> results = conn.beginWith({applyStatement(identity)});
    return opened(conn, results[0], results[1]);
}

PgResult begin(PgConnection& conn, const RequestIdentity& identity, const PgStatement& ahead, PgResult* aheadResult) {
    // Not retried as beginWith() is: the statement ahead may have committed before a lost session.
    conn.rollback();
    PgStatement own = ahead;
    own.own = true;
    std::vector<PgResult> results = conn.execPipeline({own, {"BEGIN", {}, true}, applyStatement(identity)});
    *aheadResult = std::move(results[0]);
    return opened(conn, results[1], results[2]);
}

bool sessionEnded(const PgResult& result) { return !result.ok && result.error.sqlstate == kSessionEnded; }

PgResult apply(PgConnection& conn, const RequestIdentity& identity) {
    return conn.exec(applyStatement(identity));
}

PgStatement applyStatement(const RequestIdentity& identity) {
    // The role name comes from a verified token and is one of three fixed names (RequestIdentity).
    // auth.request_claims runs first (it is the FROM item), still as the login role: it refuses a
    // token whose session has ended and puts the stored application metadata into the claims.
    // The role's statement time-out holds from the next statement on; it is set every time, so a
    // transaction acting for several callers in turn never keeps an earlier caller's.
    PgParams params{identity.role.toUtf8(), json::dump(identity.claims), identity.userId.toUtf8(), timeoutFor(identity)};
    if (identity.jobClaim.isEmpty())
        return {"SELECT set_config('role', $1, true), set_config('request.jwt.claims', c::text, true), "
                "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true), "
                "set_config('statement_timeout', coalesce($4, current_setting('statement_timeout')), true) "
                "FROM auth.request_claims($2::jsonb) c",
                params,
                true};
    // A request made under a job's claim is refused (409) once another claim took the job; the
    // check share-locks the claim's row until this transaction ends, so no new claim of the job
    // can come between the check and the request's writes.
    params.append(identity.jobClaim);
    return {"SELECT set_config('role', $1, true), set_config('request.jwt.claims', c::text, true), "
            "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true), "
            "set_config('statement_timeout', coalesce($4, current_setting('statement_timeout')), true), "
            "private.hold_job_claim($5) "
            "FROM auth.request_claims($2::jsonb) c",
            params,
            true};
}

}  // namespace request_context
