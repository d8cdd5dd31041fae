#pragma once
// The admin console's client for user administration. It never touches the user tables: the
// "list-users" and "admin-user" edge functions do the work on the backend and check that the
// caller is an owner; this side sends a freshly refreshed access token with every call, builds
// the bodies and reads the replies. Failures are exceptions with one line of English.

#include "models/admin_user.h"
#include "models/user_role.h"
#include "platform/json_fwd.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class SupabaseClient;

class SupabaseAdminService {
public:
    explicit SupabaseAdminService(SupabaseClient* client);

    QCoro::Task<QList<AdminUserSummary>> fetchUsers();
    QCoro::Task<> deleteUser(QString userId);
    QCoro::Task<> sendPasswordReset(std::optional<QString> email, QString userId);
    QCoro::Task<> forceSignOut(QString userId);
    QCoro::Task<> setUserDisabled(bool disabled, QString userId);
    QCoro::Task<> setUserBackendAccess(bool allow, QString userId);
    QCoro::Task<> resetUserSpend(QString userId);
    QCoro::Task<> setUserTokenBalance(qint64 tokens, QString userId);
    QCoro::Task<> updateUserRole(UserRole role, QString userId);
    QCoro::Task<> updateUserNote(QString note, QString userId);
    QCoro::Task<AdminUserActivity> fetchUserActivity(QString userId);

    // The "list-users" reply: {"users": [...]} or a bare list; an "error" that is not null raises
    // its text; anything else raises "Invalid response from list-users.".
    static QList<AdminUserSummary> readUsers(const Json& reply);

private:
    // Sends `fields`, then "action", then "token" to "admin-user", the access token also in the
    // Authorization header (which is what the function trusts); the reply object (an empty one for
    // any other reply).
    QCoro::Task<Json> invokeAdminUserAction(QString action, Json fields);

    QPointer<SupabaseClient> m_client;
};
