#include "shell/home_shell.h"

#include "models/generation_job.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "widgets/app_scopes.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

HomeShell::HomeShell(QWidget* parent)
    : QWidget(parent), m_appState(AppStateScope::of(parent)), m_auth(AuthControllerScope::of(parent)) {
    setObjectName(QStringLiteral("homeShell"));
    // PresetCatalog::ensureLoaded joins these when the preset catalogue lands.
    detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings load");
    detach(AppConfigStore::instance().ensureLoaded(), "configuration overrides load");

    auto* layout = new QVBoxLayout(this);
    m_userLabel = new QLabel(this);
    m_userLabel->setObjectName(QStringLiteral("homeShell.user"));
    auto* signOut = new QPushButton(QStringLiteral("Sign out"), this);
    signOut->setObjectName(QStringLiteral("homeShell.signOut"));
    layout->addWidget(m_userLabel);
    layout->addWidget(signOut, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(signOut, &QPushButton::clicked, this, [this] { detach(m_auth.signOut(), "sign-out"); });

    detach(m_appState.loadLocalData(), "local data load");
    connect(&m_appState, &AppState::remoteJobNotice, this, &HomeShell::onRemoteJobNotice);
    connect(&m_auth, &AuthController::changed, this, [this] {
        syncSignedInUser();
        refreshLabels();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && m_syncedUserId) detach(m_appState.syncRemoteJobs(*m_syncedUserId), "remote job sync");
    });
    syncSignedInUser();
    refreshLabels();
}

HomeShell::~HomeShell() { m_lifetime.end(); }

void HomeShell::syncSignedInUser() {
    const QString userId = m_auth.user() ? m_auth.user()->id : QString();
    if (!userId.isEmpty()) {
        if (m_syncedUserId == userId) return;
        m_syncedUserId = userId;
        detach(m_appState.syncRemoteJobs(userId), "remote job sync");
    } else if (m_syncedUserId) {
        m_syncedUserId.reset();
        m_appState.clearRemoteJobs();
    }
}

void HomeShell::refreshLabels() {
    m_userLabel->setText(m_auth.user() ? QStringLiteral("Signed in as %1").arg(m_auth.user()->email) : QString());
}

void HomeShell::onRemoteJobNotice(const RemoteJobNotice& notice) {
    if (notice.status != GenerationJobStatus::Completed || !notice.resultDeckId) return;
    if (notice.jobType == QStringLiteral("deck_preview")) {
        // DeckPreviewService::invalidate(*notice.resultDeckId) joins here with the preview service.
        m_appState.requestBrowseImageRefresh();
        return;
    }
    // Fetching the finished deck (SupabaseDeckService::fetchDeckById, then AppState::updateDeck or
    // addRemoteDecks) joins here with the catalogue service.
}
