#pragma once
// The application's home: a progress indicator until the AuthController is ready, the signed-in
// frame while a user is signed in, a page "Auth not configured" when there is no backend client,
// and the sign-in form otherwise. The frame is made when a user signs in and dropped on sign-out.

#include <QString>
#include <QWidget>

#include <functional>

class AuthController;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class RefreshScheduler;

class AuthGate final : public QWidget {
    Q_OBJECT
public:
    using ChildFactory = std::function<QWidget*(QWidget* parent)>;

    // `parent` must already lie under the root that provides the AppContext.
    AuthGate(ChildFactory child, QWidget* parent);

    // A further line for the "Auth not configured" page (why start-up could not connect).
    void setNotConfiguredDetail(const QString& detail);

    QWidget* child() const { return m_child; }
    // Applies a pending refresh now (tests).
    void flushRefresh();

private:
    void refresh();
    QWidget* buildLoadingPage();
    QWidget* buildNotConfiguredPage();
    QWidget* buildSignInPage();
    void submit(bool createAccount);

    AuthController& m_auth;
    ChildFactory m_childFactory;
    QStackedWidget* m_stack;
    QWidget* m_loadingPage;
    QWidget* m_notConfiguredPage;
    QWidget* m_signInPage;
    QWidget* m_child = nullptr;
    QLabel* m_notConfiguredDetail = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_signIn = nullptr;
    QPushButton* m_signUp = nullptr;
    QLabel* m_message = nullptr;
    QString m_inputProblem;
    RefreshScheduler* m_refresh;
};
