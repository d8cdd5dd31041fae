#pragma once
// /functions/v1/<name>: the five edge functions. The caller is verified as the hosted functions
// runtime does (a valid token in Authorization, else 401 {"code", "message"}); each function then
// runs in one transaction, switching roles per step, and answers its JSON.

#include "edge_functions.h"
#include "gateway_config.h"
#include "rate_limiter.h"
#include "route_module.h"

#include <QMutex>

class FunctionsModule final : public RouteModule {
public:
    FunctionsModule(const GatewayConfig& config, FunctionSettings settings);
    QString prefix() const override { return QStringLiteral("/functions/v1"); }
    ApiResponse handle(const ApiRequest& request, const QString& subPath) override;

    void setPublicUrl(const QString& url);

private:
    PgLogin m_login;
    GatewayConfig m_config;
    FunctionSettings m_settings;
    mutable QMutex m_urlMutex;  // the public address is known only once the server listens
    // A share answers whether an address has an account: counted per user, as sign-ups are.
    // Counted in the database, as the request's transaction begins.
    RateLimiter m_shares{QStringLiteral("shares")};
};
