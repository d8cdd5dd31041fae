#pragma once
// The sign-in page: e-mail and password sign-in, account creation, a one-time sign-in link, a
// password-reset e-mail and, in demo builds, a one-press demo sign-in. It only collects and checks
// input; the AuthController does the work and its loading flag and texts are shown here.

#include "platform/async.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

class AuthController;
class QAction;
class QLineEdit;
class QPushButton;
class RefreshScheduler;
class SegmentedButton;
class ToneLabel;

class AuthScreen final : public QWidget {
    Q_OBJECT

public:
    enum class Mode { signIn, signUp };

    static constexpr int kCardMaxWidth = 460;
    static constexpr int kMinPasswordLength = 8;

    AuthScreen(AuthController* auth, bool demoBuild, QWidget* parent = nullptr);
    ~AuthScreen() override;

    Mode mode() const { return m_mode; }
    bool isPasswordShown() const { return m_showPassword; }
    // Runs a pending refresh now (tests, screenshots).
    void flushRefresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildCard();
    // Centres the card as it stands without its message lines, so a message appearing grows the
    // card downwards instead of moving it.
    void recentre();
    void keepColumnCentred();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void refresh();
    void setMode(Mode mode);
    void togglePasswordVisibility();
    void dropFieldFocus();
    void showMessage(const QString& text);

    QCoro::Task<> handlePrimary();
    QCoro::Task<> handleMagicLink();
    QCoro::Task<> handleReset();
    QCoro::Task<> handleDemo();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    bool m_demoBuild;
    Mode m_mode = Mode::signIn;
    bool m_showPassword = false;
    RefreshScheduler* m_refresh;
    QWidget* m_backdrop = nullptr;
    QWidget* m_card = nullptr;
    class QScrollArea* m_scroll = nullptr;
    class QSpacerItem* m_topSpace = nullptr;
    class QVBoxLayout* m_column = nullptr;

    SegmentedButton* m_modeSwitch = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_password = nullptr;
    QAction* m_visibility = nullptr;
    ToneLabel* m_error = nullptr;
    ToneLabel* m_info = nullptr;
    QPushButton* m_primary = nullptr;
    QPushButton* m_magicLink = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_demo = nullptr;
};
