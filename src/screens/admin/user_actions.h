#pragma once
// What an owner does to one account from the users list: the actions sheet and its actions
// (role, token balance, total spend, cloud backend access, disabling, forced sign-out, password
// reset e-mail, deletion), each confirmed in a dialog and carried out by the user-administration
// function, which refuses anyone but an owner; and the activity dialog with the internal note.
// Every action works on the account as it was when the sheet opened.

#include "models/admin_user.h"
#include "platform/async.h"
#include "screens/admin/user_admin_rules.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>

class AdminContext;
class QWidget;

class UserActions final : public QObject {
    Q_OBJECT

public:
    // `refresh` reloads the lists a finished action changed.
    UserActions(AdminContext& context, QWidget* anchor, std::function<void(user_admin_rules::Refreshes)> refresh);
    ~UserActions() override;

    QCoro::Task<> openUserActions(AdminUserSummary user);

    QCoro::Task<> openUserActivity(AdminUserSummary user);
    QCoro::Task<> changeUserRole(AdminUserSummary user);
    QCoro::Task<> adjustUserTokens(AdminUserSummary user);
    QCoro::Task<> resetUserSpend(AdminUserSummary user);
    QCoro::Task<> toggleUserBackendAccess(AdminUserSummary user);
    QCoro::Task<> toggleUserDisabled(AdminUserSummary user);
    QCoro::Task<> forceSignOutUser(AdminUserSummary user);
    QCoro::Task<> sendResetPassword(AdminUserSummary user);
    QCoro::Task<> deleteUser(AdminUserSummary user);

private:
    // After the answer: runs the call, shows the outcome and reloads what it changed.
    QCoro::Task<> perform(user_admin_rules::UserAction action, std::function<QCoro::Task<>()> call, QString success);
    bool requireService();

    AdminContext& m_context;
    QWidget* m_anchor;
    std::function<void(user_admin_rules::Refreshes)> m_refresh;
    LifetimeToken m_lifetime;
};
