#include "request_context.h"

namespace request_context {

PgResult begin(PgConnection& conn, const RequestIdentity& identity) {
    PgResult r = conn.begin();
    if (!r.ok) return r;
    r = apply(conn, identity);
    if (!r.ok) conn.rollback();
    return r;
}

PgResult apply(PgConnection& conn, const RequestIdentity& identity) {
    // The role name comes from a verified token and is one of three fixed names (RequestIdentity).
    return conn.exec("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
                     "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true)",
                     {identity.role.toUtf8(), json::dump(identity.claims), identity.userId.toUtf8()});
}

}  // namespace request_context
