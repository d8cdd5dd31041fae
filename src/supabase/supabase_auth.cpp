/*
 * Obtains sessions from the auth server, holds the current one in memory, mirrors it to storage
 * and renews it before it expires. Replies pass through post, which turns error statuses into
 * AuthError; new sessions then go through adopt and ended ones through drop, which update memory,
 * timer and storage before they emit authStateChanged. The timer, restoreSession, refreshSession
 * and accessTokenForRequest all renew through runRefresh, which lets one exchange run at a time.
 * Since the session can change at any co_await, code that resumes must look at m_session again.
 */
#include "supabase/supabase_auth.h"

#include "platform/clock.h"
#include "platform/signal_wait.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

// post() takes these as a plain int and treats any value other than kSession as the anonymous key.
enum BearerMode { kAnon = 0, kSession = 1 };

AuthError authErrorFromReply(const HttpReply& reply) {
    const Json body = json::parse(reply.body);
    // Newer servers put the error code in "code" (as text); older ones in "error_code" with the
    // HTTP status in "code", and the token endpoint in OAuth form ("error").
    QString code;
    if (json::at(body, "code").is_string()) code = json::at(body, "code").get<QString>();
    if (code.isEmpty()) code = json::nonBlankText(json::at(body, "error_code")).value_or(QString());
    if (code.isEmpty()) code = json::nonBlankText(json::at(body, "error")).value_or(QString());
    QString message;
    // The order puts readable text ahead of the bare code: {"error": "invalid_grant",
    // "error_description": "Wrong password"} gives the description as message and "invalid_grant"
    // as code.
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        if (const auto t = json::nonBlankText(json::at(body, key))) {
            message = *t;
            break;
        }
    }
    // A body that is not JSON, such as a proxy's error page, supplies at most 300 characters of
    // its text. After that come the reason phrase and finally a sentence with the status, so the
    // message does not stay empty.
    if (message.isEmpty() && body.is_discarded()) message = QString::fromUtf8(reply.body).trimmed().left(300);
    if (message.isEmpty()) message = reply.reasonPhrase;
    if (message.isEmpty()) message = QString::fromUtf8("Authentication request failed (%1).").arg(reply.status);
    return AuthError(reply.status, code, message);
}

QString redirectQuery(const QString& redirectTo) {
    if (redirectTo.isEmpty()) return {};
    // Encoding keeps the address a single value: "app?x=1" becomes "app%3Fx%3D1", so its own "?"
    // and "=" are not read as part of the request's query.
    return QString::fromUtf8("redirect_to=") + QString::fromLatin1(QUrl::toPercentEncoding(redirectTo));
}

Json userFromReply(const Json& reply) {
    // Some servers wrap the record as {"user": {...}}.
    if (json::at(reply, "user").is_object()) return json::at(reply, "user");
    return objectOrEmpty(reply);
}

}  // namespace

QString toString(AuthChangeEvent event) {
    // There is no default label, so a compiler that checks enum switches can point out a new event
    // that has no name here.
    switch (event) {
    case AuthChangeEvent::initialSession: return QString::fromUtf8("INITIAL_SESSION");
    case AuthChangeEvent::signedIn: return QString::fromUtf8("SIGNED_IN");
    case AuthChangeEvent::signedOut: return QString::fromUtf8("SIGNED_OUT");
    case AuthChangeEvent::tokenRefreshed: return QString::fromUtf8("TOKEN_REFRESHED");
    case AuthChangeEvent::userUpdated: return QString::fromUtf8("USER_UPDATED");
    case AuthChangeEvent::passwordRecovery: return QString::fromUtf8("PASSWORD_RECOVERY");
    }
    return {};
}

SupabaseAuth::SupabaseAuth(SupabaseClient* client, std::shared_ptr<SessionStorage> storage, bool autoRefresh)
    : QObject(client), m_client(client), m_storage(std::move(storage)), m_autoRefresh(autoRefresh) {
    // Fires once per arming; scheduleRefresh or the retry in onRefreshTimer has to start it again.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &SupabaseAuth::onRefreshTimer);
}

SupabaseAuth::~SupabaseAuth() = default;

qint64 SupabaseAuth::nowSeconds() const {
    return m_client->clock().nowUtc().micros() / Timestamp::kMicrosPerSecond;
}

std::optional<AuthSession> SupabaseAuth::currentSession() const {
    return m_session;
}

