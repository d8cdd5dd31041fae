/*
 * Shows one page of a stack at a time, chosen from the state of the AuthController. The
 * constructor builds the three fixed pages, then connects changed() to a scheduler that leads to
 * refresh(), which picks the page, makes or drops the signed-in child and updates the form's
 * buttons and message. The form feeds submit(), which starts the sign-in or sign-up and leaves the
 * outcome to come back through the controller. The gate holds only a reference to the controller,
 * so the controller has to outlive it.
 */
#include "widgets/auth_gate.h"

#include "platform/async.h"
#include "state/auth_controller.h"
#include "uikit/refresh_scheduler.h"
#include "widgets/app_scopes.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Equal stretches above and below keep the inner layout in the vertical middle of the page. The
// caller gets that layout through `column` and adds its widgets there, not to the page's outer
// layout.
QWidget* centredColumn(QWidget* parent, QVBoxLayout** column) {
    auto* page = new QWidget(parent);
    auto* outer = new QVBoxLayout(page);
    outer->addStretch(1);
    auto* inner = new QVBoxLayout;
    inner->setSpacing(12);
    outer->addLayout(inner);
    outer->addStretch(1);
    outer->setContentsMargins(48, 24, 48, 24);
    *column = inner;
    return page;
}

// Page titles: larger and bold, whether the theme sizes its font in points or pixels.
void makeTitle(QLabel* label) {
    QFont font = label->font();
    // pointSizeF() is -1 for a font sized in pixels, so the sign tells which unit to scale: 12 pt
    // becomes 18 pt, 14 px becomes 21 px. Setting the other unit would override the one in use.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 1.5);
    else if (font.pixelSize() > 0) font.setPixelSize(qRound(font.pixelSize() * 1.5));
    font.setBold(true);
    label->setFont(font);
}

}  // namespace

// The controller is looked up from `parent`, since the gate's own place in the tree adds nothing
// to the search; without a providing root above it the constructor throws std::logic_error. The
// pages have to be built before refresh() runs, because it uses the form's buttons and message
// label whichever page it shows.
AuthGate::AuthGate(ChildFactory child, QWidget* parent)
    : QWidget(parent), m_auth(AuthControllerScope::of(parent)), m_childFactory(std::move(child)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);
    m_loadingPage = buildLoadingPage();
    m_notConfiguredPage = buildNotConfiguredPage();
    m_signInPage = buildSignInPage();
    for (QWidget* page : {m_loadingPage, m_notConfiguredPage, m_signInPage}) m_stack->addWidget(page);

    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    connect(&m_auth, &AuthController::changed, m_refresh, &RefreshScheduler::schedule);
    // Picks the first page straight away, without waiting for a changed() signal.
    refresh();
}

QWidget* AuthGate::buildLoadingPage() {
    QVBoxLayout* column = nullptr;
    QWidget* page = centredColumn(m_stack, &column);
    page->setObjectName(QStringLiteral("authGate.loadingPage"));
    auto* progress = new QProgressBar(page);
    progress->setObjectName(QStringLiteral("authGate.progress"));
    // A range of 0 to 0 puts QProgressBar into its busy mode, which moves without showing a
    // percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    column->addWidget(progress);
    return page;
}

