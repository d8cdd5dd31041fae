#pragma once
// The real AuthController over the project's backend client, talking to the scripted local HTTP
// server instead of a hosted backend: the sign-in screen, the gate and the shell are tested against
// the controller the application runs, with the auth replies in the service's own JSON shapes.

#include "fake_provider_server.h"
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "services/api_config.h"
#include "state/auth_controller.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

class AuthTestBackend {
public:
    AuthTestBackend() {
        m_server.start();
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        m_client = std::make_unique<SupabaseClient>(QUrl(m_server.baseUrl()), QStringLiteral("test-anon-key"), options);
        m_auth = std::make_unique<AuthController>(m_client.get());
    }
    ~AuthTestBackend() {
        // An operation still on the wire would resume into a client that is gone.
        QTRY_VERIFY(!m_auth->isLoading());
        m_auth.reset();
        m_client.reset();
    }

    FakeProviderServer& server() { return m_server; }
    AuthController& auth() { return *m_auth; }
    SupabaseClient& client() { return *m_client; }

    static FakeReply reply(int status, const QByteArray& body) {
        FakeReply r;
        r.status = status;
        r.body = body;
        return r;
    }
    static FakeReply jsonReply(const Json& body) { return reply(200, QByteArray::fromStdString(body.dump())); }

    static Json userRecord(const QString& id, const QString& email, const QString& role, bool undercover = false) {
        Json metadata = Json::object();
        metadata["balance_tokens"] = 40;
        if (undercover) metadata["undercover_boss_mode"] = true;
        Json record = Json::object();
        record["id"] = id;
        record["email"] = email;
        record["app_metadata"] = Json{{"role", role}};
        record["user_metadata"] = metadata;
        return record;
    }

    static FakeReply session(const Json& user) {
        Json body = Json::object();
        body["access_token"] = "test-access-token";
        body["token_type"] = "bearer";
        body["expires_in"] = 3600;
        body["refresh_token"] = "test-refresh-token";
        body["user"] = user;
        return jsonReply(body);
    }

    static FakeReply authError(int status, const QString& message) {
        Json body = Json::object();
        body["error"] = "invalid_grant";
        body["error_description"] = message;
        return reply(status, QByteArray::fromStdString(body.dump()));
    }

    // Signs the controller in as that user through the password grant.
    void signInAs(const QString& id, const QString& email, const QString& role, bool undercover = false) {
        signInWith(userRecord(id, email, role, undercover));
    }
    // The same with a user record of the test's own.
    void signInWith(const Json& record) {
        const QString id = json::text(json::at(record, "id")).value_or(QString());
        m_server.enqueue(QStringLiteral("/auth/v1/token"), session(record));
        // Metadata writes that follow a sign-in answer with the same record.
        m_server.serve(QStringLiteral("/auth/v1/user"), jsonReply(record));
        detach(m_auth->signInWithPassword(json::text(json::at(record, "email")).value_or(QString()), QStringLiteral("password1")),
               "test sign-in");
        QTRY_VERIFY(m_auth->user().has_value() && m_auth->user()->id == id);
        QTRY_VERIFY(!m_auth->isLoading());
    }

private:
    FakeProviderServer m_server;
    std::unique_ptr<SupabaseClient> m_client;
    std::unique_ptr<AuthController> m_auth;
};
