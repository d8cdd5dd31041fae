#pragma once
// The bodies of the edge functions. Each takes the verified caller and the JSON body and answers
// a status with a JSON body: {"error": "<one line>"} on failure, so the client raises that text.
// The caller is always the one named by the verified Authorization token; a "token" repeated in
// the body is never trusted.

#include "pg_connection.h"
#include "request_identity.h"

#include "platform/json_fwd.h"

class WorkerSupervisor;

struct FunctionSettings {
    QString dataDir;    // where storage keeps object bytes (removed with their rows)
    int freedFileGraceSeconds = 0;  // how long a freed file stays before a sweep removes it
    QString publicUrl;  // base of e-mail links (password reset)
    WorkerSupervisor* workers = nullptr;
};

struct FunctionReply {
    FunctionReply() = default;
    FunctionReply(int s, Json b) : status(s), body(std::move(b)) {}
    int status = 200;
    Json body;
    QStringList removedObjects;  // files of removed storage objects, removed once the transaction committed
};

struct FunctionCall {
    const RequestIdentity& identity;
    const Json& body;
    PgConnection& conn;
    const FunctionSettings& settings;
};

namespace edge_functions {

FunctionReply deleteAccount(const FunctionCall& call);
FunctionReply shareDeck(const FunctionCall& call);
FunctionReply listUsers(const FunctionCall& call);
FunctionReply adminUser(const FunctionCall& call);
FunctionReply flyWorker(const FunctionCall& call);

// Removes a user's rows (goals, jobs, ratings, reports, shares, analytics, topic-policy decisions
// about their requests, their decks with their cards and dependants) and their storage objects, inside the open transaction; returns the ids of
// the removed objects (their bytes go once the transaction committed), or none on a failure.
std::optional<QStringList> deleteUserData(PgConnection& conn, const QByteArray& userId);

// Whether the caller is an owner by the stored account (a role taken away, or a disabled account,
// ends owner rights before the token expires; a role given acts at once). The gateway hands the
// functions claims whose application metadata is the stored one.
bool callerIsOwner(PgConnection& conn, const RequestIdentity& identity);

FunctionReply failure(int status, const QString& message);

}  // namespace edge_functions
