#include "request_identity.h"

namespace {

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
    const jwt::Verified verified = jwt::verify(token, config.jwtSecret, nowSeconds);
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
