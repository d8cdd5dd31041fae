/*
 * Shows the user's profile, session and account deletion on one page, and runs the log-out and
 * deletion coroutines that its buttons start. The build methods lay out rows and labels without
 * values; refresh() then fills them from the auth controller and the two deletion members. Later
 * changes of state ask m_refresh for another pass instead of setting widgets themselves. Both
 * coroutines can outlast the page, so they take a guard from m_lifetime at the start and test it
 * after a wait before using the page again.
 */
#include "screens/account_screen.h"

#include "models/account_settings_rules.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/animation_controller.h"
#include "uikit/dialog.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

AccountScreen::AccountScreen(AuthController* auth, AppState* appState, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState) {
    setObjectName(QStringLiteral("account"));
    Page::mark(this);
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    m_entrance = new AnimationController(kEntranceMs, this);

    m_backdrop = new AppBackdrop(this);
    m_backdrop->setObjectName(QStringLiteral("account.backdrop"));
    // The backdrop covers the page whole: what lies beneath it (the shell's backdrop, the page it
    // was opened from) is not painted again under each frame of its entrance.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("account.scroll"));
    stack->addWidget(m_column);
    // The backdrop is not in the layout: it is put behind the column here, and resizeEvent() gives
    // it its size.
    m_backdrop->lower();

    auto* back = themedButton(QStringLiteral("Back"), ButtonVariant::kText, QStringLiteral("account.back"), QStringLiteral("arrow_back"));
    connect(back, &QPushButton::clicked, this, [this] {
        // Pops only while this page is the current one, so that a late click cannot close another
        // page.
        if (auto* nav = Navigator::of(this); nav && nav->currentPage() == this) nav->pop();
    });
    auto* header = new PageHeader(QStringLiteral("Account"), QStringLiteral("View your profile, role, and session details."), back);
    header->setObjectName(QStringLiteral("account.header"));

    QVBoxLayout* v = m_column->layout();
    // The start values step by 0.1 down the page and the ranges overlap, so header and cards enter
    // staggered.
    v->addWidget(new AnimatedEntry(m_entrance, 0.0, 0.4, header));
    const int between = 20;
    v->addSpacing(24);
    v->addWidget(new AnimatedEntry(m_entrance, 0.1, 0.7, buildDetails()));
    v->addSpacing(between);
    v->addWidget(new AnimatedEntry(m_entrance, 0.2, 0.9, buildSession()));
    v->addSpacing(between);
    v->addWidget(new AnimatedEntry(m_entrance, 0.3, 1.0, buildDanger()));
    // Takes up spare height at the bottom, which keeps the cards together at the top.
    v->addStretch(1);

    // With m_refresh as the context object, the connection ends when the scheduler is destroyed.
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    // Has to follow the three build methods: it uses the rows, labels and buttons they create
    // without checking for null. Calling it directly fills in the values before the entrance
    // starts.
    refresh();
    m_entrance->forward();
}

// Ends the lifetime before the members are destroyed, so a coroutine that resumes later finds its
// guard false and leaves the page alone.
AccountScreen::~AccountScreen() { m_lifetime.end(); }

void AccountScreen::flushRefresh() { m_refresh->flush(); }

void AccountScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_backdrop->setGeometry(rect());
    const bool compact = width() < PageColumn::kCompactBelow;
    // Insets are applied only when the width crosses the limit, not at every step of a resize. A
    // width of exactly kCompactBelow counts as wide.
    if (compact != m_compact) {
        m_compact = compact;
        m_column->applyInsets(compact);
    }
}

QWidget* AccountScreen::buildDetails() {
    auto* card = new SectionCard(QStringLiteral("Account details"), QStringLiteral("Your profile and access level."));
    card->setObjectName(QStringLiteral("account.details"));
    // The slot is a reference to the member pointer, so each call both adds a row to the card and
    // stores it where refresh() finds it. The subtitle stays empty until then.
    auto row = [&](IconRow*& slot, const QString& icon, const QString& label, const QString& name) {
        slot = new IconRow(IconRow::Kind::Detail, icon, label, QString(), nullptr, card);
        slot->setObjectName(name);
        // Spacing goes in only when the content already holds something, so there is no gap above
        // a first row.
        if (card->content()->count() > 0) card->content()->addSpacing(12);
        card->content()->addWidget(slot);
    };
    row(m_email, QStringLiteral("mail"), QStringLiteral("Email"), QStringLiteral("account.email"));
    row(m_role, QStringLiteral("verified"), QStringLiteral("Role"), QStringLiteral("account.role"));
    row(m_tokens, QStringLiteral("account_balance_wallet"), QStringLiteral("Tokens"), QStringLiteral("account.tokens"));
    row(m_spend, QStringLiteral("receipt"), QStringLiteral("Total spend"), QStringLiteral("account.spend"));
    row(m_accountType, QStringLiteral("shield"), QStringLiteral("Account type"), QStringLiteral("account.type"));
    row(m_userId, QStringLiteral("fingerprint"), QStringLiteral("User ID"), QStringLiteral("account.userId"));
    return card;
}

