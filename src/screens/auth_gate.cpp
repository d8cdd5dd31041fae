#include "screens/auth_gate.h"

#include "screens/sign_in_screen.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/busy_spinner.h"
#include "uikit/card.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/tone_label.h"
#include "utils/build_config.h"
#include "widgets/app_scopes.h"
#include "widgets/backdrop.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

class AuthLoading final : public QWidget {
public:
    AuthLoading() {
        setObjectName(QStringLiteral("authGate.loadingPage"));
        auto* v = new QVBoxLayout(this);
        auto* spinner = new BusySpinner(36, 4, this);
        spinner->setObjectName(QStringLiteral("authGate.progress"));
        v->addWidget(spinner, 0, Qt::AlignCenter);
    }
};

class AuthUnavailable final : public QWidget {
public:
    explicit AuthUnavailable(const QString& detail) {
        setObjectName(QStringLiteral("authGate.notConfiguredPage"));
        m_backdrop = new AppBackdrop(this);
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(24, 24, 24, 24);
        v->addStretch(1);
        auto* card = new Card(this);
        card->setBorder(true);
        card->setSurfaceOpacity(0.92);
        card->setRadius(24);
        card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        auto* c = new QVBoxLayout(card);
        c->setContentsMargins(24, 24, 24, 24);
        c->setSpacing(0);
        auto* title = new ToneLabel(QStringLiteral("Auth not configured"), AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, card);
        title->setObjectName(QStringLiteral("authGate.notConfiguredTitle"));
        title->setWordWrap(true);
        c->addWidget(title);
        c->addSpacing(8);
        auto* body = new ToneLabel(QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env to enable login."),
                                   AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, card);
        body->setObjectName(QStringLiteral("authGate.notConfiguredLine"));
        body->setWordWrap(true);
        c->addWidget(body);
        m_detail = new ToneLabel({}, AppTheme::type().bodySmall, &AppPalette::coral, 1.0, card);
        m_detail->setObjectName(QStringLiteral("authGate.notConfiguredDetail"));
        m_detail->setWordWrap(true);
        c->addSpacing(8);
        c->addWidget(m_detail);
        setDetail(detail);
        v->addWidget(card);
        v->addStretch(1);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        m_backdrop->setGeometry(rect());
        m_backdrop->lower();
    }

public:
    void setDetail(const QString& detail) {
        m_detail->setFullText(detail);
        m_detail->setVisible(!detail.isEmpty());
    }

private:
    QWidget* m_backdrop;
    ToneLabel* m_detail;
};

}  // namespace

AuthGate::AuthGate(AuthController* auth, ChildFactory child, bool demoBuild, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_childFactory(std::move(child)), m_demoBuild(demoBuild),
      m_stack(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("authGate"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    m_current = build(m_view);
    m_stack->addWidget(m_current);
    refresh();
}

AuthGate::AuthGate(ChildFactory child, QWidget* parent)
    : AuthGate(&AuthControllerScope::of(parent), std::move(child), BuildConfig::isDemoMode(), parent) {}

void AuthGate::setNotConfiguredDetail(const QString& detail) {
    m_detail = detail;
    if (m_view == AuthGateView::unavailable && m_current) static_cast<AuthUnavailable*>(m_current)->setDetail(detail);
}

AuthGateView AuthGate::decide(bool isReady, bool hasUser, bool hasBackendClient) {
    if (!isReady) return AuthGateView::loading;
    if (hasUser) return AuthGateView::signedIn;
    if (!hasBackendClient) return AuthGateView::unavailable;
    return AuthGateView::signIn;
}

void AuthGate::flushRefresh() { m_refresh->flush(); }

void AuthGate::refresh() {
    const auto next = decide(m_auth->isReady(), m_auth->user().has_value(), m_auth->client() != nullptr);
    if (next == m_view && m_current) return;
    // The old page may still be inside a handler of its own; it goes once control returns.
    QWidget* old = m_current;
    m_view = next;
    m_current = build(next);
    m_stack->addWidget(m_current);
    m_stack->setCurrentWidget(m_current);
    if (old) {
        m_stack->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
}

QWidget* AuthGate::build(AuthGateView view) {
    switch (view) {
    case AuthGateView::loading: return new AuthLoading;
    case AuthGateView::signedIn: {
        QWidget* child = m_childFactory ? m_childFactory(this) : nullptr;
        return child ? child : new QWidget;
    }
    case AuthGateView::unavailable: return new AuthUnavailable(m_detail);
    case AuthGateView::signIn: {
        auto* screen = new AuthScreen(m_auth, m_demoBuild, this);
        screen->setObjectName(QStringLiteral("authGate.signInPage"));
        return screen;
    }
    }
    return new QWidget;
}
