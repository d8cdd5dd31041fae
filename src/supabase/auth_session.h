#pragma once
// The signed-in session as the auth service hands it out, and its stored form.

#include "platform/json.h"

#include <QString>

#include <optional>

struct AuthSession {
    QString accessToken;
    // A bearer secret: kept in memory and in the session storage only, never logged.
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    // Seconds since the epoch at which the access token stops being accepted.
    qint64 expiresAt = 0;
    Json user = Json::object();

    bool isValid() const { return !accessToken.isEmpty(); }
    QString userId() const;
    QString email() const;
    QString phone() const;
    // The record's metadata objects; an empty object when the record has none.
    Json userMetadata() const;
    Json appMetadata() const;

    // Reads a token reply ({access_token, refresh_token, expires_in, expires_at?, user}). A reply
    // without an access token, a refresh token or a lifetime is no session: none.
    static std::optional<AuthSession> fromTokenReply(const Json& reply, qint64 nowSeconds);
    // The stored form; readers accept only what toStored() writes.
    Json toStored() const;
    static std::optional<AuthSession> fromStored(const Json& stored);
};

// Both metadata readers treat anything but an object as empty.
Json objectOrEmpty(const Json& value);
