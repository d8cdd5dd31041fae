#include "auth_module.h"

#include "database_clock.h"
#include "jwt.h"
#include "user_metadata_guard.h"

#include "models/app_config_overrides.h"
#include "models/token_pricing.h"
#include "services/api_config.h"
#include "services/current_token_pricing.h"
#include "services/open_ai_cost_estimator.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <cmath>
#include <mutex>

namespace {

// The user record in the auth service's JSON shape.
const QByteArray kUserJson =
    "json_build_object('id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, "
    "'email_confirmed_at', u.email_confirmed_at, 'phone', coalesce(u.phone, ''), "
    "'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at, "
    "'confirmed_at', u.email_confirmed_at, 'last_sign_in_at', u.last_sign_in_at, "
    "'app_metadata', u.raw_app_meta_data, 'user_metadata', u.raw_user_meta_data, 'identities', '[]'::json, "
    "'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', u.is_anonymous, "
    "'new_email', u.email_change, 'email_change_sent_at', u.email_change_sent_at)::text";

using Failure = AuthModule::Failure;

const Failure kInvalidCredentials{400, "invalid_credentials", QStringLiteral("Invalid login credentials")};
const Failure kRefreshNotFound{400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found")};
const Failure kRefreshReused{400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used")};
const Failure kOtpInvalid{403, "otp_expired", QStringLiteral("Token has expired or is invalid")};
const Failure kBadJson{400, "bad_json", QStringLiteral("Could not parse request body as JSON")};
const Failure kNoAuthorization{401, "no_authorization", QStringLiteral("This endpoint requires a Bearer token")};

const Failure kInvalidEmail{400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format")};
const Failure kReauthenticationNeeded{401, "reauthentication_needed",
                                      QStringLiteral("Password or email change requires reauthentication: send current_password")};
const Failure kCurrentPasswordMismatch{400, "current_password_mismatch", QStringLiteral("Current password is incorrect")};
const Failure kUserBanned{400, "user_banned", QStringLiteral("User is banned")};

Failure serverError() { return {500, "unexpected_failure", QStringLiteral("Database error")}; }

// The database out of reach (down, starting, stopping, or it ended the session) or out of room:
// 503, as the data API and storage answer it, never a 500.
Failure unavailable(const PgError& e) {
    return {503, "database_unavailable", QStringLiteral("The database cannot be reached now; try again: %1").arg(e.message.trimmed())};
}
// After a statement failed without saying why to its caller: 503 when the session turns out to be
// gone (a statement on it fails so), else 500.
Failure failureOf(PgConnection& conn) {
    const PgResult probe = conn.exec("SELECT 1");
    return !probe.ok && isDatabaseUnavailable(probe.error) ? unavailable(probe.error) : serverError();
}

Failure rateLimited(int retryAfter) {
    return {429, "over_request_rate_limit", QStringLiteral("Request rate limit reached"), retryAfter};
}

QByteArray randomToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return jwt::base64UrlEncode(bytes);
}

QByteArray tokenHash(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

// The child of a refresh token: derived from it with the server's secret, so that a retry with the
// token just rotated (whose reply was lost) can be answered with the same child, although only
// digests of tokens are stored.
QByteArray childToken(const QByteArray& parent, const QByteArray& secret) {
    return jwt::base64UrlEncode(QMessageAuthenticationCode::hash("refresh-token-child:" + parent, secret, QCryptographicHash::Sha256));
}

}  // namespace

namespace auth_input {

std::optional<QString> normalisedEmail(const QString& raw) {
    // Blanks around a typed address are forgiven; every other invisible or control character
    // (tabs, line breaks, direction marks, zero-width joiners) makes two addresses look alike.
    QString email = raw;
    while (email.startsWith(' ')) email.remove(0, 1);
    while (email.endsWith(' ')) email.chop(1);
    email = email.toLower();
    const qsizetype at = email.indexOf('@');
    if (email.isEmpty() || email.size() > 255 || at <= 0 || at != email.lastIndexOf('@') || at == email.size() - 1)
        return std::nullopt;
    for (const QChar c : email) {
        const auto category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Other_NotAssigned || category == QChar::Other_PrivateUse || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph || c == '\\' || c == '"' || c == ',' || c == ';' || c == '<' || c == '>')
            return std::nullopt;
    }
    const QString local = email.left(at);
    if (local.startsWith('.') || local.endsWith('.') || local.contains(QLatin1String(".."))) return std::nullopt;
    const QStringList labels = email.mid(at + 1).split('.');
    if (labels.size() < 2) return std::nullopt;
    for (const QString& label : labels)
        if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-')) return std::nullopt;
    return email;
}

std::optional<QString> passwordProblem(const QString& password) {
    // A NUL would end the password where the database reads it; any control character is refused
    // so that what is checked is the whole of what was typed.
    for (const QChar c : password)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            return QStringLiteral("Password must not contain control characters.");
    if (password.toUcs4().size() < 6) return QStringLiteral("Password should be at least 6 characters.");
    // bcrypt reads 72 bytes; a longer password would be checked by its beginning alone.
    if (password.toUtf8().size() > 72) return QStringLiteral("Password cannot be longer than 72 bytes.");
    return std::nullopt;
}

bool redirectAllowed(const QString& wanted, const QString& siteUrl, const QStringList& redirectUrls) {
    if (wanted == siteUrl) return true;
    for (const QString& allowed : redirectUrls)
        if (wanted == allowed) return true;
    return false;
}

}  // namespace auth_input

namespace {

std::optional<QString> normalisedEmail(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return auth_input::normalisedEmail(QString::fromStdString(v.get<std::string>()));
}

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(PgConnection& conn) : m_conn(conn) {}
    ~Transaction() {
        if (!m_done) m_conn.rollback();
    }
    bool commit() {
        m_done = true;
        return m_conn.commit().ok;
    }

private:
    PgConnection& m_conn;
    bool m_done = false;
};

}  // namespace

struct AuthModule::Context {
    const ApiRequest& request;
    RequestIdentity identity;
    PgConnection& conn;
    Json body;
    // A refusal normally undoes everything; ending a session on a reused token must stay.
    bool keepOnRefusal = false;
    // A mail was queued: the mailbox is brought up to date once the transaction is committed.
    bool mailed = false;
};

AuthModule::AuthModule(const GatewayConfig& config)
    : m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword},
      m_config(config),
      m_mailbox(config.dataDir.isEmpty() ? QString() : QDir(config.dataDir).filePath(QStringLiteral("mail"))) {
    m_publicUrl = config.publicUrl;
}

