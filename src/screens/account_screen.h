#pragma once
// The account page, pushed over the application from the settings tab's Account card: the
// signed-in user's profile (e-mail, role, tokens, spend, account type, id), logging out, and
// deleting the account with all its cloud data after "DELETE" has been typed; a deletion that went
// through also wipes the local library, review state and tracked jobs. Everything shown comes from
// the AuthController; the page keeps only its entrance, a deletion-running flag and the last
// deletion error.

#include "platform/async.h"

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class AnimationController;
class AppState;
class AuthController;
class IconRow;
class PageColumn;
class QLabel;
class QPushButton;
class RefreshScheduler;
class ToneLabel;

class AccountScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kEntranceMs = 900;

    // `appState` is whose local data a deletion clears (none: nothing local is cleared).
    AccountScreen(AuthController* auth, AppState* appState, QWidget* parent = nullptr);
    ~AccountScreen() override;

    // The confirmation: "Delete account?" with a field that must read "DELETE" (blanks around and
    // case ignored) before "Delete" is enabled. True only for "Delete".
    static QCoro::Task<bool> askDeleteConfirmation(QWidget* anchor);

    bool isDeleting() const { return m_deleting; }
    std::optional<QString> deletionError() const { return m_deletionError; }
    bool isCompact() const { return m_compact; }
    AnimationController* entrance() const { return m_entrance; }
    // Applies a pending refresh now (tests, screenshots).
    void flushRefresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildDetails();
    QWidget* buildSession();
    QWidget* buildDanger();
    void refresh();
    void closeToRoot();

    QCoro::Task<> logOut();
    QCoro::Task<> confirmDeleteAccount();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    RefreshScheduler* m_refresh;
    AnimationController* m_entrance;
    QWidget* m_backdrop;
    PageColumn* m_column;
    bool m_compact = false;

    IconRow* m_email = nullptr;
    IconRow* m_role = nullptr;
    IconRow* m_tokens = nullptr;
    IconRow* m_spend = nullptr;
    IconRow* m_accountType = nullptr;
    IconRow* m_userId = nullptr;
    ToneLabel* m_sessionText = nullptr;
    QPushButton* m_logOut = nullptr;
    ToneLabel* m_errorLine = nullptr;
    QPushButton* m_delete = nullptr;

    bool m_deleting = false;
    std::optional<QString> m_deletionError;
};
