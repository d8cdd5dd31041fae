#include "request_context.h"

namespace request_context {

PgResult begin(PgConnection& conn, const RequestIdentity& identity) {
    PgResult r = conn.begin();
    if (!r.ok) return r;
    r = apply(conn, identity);
    if (!r.ok) conn.rollback();
    return r;
}

bool sessionEnded(const PgResult& result) { return !result.ok && result.error.sqlstate == kSessionEnded; }

PgResult apply(PgConnection& conn, const RequestIdentity& identity) {
    return conn.exec(applyStatement(identity));
}

PgStatement applyStatement(const RequestIdentity& identity) {
    // The role name comes from a verified token and is one of three fixed names (RequestIdentity).
    // auth.request_claims runs first (it is the FROM item), still as the login role: it refuses a
    // token whose session has ended and puts the stored application metadata into the claims.
    return {"SELECT set_config('role', $1, true), set_config('request.jwt.claims', c::text, true), "
            "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true) "
            "FROM auth.request_claims($2::jsonb) c",
            {identity.role.toUtf8(), json::dump(identity.claims), identity.userId.toUtf8()},
            true};
}

}  // namespace request_context
