#pragma once
// The signed-in frame. For now it holds what the core relies on: it loads the local library and
// review state, follows the signed-in user's backend jobs and handles their notices; the tabs
// come with the shell's own screens.

#include "platform/async.h"
#include "services/onboarding_store.h"

#include <QString>
#include <QWidget>

#include <optional>

class AppState;
class AuthController;
class QLabel;
struct RemoteJobNotice;

class HomeShell final : public QWidget {
    Q_OBJECT
public:
    // `parent` must already lie under the root that provides the AppContext.
    explicit HomeShell(QWidget* parent);
    ~HomeShell() override;

    // The user id whose jobs were last synced (tests).
    std::optional<QString> syncedUserId() const { return m_syncedUserId; }

private:
    void syncSignedInUser();
    void onRemoteJobNotice(const RemoteJobNotice& notice);
    void refreshLabels();

    LifetimeToken m_lifetime;
    AppState& m_appState;
    AuthController& m_auth;
    OnboardingStore m_onboarding;
    std::optional<QString> m_syncedUserId;
    QLabel* m_userLabel;
};
