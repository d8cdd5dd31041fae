#include "screens/admin/user_actions.h"
#include "screens/admin/admin_widgets.h"

#include "models/account_settings_rules.h"
#include "screens/admin/admin_context.h"
#include "services/supabase_admin_service.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/bottom_sheet.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace rules = user_admin_rules;
using rules::UserAction;

namespace {

// One entry of the actions sheet: icon and label in ink, or coral when destructive.
QPushButton* actionTile(const QString& icon, const QString& label, bool destructive, QWidget* parent) {
    auto* tile = new QPushButton(label, parent);
    tile->setObjectName(QStringLiteral("admin.userActions.entry"));
    const auto tone = destructive ? &AppPalette::coral : &AppPalette::ink;
    setThemedIcon(tile, [icon, tone](const AppPalette& pal) { return Icons::icon(icon, pal.*tone, 20); });
    tile->setIconSize(QSize(20, 20));
    tile->setFlat(true);
    tile->setCursor(Qt::PointingHandCursor);
    setThemedStyleSheet(tile, [tone](const AppPalette& pal) {
        return QStringLiteral("QPushButton { text-align: left; border: none; padding: 8px 4px; color: %1; font-weight: 600; }"
                              "QPushButton:hover { background: %2; border-radius: 8px; }")
            .arg((pal.*tone).name(QColor::HexArgb), AppPalette::withOpacity(pal.ink, 0.06).name(QColor::HexArgb));
    });
    return tile;
}

QWidget* labelled(const QString& label, QWidget* field, QWidget* parent) {
    return FloatingLabel::labelledBox(label, field, parent);
}

// Shows a dialog with Cancel and a filled confirming button; the value `read` takes when the
// confirming button is pressed, none for any other ending.
template <typename T>
QCoro::Task<std::optional<T>> askDialog(QWidget* anchor, Dialog* dialog, QString confirmLabel, std::function<T()> read) {
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* ok = dialog->addAnswerButton(confirmLabel, true, ButtonVariant::kFilled);
    auto value = std::make_shared<std::optional<T>>();
    QObject::connect(ok, &QPushButton::clicked, dialog, [value, read] { *value = read(); });
    auto answer = dialog->result();
    dialog->open(anchor);
    const auto result = co_await answer;
    if (!result || !result->toBool()) co_return std::nullopt;
    co_return *value;
}

}  // namespace

UserActions::UserActions(AdminContext& context, QWidget* anchor, std::function<void(rules::Refreshes)> refresh)
    : QObject(anchor), m_context(context), m_anchor(anchor), m_refresh(std::move(refresh)) {}

UserActions::~UserActions() { m_lifetime.end(); }

bool UserActions::requireService() {
    if (m_context.adminService()) return true;
    m_context.showNotConfigured();
    return false;
}