PgConnection& AuthModule::countsConnection() {
    // Counts must stay whatever the request's outcome, and the request's transaction is rolled back
    // on a refusal: they go through a connection of their own, outside it.
    return PgConnection::forThread(m_login, 2);
}

std::optional<AuthModule::Failure> AuthModule::count(const QString& key, int limit) {
    const RateLimiter::Verdict verdict = m_limiter.attempt(countsConnection(), key, limit, m_config.authRateWindowSeconds);
    switch (verdict.kind) {
    case RateLimiter::Verdict::Kind::Counted: return std::nullopt;
    case RateLimiter::Verdict::Kind::Limited: return rateLimited(verdict.retryAfter);
    case RateLimiter::Verdict::Kind::Failed: break;
    }
    // Its session could not be opened (the database down, or out of sessions) or was lost: 503,
    // as for the request's own session.
    return isDatabaseUnavailable(verdict.error) ? unavailable(verdict.error) : serverError();
}

std::optional<AuthModule::Failure> AuthModule::limit(const Context& ctx, const QString& mailTo) {
    if (auto refusal = count(QStringLiteral("addr:") + ctx.request.remoteAddress, m_config.authRatePerAddress)) return refusal;
    if (!mailTo.isEmpty()) {
        if (auto refusal = count(QStringLiteral("mail:") + mailTo, m_config.authRatePerEmail)) return refusal;
    }
    return std::nullopt;
}

namespace {

// Failures are counted per client address and account, so that nobody spends an account's bound
// against its owner from elsewhere. A line break cannot be part of either.
QString failureKey(const QString& address, const QString& email) {
    return QStringLiteral("fail:") + address + QLatin1Char('\n') + email;
}

}  // namespace

std::optional<AuthModule::Failure> AuthModule::limitPasswordCheck(const Context& ctx, const QString& email) {
    if (auto refusal = limit(ctx, QString())) return refusal;
    return count(failureKey(ctx.request.remoteAddress, email), m_config.authFailuresPerEmail);
}

void AuthModule::passwordWasRight(const Context& ctx, const QString& email) {
    m_limiter.forgive(countsConnection(), failureKey(ctx.request.remoteAddress, email));
}

QByteArray AuthModule::dummyHash(PgConnection& conn) {
    // Compared against when the address has no password, so an unknown address costs a bcrypt
    // check like a known one. A hash of random bytes: no password matches it.
    QMutexLocker lock(&m_urlMutex);
    if (m_dummyHash.isEmpty()) {
        const PgResult r = conn.exec("SELECT auth.hash_password($1)", {randomToken()});
        if (r.ok) m_dummyHash = r.scalar().value_or(QByteArray());
    }
    return m_dummyHash;
}

void AuthModule::setPublicUrl(const QString& url) {
    QMutexLocker lock(&m_urlMutex);
    if (m_config.publicUrl.isEmpty()) m_publicUrl = url;
}

QString AuthModule::publicUrl() const {
    QMutexLocker lock(&m_urlMutex);
    return m_publicUrl;
}

ApiResponse AuthModule::fail(const Context& ctx, const Failure& failure) const {
    // Clients that announce the 2024-01-01 API get {code, message}; older ones the legacy form.
    const bool versioned = ctx.request.header("x-supabase-api-version").trimmed() >= QByteArray("2024-01-01");
    Json body = Json::object();
    if (versioned) {
        body["code"] = QString::fromLatin1(failure.code);
        body["message"] = failure.message;
    } else {
        body["code"] = failure.status;
        body["error_code"] = QString::fromLatin1(failure.code);
        body["msg"] = failure.message;
    }
    ApiResponse r = ApiResponse::json(failure.status, body);
    r.withHeader("x-sb-error-code", failure.code);
    if (versioned) r.withHeader("X-Supabase-Api-Version", "2024-01-01");
    if (failure.retryAfter > 0) r.withHeader("Retry-After", QByteArray::number(failure.retryAfter));
    return r;
}

std::optional<qint64> AuthModule::startingBalance(PgConnection& conn, const Json& storedMetadata) const {
    // The application prices a token with the settings row's overrides over its configuration;
    // so does the server, or an override would make the application's own set-up look greedy.
    const PgResult row = conn.exec("SELECT private.app_settings_row()::text");
    if (!row.ok) return std::nullopt;
    const Json settings = json::parse(row.scalar().value_or("null"));
    std::optional<AppConfigOverrides> overrides;
    if (settings.is_object()) overrides = AppConfigOverrides::fromRow(settings);
    TokenPricing pricing;
    {
        // The estimator reads the process-wide configuration: one pricing at a time.
        static std::mutex estimating;
        const std::lock_guard lock(estimating);
        ApiConfig::setOverrides(overrides);
        OpenAiCostEstimator::clearPricingCaches();
        pricing = currentTokenPricing();
    }
    // An account from before token balances keeps what its dollar balance is worth.
    const Json& dollars = json::at(storedMetadata, "balance_usd");
    std::optional<double> legacy;
    if (dollars.is_number()) legacy = dollars.get<double>();
    else if (dollars.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(dollars.get<std::string>()).trimmed().toDouble(&ok);
        if (ok) legacy = d;
    }
    if (legacy && std::isfinite(*legacy)) return pricing.tokensForBudget(*legacy);
    if (m_config.maxInitialBalanceTokens) return *m_config.maxInitialBalanceTokens;
    return pricing.freeSignupTokens();
}

QString AuthModule::safeRedirect(const QString& wanted) const {
    // Links carry a session in their fragment: they may only lead to the site or a listed address,
    // exactly (a prefix would let "https://site.example.evil.example" or "tivorn://auth@evil" through).
    if (auth_input::redirectAllowed(wanted, m_config.siteUrl, m_config.redirectUrls)) return wanted;
    return m_config.siteUrl;
}