QWidget* AuthGate::buildNotConfiguredPage() {
    QVBoxLayout* column = nullptr;
    QWidget* page = centredColumn(m_stack, &column);
    page->setObjectName(QStringLiteral("authGate.notConfiguredPage"));
    auto* title = new QLabel(QStringLiteral("Auth not configured"), page);
    title->setObjectName(QStringLiteral("authGate.notConfiguredTitle"));
    makeTitle(title);
    auto* line = new QLabel(QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env to enable login."), page);
    line->setObjectName(QStringLiteral("authGate.notConfiguredLine"));
    line->setWordWrap(true);
    m_notConfiguredDetail = new QLabel(page);
    m_notConfiguredDetail->setObjectName(QStringLiteral("authGate.notConfiguredDetail"));
    m_notConfiguredDetail->setWordWrap(true);
    m_notConfiguredDetail->hide();
    column->addWidget(title);
    column->addWidget(line);
    column->addWidget(m_notConfiguredDetail);
    return page;
}

QWidget* AuthGate::buildSignInPage() {
    QVBoxLayout* column = nullptr;
    QWidget* page = centredColumn(m_stack, &column);
    page->setObjectName(QStringLiteral("authGate.signInPage"));
    auto* title = new QLabel(QStringLiteral("Sign in"), page);
    makeTitle(title);
    m_email = new QLineEdit(page);
    m_email->setObjectName(QStringLiteral("authGate.email"));
    m_email->setPlaceholderText(QStringLiteral("Email"));
    m_password = new QLineEdit(page);
    m_password->setObjectName(QStringLiteral("authGate.password"));
    m_password->setPlaceholderText(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_signIn = new QPushButton(QStringLiteral("Sign in"), page);
    m_signIn->setObjectName(QStringLiteral("authGate.signIn"));
    m_signIn->setDefault(true);
    m_signUp = new QPushButton(QStringLiteral("Create account"), page);
    m_signUp->setObjectName(QStringLiteral("authGate.signUp"));
    m_message = new QLabel(page);
    m_message->setObjectName(QStringLiteral("authGate.message"));
    m_message->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(m_email);
    column->addWidget(m_password);
    column->addWidget(m_signIn);
    column->addWidget(m_signUp);
    column->addWidget(m_message);
    connect(m_signIn, &QPushButton::clicked, this, [this] { submit(false); });
    connect(m_signUp, &QPushButton::clicked, this, [this] { submit(true); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { submit(false); });
    return page;
}

void AuthGate::setNotConfiguredDetail(const QString& detail) {
    m_notConfiguredDetail->setText(detail);
    // An empty detail hides the label, so it takes no room in the column; a later non-empty one
    // brings it back.
    m_notConfiguredDetail->setVisible(!detail.isEmpty());
}

void AuthGate::flushRefresh() { m_refresh->flush(); }

void AuthGate::submit(bool createAccount) {
    // Disabling the buttons is not enough to prevent a second request: Return in the password
    // field also leads here, and that field stays enabled while one is running.
    if (m_auth.isLoading()) return;
    // Blanks around the email are dropped, so an email of spaces counts as missing. The password
    // is taken exactly as typed, since blanks may belong to it.
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    if (email.isEmpty() || password.isEmpty()) {
        m_inputProblem = QStringLiteral("Enter your email and password.");
        refresh();
        return;
    }
    // Has to be cleared before the request, because refresh() prefers this text to the
    // controller's messages and would otherwise hide the outcome.
    m_inputProblem.clear();
    if (createAccount) detach(m_auth.signUp(email, password), "sign-up");
    else detach(m_auth.signInWithPassword(email, password), "sign-in");
}

// The order of the tests matters. Until the controller is ready, neither its user nor its client
// is consulted; after that a user wins over a missing client, and the sign-in form is left for a
// client without a user.
void AuthGate::refresh() {
    QWidget* page = nullptr;
    if (!m_auth.isReady()) {
        page = m_loadingPage;
    } else if (m_auth.user()) {
        // The factory runs once per signed-in stretch; further refreshes with a user present reuse
        // the same child and so keep its state.
        if (!m_child) {
            m_child = m_childFactory(m_stack);
            m_stack->addWidget(m_child);
        }
        page = m_child;
    } else if (!m_auth.client()) {
        page = m_notConfiguredPage;
    } else {
        page = m_signInPage;
    }
    if (page != m_child && m_child) {
        // The signed-in frame belongs to one signed-in stretch; the next user gets a new one.
        m_stack->removeWidget(m_child);
        // removeWidget() only takes the child out of the stack and does not delete it.
        // deleteLater() leaves the deletion to the event loop, so a handler of the child that is
        // still running can return first.
        m_child->deleteLater();
        m_child = nullptr;
    }
    m_stack->setCurrentWidget(page);

    const bool loading = m_auth.isLoading();
    m_signIn->setEnabled(!loading);
    m_signUp->setEnabled(!loading);
    m_signIn->setText(loading ? QStringLiteral("Signing in...") : QStringLiteral("Sign in"));
    QString message = m_inputProblem;
    // One label serves three sources, in this order: the form's own input problem, the
    // controller's error, its information text. With none of them the label is emptied.
    if (message.isEmpty()) message = m_auth.errorMessage().value_or(m_auth.infoMessage().value_or(QString()));
    m_message->setText(message);
}
