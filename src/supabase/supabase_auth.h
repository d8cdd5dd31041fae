#pragma once
// The auth side of the client: sign-in operations against /auth/v1, the current session, its
// persistence and its refresh before the access token runs out.

#include "platform/json_fwd.h"
#include "supabase/auth_session.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class SessionStorage;
class SupabaseClient;

enum class AuthChangeEvent { initialSession, signedIn, signedOut, tokenRefreshed, userUpdated, passwordRecovery };
QString toString(AuthChangeEvent event);

class SupabaseAuth final : public QObject {
    Q_OBJECT
public:
    SupabaseAuth(SupabaseClient* client, std::shared_ptr<SessionStorage> storage, bool autoRefresh);
    ~SupabaseAuth() override;

    // The session held now (none when signed out); no request.
    std::optional<AuthSession> currentSession() const;

    // Reads the stored session, refreshes it when its access token has expired (a refused
    // refresh drops it) and emits initialSession with what remains. Call once at start-up.
    QCoro::Task<> restoreSession();

    QCoro::Task<AuthSession> signInWithPassword(QString email, QString password);
    // The session when the service confirms new accounts at once, none when it sends a
    // confirmation e-mail first. `data` becomes the user metadata.
    QCoro::Task<std::optional<AuthSession>> signUp(QString email, QString password, Json data, QString emailRedirectTo);
    QCoro::Task<> signInWithOtp(QString email, QString emailRedirectTo, bool shouldCreateUser = true);
    QCoro::Task<> resetPasswordForEmail(QString email, QString redirectTo);
    // Replaces the user metadata with `data`; returns the updated user record, which also
    // becomes the session's user.
    QCoro::Task<Json> updateUser(Json data);
    // Exchanges the refresh token for a new session. AuthError when there is no session or the
    // service refuses (the session is then dropped and signedOut emitted).
    QCoro::Task<AuthSession> refreshSession();
    // Ends the session here whatever the service answers; a transport failure is thrown after
    // the local session is gone.
    QCoro::Task<> signOut();

    // The bearer token for a request: the session's access token, refreshed first when it has
    // expired or is about to; the anon key when signed out.
    QCoro::Task<QString> accessTokenForRequest();

    // How long before expiry the timer refreshes, in seconds.
    static constexpr qint64 kRefreshMarginSeconds = 60;
    // A token this close to expiry is refreshed before a request uses it.
    static constexpr qint64 kExpiredMarginSeconds = 10;

signals:
    // `session` is invalid (isValid() false) after signedOut and for an initialSession without one.
    void authStateChanged(AuthChangeEvent event, const AuthSession& session);
    void refreshSettled();

private:
    QCoro::Task<Json> post(QString pathAndQuery, Json body, int bearerMode);
    QCoro::Task<> adopt(AuthSession session, AuthChangeEvent event);
    QCoro::Task<> drop();
    QCoro::Task<AuthSession> runRefresh();
    void scheduleRefresh();
    void onRefreshTimer();
    qint64 nowSeconds() const;

    SupabaseClient* m_client;
    std::shared_ptr<SessionStorage> m_storage;
    bool m_autoRefresh;
    std::optional<AuthSession> m_session;
    bool m_refreshing = false;
    QTimer m_refreshTimer;
};
