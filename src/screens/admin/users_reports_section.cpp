/*
 * Shows two boxed lists, user accounts and deck reports, each drawn from a ListState holding its
 * rows, load flags and error. A load sets those fields and then has the box redrawn, which picks a
 * page and rebuilds the rows. Loads start from a queued check when the console starts or its tab
 * is entered, from a Refresh button, or from the callback given to UserActions. Each load tests a
 * lifetime guard after its await, since the section may be destroyed while the request runs.
 */
#include "screens/admin/users_reports_section.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"

#include "screens/admin/user_actions.h"
#include "screens/admin/user_admin_rules.h"
#include "services/deck_feedback_services.h"
#include "services/supabase_admin_service.h"
#include "uikit/busy_spinner.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace rules = user_admin_rules;

namespace {


// A bordered box, used for the rows and for the lists themselves. The rule selects by object name
// because QLabel is also a QFrame, and a plain QFrame selector would draw the border round the
// labels inside too.
QFrame* framedRow(const QString& name, QWidget* parent) {
    auto* box = new QFrame(parent);
    box->setObjectName(name);
    setThemedStyleSheet(box, [=](const AppPalette& pal) {
        // A dot in a style sheet selector starts a class name, so the name's dots are escaped:
        // "admin.users.row" becomes "admin\.users\.row". HexArgb keeps the alpha of the palette
        // colours.
        return QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; background: %3; }")
            .arg(QString(name).replace(u'.', QStringLiteral("\\.")), pal.line.name(QColor::HexArgb),
                 pal.surface.name(QColor::HexArgb));
    });
    return box;
}

QLabel* iconLabel(const QString& icon, QColor AppPalette::*tone, QWidget* parent) {
    auto* label = admin_widgets::plainText(new QLabel(parent));
    label->setObjectName(QStringLiteral("admin.rowIcon"));
    Icons::setName(label, icon);
    followTheme(label, "themeRule.pixmap", [label, icon, tone](const AppPalette& pal) {
        label->setPixmap(Icons::icon(icon, pal.*tone, 20).pixmap(20, 20));
    });
    label->setFixedSize(20, 20);
    return label;
}

}  // namespace

UsersReportsSection::UsersReportsSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    setObjectName(QStringLiteral("admin.users"));
    m_actions = new UserActions(context, this, [this](rules::Refreshes r) {
        if (r.users) refreshAdminUsers();
        if (r.reports) refreshReports();
    });
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    m_usersView = buildList(QStringLiteral("Users"), QStringLiteral("users"), v);
    m_reportsView = buildList(QStringLiteral("Reports"), QStringLiteral("reports"), v);
    connect(m_usersView.refresh, &QPushButton::clicked, this, &UsersReportsSection::refreshAdminUsers);
    connect(m_reportsView.refresh, &QPushButton::clicked, this, &UsersReportsSection::refreshReports);
    refreshUsersView();
    refreshReportsView();
}

// Ends the guards held by loads in flight before the members go, so a load that resumes later
// returns without writing to them.
UsersReportsSection::~UsersReportsSection() { m_lifetime.end(); }

void UsersReportsSection::start() { scheduleLoads(); }

// Entering the tab starts the loads that start() skipped because the viewer wasn't an owner yet; a
// list already loaded, even with an error, is left as it is.
void UsersReportsSection::tabEntered() { scheduleLoads(); }

// Each list not yet loaded nor loading gets one load after the current frame, if the console is
// still there and still an owner's then.
void UsersReportsSection::scheduleLoads() {
    if (!context().isOwnerView()) return;
    const auto due = [](const auto& list) { return !list.loaded && !list.loading; };
    if (!due(m_users) && !due(m_reports)) return;
    // Passing this as the context object makes Qt drop the queued call if the section is destroyed
    // first. The tests are repeated inside because another call may have begun a load meanwhile:
    // of two queued checks, the first sets the flags as soon as it starts its loads, and the
    // second finds nothing due.
    QMetaObject::invokeMethod(
        this,
        [this, due] {
            if (!context().isOwnerView()) return;
            if (due(m_users)) detach(loadAdminUsers(), "users load");
            if (due(m_reports)) detach(loadReports(), "reports load");
        },
        Qt::QueuedConnection);
}

