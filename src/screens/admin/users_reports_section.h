#pragma once
// The "Users & reports" card: the service's accounts (each row opens the per-user actions) and
// the newest deck reports learners filed. Both lists load once after an owner first sees the
// console and again on their Refresh buttons or after a user action that changed them. A failed
// load counts as loaded: it shows its text in the list's box until the next refresh.

#include "models/admin_user.h"
#include "models/deck_feedback.h"
#include "screens/admin/admin_console_section.h"

#include <qcoro/qcorotask.h>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class ToneLabel;
class UserActions;

class UsersReportsSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    // One of the two lists and the state of its load.
    template <typename Row>
    struct ListState {
        QList<Row> rows;
        bool loading = false;
        bool loaded = false;
        std::optional<QString> error;
    };

    explicit UsersReportsSection(AdminContext& context, QWidget* parent = nullptr);
    ~UsersReportsSection() override;

    void start() override;
    void tabEntered() override;

    // Without force, a list that is loaded or loading is left alone. Never fail.
    QCoro::Task<> loadAdminUsers(bool force = false);
    QCoro::Task<> loadReports(bool force = false);
    void refreshAdminUsers();
    void refreshReports();

    const ListState<AdminUserSummary>& users() const { return m_users; }
    const ListState<DeckReportEntry>& reports() const { return m_reports; }
    UserActions& actions() const { return *m_actions; }

    // What a finished load hands over (also how a test shows a list without a backend).
    void applyUsers(QList<AdminUserSummary> users);
    void applyReports(QList<DeckReportEntry> reports);

private:
    struct ListView {
        ToneLabel* count = nullptr;
        QPushButton* refresh = nullptr;
        QStackedWidget* stack = nullptr;
        ToneLabel* message = nullptr;
        QWidget* rows = nullptr;
        QVBoxLayout* rowsLayout = nullptr;
    };

    void scheduleLoads();
    ListView buildList(const QString& title, const QString& name, QVBoxLayout* into);
    void showList(ListView& view, qsizetype count, bool loading, const std::optional<QString>& error,
                  const QString& emptyText, int height);
    void refreshUsersView();
    void refreshReportsView();
    QWidget* userRow(const AdminUserSummary& user);
    QWidget* reportRow(const DeckReportEntry& report);

    LifetimeToken m_lifetime;
    ListState<AdminUserSummary> m_users;
    ListState<DeckReportEntry> m_reports;
    ListView m_usersView;
    ListView m_reportsView;
    UserActions* m_actions;
};
