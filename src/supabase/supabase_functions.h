#pragma once
// Edge functions: POST /functions/v1/<name> with a JSON body.

#include "platform/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

class SupabaseClient;

class SupabaseFunctions {
public:
    explicit SupabaseFunctions(SupabaseClient* client) : m_client(client) {}

    // The reply's data: its JSON for a JSON reply, its text as a JSON string otherwise, null for
    // an empty body. `headers` are sent after the project's own and replace those of the same
    // name (a caller's "Authorization" wins). A status outside 2xx throws FunctionsError, whose
    // message is the function's own reason when the reply gives one.
    QCoro::Task<Json> invoke(QString name, Json body = Json::object(), QList<QPair<QByteArray, QByteArray>> headers = {});

private:
    SupabaseClient* m_client;
};
