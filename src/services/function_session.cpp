/*
 * Supplies the access token and the request headers for edge-function calls. freshAccessToken
 * insists on a valid session, refreshes it, and returns the token to pass to headers().
 */
#include "services/function_session.h"

#include "services/api_config.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <stdexcept>

namespace functionsession {

QCoro::Task<QString> freshAccessToken(QPointer<SupabaseClient> client, QString noSessionMessage) {
    if (!client) throw std::runtime_error("Supabase is not configured.");
    const std::optional<AuthSession> session = client->auth().currentSession();
    if (!session || !session->isValid()) throw std::runtime_error(noSessionMessage.toStdString());
    // Copied before the suspension, because the refresh may replace or drop the session.
    const QString remembered = session->accessToken;

    bool refreshed = true;
    try {
        co_await client->auth().refreshSession();
    } catch (...) {
        refreshed = false;
    }
    if (!refreshed) throw std::runtime_error("Session expired. Sign in again.");
    // The client may have been destroyed while the refresh was awaited; the QPointer is then null
    // and must be tested again before use.
    if (!client) throw std::runtime_error("Supabase is not configured.");
    if (const auto current = client->auth().currentSession(); current && current->isValid()) {
        co_return current->accessToken;
    }
    co_return remembered;
}

QList<QPair<QByteArray, QByteArray>> headers(const QString& token) {
    QList<QPair<QByteArray, QByteArray>> result;
    const QString anonKey = ApiConfig::supabaseAnonKey().value_or(QString());
    if (!anonKey.isEmpty()) result.append({"apikey", anonKey.toUtf8()});
    result.append({"Authorization", "Bearer " + token.toUtf8()});
    return result;
}

}  // namespace functionsession
