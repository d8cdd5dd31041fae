#pragma once
// Who is asking: the API key decides whether a request is let in at all, the bearer token (or the
// key itself when no token is sent) decides the database role and the claims the policies see.

#include "api_message.h"
#include "gateway_config.h"
#include "jwt.h"

struct RequestIdentity {
    enum class KeyState { Ok, Missing, Invalid };
    KeyState key = KeyState::Missing;
    jwt::Failure tokenFailure = jwt::Failure::None;
    bool bearerGiven = false;
    QString role;        // "anon", "authenticated" or "service_role" when the token verified
    Json claims;         // the verified claims
    QString userId;      // "sub" when present
    QByteArray token;    // the verified token (never logged)
    // The "X-Job-Claim" header: the token of the job claim the request is made under (the worker's
    // writes of a job's output). The request runs only while that claim holds (request_context).
    QByteArray jobClaim;

    bool ok() const { return key == KeyState::Ok && tokenFailure == jwt::Failure::None && !role.isEmpty(); }
    bool isService() const { return role == QLatin1String("service_role"); }

    static RequestIdentity resolve(const ApiRequest& request, const GatewayConfig& config, qint64 nowSeconds);
};

// The API gateway's refusal of a missing or unknown key (the hosted service's wording).
ApiResponse apiKeyRefusal(RequestIdentity::KeyState state);
