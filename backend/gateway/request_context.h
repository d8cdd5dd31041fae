#pragma once
// The transaction every data request runs in: the caller's role and claims are set locally, so
// row-level security sees exactly what the hosted service's data API would show it.

#include "pg_connection.h"
#include "request_identity.h"

namespace request_context {

// BEGIN; role and request.jwt.claims (plus the older per-claim settings) local to the transaction.
PgResult begin(PgConnection& conn, const RequestIdentity& identity);
// The same settings inside a transaction already open (after a savepoint, to act as several callers
// in turn).
PgResult apply(PgConnection& conn, const RequestIdentity& identity);

}  // namespace request_context
