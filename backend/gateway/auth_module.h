#pragma once
// /auth/v1: sign-up, password and refresh-token grants, one-time links, recovery, verification,
// the user record and sign-out, in the hosted auth service's paths and JSON forms. Works on the
// auth schema as the auth_admin role. Sign-ups confirm their address from a mail unless the
// configuration turns that off; mails go to auth.outbox and the local mailbox (Mailbox).
// Sign-in, sign-up, one-time links and recovery are rate-limited per client address; wrong passwords
// per client address and account, mails per receiving address, refreshes per session: counted in
// the database, so the bounds hold over every gateway sharing it.

#include "gateway_config.h"
#include "mailbox.h"
#include "pg_connection.h"
#include "rate_limiter.h"
#include "request_identity.h"
#include "route_module.h"

#include <QMutex>

#include <optional>

// What the auth endpoints accept from outside.
namespace auth_input {

// The address in its stored form (lower case, surrounding blanks dropped), or none when it is not
// a plain address: control or invisible characters (tabs, direction marks), more or fewer than one
// '@', an empty or oversized label, a local part with empty dot-separated parts.
std::optional<QString> normalisedEmail(const QString& raw);
// Why a new password is refused (control characters, shorter than 6 characters, longer than the
// 72 bytes a bcrypt hash covers), or none.
std::optional<QString> passwordProblem(const QString& password);
// A link may lead only to the site or a listed address, compared exactly.
bool redirectAllowed(const QString& wanted, const QString& siteUrl, const QStringList& redirectUrls);

}  // namespace auth_input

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
        int retryAfter = 0;  // seconds, for a 429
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
    // Counts the request against the client's address and, when it mails `mailTo`, a mail to that
    // address; the refusal when over a limit.
    std::optional<Failure> limit(const Context& ctx, const QString& mailTo);
    // Counts one attempt of `key` against `limit` per auth_rate_window; the refusal when over it
    // (or when the count cannot be made).
    std::optional<Failure> count(const QString& key, int limit);
    PgConnection& countsConnection();
    // Counts a password check of `email`'s account from the client's address as a failure before
    // its outcome is known (guesses sent at once cannot pass the bound together); the refusal when
    // this address is over a limit. passwordWasRight takes the count back.
    std::optional<Failure> limitPasswordCheck(const Context& ctx, const QString& email);
    void passwordWasRight(const Context& ctx, const QString& email);
    QByteArray dummyHash(PgConnection& conn);
    QString safeRedirect(const QString& wanted) const;
    QString publicUrl() const;
    // The most "balance_tokens" an account without one may be given by its holder: the free
    // sign-up budget in tokens, or the older "balance_usd" of `storedMetadata` converted, priced
    // as the application prices them (the settings row's price overrides included). None when
    // the settings row cannot be read.
    std::optional<qint64> startingBalance(PgConnection& conn, const Json& storedMetadata) const;

    PgLogin m_login;
    GatewayConfig m_config;
    mutable QMutex m_urlMutex;
    QString m_publicUrl;
    QByteArray m_dummyHash;  // guarded by m_urlMutex
    RateLimiter m_limiter{QStringLiteral("auth")};
    Mailbox m_mailbox;
};
