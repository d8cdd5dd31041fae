#pragma once
// The token handling shared by the owner-facing edge-function callers: a signed-in session is
// required, it is refreshed first, and the fresh access token goes both into the body and into
// the Authorization header (with the anon key as "apikey" when one is configured).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

class SupabaseClient;

namespace functionsession {

// Throws `noSessionMessage` without a session and "Session expired. Sign in again." when the
// refresh fails. The token after the refresh, else the one held before it.
QCoro::Task<QString> freshAccessToken(QPointer<SupabaseClient> client, QString noSessionMessage);

QList<QPair<QByteArray, QByteArray>> headers(const QString& token);

}  // namespace functionsession
