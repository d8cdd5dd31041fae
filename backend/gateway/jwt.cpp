/*
 * Builds and checks three-part HS256 tokens. Signing joins the encoded header and claims with a
 * dot, computes an HMAC over that text and appends it as the third part. Verification splits the
 * token again and stops at the first failure, comparing the signature before it judges expiry or
 * audience, so those verdicts are given only for claims signed with the secret. The claims are
 * handed back only when every check has passed.
 */
#include "jwt.h"

#include <QList>
#include <QMessageAuthenticationCode>

namespace jwt {

QByteArray base64UrlEncode(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> base64UrlDecode(const QByteArray& text) {
    // Without the abort option Qt skips illegal characters, and several different texts would
    // decode to the same bytes.
    const auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return result.decoded;
}

static QByteArray hmac(const QByteArray& data, const QByteArray& secret) {
    return QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256);
}

QByteArray sign(const Json& claims, const QByteArray& secret) {
    static const QByteArray header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    // The HMAC covers the encoded text, not the JSON, so verify can recompute it from the parts as
    // received, whatever the key order or spacing.
    const QByteArray signingInput = header + '.' + base64UrlEncode(json::dump(claims));
    return signingInput + '.' + base64UrlEncode(hmac(signingInput, secret));
}

static bool constantTimeEqual(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length with no early exit, so the time taken doesn't
    // tell where the first wrong byte is.
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

static bool audienceHas(const Json& aud, const std::string& wanted) {
    if (aud.is_string()) return aud.get<std::string>() == wanted;
    if (aud.is_array()) {
        // Elements that are not strings are passed over; they don't spoil a list that also holds
        // the wanted name.
        for (const auto& a : aud)
            if (a.is_string() && a.get<std::string>() == wanted) return true;
    }
    return false;
}

Verified verify(const QByteArray& token, const QByteArray& secret, qint64 nowSeconds) {
    const QList<QByteArray> parts = token.split('.');
    // An empty third part gets past this line; it decodes to zero bytes and fails the later
    // comparison with the 32-byte HMAC as BadSignature.
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) return {Failure::Malformed, {}};
    const auto headerBytes = base64UrlDecode(parts[0]);
    const auto payloadBytes = base64UrlDecode(parts[1]);
    const auto signature = base64UrlDecode(parts[2]);
    if (!headerBytes || !payloadBytes || !signature) return {Failure::Malformed, {}};
    const Json header = json::parse(*headerBytes);
    const Json claims = json::parse(*payloadBytes);
    if (!header.is_object() || !claims.is_object()) return {Failure::Malformed, {}};
    const Json& alg = json::at(header, "alg");
    if (!alg.is_string() || alg.get<std::string>() != "HS256") return {Failure::BadAlgorithm, {}};
    if (!constantTimeEqual(hmac(parts[0] + '.' + parts[1], secret), *signature))
        return {Failure::BadSignature, {}};
    // A token without an expiry would stay good for ever, even after its secret holder meant to end it.
    const Json& exp = json::at(claims, "exp");
    if (exp.is_null()) return {Failure::NoExpiry, {}};
    if (!exp.is_number()) return {Failure::Malformed, {}};
    // The expiry second itself is already too late: with exp 1000 a token passes at 999 and fails
    // at 1000.
    if (exp.get<double>() <= static_cast<double>(nowSeconds)) return {Failure::Expired, {}};
    const Json& aud = json::at(claims, "aud");
    const Json& role = json::at(claims, "role");
    const bool authenticatedRole = role.is_string() && role.get<std::string>() == "authenticated";
    // A null audience passes for a role such as "anon" but fails for "authenticated"; the list
    // ["x", "authenticated"] passes for either.
    if ((!aud.is_null() || authenticatedRole) && !audienceHas(aud, "authenticated"))
        return {Failure::WrongAudience, {}};
    return {Failure::None, claims};
}

QString describe(Failure failure) {
    switch (failure) {
    case Failure::None: return QStringLiteral("valid");
    case Failure::Malformed: return QStringLiteral("JWT is malformed");
    case Failure::BadAlgorithm: return QStringLiteral("JWT algorithm is not HS256");
    case Failure::BadSignature: return QStringLiteral("JWT signature is invalid");
    case Failure::Expired: return QStringLiteral("JWT expired");
    case Failure::NoExpiry: return QStringLiteral("JWT has no expiry");
    case Failure::WrongAudience: return QStringLiteral("JWT not in audience");
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new Failure isn't handled.
    return {};
}

}  // namespace jwt