QWidget* AccountScreen::buildSession() {
    auto* card = new SectionCard(QStringLiteral("Session"), QStringLiteral("Manage your current session."));
    card->setObjectName(QStringLiteral("account.session"));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    m_sessionText = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, card);
    m_sessionText->setObjectName(QStringLiteral("account.sessionText"));
    m_sessionText->setWordWrap(true);
    row->addWidget(m_sessionText, 1);
    m_logOut = themedButton(QStringLiteral("Log out"), ButtonVariant::kFilled, QStringLiteral("account.logOut"), QStringLiteral("logout"), card);
    row->addWidget(m_logOut, 0, Qt::AlignVCenter);
    card->content()->addLayout(row);
    // A slot cannot await, so the coroutine is handed to detach() together with a name for the
    // task.
    connect(m_logOut, &QPushButton::clicked, this, [this] { detach(logOut(), "log out"); });
    return card;
}

QWidget* AccountScreen::buildDanger() {
    auto* card = new SectionCard(QStringLiteral("Danger zone"), QStringLiteral("Delete your account and all associated cloud data."));
    card->setObjectName(QStringLiteral("account.danger"));
    auto* text = new ToneLabel(
        QStringLiteral("This permanently deletes your account, decks, images, and audio from Supabase. This cannot be undone."),
        AppTheme::type().bodySmall, &AppPalette::ink, 0.6, card);
    text->setWordWrap(true);
    card->content()->addWidget(text);
    m_errorLine = new ToneLabel(QString(), AppTheme::type().bodySmall.withWeight(600), &AppPalette::coral, 1.0, card);
    m_errorLine->setObjectName(QStringLiteral("account.deleteError"));
    m_errorLine->setWordWrap(true);
    // The gap above the error belongs to the label itself, so it disappears from the layout
    // whenever refresh() hides the line.
    m_errorLine->setContentsMargins(0, 8, 0, 0);
    card->content()->addWidget(m_errorLine);
    card->content()->addSpacing(12);
    m_delete = themedButton(QStringLiteral("Delete account"), ButtonVariant::kDanger, QStringLiteral("account.delete"),
                            QStringLiteral("delete"), card);
    card->content()->addWidget(m_delete, 0, Qt::AlignLeft);
    connect(m_delete, &QPushButton::clicked, this, [this] { detach(confirmDeleteAccount(), "account deletion"); });
    return card;
}

// Writes every changing text and enabled state anew from the current values, so it can run at any
// time and any number of times. A missing user is a normal case: the email, account type and ID
// rows get fixed substitutes, and both buttons are disabled.
void AccountScreen::refresh() {
    const auto& user = m_auth->user();
    const bool signedIn = user.has_value();
    const UserRole role = account_rules::effectiveRole(user, m_auth->roleOverride());
    m_email->setSubtitle(signedIn ? user->email : QStringLiteral("Not signed in"));
    m_role->setSubtitle(account_rules::roleLabel(role));
    m_tokens->setSubtitle(account_rules::tokensText(user, m_auth->hasUnlimitedTokens()));
    m_spend->setSubtitle(account_rules::spendText(user));
    m_accountType->setSubtitle(signedIn ? QStringLiteral("Supabase account") : QStringLiteral("Unavailable"));
    m_userId->setSubtitle(signedIn ? user->id : QStringLiteral("—"));

    m_sessionText->setText(signedIn ? QStringLiteral("You are signed in and ready to sync.") : QStringLiteral("Sign in to sync decks."));
    // Logging out also waits for the controller to finish loading, while the delete button below
    // depends on this page's own m_deleting.
    m_logOut->setEnabled(signedIn && !m_auth->isLoading());

    // The message of a failed deletion stays through later refreshes until another confirmed
    // attempt resets it.
    m_errorLine->setText(m_deletionError.value_or(QString()));
    m_errorLine->setVisible(m_deletionError.has_value());
    m_delete->setText(m_deleting ? QStringLiteral("Deleting...") : QStringLiteral("Delete account"));
    m_delete->setEnabled(signedIn && !m_deleting);
}

