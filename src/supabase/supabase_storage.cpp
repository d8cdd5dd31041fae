/*
 * Turns object operations on one storage bucket into HTTP requests sent through the shared client.
 * Each path goes through normalisePath() and is then percent-encoded for a URL, or placed in a
 * JSON body when removing. The coroutines build the whole request, wait once for the reply, and
 * turn an unsuccessful one into a StorageError. After that wait they touch only locals, so they do
 * not depend on the bucket object still existing.
 */
#include "supabase/supabase_storage.h"

#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

namespace {

// The message falls back in order: the JSON "message", the raw body if it is not JSON, the reason
// phrase, then a fixed sentence with the HTTP status. A JSON body without a message is therefore
// not shown raw.
StorageError storageErrorFromReply(const HttpReply& reply) {
    const Json body = reply.isJson() ? json::parse(reply.body) : Json();
    // The storage service answers 400 for most refusals and puts the real status in "statusCode".
    int status = reply.status;
    // An HTTP 400 whose body carries statusCode 404 is reported as 404.
    if (const auto code = json::integer(json::at(body, "statusCode"))) status = int(*code);
    const QString code = json::nonBlankText(json::at(body, "error"))
                             .value_or(json::nonBlankText(json::at(body, "code")).value_or(QString()));
    QString message = json::nonBlankText(json::at(body, "message")).value_or(QString());
    if (message.isEmpty() && !reply.isJson()) message = QString::fromUtf8(reply.body).trimmed();
    if (message.isEmpty()) message = reply.reasonPhrase;
    if (message.isEmpty()) message = QString::fromUtf8("Storage request failed (%1).").arg(reply.status);
    return StorageError(status, code, message);
}

}  // namespace

SupabaseStorageBucket::SupabaseStorageBucket(SupabaseClient* client, QString bucket)
    : m_client(client), m_bucket(std::move(bucket)) {}

// "/a//b/" becomes "a/b" and "//" gives none. Only whole segments are refused, so "a..b" passes.
std::optional<QString> SupabaseStorageBucket::normalisePath(const QString& path) {
    const QStringList segments = path.split('/', Qt::SkipEmptyParts);
    if (segments.isEmpty()) return std::nullopt;
    for (const QString& s : segments)
        if (s == QLatin1String(".") || s == QLatin1String("..")) return std::nullopt;
    return segments.join('/');
}

QString SupabaseStorageBucket::encodePath(const QString& normalisedPath) {
    QStringList parts;
    // Encoding the whole path at once would turn its slashes into %2F; by segment, "a b/c" becomes
    // "a%20b/c".
    for (const QString& s : normalisedPath.split('/')) parts.append(QString::fromLatin1(QUrl::toPercentEncoding(s)));
    return parts.join('/');
}

QString SupabaseStorageBucket::objectPath(const QString& path) const {
    const auto normal = normalisePath(path);
    if (!normal) throw StorageError(400, QString::fromUtf8("InvalidKey"), QString::fromUtf8("Invalid object path: ") + path);
    return QString::fromLatin1(QUrl::toPercentEncoding(m_bucket)) + '/' + encodePath(*normal);
}

QCoro::Task<QString> SupabaseStorageBucket::upload(QString path, QByteArray bytes, QString contentType,
                                                   QString cacheControl, bool upsert) {
    SupabaseClient* client = m_client;
    // Built before the wait because it reads m_bucket. It is returned only if the reply names no
    // "Key".
    const QString fallbackKey = m_bucket + '/' + normalisePath(path).value_or(path);
    HttpRequest request;
    request.method = "POST";
    request.url = client->endpoint(QString::fromUtf8("storage/v1/object/") + objectPath(path));
    request.headers = {{"Content-Type", contentType.toUtf8()},
                       {"Cache-Control", "max-age=" + cacheControl.toUtf8()},
                       {"x-upsert", upsert ? "true" : "false"}};
    request.body = std::move(bytes);
    const HttpReply reply = co_await client->send(std::move(request));
    if (!reply.isSuccess()) throw storageErrorFromReply(reply);
    const Json body = json::parse(reply.body);
    co_return json::nonBlankText(json::at(body, "Key")).value_or(fallbackKey);
}

QCoro::Task<QByteArray> SupabaseStorageBucket::download(QString path) {
    SupabaseClient* client = m_client;
    HttpRequest request;
    request.url = client->endpoint(QString::fromUtf8("storage/v1/object/") + objectPath(path));
    const HttpReply reply = co_await client->send(std::move(request));
    if (!reply.isSuccess()) throw storageErrorFromReply(reply);
    co_return reply.body;
}

QCoro::Task<Json> SupabaseStorageBucket::remove(QStringList paths) {
    SupabaseClient* client = m_client;
    Json prefixes = Json::array();
    // Every path is checked before the request exists, so one bad path throws and nothing is
    // removed. The names travel in JSON and so stay unencoded.
    for (const QString& p : paths) {
        const auto normal = normalisePath(p);
        if (!normal) throw StorageError(400, QString::fromUtf8("InvalidKey"), QString::fromUtf8("Invalid object path: ") + p);
        prefixes.push_back(*normal);
    }
    HttpRequest request;
    request.method = "DELETE";
    request.url = client->endpoint(QString::fromUtf8("storage/v1/object/") + QString::fromLatin1(QUrl::toPercentEncoding(m_bucket)));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(Json{{"prefixes", prefixes}});
    const HttpReply reply = co_await client->send(std::move(request));
    if (!reply.isSuccess()) throw storageErrorFromReply(reply);
    // A successful reply without a body counts as an empty list.
    co_return reply.body.isEmpty() ? Json::array() : json::parse(reply.body);
}

// Unlike the requests, this does not throw on an invalid path: the address then ends with the
// bucket and a slash.
QUrl SupabaseStorageBucket::getPublicUrl(const QString& path) const {
    const QString normal = normalisePath(path).value_or(QString());
    return m_client->endpoint(QString::fromUtf8("storage/v1/object/public/") + QString::fromLatin1(QUrl::toPercentEncoding(m_bucket)) +
                              '/' + encodePath(normal));
}