QCoro::Task<Json> SupabaseAuth::post(QString pathAndQuery, Json body, int bearerMode) {
    HttpRequest request;
    request.method = "POST";
    // Splits at the first "?": "token?grant_type=password" becomes the path "auth/v1/token" and
    // the query "grant_type=password".
    const qsizetype q = pathAndQuery.indexOf('?');
    request.url = q < 0 ? m_client->endpoint(QString::fromUtf8("auth/v1/") + pathAndQuery)
                        : m_client->endpoint(QString::fromUtf8("auth/v1/") + pathAndQuery.left(q), pathAndQuery.mid(q + 1));
    request.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    request.body = json::dump(body);
    request.bearer = bearerMode == kSession ? HttpRequest::Bearer::Session : HttpRequest::Bearer::AnonKey;
    const HttpReply reply = co_await m_client->send(std::move(request));
    if (!reply.isSuccess()) throw authErrorFromReply(reply);
    // An empty body on success counts as an empty object, because parsing it as JSON would fail.
    co_return reply.body.isEmpty() ? Json::object() : json::parse(reply.body);
}

QCoro::Task<> SupabaseAuth::adopt(AuthSession session, AuthChangeEvent event) {
    // Memory and timer are updated before the save suspends, so requests made meanwhile already
    // use the new token. The signal comes last and carries this call's own session, even if
    // m_session has changed during the save.
    m_session = session;
    scheduleRefresh();
    try {
        co_await m_storage->save(json::dump(session.toStored()));
    } catch (const std::exception&) {
        // The session still works for this run; it only will not survive a restart.
    }
    emit authStateChanged(event, session);
}

QCoro::Task<> SupabaseAuth::drop() {
    // Read before the reset, so signedOut is emitted only when a session really ended; a second
    // drop() clears storage again but stays silent.
    const bool had = m_session.has_value();
    m_session.reset();
    m_refreshTimer.stop();
    co_await m_storage->remove();
    if (had) emit authStateChanged(AuthChangeEvent::signedOut, AuthSession());
}

QCoro::Task<> SupabaseAuth::restoreSession() {
    std::optional<AuthSession> stored;
    if (const auto bytes = co_await m_storage->load()) stored = AuthSession::fromStored(json::parse(*bytes));
    if (stored) {
        // Set directly and not through adopt(), since these bytes have just come from storage and
        // no sign-in took place.
        m_session = stored;
        if (stored->expiresAt - nowSeconds() <= kExpiredMarginSeconds) {
            try {
                co_await runRefresh();
            } catch (const AuthError&) {
                // runRefresh dropped the refused session already.
            } catch (const std::exception&) {
                // Offline: keep the session; the timer and the next request try again.
            }
        }
        // Also right after a refused refresh: with no session left, this merely stops the timer.
        scheduleRefresh();
    }
    // Emitted with an empty session when none was stored or the stored one was refused, so
    // listeners learn that restoring is over. A tokenRefreshed or signedOut from the refresh comes
    // before it.
    emit authStateChanged(AuthChangeEvent::initialSession, m_session.value_or(AuthSession()));
}

QCoro::Task<AuthSession> SupabaseAuth::signInWithPassword(QString email, QString password) {
    const Json body{{"email", email}, {"password", password}, {"gotrue_meta_security", Json::object()}};
    const Json reply = co_await post(QString::fromUtf8("token?grant_type=password"), body, kAnon);
    auto session = AuthSession::fromTokenReply(reply, nowSeconds());
    // A success status alone is not enough: without a session in the reply nothing is adopted, and
    // the caller gets an error.
    if (!session) throw AuthError(500, QString::fromUtf8("unexpected_reply"), QString::fromUtf8("The sign-in reply carried no session."));
    co_await adopt(*session, AuthChangeEvent::signedIn);
    co_return *session;
}

QCoro::Task<std::optional<AuthSession>> SupabaseAuth::signUp(QString email, QString password, Json data, QString emailRedirectTo) {
    Json body{{"email", email}, {"password", password}, {"data", data.is_object() ? data : Json::object()},
              {"gotrue_meta_security", Json::object()}};
    const QString query = redirectQuery(emailRedirectTo);
    const QString path = query.isEmpty() ? QString::fromUtf8("signup") : QString::fromUtf8("signup?") + query;
    const Json reply = co_await post(path, body, kAnon);
    auto session = AuthSession::fromTokenReply(reply, nowSeconds());
    // A reply without a session is no error here, since the server may want the address confirmed
    // first. The caller then gets none and the current state stays as it was.
    if (session) co_await adopt(*session, AuthChangeEvent::signedIn);
    co_return session;
}

