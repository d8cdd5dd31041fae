#pragma once
// /auth/v1: sign-up, password and refresh-token grants, one-time links, recovery, verification,
// the user record and sign-out, in the hosted auth service's paths and JSON forms. Works on the
// auth schema as the auth_admin role. Sign-ups are confirmed at once (no mail is needed to sign
// in); one-time links and recovery mails go to auth.outbox.

#include "gateway_config.h"
#include "pg_connection.h"
#include "request_identity.h"
#include "route_module.h"

#include <QMutex>

class AuthModule final : public RouteModule {
public:
    explicit AuthModule(const GatewayConfig& config);
    QString prefix() const override { return QStringLiteral("/auth/v1"); }
    ApiResponse handle(const ApiRequest& request, const QString& subPath) override;

    // Where e-mail links point (the server's own address once it listens).
    void setPublicUrl(const QString& url);

    struct Failure {
        int status;
        QByteArray code;
        QString message;
    };

private:
    struct Context;
    ApiResponse signup(Context& ctx);
    ApiResponse token(Context& ctx);
    ApiResponse passwordGrant(Context& ctx);
    ApiResponse refreshGrant(Context& ctx);
    ApiResponse otp(Context& ctx);
    ApiResponse recover(Context& ctx);
    ApiResponse verify(Context& ctx);
    ApiResponse getUser(Context& ctx);
    ApiResponse updateUser(Context& ctx);
    ApiResponse logout(Context& ctx);

    ApiResponse fail(const Context& ctx, const Failure& failure) const;
    QString safeRedirect(const QString& wanted) const;
    QString publicUrl() const;

    PgLogin m_login;
    GatewayConfig m_config;
    mutable QMutex m_urlMutex;
    QString m_publicUrl;
};