QCoro::Task<> UserActions::perform(UserAction action, std::function<QCoro::Task<>()> call, QString success) {
    const auto guard = m_lifetime.guard();
    try {
        co_await call();
        if (!guard) co_return;
        m_context.showMessage(success);
        m_refresh(rules::refreshesAfter(action));
    } catch (const std::exception& e) {
        if (guard) m_context.showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> UserActions::openUserActions(AdminUserSummary user) {
    const auto guard = m_lifetime.guard();
    auto* sheet = new BottomSheet;
    sheet->setObjectName(QStringLiteral("admin.userActions"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(admin_widgets::plainText(new ToneLabel(user.displayEmail(), AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, content)));
    auto* detail = admin_widgets::plainText(new ToneLabel(rules::sheetDetailLine(user), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, content));
    detail->setObjectName(QStringLiteral("admin.userActions.detail"));
    v->addWidget(detail);
    v->addSpacing(8);
    const bool disabled = user.isDisabled(Timestamp::nowUtc());
    using Action = QCoro::Task<> (UserActions::*)(AdminUserSummary);
    struct Entry {
        QString icon;
        QString label;
        Action action;
    };
    const QList<Entry> entries{
        {QStringLiteral("visibility"), QStringLiteral("View activity"), &UserActions::openUserActivity},
        {QStringLiteral("manage_accounts"), QStringLiteral("Change role"), &UserActions::changeUserRole},
        {QStringLiteral("tune"), QStringLiteral("Adjust token balance"), &UserActions::adjustUserTokens},
        {QStringLiteral("restart_alt"), QStringLiteral("Reset total spend"), &UserActions::resetUserSpend},
        {user.allowBackendGeneration ? QStringLiteral("cloud_done") : QStringLiteral("cloud_off"),
         user.allowBackendGeneration ? QStringLiteral("Cloud backend access: On") : QStringLiteral("Cloud backend access: Off"),
         &UserActions::toggleUserBackendAccess},
        {disabled ? QStringLiteral("lock_open") : QStringLiteral("lock"),
         disabled ? QStringLiteral("Enable access") : QStringLiteral("Disable access"), &UserActions::toggleUserDisabled},
        {QStringLiteral("logout"), QStringLiteral("Force sign-out"), &UserActions::forceSignOutUser},
        {QStringLiteral("password"), QStringLiteral("Send password reset"), &UserActions::sendResetPassword},
        {QStringLiteral("delete"), QStringLiteral("Delete user and data"), &UserActions::deleteUser},
    };
    for (int i = 0; i < entries.size(); ++i) {
        const bool destructive = i == entries.size() - 1;
        if (destructive) {
            auto* line = new QFrame(content);
            line->setFixedHeight(1);
            setThemedStyleSheet(line, [=](const AppPalette& pal) {
                return QStringLiteral("background: %1;").arg(pal.line.name(QColor::HexArgb));
            });
            v->addWidget(line);
        }
        auto* tile = actionTile(entries[i].icon, entries[i].label, destructive, content);
        QObject::connect(tile, &QPushButton::clicked, sheet, [sheet, i] { sheet->finish(i); });
        v->addWidget(tile);
    }
    sheet->setContent(content);
    auto answer = sheet->result();
    sheet->open(m_anchor);
    const auto result = co_await answer;
    if (!guard || !result) co_return;
    const int index = result->toInt();
    if (index < 0 || index >= entries.size()) co_return;
    detach((this->*entries[index].action)(user), "user action");
}

QCoro::Task<> UserActions::changeUserRole(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto* dialog = new Dialog(QStringLiteral("Change role"));
    dialog->setObjectName(QStringLiteral("admin.userActions.roleDialog"));
    auto* combo = new QComboBox;
    combo->setObjectName(QStringLiteral("admin.userActions.role"));
    const QList<UserRole> roles{UserRole::Owner, UserRole::Subscriber, UserRole::Free, UserRole::UndercoverBoss};
    for (const auto role : roles) combo->addItem(account_rules::roleLabel(role), int(role));
    combo->setCurrentIndex(int(roles.indexOf(user.parsedRole())));
    dialog->setContent(labelled(QStringLiteral("Role"), combo, nullptr));
    QPointer<QComboBox> ref(combo);
    auto roleTask = askDialog<UserRole>(m_anchor, dialog, QStringLiteral("Update"), [ref, user] {
        return ref ? UserRole(ref->currentData().toInt()) : user.parsedRole();
    });
    const auto role = co_await std::move(roleTask);
    if (!guard || !role) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::changeRole, [service = std::move(service), r = *role, id = user.id]() mutable { return service.updateUserRole(r, id); },
                     QStringLiteral("Role updated."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::adjustUserTokens(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto* dialog = new Dialog(QStringLiteral("Adjust token balance"));
    dialog->setObjectName(QStringLiteral("admin.userActions.tokenDialog"));
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("admin.userActions.tokens"));
    field->setPlaceholderText(QStringLiteral("e.g. 120"));
    field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    field->setText(user.balanceTokens ? QString::number(*user.balanceTokens) : QString());
    dialog->setContent(labelled(QStringLiteral("Token balance"), field, nullptr));
    QPointer<QLineEdit> ref(field);
    auto textTask = askDialog<QString>(m_anchor, dialog, QStringLiteral("Save"),
                                                  [ref] { return ref ? ref->text() : QString(); });
    const auto text = co_await std::move(textTask);
    if (!guard || !text) co_return;
    const auto input = rules::readTokenBalance(*text);
    if (!input.value) co_return m_context.showMessage(input.error);
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::adjustTokens,
                     [service = std::move(service), n = *input.value, id = user.id]() mutable { return service.setUserTokenBalance(n, id); },
                     QStringLiteral("Token balance updated."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::resetUserSpend(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto yesTask = confirm(m_anchor, QStringLiteral("Reset total spend"),
                                      QStringLiteral("Reset total spend for %1 to $0.00?").arg(user.displayEmail()),
                                      QStringLiteral("Reset"), ConfirmTone::Neutral);
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::resetSpend, [service = std::move(service), id = user.id]() mutable { return service.resetUserSpend(id); },
                     QStringLiteral("Total spend reset."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::toggleUserBackendAccess(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto* dialog = new Dialog(QStringLiteral("Cloud backend access"));
    dialog->setObjectName(QStringLiteral("admin.userActions.accessDialog"));
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Allow cloud generation"), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, row)));
    texts->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Lets this user queue jobs on the backend worker."), AppTheme::type().bodySmall,
                                   &AppPalette::ink, 0.6, row)));
    h->addLayout(texts, 1);
    auto* toggle = new ToggleSwitch(row);
    toggle->setObjectName(QStringLiteral("admin.userActions.allow"));
    toggle->setChecked(user.allowBackendGeneration);
    h->addWidget(toggle);
    dialog->setContent(row);
    QPointer<ToggleSwitch> ref(toggle);
    auto allowTask = askDialog<bool>(m_anchor, dialog, QStringLiteral("Save"),
                                                [ref, user] { return ref ? ref->isChecked() : user.allowBackendGeneration; });
    const auto allow = co_await std::move(allowTask);
    if (!guard || !allow) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::backendAccess,
                     [service = std::move(service), a = *allow, id = user.id]() mutable { return service.setUserBackendAccess(a, id); },
                     QStringLiteral("Cloud backend access updated."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::toggleUserDisabled(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    const bool disable = !user.isDisabled(Timestamp::nowUtc());
    const QString who = user.displayEmail();
    auto yesTask = confirm(
        m_anchor, disable ? QStringLiteral("Disable access") : QStringLiteral("Enable access"),
        disable ? QStringLiteral("Disable %1? They will be unable to sign in.").arg(who) : QStringLiteral("Enable %1 again?").arg(who),
        disable ? QStringLiteral("Disable") : QStringLiteral("Enable"), disable ? ConfirmTone::Destructive : ConfirmTone::Neutral);
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(disable ? UserAction::disable : UserAction::enable,
                     [service = std::move(service), disable, id = user.id]() mutable { return service.setUserDisabled(disable, id); },
                     disable ? QStringLiteral("User disabled.") : QStringLiteral("User enabled."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::forceSignOutUser(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto yesTask = confirm(m_anchor, QStringLiteral("Force sign-out"),
                                      QStringLiteral("Sign out %1 everywhere?").arg(user.displayEmail()),
                                      QStringLiteral("Sign out"), ConfirmTone::Neutral);
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::signOut, [service = std::move(service), id = user.id]() mutable { return service.forceSignOut(id); },
                     QStringLiteral("User signed out."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::sendResetPassword(AdminUserSummary user) {
    if (!requireService()) co_return;
    const QString email = user.email.value_or(QString()).trimmed();
    if (email.isEmpty()) co_return m_context.showMessage(QStringLiteral("This user has no email address."));
    const auto guard = m_lifetime.guard();
    auto yesTask = confirm(m_anchor, QStringLiteral("Send reset email"),
                                      QStringLiteral("Send a password reset email to %1?").arg(email), QStringLiteral("Send"),
                                      ConfirmTone::Neutral);
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::resetPassword,
                     [service = std::move(service), email, id = user.id]() mutable { return service.sendPasswordReset(email, id); },
                     QStringLiteral("Reset email sent."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::deleteUser(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    auto yesTask = confirm(
        m_anchor, QStringLiteral("Delete user"),
        QStringLiteral("Delete %1 and all of their data? This cannot be undone.").arg(user.displayEmail()),
        QStringLiteral("Delete"));
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes) co_return;
    SupabaseAdminService service = *m_context.adminService();
    {
        auto step = perform(UserAction::deleteUser, [service = std::move(service), id = user.id]() mutable { return service.deleteUser(id); },
                     QStringLiteral("User deleted."));
        co_await std::move(step);
    }
}

QCoro::Task<> UserActions::openUserActivity(AdminUserSummary user) {
    if (!requireService()) co_return;
    const auto guard = m_lifetime.guard();
    SupabaseAdminService service = *m_context.adminService();
    auto* dialog = new Dialog(user.displayEmail());
    dialog->setObjectName(QStringLiteral("admin.userActivity"));
    dialog->setDismissible(true);
    // As tall as the activity and the note need, scrolling only when the page is shorter.
    auto* scroll = new FittingScroll;
    scroll->setObjectName(QStringLiteral("admin.userActivity.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setFixedWidth(480 + 16);
    auto* body = new QWidget;
    body->setFixedWidth(480);
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    auto* error = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::coral, 1.0, body));
    error->setObjectName(QStringLiteral("admin.userActivity.error"));
    error->setWordWrap(true);
    error->hide();
    v->addWidget(error);
    auto* progress = new QProgressBar(body);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    v->addWidget(progress);
    scroll->setWidget(body);
    dialog->setContent(scroll);
    dialog->addCloseButton(QStringLiteral("Close"), ButtonVariant::kText);
    auto* save = dialog->addAnswerButton(QStringLiteral("Save note"), true, ButtonVariant::kFilled);
    save->setObjectName(QStringLiteral("admin.userActivity.save"));
    // Saving keeps the dialog open until the note is stored.
    QObject::disconnect(save, &QPushButton::clicked, dialog, nullptr);
    save->hide();
    QPointer<Dialog> dialogRef(dialog);
    auto note = std::make_shared<QPointer<QPlainTextEdit>>();
    QObject::connect(save, &QPushButton::clicked, dialog, [this, service, dialogRef, note, id = user.id] {
        if (!*note) return;
        const QString text = (*note)->toPlainText().trimmed();
        auto run = [](UserActions* self, SupabaseAdminService service, QPointer<Dialog> dialog, QString text,
                      QString id) -> QCoro::Task<> {
            const auto guard = self->m_lifetime.guard();
            try {
                co_await service.updateUserNote(text, id);
                if (!guard || !dialog) co_return;
                self->m_context.showMessage(QStringLiteral("Note updated."));
                dialog->dismiss();
            } catch (const std::exception& e) {
                if (guard && dialog) self->m_context.showMessage(failureMessage(QString::fromUtf8(e.what())));
            }
        };
        detach(run(this, service, dialogRef, text, id), "user note save");
    });
    auto closed = dialog->result();
    dialog->open(m_anchor);

    try {
        const AdminUserActivity activity = co_await service.fetchUserActivity(user.id);
        if (!guard || !dialogRef) co_return;
        progress->hide();
        auto section = [&](const QString& title, const QStringList& lines) {
            auto* box = new QWidget(body);
            box->setObjectName(QStringLiteral("admin.userActivity.section"));
            auto* bv = new QVBoxLayout(box);
            bv->setContentsMargins(0, 0, 0, 0);
            bv->setSpacing(2);
            if (lines.isEmpty()) {
                bv->addWidget(admin_widgets::plainText(new ToneLabel(title + QStringLiteral(": None yet."), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, box)));
            } else {
                bv->addWidget(admin_widgets::plainText(new ToneLabel(title, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, box)));
                for (const auto& line : lines) {
                    auto* l = admin_widgets::plainText(new ToneLabel(line, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, box));
                    l->setWordWrap(true);
                    bv->addWidget(l);
                }
            }
            v->addWidget(box);
        };
        QStringList decks, jobs, reports, events;
        for (const auto& d : activity.decks) decks << rules::activityDeckLine(d);
        for (const auto& j : activity.jobs) jobs << rules::activityJobLine(j);
        for (const auto& r : activity.reports) reports << rules::activityReportLine(r);
        for (const auto& e : activity.events) events << rules::activityEventLine(e);
        section(QStringLiteral("Recent decks"), decks);
        section(QStringLiteral("Recent jobs"), jobs);
        section(QStringLiteral("Recent reports"), reports);
        section(QStringLiteral("Recent events"), events);
        auto* edit = new QPlainTextEdit;
        edit->setObjectName(QStringLiteral("admin.userActivity.note"));
        edit->setTabChangesFocus(true);
        edit->setPlaceholderText(QStringLiteral("Add internal notes about this user"));
        edit->setPlainText(activity.note.value_or(QString()));
        const double line = QFontMetricsF(edit->font()).lineSpacing();
        const InputStyle input = AppTheme::light().input();
        edit->setMinimumHeight(input.multiLineHeight(2, line, edit->document()->documentMargin()));
        edit->setMaximumHeight(input.multiLineHeight(4, line, edit->document()->documentMargin()));
        v->addWidget(labelled(QStringLiteral("Admin note"), edit, body));
        *note = edit;
        save->show();
        // The dialog grows with what arrived (the scroll area's content alone does not tell it).
        scroll->updateGeometry();
    } catch (const std::exception& e) {
        if (!guard || !dialogRef) co_return;
        progress->hide();
        error->setFullText(failureMessage(QString::fromUtf8(e.what())));
        error->show();
        scroll->updateGeometry();
    }
    co_await closed;
}
