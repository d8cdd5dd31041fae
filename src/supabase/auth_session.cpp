/*
 * Converts the auth service's JSON into an AuthSession and back into its stored form. A token
 * reply enters through fromTokenReply(), which settles on an absolute expiry; toStored() writes
 * that expiry and fromStored() reads it back under the same keys. Both readers give none rather
 * than a partial session. The accessors read the user object on each call, so a replaced record
 * shows at once.
 */
#include "supabase/auth_session.h"

Json objectOrEmpty(const Json& value) {
    return value.is_object() ? value : Json::object();
}

QString AuthSession::userId() const {
    return json::text(json::at(user, "id")).value_or(QString());
}

QString AuthSession::email() const {
    return json::text(json::at(user, "email")).value_or(QString());
}

QString AuthSession::phone() const {
    return json::text(json::at(user, "phone")).value_or(QString());
}

Json AuthSession::userMetadata() const {
    return objectOrEmpty(json::at(user, "user_metadata"));
}

Json AuthSession::appMetadata() const {
    return objectOrEmpty(json::at(user, "app_metadata"));
}

std::optional<AuthSession> AuthSession::fromTokenReply(const Json& reply, qint64 nowSeconds) {
    const auto access = json::nonBlankText(json::at(reply, "access_token"));
    const auto refresh = json::nonBlankText(json::at(reply, "refresh_token"));
    const auto expiresIn = json::integer(json::at(reply, "expires_in"));
    // A zero or negative lifetime is refused like a missing one, even when the reply carries
    // expires_at.
    if (!access || !refresh || !expiresIn || *expiresIn <= 0) return std::nullopt;
    AuthSession s;
    s.accessToken = *access;
    s.refreshToken = *refresh;
    s.tokenType = json::nonBlankText(json::at(reply, "token_type")).value_or(QStringLiteral("bearer"));
    // The reply's own expires_at wins; otherwise nowSeconds 1000 with expires_in 3600 gives 4600.
    s.expiresAt = json::integer(json::at(reply, "expires_at")).value_or(nowSeconds + *expiresIn);
    s.user = objectOrEmpty(json::at(reply, "user"));
    return s;
}

Json AuthSession::toStored() const {
    Json j = Json::object();
    j["access_token"] = accessToken;
    j["refresh_token"] = refreshToken;
    j["token_type"] = tokenType;
    j["expires_at"] = expiresAt;
    j["user"] = user;
    return j;
}

std::optional<AuthSession> AuthSession::fromStored(const Json& stored) {
    const auto access = json::nonBlankText(json::at(stored, "access_token"));
    const auto refresh = json::nonBlankText(json::at(stored, "refresh_token"));
    const auto expiresAt = json::integer(json::at(stored, "expires_at"));
    // An expiry already in the past is still accepted here, so the caller has to compare expiresAt
    // with the clock.
    if (!access || !refresh || !expiresAt) return std::nullopt;
    AuthSession s;
    s.accessToken = *access;
    s.refreshToken = *refresh;
    s.tokenType = json::nonBlankText(json::at(stored, "token_type")).value_or(QStringLiteral("bearer"));
    s.expiresAt = *expiresAt;
    s.user = objectOrEmpty(json::at(stored, "user"));
    return s;
}
