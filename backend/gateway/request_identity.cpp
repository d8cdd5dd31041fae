#include "request_identity.h"

#include <QHash>

namespace {

// Tokens this thread has verified, with their claims: a client sends the same token with every
// request until it is refreshed, and checking its signature and reading its claims again each
// time cost more than the rest of a storage read's work in the gateway. Only tokens that passed
// are kept; their expiry is checked again on every use, which is all that can change.
struct VerifiedToken {
    QByteArray secret;
    Json claims;
    double expiresAt = 0;
};

constexpr qsizetype kVerifiedTokensKept = 256;

jwt::Verified verifyToken(const QByteArray& token, const QByteArray& secret, qint64 nowSeconds) {
    thread_local QHash<QByteArray, VerifiedToken> verified;
    const auto found = verified.constFind(token);
    if (found != verified.constEnd() && found->secret == secret && found->expiresAt > static_cast<double>(nowSeconds))
        return {jwt::Failure::None, found->claims};
    jwt::Verified result = jwt::verify(token, secret, nowSeconds);
    if (result.ok()) {
        if (verified.size() >= kVerifiedTokensKept) verified.clear();
        verified.insert(token, {secret, result.claims, json::at(result.claims, "exp").get<double>()});
    } else {
        verified.remove(token);
    }
    return result;
}

bool sameKey(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

RequestIdentity RequestIdentity::resolve(const ApiRequest& request, const GatewayConfig& config, qint64 nowSeconds) {
    RequestIdentity id;
    QByteArray key = request.header("apikey").trimmed();
    if (key.isEmpty()) key = request.queryValue(QStringLiteral("apikey")).value_or(QString()).toUtf8();
    if (key.isEmpty()) {
        id.key = KeyState::Missing;
        return id;
    }
    if (!sameKey(key, config.anonKey) && !sameKey(key, config.serviceRoleKey)) {
        id.key = KeyState::Invalid;
        return id;
    }
    id.key = KeyState::Ok;

    QByteArray token = key;
    const QByteArray authorization = request.header("authorization").trimmed();
    if (!authorization.isEmpty()) {
        id.bearerGiven = true;
        if (!authorization.toLower().startsWith("bearer ")) {
            id.tokenFailure = jwt::Failure::Malformed;
            return id;
        }
        token = authorization.mid(7).trimmed();
    }
    const jwt::Verified verified = verifyToken(token, config.jwtSecret, nowSeconds);
    if (!verified.ok()) {
        id.tokenFailure = verified.failure;
        return id;
    }
    const Json& role = json::at(verified.claims, "role");
    const QString roleText = role.is_string() ? QString::fromStdString(role.get<std::string>()) : QString();
    // Only the three roles the backend defines may be taken; anything else is not a token we issued.
    if (roleText != QLatin1String("anon") && roleText != QLatin1String("authenticated") && roleText != QLatin1String("service_role")) {
        id.tokenFailure = jwt::Failure::Malformed;
        return id;
    }
    id.role = roleText;
    id.claims = verified.claims;
    const Json& sub = json::at(verified.claims, "sub");
    if (sub.is_string()) id.userId = QString::fromStdString(sub.get<std::string>());
    id.token = token;
    // A write made under a job's claim: checked in the request's own transaction.
    id.jobClaim = request.header("x-job-claim").trimmed();
    return id;
}

ApiResponse apiKeyRefusal(RequestIdentity::KeyState state) {
    Json body = Json::object();
    if (state == RequestIdentity::KeyState::Missing) {
        body["message"] = "No API key found in request";
        body["hint"] = "No `apikey` request header or url param was found.";
    } else {
        body["message"] = "Invalid API key";
        body["hint"] = "Double check your Supabase `anon` or `service_role` API key.";
    }
    return ApiResponse::json(401, body);
}
