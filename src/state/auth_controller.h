#pragma once
// The application's one owner of the signed-in user. Follows the backend client's authentication
// events, offers the sign-in screen's operations (which never raise: they publish a loading flag
// and an error or information text), and keeps the user's role, token balance, spend and
// preferences on the user record.

#include "models/auth_user.h"
#include "models/user_role.h"
#include "platform/async.h"
#include "platform/json_fwd.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

struct AuthSession;
class SupabaseClient;
struct OpenAiCostEstimate;
enum class AuthChangeEvent;

class AuthController final : public QObject {
    Q_OBJECT
public:
    static inline const QString kRedirectUrl = QStringLiteral("tivorn://auth");

    // `client` is none when the backend is not configured; it must outlive the controller.
    explicit AuthController(SupabaseClient* client, QObject* parent = nullptr);
    ~AuthController() override;

    SupabaseClient* client() const { return m_client; }
    const std::optional<AuthUser>& user() const { return m_user; }
    bool isReady() const { return m_isReady; }
    bool isLoading() const { return m_isLoading; }
    bool isDemoAccount() const { return m_isDemoAccount; }
    const std::optional<QString>& pendingVerificationEmail() const { return m_pendingVerificationEmail; }
    const std::optional<UserRole>& roleOverride() const { return m_roleOverride; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QString>& infoMessage() const { return m_infoMessage; }

    // Not ready while the session stored on this device is restored (its token may need a refresh
    // from the backend); ready again afterwards, whatever the outcome. Never raises.
    QCoro::Task<> restoreSession();

    // ---- sign-in (never raise; the outcome is in the fields) -------------------------------------
    QCoro::Task<> signInWithPassword(QString email, QString password);
    QCoro::Task<> signUp(QString email, QString password);
    QCoro::Task<> sendMagicLink(QString email);
    QCoro::Task<> sendPasswordReset(QString email);
    QCoro::Task<> signInDemo();
    QCoro::Task<> signOut();
    void clearMessages();

    // ---- role, tokens and preferences ------------------------------------------------------------
    std::optional<UserRole> effectiveRole() const;
    bool hasUnlimitedTokens() const;
    std::optional<qint64> effectiveTokenBalance() const;
    // Takes the estimate's token batches from the balance and adds its cost to the spend. Gives
    // the text to show, or none when the generation may go ahead. What is taken stays taken, also
    // when the run fails afterwards. Reservations and every other change of the user metadata run
    // one at a time, each on the freshest user record, so two at once both count.
    QCoro::Task<std::optional<QString>> reserveGenerationTokens(OpenAiCostEstimate estimate);
    QCoro::Task<std::optional<QString>> setBackendGenerationPreference(bool prefer);
    // Owner mode: an owner sees the application as a free user. Saved in the background; a
    // failed save undoes the switch and sets the error text.
    void setUndercoverBoss(bool enabled);
    // Gives the text to show, or none when the account is gone (the user is then signed out).
    QCoro::Task<std::optional<QString>> deleteAccount();

signals:
    void changed();

private:
    // One metadata change at a time. Shared with the tasks that wait in it, so a task resumed
    // after the controller is gone does not touch freed memory.
    class UpdateQueue;
    class UpdateSlot;

    void onAuthStateChanged(AuthChangeEvent event, const AuthSession& session);
    void adoptSession(const AuthSession& session);
    void adoptRecord(const Json& record);
    void applyOwnerMode(const Json& record);
    void setDemoFlag(const Json& record);

    void loadingOn();
    void loadingOff();
    void setError(const QString& text);
    void setInfo(const QString& text);

    // The sign-in operations' common frame: client check and loading on; then the failure's
    // wording (the service's own message for a refused request) or the success step, and loading off.
    bool beginSignInOperation();
    void endSignInOperation(std::exception_ptr failure, const QString& failurePrefix, const std::function<void()>& onSuccess);

    // Without a backend the spend is only the signed-in user's in memory.
    void recordSpendLocally(const AuthUser& latest, std::optional<qint64> newBalance, double cost);
    // The charge itself, made by the server in one statement (spend_generation_tokens), so two
    // application instances spending at once end at the exact balance.
    QCoro::Task<std::optional<QString>> chargeOnServer(AuthUser latest, Json record, UserRole role, qint64 batches, double cost);
    // The user record as the service holds it now (falls back to the session's copy).
    QCoro::Task<Json> latestRecord();
    // Sends the whole user metadata of `record` with `keys` set (and "role" when missing); the
    // updated record, which becomes the user. Throws what the service throws.
    QCoro::Task<Json> updateMetadata(Json record, Json keys, UserRole roleWhenMissing);
    QCoro::Task<> seedFreeCredits(Json record);
    QCoro::Task<> saveOwnerMode(bool enabled, std::optional<UserRole> previous);

    LifetimeToken m_lifetime;
    SupabaseClient* m_client;
    std::shared_ptr<UpdateQueue> m_updates;

    std::optional<AuthUser> m_user;
    bool m_isReady = false;
    bool m_isLoading = false;
    bool m_isDemoAccount = false;
    std::optional<QString> m_pendingVerificationEmail;
    std::optional<UserRole> m_roleOverride;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_infoMessage;
};
