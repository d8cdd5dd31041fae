/*
 * Makes accounts on a running gateway and signs them in, by two routes. newGatewaySession() pairs
 * a client with a controller, which signUpAccount() uses and then discards, while signInAccount()
 * works on the caller's controller. signUpClient() skips the controller and returns a client that
 * stays signed in. Both routes take their options from memorySessionOptions(), so each client has
 * a session store of its own.
 */
#include "gateway_accounts.h"

#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "wait_task.h"

#include <QCoro/QCoroTask>
#include <QTest>

namespace testsupport {

namespace {

// Long enough for a loaded machine; a settled sign-in takes a fraction of it.
constexpr int kSettleMs = 10000;

}  // namespace

SupabaseClientOptions memorySessionOptions() {
    SupabaseClientOptions options;
    options.sessionStorage = std::make_shared<MemorySessionStorage>();
    options.autoRefreshToken = false;
    return options;
}

GatewaySession newGatewaySession(const GatewayFixture& gateway) {
    GatewaySession s;
    s.client = std::make_unique<SupabaseClient>(gateway.url(), gateway.anonKey(), memorySessionOptions());
    // The controller gets a plain pointer to the client. GatewaySession declares client before
    // auth, so the controller is destroyed first.
    s.auth = std::make_unique<AuthController>(s.client.get());
    return s;
}

bool signUpAccount(GatewayFixture& gateway, const QString& email, const QString& role) {
    GatewaySession s = newGatewaySession(gateway);
    AuthController* auth = s.auth.get();
    QCoro::waitFor(auth->signUp(email, kAccountPassword));
    const bool created = QTest::qWaitFor([auth] { return auth->user().has_value(); }, kSettleMs);
    if (!created) {
        qWarning("sign-up of %s: %s", qPrintable(email), qPrintable(auth->errorMessage().value_or(QStringLiteral("no user"))));
    }
    // Runs after a failed sign-up too, and before the role is set, so no session from before the
    // change is kept.
    QCoro::waitFor(auth->signOut());
    if (!created) return false;
    if (!role.isEmpty() && !gateway.setAppRole(email, role)) {
        qWarning("role %s for %s: %s", qPrintable(role), qPrintable(email), qPrintable(gateway.error()));
        return false;
    }
    return true;
}

bool signInAccount(AuthController& auth, const QString& email) {
    QCoro::waitFor(auth.signInWithPassword(email, kAccountPassword));
    // The user arrives with the authentication event that follows a successful sign-in.
    if (!QTest::qWaitFor([&auth] { return auth.user().has_value() || auth.errorMessage().has_value(); }, kSettleMs)) {
        qWarning("the sign-in of %s did not settle", qPrintable(email));
    }
    return auth.user().has_value();
}

SupabaseClient* newGatewayClient(const GatewayFixture& gateway, QObject* parent) {
    return new SupabaseClient(gateway.url(), gateway.anonKey(), memorySessionOptions(), parent);
}

GatewayUser signUpClient(const GatewayFixture& gateway, const QString& email, QObject* parent, const Json& data) {
    SupabaseClient* client = newGatewayClient(gateway, parent);
    const auto session = waitTask(client->auth().signUp(email, kAccountPassword, data, QStringLiteral("tivorn://auth")));
    // qFatal() does not return, so session is set when it is dereferenced below.
    if (!session) qFatal("sign-up of %s gave no session", qPrintable(email));
    return GatewayUser{client, session->userId(), email};
}

}  // namespace testsupport
