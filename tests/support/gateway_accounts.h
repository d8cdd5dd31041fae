#pragma once
// Accounts on a running GatewayFixture: made and signed in the way the application does it
// (through AuthController), or through the client API alone. Either way on a client of their
// own, which keeps its session in memory and does not refresh it on a timer.

#include "gateway_fixture.h"

#include "platform/json.h"
#include "state/auth_controller.h"
#include "supabase/supabase_client.h"

#include <QString>

#include <memory>

namespace testsupport {

// The password of every account these helpers make.
inline const QString kAccountPassword = QStringLiteral("correct horse");

// Client options that keep the session in memory and never refresh it on a timer.
SupabaseClientOptions memorySessionOptions();

// A client on the gateway and the controller over it; nobody is signed in yet.
struct GatewaySession {
    std::unique_ptr<SupabaseClient> client;
    std::unique_ptr<AuthController> auth;
};

GatewaySession newGatewaySession(const GatewayFixture& gateway);

// Creates the account (this backend confirms sign-ups at once), signs out again and, when `role`
// is given, sets the account's application role, which its next sign-in carries. False, with a
// warning saying why, when a step fails.
bool signUpAccount(GatewayFixture& gateway, const QString& email, const QString& role = {});

// Signs in with kAccountPassword and waits until the user arrives or the controller reports why
// not. True when the user arrived; a sign-in that is meant to fail leaves the reason in
// errorMessage().
bool signInAccount(AuthController& auth, const QString& email);

// A client on the gateway, owned by `parent`; nobody is signed in yet.
SupabaseClient* newGatewayClient(const GatewayFixture& gateway, QObject* parent);

// An account made through the client API, and the client signed in as it.
struct GatewayUser {
    SupabaseClient* client = nullptr;
    QString id;
    QString email;
};

// Signs `email` up on a new client (owned by `parent`) with kAccountPassword and `data` as the
// user metadata; the client stays signed in. No session back ends the test program: nothing the
// caller goes on to check could run without the account.
GatewayUser signUpClient(const GatewayFixture& gateway, const QString& email, QObject* parent, const Json& data = Json::object());

}  // namespace testsupport
