#pragma once
// The transaction every data request runs in: the caller's role and claims are set locally, so
// row-level security sees exactly what the hosted service's data API would show it.

#include "pg_connection.h"
#include "request_identity.h"

namespace request_context {

// What begin() fails with when the token's session has ended or its user is banned (the data
// API's convention: SQLSTATE PTnnn answers HTTP nnn).
inline const QByteArray kSessionEnded = QByteArrayLiteral("PT401");

// The statement time-out of the requests of the anon role and of every other role (milliseconds;
// 0: the connection's own). The gateway sets them once at start; apply() puts the caller's in
// effect for the rest of the transaction.
void setStatementTimeouts(int signedInMs, int anonMs);

// BEGIN; role and request.jwt.claims (plus the older per-claim settings) local to the transaction.
// The claims carry the user's stored application metadata, not the token's copy. One round trip.
PgResult begin(PgConnection& conn, const RequestIdentity& identity);
// The same, with `ahead` sent first in the same round trip and committed by itself, whatever
// becomes of the request (a rate count); its result goes to `aheadResult`. The transaction is
// open when the result is good, whatever `aheadResult` says.
PgResult begin(PgConnection& conn, const RequestIdentity& identity, const PgStatement& ahead, PgResult* aheadResult);
// The same settings inside a transaction already open (after a savepoint, to act as several callers
// in turn).
PgResult apply(PgConnection& conn, const RequestIdentity& identity);

// The statement apply() runs, for a caller that sends it with others in one pipeline.
PgStatement applyStatement(const RequestIdentity& identity);

// True when `result` (of begin) refused the token because its session has ended.
bool sessionEnded(const PgResult& result);

}  // namespace request_context
