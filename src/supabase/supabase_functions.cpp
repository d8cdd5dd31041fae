/*
 * Calls an edge function with a JSON POST and decodes success and failure replies alike, as the
 * result or as the details of a FunctionsError.
 */
#include "supabase/supabase_functions.h"

#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QUrl>

namespace {

Json decodeReply(const HttpReply& reply) {
    if (reply.body.isEmpty()) return nullptr;
    if (reply.isJson()) {
        Json parsed = json::parse(reply.body);
        // A reply labelled JSON that does not parse is handed on as text below.
        if (!parsed.is_discarded()) return parsed;
    }
    return Json(QString::fromUtf8(reply.body));
}

}  // namespace

QCoro::Task<Json> SupabaseFunctions::invoke(QString name, Json body, QList<QPair<QByteArray, QByteArray>> headers) {
    SupabaseClient* client = m_client;
    HttpRequest request;
    request.method = "POST";
    request.url = client->endpoint(QString::fromUtf8("functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    request.headers = {{"Content-Type", "application/json"}};
    for (const auto& h : headers) {
        // A caller's "content-type" replaces the default this way, and of two entries with the
        // same name the later one stays.
        request.headers.removeIf([&](const auto& existing) { return existing.first.compare(h.first, Qt::CaseInsensitive) == 0; });
        request.headers.append(h);
    }
    request.body = json::dump(body);
    const HttpReply reply = co_await client->send(std::move(request));
    if (!reply.isSuccess()) throw FunctionsError(reply.status, decodeReply(reply), reply.reasonPhrase);
    co_return decodeReply(reply);
}
