/*
 * Turns each admin operation into one call of an edge function and the reply into a value or an
 * exception. fetchUsers asks "list-users" and hands the reply to readUsers; the other operations
 * put their own fields into a JSON object and go through invokeAdminUserAction to "admin-user".
 * Both paths copy the client pointer, wait for an access token, test the pointer again and only
 * then send. An "error" in a reply is raised before anything else is read from it, so operations
 * that drop the reply still fail.
 */
#include "services/supabase_admin_service.h"

#include "services/function_session.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_functions.h"

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// A reply that is not an object passes, which lets readUsers go on to accept a bare list. An
// "error" of null counts as no error; one that json::text cannot read raises an exception with an
// empty message.
void raiseReplyError(const Json& reply) {
    if (!reply.is_object()) return;
    const Json& error = json::at(reply, "error");
    if (!error.is_null()) fail(json::text(error).value_or(QString()));
}

Json userIdField(const QString& userId) { return Json{{"user_id", userId}}; }

}  // namespace

SupabaseAdminService::SupabaseAdminService(SupabaseClient* client) : m_client(client) {}

QList<AdminUserSummary> SupabaseAdminService::readUsers(const Json& reply) {
    // The error test comes first so that {"error": "x"} raises "x" and not the general message
    // about an invalid response.
    raiseReplyError(reply);
    const Json& users = reply.is_object() ? json::at(reply, "users") : reply;
    if (!users.is_array()) fail(QStringLiteral("Invalid response from list-users."));
    QList<AdminUserSummary> result;
    result.reserve(qsizetype(users.size()));
    for (const Json& user : users) {
        // One entry that is not an object rejects the whole reply; the caller never gets a partial
        // list.
        if (!user.is_object()) fail(QStringLiteral("Invalid response from list-users."));
        result.append(AdminUserSummary::fromJson(user));
    }
    return result;
}

QCoro::Task<QList<AdminUserSummary>> SupabaseAdminService::fetchUsers() {
    // The copy lives in the coroutine frame, so nothing after the first wait reads the service
    // object, which may be gone by then.
    QPointer<SupabaseClient> client = m_client;
    const QString token = co_await functionsession::freshAccessToken(client, QStringLiteral("Sign in again to view users."));
    // Tested after the wait because the client may be destroyed while the token is being fetched;
    // the QPointer is then null.
    if (!client) fail(QStringLiteral("Supabase is not configured."));
    Json body = Json::object();
    body["limit"] = 200;
    body["token"] = token;
    const Json reply = co_await client->functions().invoke(QStringLiteral("list-users"), body, functionsession::headers(token));
    co_return readUsers(reply);
}

QCoro::Task<Json> SupabaseAdminService::invokeAdminUserAction(QString action, Json fields) {
    QPointer<SupabaseClient> client = m_client;
    const QString token =
        co_await functionsession::freshAccessToken(client, QStringLiteral("Sign in again to perform admin actions."));
    if (!client) fail(QStringLiteral("Supabase is not configured."));
    // Anything but an object is replaced by an empty one, since writing a value under a text key
    // needs an object.
    Json body = fields.is_object() ? fields : Json::object();
    body.erase("action");  // so that "action" and "token" follow the fields
    body.erase("token");
    body["action"] = action;
    body["token"] = token;
    const Json reply = co_await client->functions().invoke(QStringLiteral("admin-user"), body, functionsession::headers(token));
    raiseReplyError(reply);
    // Callers can rely on getting an object: a bare list or null becomes {}.
    co_return reply.is_object() ? reply : Json::object();
}

QCoro::Task<> SupabaseAdminService::deleteUser(QString userId) {
    co_await invokeAdminUserAction(QStringLiteral("delete_user"), userIdField(userId));
}

QCoro::Task<> SupabaseAdminService::sendPasswordReset(std::optional<QString> email, QString userId) {
    Json fields = userIdField(userId);
    // Without an address the key is left out altogether, and the user id alone names the account.
    if (email) fields["email"] = *email;
    co_await invokeAdminUserAction(QStringLiteral("reset_password"), fields);
}

QCoro::Task<> SupabaseAdminService::forceSignOut(QString userId) {
    co_await invokeAdminUserAction(QStringLiteral("sign_out"), userIdField(userId));
}

QCoro::Task<> SupabaseAdminService::setUserDisabled(bool disabled, QString userId) {
    // The flag picks the action name and is not sent itself: true sends "disable_user", false
    // "enable_user".
    co_await invokeAdminUserAction(disabled ? QStringLiteral("disable_user") : QStringLiteral("enable_user"),
                                   userIdField(userId));
}

QCoro::Task<> SupabaseAdminService::setUserBackendAccess(bool allow, QString userId) {
    Json fields = userIdField(userId);
    fields["allow_backend_generation"] = allow;
    co_await invokeAdminUserAction(QStringLiteral("set_backend_access"), fields);
}

QCoro::Task<> SupabaseAdminService::resetUserSpend(QString userId) {
    co_await invokeAdminUserAction(QStringLiteral("reset_spend"), userIdField(userId));
}

QCoro::Task<> SupabaseAdminService::setUserTokenBalance(qint64 tokens, QString userId) {
    Json fields = userIdField(userId);
    fields["tokens"] = tokens;
    co_await invokeAdminUserAction(QStringLiteral("set_tokens"), fields);
}

QCoro::Task<> SupabaseAdminService::updateUserRole(UserRole role, QString userId) {
    Json fields = userIdField(userId);
    fields["role"] = toString(role);
    co_await invokeAdminUserAction(QStringLiteral("update_role"), fields);
}

QCoro::Task<> SupabaseAdminService::updateUserNote(QString note, QString userId) {
    Json fields = userIdField(userId);
    // An empty note is still sent as "note", so the key is present in every request of this
    // action.
    fields["note"] = note;
    co_await invokeAdminUserAction(QStringLiteral("set_note"), fields);
}

QCoro::Task<AdminUserActivity> SupabaseAdminService::fetchUserActivity(QString userId) {
    // A reply with an "error" has already raised here, so fromJson sees only objects without one.
    const Json reply = co_await invokeAdminUserAction(QStringLiteral("get_activity"), userIdField(userId));
    co_return AdminUserActivity::fromJson(reply);
}