// A QCoro task runs at once up to its first await, so loading is set and the spinner shown before
// the caller continues. force overrides loaded but not loading, which keeps it to one request at a
// time.
QCoro::Task<> UsersReportsSection::loadAdminUsers(bool force) {
    if (m_users.loading || (m_users.loaded && !force)) co_return;
    m_users.loading = true;
    m_users.error.reset();
    refreshUsersView();
    // A copy: the console (and the service it owns) may go while the request runs.
    std::optional<SupabaseAdminService> service;
    if (auto* shared = context().adminService()) service = *shared;
    // Without a service the list still counts as loaded, so entering the tab again doesn't retry;
    // Refresh does.
    if (!service) {
        m_users.error = admin_rules::kNotConfigured;
        m_users.loaded = true;
        m_users.loading = false;
        refreshUsersView();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    try {
        // The result goes into a local first; assigning it straight to m_users.rows would write to
        // a member before the guard is tested.
        auto users = co_await service->fetchUsers();
        if (!guard) co_return;
        m_users.rows = std::move(users);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_users.error = failureMessage(QString::fromUtf8(e.what()));
        // Dropping the old rows makes the count and the box height agree with a failed load: 0
        // total, with the error text in the box.
        m_users.rows.clear();
    }
    m_users.loaded = true;
    m_users.loading = false;
    refreshUsersView();
}

// Follows the same steps as loadAdminUsers on the reports' own state, so the two can run side by
// side and one can fail without the other. Keep them in step when changing the order.
QCoro::Task<> UsersReportsSection::loadReports(bool force) {
    if (m_reports.loading || (m_reports.loaded && !force)) co_return;
    m_reports.loading = true;
    m_reports.error.reset();
    refreshReportsView();
    std::optional<DeckReportService> service;
    if (auto* shared = context().reportService()) service = *shared;
    if (!service) {
        m_reports.error = admin_rules::kNotConfigured;
        m_reports.loaded = true;
        m_reports.loading = false;
        refreshReportsView();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    try {
        auto reports = co_await service->fetchReports();
        if (!guard) co_return;
        m_reports.rows = std::move(reports);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_reports.error = failureMessage(QString::fromUtf8(e.what()));
        m_reports.rows.clear();
    }
    m_reports.loaded = true;
    m_reports.loading = false;
    refreshReportsView();
}

// If a load is already running, the forced call returns at once; that load sets loaded again when
// it ends.
void UsersReportsSection::refreshAdminUsers() {
    m_users.loaded = false;
    detach(loadAdminUsers(true), "users load");
}

void UsersReportsSection::refreshReports() {
    m_reports.loaded = false;
    detach(loadReports(true), "reports load");
}

// Clears any error, since showList would otherwise prefer it to the rows. loading is left alone:
// called during a load, the spinner stays up and that load's outcome later replaces these rows.
void UsersReportsSection::applyUsers(QList<AdminUserSummary> users) {
    m_users.rows = std::move(users);
    m_users.error.reset();
    m_users.loaded = true;
    refreshUsersView();
}

void UsersReportsSection::applyReports(QList<DeckReportEntry> reports) {
    m_reports.rows = std::move(reports);
    m_reports.error.reset();
    m_reports.loaded = true;
    refreshReportsView();
}

// Builds the header and box of one list and returns pointers to the parts that change; the widgets
// belong to their Qt parents. name goes into the object names, so "users" gives
// "admin.users.count". The stack's pages are added in the order spinner, message, rows, and
// showList selects them by the indexes 0, 1 and 2.
UsersReportsSection::ListView UsersReportsSection::buildList(const QString& title, const QString& name, QVBoxLayout* into) {
    ListView view;
    auto* header = new QWidget(this);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(admin_widgets::plainText(new ToneLabel(title, AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, header)), 1);
    view.count = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, header));
    view.count->setObjectName(QStringLiteral("admin.%1.count").arg(name));
    h->addWidget(view.count);
    view.refresh = new QPushButton(QStringLiteral("Refresh"), header);
    view.refresh->setObjectName(QStringLiteral("admin.%1.refresh").arg(name));
    view.refresh->setProperty(ButtonVariant::kProperty, QString::fromLatin1(ButtonVariant::kOutlined));
    view.refresh->setCursor(Qt::PointingHandCursor);
    h->addWidget(view.refresh);
    into->addWidget(header);

    auto* frame = framedRow(QStringLiteral("admin.%1.box").arg(name), this);
    auto* fl = new QVBoxLayout(frame);
    fl->setContentsMargins(1, 1, 1, 1);
    view.stack = new QStackedWidget(frame);
    fl->addWidget(view.stack);
    auto* spinnerPage = new QWidget(view.stack);
    auto* sl = new QVBoxLayout(spinnerPage);
    sl->addWidget(new BusySpinner(24, 3, spinnerPage), 0, Qt::AlignCenter);
    view.stack->addWidget(spinnerPage);
    view.message = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, view.stack));
    view.message->setObjectName(QStringLiteral("admin.%1.message").arg(name));
    view.message->setAlignment(Qt::AlignCenter);
    view.message->setWordWrap(true);
    view.stack->addWidget(view.message);
    auto* scroll = new QScrollArea(view.stack);
    scroll->setObjectName(QStringLiteral("admin.%1.scroll").arg(name));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Made without a parent because setWidget below takes ownership. Its layout has to be in place
    // before that call, as Qt requires.
    view.rows = new QWidget;
    view.rows->setAutoFillBackground(false);
    view.rowsLayout = new QVBoxLayout(view.rows);
    view.rowsLayout->setContentsMargins(6, 6, 6, 6);
    view.rowsLayout->setSpacing(6);
    scroll->setWidget(view.rows);
    view.stack->addWidget(scroll);
    into->addWidget(frame);
    return view;
}