namespace {

std::variant<Json, Failure> loadUser(PgConnection& conn, const QByteArray& userId) {
    const PgResult r = conn.exec("SELECT " + kUserJson + " FROM auth.users u WHERE u.id = $1::uuid", {userId});
    if (!r.ok) return serverError();
    if (r.rows.empty()) return Failure{403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist")};
    return json::parse(r.scalar().value_or("{}"));
}

// How a session is answered: a new session, a rotation (a new child of `parentToken`), or the
// already issued child `refresh` of a retried rotation.
struct Grant {
    QByteArray sessionId;      // empty: a new session
    QByteArray parentToken;    // the refresh token being rotated
    QByteArray existingChild;  // set: answer this refresh token, store nothing new
};

// Creates (or continues) a session and answers the session object with its refresh token.
std::variant<Json, Failure> issueSession(PgConnection& conn, const GatewayConfig& config, const QByteArray& userId, Grant grant,
                                         const char* method) {
    QByteArray sessionId = grant.sessionId;
    if (sessionId.isEmpty()) {
        const PgResult s = conn.exec("INSERT INTO auth.sessions (user_id) VALUES ($1::uuid) RETURNING id::text", {userId});
        if (!s.ok) return serverError();
        sessionId = s.scalar().value_or(QByteArray());
    } else {
        conn.exec("UPDATE auth.sessions SET updated_at = now() WHERE id = $1::uuid", {sessionId});
    }
    QByteArray refresh = grant.existingChild;
    if (refresh.isEmpty()) {
        refresh = grant.parentToken.isEmpty() ? randomToken() : childToken(grant.parentToken, config.jwtSecret);
        const QByteArray parentHash = grant.parentToken.isEmpty() ? QByteArray() : tokenHash(grant.parentToken);
        const PgResult t = conn.exec(
            "INSERT INTO auth.refresh_tokens (token_hash, user_id, session_id, parent_hash) VALUES ($1, $2::uuid, $3::uuid, $4)",
            {tokenHash(refresh), userId, sessionId, parentHash.isEmpty() ? std::nullopt : std::optional<QByteArray>(parentHash)});
        if (!t.ok) return serverError();
        // A rotation keeps the session's newest used tokens (a retried refresh walks from one of
        // them to the active token; an older one presented again ends the session) and no more,
        // so a session's history does not grow with its refreshes.
        if (!grant.parentToken.isEmpty() &&
            !conn.exec("DELETE FROM auth.refresh_tokens WHERE session_id = $1::uuid AND revoked AND id < ("
                       "SELECT coalesce(min(k.id), 0) FROM (SELECT id FROM auth.refresh_tokens WHERE session_id = $1::uuid AND revoked "
                       "ORDER BY id DESC LIMIT $2::int) AS k)",
                       {sessionId, QByteArray::number(config.refreshTokenHistory)})
                 .ok)
            return serverError();
    }
    auto user = loadUser(conn, userId);
    if (auto* f = std::get_if<Failure>(&user)) return *f;
    const Json u = std::get<Json>(user);

    // Issued on the database's clock, read in this transaction: every gateway and the database
    // then take the token for exactly its lifetime, whatever this gateway's own clock says.
    const std::optional<qint64> issuedMs = DatabaseClock::process().read(conn);
    if (!issuedMs) return serverError();
    const qint64 now = *issuedMs / 1000;
    const qint64 exp = now + config.jwtExpirySeconds;
    Json claims = Json::object();
    claims["iss"] = "tivorn-backend/auth/v1";
    claims["sub"] = json::at(u, "id");
    claims["aud"] = "authenticated";
    claims["exp"] = exp;
    claims["iat"] = now;
    claims["email"] = json::at(u, "email");
    claims["phone"] = json::at(u, "phone");
    claims["app_metadata"] = json::at(u, "app_metadata");
    claims["user_metadata"] = json::at(u, "user_metadata");
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["amr"] = Json::array({Json{{"method", method}, {"timestamp", now}}});
    claims["session_id"] = QString::fromLatin1(sessionId);
    claims["is_anonymous"] = false;

    Json session = Json::object();
    session["access_token"] = QString::fromLatin1(jwt::sign(claims, config.jwtSecret));
    session["token_type"] = "bearer";
    session["expires_in"] = config.jwtExpirySeconds;
    session["expires_at"] = exp;
    session["refresh_token"] = QString::fromLatin1(refresh);
    session["user"] = u;
    return session;
}

ApiResponse sessionResponse(const std::variant<Json, Failure>& s) {
    return ApiResponse::json(200, std::get<Json>(s));
}

}  // namespace

ApiResponse AuthModule::handle(const ApiRequest& request, const QString& subPath) {
    PgConnection& conn = PgConnection::forThread(m_login, 1);
    Context ctx{request, RequestIdentity::resolve(request, m_config, DatabaseClock::process().nowSeconds()), conn, Json::object()};
    // The link in a mail is opened without a key, as on the hosted service.
    const bool open = subPath == QLatin1String("verify") && request.method == "GET";
    if (!open && ctx.identity.key != RequestIdentity::KeyState::Ok) return apiKeyRefusal(ctx.identity.key);
    if (request.method == "POST" || request.method == "PUT") {
        if (!request.body.trimmed().isEmpty()) {
            ctx.body = parseRequestJson(request.body);
            if (!ctx.body.is_object()) return fail(ctx, kBadJson);
        }
    }
    // Every auth statement runs as the owner of the auth schema, never as the caller's role.
    const std::vector<PgResult> begun = conn.beginWith({{"SELECT set_config('role', 'auth_admin', true)", {}, true}});
    if (!begun[0].ok || !begun[1].ok) {
        const PgError error = !begun[0].ok ? begun[0].error : begun[1].error;
        conn.rollback();
        return fail(ctx, isDatabaseUnavailable(error) ? unavailable(error) : serverError());
    }
    ApiResponse response;
    {
        Transaction tx(conn);
        response = [&]() {
            if (subPath == QLatin1String("signup") && request.method == "POST") return signup(ctx);
            if (subPath == QLatin1String("token") && request.method == "POST") return token(ctx);
            if (subPath == QLatin1String("otp") && request.method == "POST") return otp(ctx);
            if (subPath == QLatin1String("magiclink") && request.method == "POST") return otp(ctx);
            if (subPath == QLatin1String("recover") && request.method == "POST") return recover(ctx);
            if (subPath == QLatin1String("verify") && (request.method == "GET" || request.method == "POST")) return verify(ctx);
            if (subPath == QLatin1String("user") && request.method == "GET") return getUser(ctx);
            if (subPath == QLatin1String("user") && request.method == "PUT") return updateUser(ctx);
            if (subPath == QLatin1String("logout") && request.method == "POST") return logout(ctx);
            if (subPath == QLatin1String("health") && request.method == "GET")
                return ApiResponse::json(200, Json{{"name", "tivorn-backend auth"}, {"description", "local auth service"}});
            return fail(ctx, {404, "not_found", QStringLiteral("Not found")});
        }();
        const bool success = response.status < 400;
        if (response.status == 500) {
            // A statement failed: the database may have gone away under it.
            const Failure failure = failureOf(conn);
            if (failure.status == 503) return fail(ctx, failure);
        }
        if (!success && !(ctx.keepOnRefusal && response.status < 500)) return response;
        if (!tx.commit()) return fail(ctx, failureOf(conn));
    }
    if (ctx.mailed) m_mailbox.deliver(conn);
    return response;
}

namespace {

// Records a one-time token and the mail carrying its link.
bool sendLink(PgConnection& conn, const QString& base, const QByteArray& userId, const QString& email, const char* type,
              const QString& redirect, const QString& subject, const QString& relatesTo = {}) {
    const QByteArray token = randomToken();
    if (!conn.exec("INSERT INTO auth.one_time_tokens (user_id, token_type, token_hash, relates_to, redirect_to) "
                   "VALUES ($1::uuid, $2, $3, $4, $5)",
                   {userId, QByteArray(type), tokenHash(token), (relatesTo.isEmpty() ? email : relatesTo).toUtf8(), redirect.toUtf8()})
             .ok)
        return false;
    QUrl link(base + QStringLiteral("/auth/v1/verify"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), QString::fromLatin1(token));
    q.addQueryItem(QStringLiteral("type"), QString::fromLatin1(type));
    q.addQueryItem(QStringLiteral("redirect_to"), QString::fromUtf8(QUrl::toPercentEncoding(redirect)));
    link.setQuery(q);
    const QString linkText = link.toString(QUrl::FullyEncoded);
    const QString body = QStringLiteral("Follow this link to continue:\n%1\n").arg(linkText);
    const char* kind = type;
    return conn.exec("INSERT INTO auth.outbox (kind, recipient, subject, body, link, redirect_to, user_id) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7::uuid)",
                     {QByteArray(kind), email.toUtf8(), subject.toUtf8(), body.toUtf8(), linkText.toUtf8(), redirect.toUtf8(), userId})
        .ok;
}

ApiResponse weakPassword(ApiResponse r) {
    Json body = json::parse(r.body);
    body["weak_password"] = Json{{"reasons", Json::array({"length"})}};
    r.body = json::dump(body);
    return r;
}

}  // namespace

ApiResponse AuthModule::signup(Context& ctx) {
    const auto email = normalisedEmail(json::at(ctx.body, "email"));
    if (!email) return fail(ctx, kInvalidEmail);
    if (auto refusal = limit(ctx, *email)) return fail(ctx, *refusal);
    const QString password = text(json::at(ctx.body, "password"));
    if (auto problem = auth_input::passwordProblem(password)) {
        const bool length = !problem->contains(QLatin1String("control"));
        ApiResponse r = fail(ctx, {422, length ? "weak_password" : "validation_failed", *problem});
        return length ? weakPassword(r) : r;
    }
    Json data = json::at(ctx.body, "data");
    if (data.is_null()) data = Json::object();
    if (!data.is_object()) return fail(ctx, {400, "validation_failed", QStringLiteral("data must be a JSON object")});
    const auto starting = startingBalance(ctx.conn, Json::object());
    if (!starting) return fail(ctx, serverError());
    data = user_metadata_guard::withStartingBalance(data, *starting);
    if (auto refusal = user_metadata_guard::checkSignup(data, *starting)) return fail(ctx, {422, "validation_failed", *refusal});
    const QByteArray dataText = json::dump(data);
    if (auto refusal = user_metadata_guard::checkSize(dataText.size(), 0, m_config.maxUserMetadataBytes))
        return fail(ctx, {422, "validation_failed", *refusal});

    const bool confirm = m_config.emailConfirmation;
    // An account nobody has confirmed yet belongs to whoever confirms it: a new sign-up replaces its
    // password and metadata (someone else may have signed up with this address) and mails a new link.
    const PgResult r = ctx.conn.exec(
        "INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data, email_confirmed_at, confirmation_sent_at, last_sign_in_at) "
        "VALUES ($1, auth.hash_password($2), $3::jsonb, CASE WHEN $4 THEN NULL ELSE now() END, CASE WHEN $4 THEN now() END, "
        "CASE WHEN $4 THEN NULL ELSE now() END) ON CONFLICT (email) DO UPDATE SET encrypted_password = excluded.encrypted_password, "
        "raw_user_meta_data = excluded.raw_user_meta_data, confirmation_sent_at = now(), updated_at = now() "
        "WHERE $4 AND auth.users.email_confirmed_at IS NULL RETURNING id::text",
        {email->toUtf8(), password.toUtf8(), dataText, QByteArray(confirm ? "true" : "false")});
    if (!r.ok) return fail(ctx, serverError());
    if (r.rows.empty()) return fail(ctx, {422, "user_already_exists", QStringLiteral("User already registered")});
    const QByteArray userId = r.scalar().value_or("");
    if (confirm) {
        // Every link mailed for the address so far (confirmation, one-time sign-in, recovery) would
        // confirm it: only the one about to be mailed may.
        if (!ctx.conn.exec("UPDATE auth.one_time_tokens SET used_at = now() WHERE user_id = $1::uuid AND used_at IS NULL", {userId}).ok)
            return fail(ctx, serverError());
        // No session until the address is confirmed from the mail: the answer is the user alone.
        const QString redirect = safeRedirect(ctx.request.queryValue(QStringLiteral("redirect_to")).value_or(QString()));
        if (!sendLink(ctx.conn, publicUrl(), userId, *email, "signup", redirect, QStringLiteral("Confirm Your Signup")))
            return fail(ctx, serverError());
        ctx.mailed = true;
        auto user = loadUser(ctx.conn, userId);
        if (auto* f = std::get_if<Failure>(&user)) return fail(ctx, *f);
        return ApiResponse::json(200, std::get<Json>(user));
    }
    const auto session = issueSession(ctx.conn, m_config, userId, {}, "password");
    if (auto* f = std::get_if<Failure>(&session)) return fail(ctx, *f);
    return sessionResponse(session);
}

ApiResponse AuthModule::token(Context& ctx) {
    const QString grant = ctx.request.queryValue(QStringLiteral("grant_type")).value_or(QString());
    if (grant == QLatin1String("password")) return passwordGrant(ctx);
    if (grant == QLatin1String("refresh_token")) return refreshGrant(ctx);
    return fail(ctx, {400, "unsupported_grant_type", QStringLiteral("unsupported_grant_type")});
}

ApiResponse AuthModule::passwordGrant(Context& ctx) {
    const auto email = normalisedEmail(json::at(ctx.body, "email"));
    if (!email) {
        if (auto refusal = limit(ctx, QString())) return fail(ctx, *refusal);
        return fail(ctx, kInvalidCredentials);
    }
    if (auto refusal = limitPasswordCheck(ctx, *email)) return fail(ctx, *refusal);
    const QString password = text(json::at(ctx.body, "password"));
    if (password.isEmpty()) return fail(ctx, kInvalidCredentials);
    // A password the database would read short (a NUL), that holds control characters or that is
    // longer than bcrypt reads is never one that was set; it is compared against nothing.
    const bool checkable = !auth_input::passwordProblem(password);
    // An unknown address (or one without a password) is checked against a dummy hash, so that the
    // answer takes as long as for an account.
    const PgResult r = ctx.conn.exec(
        "SELECT u.id::text, auth.check_password(coalesce(u.encrypted_password, $3), $2) AND u.id IS NOT NULL AND $4, "
        "u.email_confirmed_at IS NOT NULL, coalesce(u.banned_until > now(), false) "
        "FROM (SELECT 1) one LEFT JOIN auth.users u ON u.email = $1",
        {email->toUtf8(), checkable ? password.toUtf8() : QByteArray("-"), dummyHash(ctx.conn), QByteArray(checkable ? "true" : "false")});
    if (!r.ok) return fail(ctx, serverError());
    if (r.rows.empty() || r.rows[0][1] != QByteArray("t")) return fail(ctx, kInvalidCredentials);
    passwordWasRight(ctx, *email);
    if (r.rows[0][2] != QByteArray("t")) return fail(ctx, {400, "email_not_confirmed", QStringLiteral("Email not confirmed")});
    if (r.rows[0][3] == QByteArray("t")) return fail(ctx, kUserBanned);
    const QByteArray userId = r.rows[0][0].value_or("");
    ctx.conn.exec("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1::uuid", {userId});
    const auto session = issueSession(ctx.conn, m_config, userId, {}, "password");
    if (auto* f = std::get_if<Failure>(&session)) return fail(ctx, *f);
    return sessionResponse(session);
}

ApiResponse AuthModule::refreshGrant(Context& ctx) {
    const QByteArray token = text(json::at(ctx.body, "refresh_token")).toUtf8();
    if (token.isEmpty()) return fail(ctx, kRefreshNotFound);
    const QByteArray hash = tokenHash(token);
    const PgResult r = ctx.conn.exec(
        "SELECT rt.user_id::text, rt.session_id::text, rt.revoked, coalesce(u.banned_until > now(), false), "
        "rt.updated_at > now() - make_interval(secs => $2::int) "
        "FROM auth.refresh_tokens rt JOIN auth.users u ON u.id = rt.user_id WHERE rt.token_hash = $1 FOR UPDATE OF rt",
        {hash, QByteArray::number(m_config.refreshReuseSeconds)});
    if (!r.ok) return fail(ctx, serverError());
    if (r.rows.empty()) return fail(ctx, kRefreshNotFound);
    const QByteArray userId = r.rows[0][0].value_or("");
    const QByteArray sessionId = r.rows[0][1].value_or("");
    if (r.rows[0][3] == QByteArray("t")) return fail(ctx, kUserBanned);
    // Refreshes of one session are counted as sign-ins are.
    if (!sessionId.isEmpty()) {
        if (auto refusal = count(QStringLiteral("session:") + QString::fromLatin1(sessionId), m_config.refreshRatePerSession))
            return fail(ctx, *refusal);
    }
    if (r.rows[0][2] == QByteArray("t")) {
        // Just rotated (the reply was lost, or two refreshes crossed): answer the session's active
        // token, which descends from this one. Any other reuse means the token leaked: end the session.
        if (r.rows[0][4] == QByteArray("t") && !sessionId.isEmpty()) {
            QByteArray current = token;
            for (int step = 0; step < 16; ++step) {
                const QByteArray child = childToken(current, m_config.jwtSecret);
                const PgResult c = ctx.conn.exec("SELECT revoked FROM auth.refresh_tokens WHERE token_hash = $1 AND session_id = $2::uuid",
                                                 {tokenHash(child), sessionId});
                if (!c.ok) return fail(ctx, serverError());
                if (c.rows.empty()) break;
                if (c.rows[0][0] != QByteArray("t")) {
                    const auto session = issueSession(ctx.conn, m_config, userId, Grant{sessionId, {}, child}, "token_refresh");
                    if (auto* f = std::get_if<Failure>(&session)) return fail(ctx, *f);
                    return sessionResponse(session);
                }
                current = child;
            }
        }
        if (!sessionId.isEmpty()) ctx.conn.exec("DELETE FROM auth.sessions WHERE id = $1::uuid", {sessionId});
        ctx.keepOnRefusal = true;
        return fail(ctx, kRefreshReused);
    }
    if (!ctx.conn.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now() WHERE token_hash = $1", {hash}).ok)
        return fail(ctx, serverError());
    const auto session = issueSession(ctx.conn, m_config, userId, Grant{sessionId, token, {}}, "token_refresh");
    if (auto* f = std::get_if<Failure>(&session)) return fail(ctx, *f);
    return sessionResponse(session);
}

ApiResponse AuthModule::otp(Context& ctx) {
    const auto email = normalisedEmail(json::at(ctx.body, "email"));
    if (!email) return fail(ctx, kInvalidEmail);
    if (auto refusal = limit(ctx, *email)) return fail(ctx, *refusal);
    const Json& create = json::at(ctx.body, "create_user");
    const bool createUser = !create.is_boolean() || create.get<bool>();
    const QString redirect = safeRedirect(ctx.request.queryValue(QStringLiteral("redirect_to")).value_or(QString()));
    PgResult r = ctx.conn.exec("SELECT id::text FROM auth.users WHERE email = $1", {email->toUtf8()});
    if (!r.ok) return fail(ctx, serverError());
    QByteArray userId = r.scalar().value_or(QByteArray());
    if (userId.isEmpty()) {
        if (!createUser) return fail(ctx, {422, "otp_disabled", QStringLiteral("Signups not allowed for otp")});
        Json data = json::at(ctx.body, "data");
        if (!data.is_object()) data = Json::object();
        const auto starting = startingBalance(ctx.conn, Json::object());
        if (!starting) return fail(ctx, serverError());
        data = user_metadata_guard::withStartingBalance(data, *starting);
        if (auto refusal = user_metadata_guard::checkSignup(data, *starting)) return fail(ctx, {422, "validation_failed", *refusal});
        const QByteArray dataText = json::dump(data);
        if (auto refusal = user_metadata_guard::checkSize(dataText.size(), 0, m_config.maxUserMetadataBytes))
            return fail(ctx, {422, "validation_failed", *refusal});
        r = ctx.conn.exec("INSERT INTO auth.users (email, raw_user_meta_data, confirmation_sent_at) VALUES ($1, $2::jsonb, now()) "
                          "RETURNING id::text",
                          {email->toUtf8(), dataText});
        if (!r.ok) return fail(ctx, serverError());
        userId = r.scalar().value_or(QByteArray());
    }
    if (!sendLink(ctx.conn, publicUrl(), userId, *email, "magiclink", redirect, QStringLiteral("Your Magic Link")))
        return fail(ctx, serverError());
    ctx.mailed = true;
    return ApiResponse::json(200, Json::object());
}

ApiResponse AuthModule::recover(Context& ctx) {
    const auto email = normalisedEmail(json::at(ctx.body, "email"));
    if (!email) return fail(ctx, kInvalidEmail);
    if (auto refusal = limit(ctx, *email)) return fail(ctx, *refusal);
    const QString redirect = safeRedirect(ctx.request.queryValue(QStringLiteral("redirect_to")).value_or(QString()));
    const PgResult r = ctx.conn.exec("SELECT id::text FROM auth.users WHERE email = $1", {email->toUtf8()});
    if (!r.ok) return fail(ctx, serverError());
    // The answer is the same whether or not the address has an account.
    if (const auto userId = r.scalar()) {
        if (!sendLink(ctx.conn, publicUrl(), *userId, *email, "recovery", redirect, QStringLiteral("Reset Your Password")))
            return fail(ctx, serverError());
        ctx.conn.exec("UPDATE auth.users SET recovery_sent_at = now() WHERE id = $1::uuid", {*userId});
        ctx.mailed = true;
    }
    return ApiResponse::json(200, Json::object());
}

ApiResponse AuthModule::verify(Context& ctx) {
    const bool viaLink = ctx.request.method == "GET";
    QString type, token, hash, redirect;
    if (viaLink) {
        type = ctx.request.queryValue(QStringLiteral("type")).value_or(QString());
        token = ctx.request.queryValue(QStringLiteral("token")).value_or(QString());
        redirect = safeRedirect(ctx.request.queryValue(QStringLiteral("redirect_to")).value_or(QString()));
    } else {
        type = text(json::at(ctx.body, "type"));
        token = text(json::at(ctx.body, "token"));
        hash = text(json::at(ctx.body, "token_hash"));
    }
    // "email" and "signup" are the hosted service's names for the same confirmation.
    QStringList types{type};
    if (type == QLatin1String("email") || type == QLatin1String("signup") || type == QLatin1String("magiclink"))
        types = {QStringLiteral("magiclink"), QStringLiteral("signup")};
    const QByteArray lookup = !hash.isEmpty() ? hash.toUtf8() : tokenHash(token.toUtf8());

    auto refuse = [&](const QString& why = QStringLiteral("Email link is invalid or has expired"), const Failure& failure = kOtpInvalid) {
        if (!viaLink) return fail(ctx, failure);
        ApiResponse r = ApiResponse::empty(303);
        r.withHeader("Location", (redirect + QStringLiteral("#error=access_denied&error_code=") + QString::fromLatin1(failure.code) +
                                  QStringLiteral("&error_description=") + QString::fromLatin1(QUrl::toPercentEncoding(why)))
                                     .toUtf8());
        return r;
    };
    if (token.isEmpty() && hash.isEmpty()) return refuse();
    const PgResult r = ctx.conn.exec(
        "UPDATE auth.one_time_tokens SET used_at = now() WHERE token_hash = $1 AND token_type = ANY($2::text[]) "
        "AND used_at IS NULL AND expires_at > now() RETURNING user_id::text, token_type, relates_to",
        {lookup, ("{" + types.join(',') + "}").toUtf8()});
    if (!r.ok) return fail(ctx, serverError());
    if (r.rows.empty()) return refuse();
    const QByteArray userId = r.rows[0][0].value_or("");
    const QByteArray usedType = r.rows[0][1].value_or("");
    // A link gives a banned user no session.
    const PgResult banned = ctx.conn.exec("SELECT coalesce(banned_until > now(), false) FROM auth.users WHERE id = $1::uuid", {userId});
    if (!banned.ok) return fail(ctx, serverError());
    if (banned.scalar() == QByteArray("t")) return refuse(kUserBanned.message, kUserBanned);
    if (usedType == "email_change") {
        // The new address is confirmed from that address: only now does the account move to it.
        const QByteArray newEmail = r.rows[0][2].value_or("");
        const PgResult moved = ctx.conn.exec(
            "UPDATE auth.users SET email = $2, email_change = NULL, email_change_sent_at = NULL, updated_at = now() "
            "WHERE id = $1::uuid AND email_change = $2 AND NOT EXISTS (SELECT 1 FROM auth.users o WHERE o.email = $2) RETURNING 1",
            {userId, newEmail});
        if (!moved.ok) return fail(ctx, serverError());
        if (moved.rows.empty()) {
            ctx.keepOnRefusal = true;  // the link is spent either way
            return refuse(QStringLiteral("Email change link is no longer valid"));
        }
    }
    // An address first confirmed by a one-time or recovery link drops a password that an unconfirmed
    // sign-up set: whoever chose it never showed they own the address.
    if (!ctx.conn.exec("UPDATE auth.users SET encrypted_password = CASE WHEN email_confirmed_at IS NULL AND $2 <> 'signup' THEN NULL "
                       "ELSE encrypted_password END, email_confirmed_at = coalesce(email_confirmed_at, now()), last_sign_in_at = now() "
                       "WHERE id = $1::uuid",
                       {userId, usedType})
             .ok)
        return fail(ctx, serverError());
    const auto session = issueSession(ctx.conn, m_config, userId, {}, "otp");
    if (auto* f = std::get_if<Failure>(&session)) return fail(ctx, *f);
    if (!viaLink) return sessionResponse(session);
    const Json s = std::get<Json>(session);
    QUrlQuery fragment;
    fragment.addQueryItem(QStringLiteral("access_token"), text(s["access_token"]));
    fragment.addQueryItem(QStringLiteral("expires_at"), QString::number(s["expires_at"].get<qint64>()));
    fragment.addQueryItem(QStringLiteral("expires_in"), QString::number(s["expires_in"].get<qint64>()));
    fragment.addQueryItem(QStringLiteral("refresh_token"), text(s["refresh_token"]));
    fragment.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
    fragment.addQueryItem(QStringLiteral("type"), QString::fromUtf8(usedType));
    ApiResponse redirectResponse = ApiResponse::empty(303);
    redirectResponse.withHeader("Location", (redirect + '#' + fragment.toString(QUrl::FullyEncoded)).toUtf8());
    return redirectResponse;
}

namespace {

struct SignedInUser {
    QByteArray userId;
    QByteArray sessionId;     // empty for a token that names no session
    bool recentSignIn = false;  // the session signed in within the reauthentication window
};

// The signed-in user behind a request, or why there is none.
std::variant<SignedInUser, Failure> requireUser(PgConnection& conn, const RequestIdentity& id, int recentSeconds) {
    if (!id.bearerGiven) return kNoAuthorization;
    if (id.tokenFailure != jwt::Failure::None)
        return Failure{403, "bad_jwt", QStringLiteral("invalid JWT: unable to parse or verify signature, %1").arg(jwt::describe(id.tokenFailure))};
    if (id.userId.isEmpty()) return Failure{403, "bad_jwt", QStringLiteral("invalid claim: missing sub claim")};
    SignedInUser user{id.userId.toUtf8(), {}, false};
    // The token's expiry on the database's clock too (a gateway whose clock stepped cannot stretch
    // it), and a banned user's token is refused as a banned user's sign-in is (a sub that is no
    // user id names nobody who could be banned).
    const bool named = !QUuid::fromString(id.userId).isNull();
    const PgResult checked = conn.exec("SELECT auth.token_times_ok($1::jsonb), "
                                       "coalesce((SELECT banned_until > now() FROM auth.users WHERE id = $2::uuid), false)",
                                       {json::dump(id.claims), named ? std::optional<QByteArray>(user.userId) : std::nullopt});
    if (!checked.ok || checked.rows.empty()) return serverError();
    if (checked.rows[0][0] != QByteArray("t"))
        return Failure{403, "bad_jwt", QStringLiteral("invalid JWT: unable to parse or verify signature, %1").arg(jwt::describe(jwt::Failure::Expired))};
    if (checked.rows[0][1] == QByteArray("t")) return kUserBanned;
    const Json& sessionId = json::at(id.claims, "session_id");
    if (sessionId.is_string()) {
        const PgResult s = conn.exec("SELECT created_at > now() - make_interval(secs => $3::int) FROM auth.sessions "
                                     "WHERE id::text = $1 AND user_id::text = $2",
                                     {QByteArray::fromStdString(sessionId.get<std::string>()), id.userId.toUtf8(), QByteArray::number(recentSeconds)});
        if (!s.ok) return serverError();
        if (s.rows.empty())
            return Failure{403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist")};
        user.sessionId = QByteArray::fromStdString(sessionId.get<std::string>());
        user.recentSignIn = s.rows[0][0] == QByteArray("t");
    }
    return user;
}

}  // namespace

ApiResponse AuthModule::getUser(Context& ctx) {
    auto user = requireUser(ctx.conn, ctx.identity, m_config.reauthenticationSeconds);
    if (auto* f = std::get_if<Failure>(&user)) return fail(ctx, *f);
    auto record = loadUser(ctx.conn, std::get<SignedInUser>(user).userId);
    if (auto* f = std::get_if<Failure>(&record)) return fail(ctx, *f);
    return ApiResponse::json(200, std::get<Json>(record));
}

ApiResponse AuthModule::updateUser(Context& ctx) {
    auto signedIn = requireUser(ctx.conn, ctx.identity, m_config.reauthenticationSeconds);
    if (auto* f = std::get_if<Failure>(&signedIn)) return fail(ctx, *f);
    const SignedInUser who = std::get<SignedInUser>(signedIn);
    const QByteArray userId = who.userId;
    const PgResult current = ctx.conn.exec(
        "SELECT raw_user_meta_data::text, email, encrypted_password IS NOT NULL FROM auth.users WHERE id = $1::uuid FOR UPDATE",
        {userId});
    if (!current.ok) return fail(ctx, serverError());
    if (current.rows.empty()) return fail(ctx, {403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist")});
    const QByteArray storedEmail = current.rows[0][1].value_or("");

    const Json& password = json::at(ctx.body, "password");
    const Json& emailValue = json::at(ctx.body, "email");
    if (!password.is_null() || !emailValue.is_null()) {
        // A stolen access token alone must not take the account over: the current password, or a
        // sign-in moments ago (a recovery link counts), is asked for.
        const Json& currentPassword = json::at(ctx.body, "current_password");
        if (currentPassword.is_string()) {
            if (auto refusal = limitPasswordCheck(ctx, QString::fromUtf8(storedEmail))) return fail(ctx, *refusal);
            const QString given = text(currentPassword);
            const bool checkable = !auth_input::passwordProblem(given);
            const PgResult ok = ctx.conn.exec("SELECT auth.check_password(encrypted_password, $2) FROM auth.users WHERE id = $1::uuid",
                                              {userId, checkable ? given.toUtf8() : QByteArray("-")});
            if (!ok.ok) return fail(ctx, serverError());
            if (!checkable || ok.scalar() != QByteArray("t")) return fail(ctx, kCurrentPasswordMismatch);
            passwordWasRight(ctx, QString::fromUtf8(storedEmail));
        } else if (!who.recentSignIn) {
            return fail(ctx, kReauthenticationNeeded);
        }
    }

    const Json& data = json::at(ctx.body, "data");
    if (!data.is_null()) {
        if (!data.is_object()) return fail(ctx, {400, "validation_failed", QStringLiteral("data must be a JSON object")});
        const Json stored = json::parse(current.rows[0][0].value_or("{}"));
        Json update = data;
        // The service role (administration) may set anything; the account holder may only spend.
        if (!ctx.identity.isService()) {
            update = user_metadata_guard::withoutStaleMoney(stored, data, [&](const QString& key, const Json& value) {
                const PgResult held = ctx.conn.exec(
                    "SELECT 1 FROM private.user_money_history WHERE user_id = $1::uuid AND key = $2 AND value = $3::jsonb "
                    "AND replaced_at > now() - interval '1 day' LIMIT 1",
                    {userId, key.toUtf8(), json::dump(value)});
                return held.ok && !held.rows.empty();
            });
            const auto starting = startingBalance(ctx.conn, stored);
            if (!starting) return fail(ctx, serverError());
            if (auto refusal = user_metadata_guard::checkUpdate(stored, update, *starting))
                return fail(ctx, {403, "insufficient_privileges", *refusal});
        }
        const QByteArray merged = json::dump(user_metadata_guard::merge(stored, update));
        // Measured as the token will carry it (the database's own text spaces it differently).
        if (auto refusal = user_metadata_guard::checkSize(merged.size(), json::dump(stored).size(), m_config.maxUserMetadataBytes))
            return fail(ctx, {422, "validation_failed", *refusal});
        if (!ctx.conn.exec("UPDATE auth.users SET raw_user_meta_data = $2::jsonb, updated_at = now() WHERE id = $1::uuid",
                           {userId, merged})
                 .ok)
            return fail(ctx, serverError());
    }
    if (!password.is_null()) {
        const QString pw = text(password);
        if (auto problem = auth_input::passwordProblem(pw))
            return fail(ctx, {422, problem->contains(QLatin1String("control")) ? "validation_failed" : "weak_password", *problem});
        const PgResult same = ctx.conn.exec("SELECT auth.check_password(encrypted_password, $2) FROM auth.users WHERE id = $1::uuid",
                                            {userId, pw.toUtf8()});
        if (same.ok && same.scalar() == QByteArray("t"))
            return fail(ctx, {422, "same_password", QStringLiteral("New password should be different from the old password.")});
        if (!ctx.conn.exec("UPDATE auth.users SET encrypted_password = auth.hash_password($2), updated_at = now() WHERE id = $1::uuid",
                           {userId, pw.toUtf8()})
                 .ok)
            return fail(ctx, serverError());
        // Whoever else holds a session (perhaps the reason for the change) is signed out, and every
        // link still outstanding (another reset link above all) is spent: none signs in any more.
        if (!ctx.conn.exec("DELETE FROM auth.sessions WHERE user_id = $1::uuid AND id::text IS DISTINCT FROM $2",
                           {userId, who.sessionId.isEmpty() ? std::nullopt : std::optional<QByteArray>(who.sessionId)})
                 .ok ||
            !ctx.conn.exec("UPDATE auth.one_time_tokens SET used_at = now() WHERE user_id = $1::uuid AND used_at IS NULL", {userId}).ok)
            return fail(ctx, serverError());
    }
    if (!emailValue.is_null()) {
        const auto email = normalisedEmail(emailValue);
        if (!email) return fail(ctx, kInvalidEmail);
        if (email->toUtf8() != storedEmail) {
            const PgResult taken = ctx.conn.exec("SELECT 1 FROM auth.users WHERE email = $1", {email->toUtf8()});
            if (!taken.ok) return fail(ctx, serverError());
            if (!taken.rows.empty())
                return fail(ctx, {422, "email_exists", QStringLiteral("A user with this email address has already been registered")});
            // The account moves only when the new address confirms; the old one is told.
            const QString redirect = safeRedirect(ctx.request.queryValue(QStringLiteral("redirect_to")).value_or(QString()));
            if (!ctx.conn.exec("UPDATE auth.users SET email_change = $2, email_change_sent_at = now(), updated_at = now() "
                               "WHERE id = $1::uuid",
                               {userId, email->toUtf8()})
                     .ok ||
                !ctx.conn.exec("UPDATE auth.one_time_tokens SET used_at = now() WHERE user_id = $1::uuid AND token_type = 'email_change' "
                               "AND used_at IS NULL",
                               {userId})
                     .ok)
                return fail(ctx, serverError());
            if (!sendLink(ctx.conn, publicUrl(), userId, *email, "email_change", redirect, QStringLiteral("Confirm Email Change"), *email))
                return fail(ctx, serverError());
            ctx.conn.exec("INSERT INTO auth.outbox (kind, recipient, subject, body, user_id) VALUES ('email_change', $1, $2, $3, $4::uuid)",
                          {storedEmail, QByteArray("Your email address is being changed"),
                           ("A change of the email address of your account to " + email->toUtf8() +
                            " was asked for. It takes effect once confirmed from the new address.\n"),
                           userId});
            ctx.mailed = true;
        }
    }
    auto record = loadUser(ctx.conn, userId);
    if (auto* f = std::get_if<Failure>(&record)) return fail(ctx, *f);
    return ApiResponse::json(200, std::get<Json>(record));
}

ApiResponse AuthModule::logout(Context& ctx) {
    auto user = requireUser(ctx.conn, ctx.identity, m_config.reauthenticationSeconds);
    if (auto* f = std::get_if<Failure>(&user)) return fail(ctx, *f);
    const QByteArray userId = std::get<SignedInUser>(user).userId;
    const QString scope = ctx.request.queryValue(QStringLiteral("scope")).value_or(QStringLiteral("global"));
    const Json& sid = json::at(ctx.identity.claims, "session_id");
    const QByteArray sessionId = sid.is_string() ? QByteArray::fromStdString(sid.get<std::string>()) : QByteArray();
    PgResult r;
    if (scope == QLatin1String("local") && !sessionId.isEmpty())
        r = ctx.conn.exec("DELETE FROM auth.sessions WHERE id = $1::uuid AND user_id = $2::uuid", {sessionId, userId});
    else if (scope == QLatin1String("others"))
        r = ctx.conn.exec("DELETE FROM auth.sessions WHERE user_id = $2::uuid AND id::text <> $1", {sessionId, userId});
    else
        r = ctx.conn.exec("DELETE FROM auth.sessions WHERE user_id = $1::uuid", {userId});
    if (!r.ok) return fail(ctx, serverError());
    return ApiResponse::empty(204);
}