QCoro::Task<> SupabaseAuth::signInWithOtp(QString email, QString emailRedirectTo, bool shouldCreateUser) {
    const QString query = redirectQuery(emailRedirectTo);
    const Json body{{"email", email}, {"data", Json::object()}, {"create_user", shouldCreateUser}, {"gotrue_meta_security", Json::object()}};
    const QString path = query.isEmpty() ? QString::fromUtf8("otp") : QString::fromUtf8("otp?") + query;
    // The reply is not used: a session does not start here, and only a failure reaches the caller,
    // as an exception.
    co_await post(path, body, kAnon);
}

QCoro::Task<> SupabaseAuth::resetPasswordForEmail(QString email, QString redirectTo) {
    const QString query = redirectQuery(redirectTo);
    const Json body{{"email", email}, {"gotrue_meta_security", Json::object()}};
    const QString path = query.isEmpty() ? QString::fromUtf8("recover") : QString::fromUtf8("recover?") + query;
    co_await post(path, body, kAnon);
}

QCoro::Task<Json> SupabaseAuth::updateUser(Json data) {
    if (!m_session) throw AuthError(401, QString::fromUtf8("session_not_found"), QString::fromUtf8("Auth session missing!"));
    HttpRequest request;
    request.method = "PUT";
    request.url = m_client->endpoint(QString::fromUtf8("auth/v1/user"));
    request.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    request.body = json::dump(Json{{"data", data}});
    const HttpReply reply = co_await m_client->send(std::move(request));
    if (!reply.isSuccess()) throw authErrorFromReply(reply);
    const Json user = userFromReply(json::parse(reply.body));
    // A sign-out may have finished while the request was under way; adopting then would bring the
    // ended session back. The copy is taken from the session held now, so tokens refreshed in the
    // meantime are kept.
    if (m_session) {
        AuthSession updated = *m_session;
        updated.user = user;
        co_await adopt(updated, AuthChangeEvent::userUpdated);
    }
    co_return user;
}

QCoro::Task<AuthSession> SupabaseAuth::refreshSession() {
    co_return co_await runRefresh();
}

// Exchanges the refresh token for a new session. The first caller does the work; callers arriving
// meanwhile wait for refreshSettled and then take whatever session is held. If the exchange failed
// but the session was kept, a waiter gets that old session, while the first caller gets the
// exception.
QCoro::Task<AuthSession> SupabaseAuth::runRefresh() {
    if (m_refreshing) {
        // One exchange at a time: a refresh token is spent by its first use.
        const QPointer<SupabaseAuth> self(this);
        const bool settled = co_await async::signalled(this, &SupabaseAuth::refreshSettled);
        // If this object was destroyed during the wait, its members must not be touched, so this
        // test comes before the one on m_session.
        if (!settled && !self)
            throw AuthError(401, QString::fromUtf8("session_not_found"), QString::fromUtf8("Auth session missing!"));
        if (!m_session) throw AuthError(401, QString::fromUtf8("session_not_found"), QString::fromUtf8("Auth session missing!"));
        // A copy: QCoro moves from a non-const lvalue given to co_return, which would empty the
        // session this client keeps.
        co_return AuthSession(*m_session);
    }
    if (!m_session) throw AuthError(401, QString::fromUtf8("session_not_found"), QString::fromUtf8("Auth session missing!"));
    // Set before the first co_await, so a call that comes in during the exchange takes the waiting
    // branch above.
    m_refreshing = true;
    const QString refreshToken = m_session->refreshToken;
    std::exception_ptr failure;
    bool refused = false;
    std::optional<AuthSession> fresh;
    try {
        const Json body{{"refresh_token", refreshToken}};
        // Uses the anonymous key, because the access token may already have expired.
        const Json reply = co_await post(QString::fromUtf8("token?grant_type=refresh_token"), body, kAnon);
        fresh = AuthSession::fromTokenReply(reply, nowSeconds());
        // Status 500 places this among the server failures below, so the session held is not
        // dropped.
        if (!fresh) throw AuthError(500, QString::fromUtf8("unexpected_reply"), QString::fromUtf8("The refresh reply carried no session."));
        // A reply without a user record keeps the one already known.
        if (fresh->user.empty() && m_session) fresh->user = m_session->user;
    } catch (const AuthError& e) {
        // C++ allows no co_await inside a handler, so the exception is kept and drop() runs after
        // the try block. Status 400 sets refused and ends the session; 503 leaves it in place.
        failure = std::current_exception();
        // A refused refresh token cannot come back; a server failure (5xx) might.
        refused = e.status() >= 400 && e.status() < 500;
    } catch (...) {
        failure = std::current_exception();
    }
    // The order matters: adopt or drop first, so that waiters find the final state; then the flag,
    // so that a slot asking for another refresh starts one and does not wait for a signal already
    // sent; then the signal.
    if (fresh) co_await adopt(*fresh, AuthChangeEvent::tokenRefreshed);
    if (refused) co_await drop();
    m_refreshing = false;
    emit refreshSettled();
    if (failure) std::rethrow_exception(failure);
    // Without a fresh session a failure was recorded and has been thrown above, so the value is
    // present here.
    co_return *fresh;
}