void AccountScreen::closeToRoot() {
    // Does nothing when the page is not inside a navigator.
    if (auto* nav = Navigator::of(this)) nav->popToRoot();
}

QCoro::Task<> AccountScreen::logOut() {
    auto alive = m_lifetime.guard();
    AuthController* auth = m_auth;
    // The page may be destroyed during this wait, hence the guard taken before it and tested after
    // it.
    co_await auth->signOut();
    // The gate shows the sign-in screen beneath this page; local data stays.
    if (alive) closeToRoot();
}

// Builds the dialog, opens it over `anchor` and waits for the answer. It uses no member of the
// page, and after the wait it touches neither the dialog nor its widgets, only the result.
QCoro::Task<bool> AccountScreen::askDeleteConfirmation(QWidget* anchor) {
    auto* dialog = new Dialog(QStringLiteral("Delete account?"));
    dialog->setObjectName(QStringLiteral("account.deleteDialog"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* text = new ToneLabel(QStringLiteral("This action permanently removes your account and all cloud data."), AppTheme::type().bodySmall,
                               &AppPalette::ink, 0.6, content);
    text->setWordWrap(true);
    v->addWidget(text);
    v->addSpacing(12);
    auto* field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("account.deleteConfirmField"));
    v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Type DELETE to confirm"), field, content));
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    QPushButton* confirm = dialog->addAnswerButton(QStringLiteral("Delete"), true, ButtonVariant::kDanger);
    confirm->setObjectName(QStringLiteral("account.deleteConfirm"));
    // Starts disabled because textChanged comes only with the first edit; from then on the rule
    // decides after each change.
    confirm->setEnabled(false);
    QObject::connect(field, &QLineEdit::textChanged, confirm,
                     [confirm](const QString& typed) { confirm->setEnabled(account_rules::deletionConfirmed(typed)); });
    // Enter in the field acts as a click on the button, but only once the typed text has enabled
    // it.
    QObject::connect(field, &QLineEdit::returnPressed, confirm, [confirm] {
        if (confirm->isEnabled()) confirm->click();
    });
    // The result is requested before the dialog opens, so the wait is already set up when an
    // answer can come.
    auto answer = dialog->result();
    dialog->open(anchor);
    field->setFocus();
    const auto result = co_await answer;
    // A result without a value counts as a refusal, just like false.
    co_return result.has_value() && result->toBool();
}

QCoro::Task<> AccountScreen::confirmDeleteAccount() {
    // Turns away a further request while a deletion is running.
    if (m_deleting) co_return;
    auto alive = m_lifetime.guard();
    const bool confirmed = co_await askDeleteConfirmation(this);
    // The page may have gone while the dialog was open; everything below writes to its members.
    if (!confirmed || !alive) co_return;
    // Set only after confirmation, so cancelling changes nothing. The refresh scheduled below then
    // shows "Deleting...", disables the button and hides an earlier error.
    m_deleting = true;
    m_deletionError.reset();
    m_refresh->schedule();
    AuthController* auth = m_auth;
    // The library outlives this page: once the account is gone its data goes from this computer
    // too, also when the page went while the deletion ran.
    const QPointer<AppState> appState = m_appState;
    const std::optional<QString> failure = co_await auth->deleteAccount();
    // A value here is the error text; an empty optional means the account was deleted. On failure
    // m_deleting is cleared, which enables the button for another try.
    if (failure) {
        if (!alive) co_return;
        m_deleting = false;
        m_deletionError = failure;
        m_refresh->schedule();
        co_return;
    }
    // The account is gone: nothing of it stays on this device either.
    if (appState) {
        // This step does not depend on `alive`, which is tested only before the page itself is
        // used. An exception from the clearing is caught here, so it becomes a message on the page
        // instead of leaving the coroutine.
        try {
            co_await appState->clearLocalData();
        } catch (const std::exception& e) {
            // The account is gone, but some of its data is still on this device: the page stays
            // and says so.
            if (!alive) co_return;
            m_deleting = false;
            m_deletionError = failureMessage(QString::fromUtf8(e.what()));
            m_refresh->schedule();
            co_return;
        }
    }
    // On this path m_deleting stays set, so the delete button cannot be used again while the page
    // closes.
    if (alive) closeToRoot();
}