// Picks the page by priority: loading, then error, then empty, then rows. During a reload the
// spinner therefore hides the old rows, while the count still gives their number. The height is
// set on the stack's parent, which must stay the frame made in buildList.
void UsersReportsSection::showList(ListView& view, qsizetype count, bool loading, const std::optional<QString>& error,
                                   const QString& emptyText, int height) {
    view.count->setFullText(QString::number(count) + QStringLiteral(" total"));
    view.refresh->setText(loading ? QStringLiteral("Loading") : QStringLiteral("Refresh"));
    view.refresh->setEnabled(!loading);
    // The frame's line is drawn inside the box's height.
    view.stack->parentWidget()->setFixedHeight(height);
    if (loading) {
        view.stack->setCurrentIndex(0);
    } else if (error) {
        view.message->setTone(&AppPalette::ink, 0.9);
        view.message->setFullText(*error);
        view.stack->setCurrentIndex(1);
    } else if (count == 0) {
        view.message->setTone(&AppPalette::ink, 0.6);
        view.message->setFullText(emptyText);
        view.stack->setCurrentIndex(1);
    } else {
        view.stack->setCurrentIndex(2);
    }
}

void UsersReportsSection::refreshUsersView() {
    showList(m_usersView, m_users.rows.size(), m_users.loading, m_users.error, QStringLiteral("No users found."),
             rules::usersBoxHeight(m_users.rows.size()));
    while (auto* item = m_usersView.rowsLayout->takeAt(0)) {
        // takeAt hands over only the layout item, so widget and item are freed separately, and the
        // stretch item has no widget. deleteLater matters because the redraw may be running inside
        // a click on one of these rows.
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& user : m_users.rows) m_usersView.rowsLayout->addWidget(userRow(user));
    m_usersView.rowsLayout->addStretch(1);
}

void UsersReportsSection::refreshReportsView() {
    showList(m_reportsView, m_reports.rows.size(), m_reports.loading, m_reports.error, QStringLiteral("No reports yet."),
             rules::reportsBoxHeight(m_reports.rows.size()));
    while (auto* item = m_reportsView.rowsLayout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& report : m_reports.rows) m_reportsView.rowsLayout->addWidget(reportRow(report));
    m_reportsView.rowsLayout->addStretch(1);
}

QWidget* UsersReportsSection::userRow(const AdminUserSummary& user) {
    auto* box = framedRow(QStringLiteral("admin.users.row"), m_usersView.rows);
    box->setProperty("userId", user.id);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(10, 4, 4, 4);
    h->setSpacing(10);
    h->addWidget(iconLabel(QStringLiteral("person"), &AppPalette::ink, box));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* email = admin_widgets::plainText(new ToneLabel(user.displayEmail(), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, box));
    email->setElided(true);
    texts->addWidget(email);
    auto* detail = admin_widgets::plainText(new ToneLabel(rules::userDetailLine(user, Timestamp::nowUtc()), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, box));
    detail->setObjectName(QStringLiteral("admin.users.detail"));
    detail->setElided(true);
    texts->addWidget(detail);
    h->addLayout(texts, 1);
    auto* manage = new QToolButton(box);
    manage->setObjectName(QStringLiteral("admin.users.manage"));
    manage->setAutoRaise(true);
    manage->setToolTip(QStringLiteral("Manage user"));
    manage->setCursor(Qt::PointingHandCursor);
    setThemedIcon(manage, [](const AppPalette& pal) { return Icons::icon(QStringLiteral("more_vert"), pal.ink, 18); });
    manage->setIconSize(QSize(18, 18));
    // Captures the user by value: the list may be replaced, and the reference with it, long before
    // the click.
    connect(manage, &QToolButton::clicked, this, [this, user] { detach(m_actions->openUserActions(user), "user actions"); });
    h->addWidget(manage);
    return box;
}

QWidget* UsersReportsSection::reportRow(const DeckReportEntry& report) {
    auto* box = framedRow(QStringLiteral("admin.reports.row"), m_reportsView.rows);
    // 64 - 8 = 56 px, set as a minimum so larger text can still make the row taller.
    box->setMinimumHeight(rules::kReportRowHeight - 8);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(10, 6, 10, 6);
    h->setSpacing(10);
    h->addWidget(iconLabel(QStringLiteral("report"), &AppPalette::coral, box));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* title = admin_widgets::plainText(new ToneLabel(rules::reportTitle(report), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, box));
    title->setElided(true);
    texts->addWidget(title);
    auto* detail = admin_widgets::plainText(new ToneLabel(rules::reportDetailLine(report), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, box));
    detail->setElided(true);
    texts->addWidget(detail);
    h->addLayout(texts, 1);
    return box;
}