QCoro::Task<> SupabaseAuth::signOut() {
    // Copied first, because drop() clears the member and the logout request still needs the access
    // token. Dropping before the request signs the user out locally even when the server cannot be
    // reached.
    std::optional<AuthSession> session = m_session;
    co_await drop();
    if (!session) co_return;
    HttpRequest request;
    request.method = "POST";
    request.url = m_client->endpoint(QString::fromUtf8("auth/v1/logout"), QString::fromUtf8("scope=global"));
    // The session is no longer held at this point, so the header is built by hand from the copy.
    request.bearer = HttpRequest::Bearer::None;
    request.headers = {{"Authorization", "Bearer " + session->accessToken.toUtf8()}};
    // 401, 403 and 404 mean the session is gone on the server already.
    co_await m_client->send(std::move(request));
}

QCoro::Task<QString> SupabaseAuth::accessTokenForRequest() {
    if (!m_session) co_return m_client->anonKey();
    // A token with more than the margin left is used as it stands; otherwise the request waits for
    // a refresh. Failures other than AuthError, such as being offline, pass through to the caller.
    if (m_session->expiresAt - nowSeconds() <= kExpiredMarginSeconds) {
        const QPointer<SupabaseAuth> self(this);
        try {
            co_await runRefresh();
        } catch (const AuthError&) {
            // Dropped: the request goes out as the anonymous role and the server decides.
        }
        // The client went while the refresh was awaited: there is nothing left to send through.
        if (!self) throw SupabaseError(QString::fromUtf8("Network request failed: the backend client was closed."));
    }
    // After a refusal the session is gone and the anonymous key is returned; after a server
    // failure the session was kept, so its old token goes out.
    co_return m_session ? m_session->accessToken : m_client->anonKey();
}

void SupabaseAuth::scheduleRefresh() {
    m_refreshTimer.stop();
    if (!m_autoRefresh || !m_session) return;
    const qint64 dueIn = m_session->expiresAt - kRefreshMarginSeconds - nowSeconds();
    // With 3000 seconds to go the timer gets 3,000,000 ms. An overdue refresh is negative and
    // becomes 0, firing as soon as the event loop runs. The upper bound, about 24.8 days, is what
    // QTimer's int can hold; a timer cut short there only refreshes early.
    const qint64 ms = std::clamp<qint64>(dueIn * 1000, 0, std::numeric_limits<int>::max());
    m_refreshTimer.start(int(ms));
}

void SupabaseAuth::onRefreshTimer() {
    // The object comes in as a parameter, which is copied into the coroutine's frame. A capture
    // would live in the temporary lambda, which is gone after the first suspension.
    [](SupabaseAuth* self) -> QCoro::Task<> {
        try {
            co_await self->runRefresh();
        } catch (const AuthError& e) {
            // Tries again in 30 seconds after a server failure such as 503. After a refusal the
            // session has been dropped and no timer is started; after success adopt() has already
            // scheduled the next refresh.
            if (e.status() >= 500 && self->m_session) self->m_refreshTimer.start(30'000);
        } catch (const std::exception&) {
            // Offline: try again a little later while the session is still held.
            if (self->m_session) self->m_refreshTimer.start(30'000);
        }
    }(this);
}
