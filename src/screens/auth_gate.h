#pragma once
// The application's home: decides, every time the authentication state changes, what fills the
// window: a loading page until the AuthController is ready, the signed-in shell while a user is
// signed in, a page saying sign-in is not configured when there is no backend client, and the
// sign-in screen otherwise. The shell is made when a user signs in and dropped on sign-out.

#include <QWidget>

#include <functional>

class AuthController;
class QLabel;
class QStackedWidget;
class RefreshScheduler;

enum class AuthGateView { loading, signedIn, unavailable, signIn };

class AuthGate final : public QWidget {
    Q_OBJECT

public:
    using ChildFactory = std::function<QWidget*(QWidget* parent)>;

    AuthGate(AuthController* auth, ChildFactory child, bool demoBuild, QWidget* parent = nullptr);
    // Reaches the AuthController through the scopes: `parent` must already lie under the root
    // that provides the AppContext.
    AuthGate(ChildFactory child, QWidget* parent);

    // A further line for the "Auth not configured" page (why start-up could not connect).
    void setNotConfiguredDetail(const QString& detail);

    // The first rule that holds wins: not ready, a user, no backend client, otherwise sign-in.
    static AuthGateView decide(bool isReady, bool hasUser, bool hasBackendClient);

    AuthGateView view() const { return m_view; }
    // The widget that fills the gate now.
    QWidget* current() const { return m_current; }
    // The signed-in child while it is shown, else nullptr.
    QWidget* child() const { return m_view == AuthGateView::signedIn ? m_current : nullptr; }
    // Applies a pending refresh now (tests).
    void flushRefresh();

private:
    void refresh();
    QWidget* build(AuthGateView view);

    AuthController* m_auth;
    ChildFactory m_childFactory;
    bool m_demoBuild;
    QStackedWidget* m_stack;
    QString m_detail;
    RefreshScheduler* m_refresh;
    AuthGateView m_view = AuthGateView::loading;
    QWidget* m_current = nullptr;
};
