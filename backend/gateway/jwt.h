#pragma once
// HS256 JSON Web Tokens: the form of the access tokens and API keys the hosted backend issues.

#include "platform/json.h"

#include <QByteArray>
#include <QString>

namespace jwt {

QByteArray base64UrlEncode(const QByteArray& bytes);
// Strict: characters outside the URL-safe alphabet give none.
std::optional<QByteArray> base64UrlDecode(const QByteArray& text);

// Signs `claims` (an object) with HS256.
QByteArray sign(const Json& claims, const QByteArray& secret);

enum class Failure { None, Malformed, BadAlgorithm, BadSignature, Expired, NoExpiry, WrongAudience };

struct Verified {
    Failure failure = Failure::None;
    Json claims;  // set only when failure == None
    bool ok() const { return failure == Failure::None; }
};

// Checks form, algorithm (HS256 only: "none" and others are refused), signature (constant time),
// expiry (`exp` in seconds, compared with nowSeconds; a token without one is refused) and audience:
// a token that names an audience must name "authenticated", and a token whose role is
// "authenticated" must name it.
Verified verify(const QByteArray& token, const QByteArray& secret, qint64 nowSeconds);

// One line describing the failure, safe to show (never contains the token).
QString describe(Failure failure);

}  // namespace jwt
