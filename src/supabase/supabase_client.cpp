/*
 * Carries table queries, procedure calls and the sub-clients' requests to one backend project over
 * a shared network manager. rpc() builds a request for executePostgrest(), which turns the reply
 * into JSON or a PostgrestError. Below it, send() chooses the bearer token and may repeat a
 * refused request once after a session refresh, and sendOnce() does the network call itself. A
 * reply with an HTTP status travels back up as a value, while a timeout or a missing status leaves
 * sendOnce() as a SupabaseError.
 */
#include "supabase/supabase_client.h"

#include "platform/clock.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_functions.h"
#include "supabase/supabase_realtime.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace {

constexpr char kClientInfo[] = "tivorn-supabase/0.1";

// HTTP header names ignore case, so "Authorization" and "authorization" count as the same header
// here.
bool hasHeader(const HttpHeaders& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// A refusal that a fresh access token can cure.
bool isExpiredTokenRefusal(const HttpReply& reply) {
    return reply.status == 401;
}

// A blank body, as a write without returned rows can give, becomes JSON null instead of a parse
// failure.
Json parseRows(const HttpReply& reply) {
    if (reply.body.trimmed().isEmpty()) return nullptr;
    Json parsed = json::parse(reply.body);
    if (parsed.is_discarded())
        throw PostgrestError(QString::fromUtf8("PGRSTJSON"), QString::fromUtf8("The server's reply is not valid JSON."), {}, {}, reply.status);
    return parsed;
}

}  // namespace

// The first match wins. An absent header gives an empty array, which looks the same as a header
// sent empty.
QByteArray HttpReply::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

// A substring test, so "application/vnd.pgrst.object+json; charset=utf-8" counts as JSON as well
// as "application/json".
bool HttpReply::isJson() const {
    const QByteArray type = header("content-type").toLower();
    return type.contains("json");
}

PostgrestError postgrestErrorFromReply(const HttpReply& reply) {
    const Json body = json::parse(reply.body);
    if (body.is_object()) {
        QString message = json::text(json::at(body, "message")).value_or(QString());
        if (message.isEmpty()) message = reply.reasonPhrase;
        return PostgrestError(json::text(json::at(body, "code")).value_or(QString()), message,
                              json::text(json::at(body, "details")).value_or(QString()),
                              json::text(json::at(body, "hint")).value_or(QString()), reply.status);
    }
    // The body is not a JSON object, for example a proxy's HTML page. Its first 300 characters
    // serve as the message, then the reason phrase, which HTTP/2 does not send, and last a text
    // naming the status.
    QString message = QString::fromUtf8(reply.body).trimmed().left(300);
    if (message.isEmpty()) message = reply.reasonPhrase;
    if (message.isEmpty()) message = QString::fromUtf8("Request failed (%1).").arg(reply.status);
    return PostgrestError(QString(), message, QString(), QString(), reply.status);
}

// m_clock is taken from m_options, since the options parameter has been moved from by then; this
// relies on m_options being declared before m_clock.
SupabaseClient::SupabaseClient(const QUrl& url, const QString& anonKey, SupabaseClientOptions options, QObject* parent)
    : QObject(parent),
      m_url(url),
      m_anonKey(anonKey),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : &Clock::system()),
      m_network(new QNetworkAccessManager(this)) {
    // A trailing slash would double the one endpoint() adds.
    QString path = m_url.path();
    while (path.endsWith('/')) path.chop(1);
    m_url.setPath(path);
    auto storage = m_options.sessionStorage ? m_options.sessionStorage : SessionStorage::createDefault();
    // Auth has to exist before realtime, whose constructor connects to auth().authStateChanged.
    m_auth = new SupabaseAuth(this, std::move(storage), m_options.autoRefreshToken);
    m_functions = new SupabaseFunctions(this);
    m_realtime = new SupabaseRealtime(this);
}

SupabaseClient::~SupabaseClient() {
    // A request still waiting would otherwise never end: its reply goes with the network manager
    // without finishing, and the coroutines awaiting it (with all they hold) are never resumed.
    // Aborting resumes them right here, each with a failure, while what they use still exists.
    abortReplies(m_network->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly));
    // SupabaseFunctions is not a QObject, so no parent deletes it. It goes after the aborts, once
    // the waiting calls have been resumed.
    delete m_functions;
}

PostgrestQuery SupabaseClient::from(const QString& table) {
    return PostgrestQuery(this, table);
}

SupabaseStorageBucket SupabaseClient::storage(const QString& bucket) {
    return SupabaseStorageBucket(this, bucket);
}

QUrl SupabaseClient::endpoint(const QString& encodedPath, const QString& encodedQuery) const {
    QString text = m_url.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment) + '/' + encodedPath;
    if (!encodedQuery.isEmpty()) text += '?' + encodedQuery;
    return QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
}

// Not a coroutine: the request is complete before executePostgrest() can suspend, so the
// references to name and args need not outlive this call. Null args are sent as an empty object.
QCoro::Task<Json> SupabaseClient::rpc(const QString& name, const Json& args) {
    PostgrestRequest request;
    request.method = "POST";
    request.path = QString::fromUtf8("rest/v1/rpc/") + QString::fromLatin1(PostgrestQuery::encode(name));
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = json::dump(args.is_null() ? Json::object() : args);
    return executePostgrest(std::move(request));
}

QCoro::Task<Json> SupabaseClient::executePostgrest(PostgrestRequest request) {
    HttpRequest http;
    http.method = request.method;
    http.url = endpoint(request.path, QString::fromLatin1(request.encodedQuery()));
    http.headers = request.headers;
    http.body = request.body;
    const HttpReply reply = co_await send(std::move(http));
    if (!reply.isSuccess()) throw postgrestErrorFromReply(reply);
    Json rows = parseRows(reply);
    // No rows give null, one row gives that row without its array, and two rows raise PGRST116
    // with status 406. JSON that is not an array passes through unchanged.
    if (request.shape == PostgrestRequest::Shape::MaybeSingle) {
        if (rows.is_array()) {
            if (rows.empty()) co_return Json(nullptr);
            if (rows.size() == 1) co_return rows.front();
            throw PostgrestError(QString::fromUtf8("PGRST116"), QString::fromUtf8("JSON object requested, multiple (or no) rows returned"),
                                 QString::fromUtf8("Results contain %1 rows, application/vnd.pgrst.object+json requires 1 row").arg(rows.size()),
                                 QString(), 406);
        }
    }
    co_return rows;
}

QCoro::Task<HttpReply> SupabaseClient::send(HttpRequest request) {
    QString token;
    switch (request.bearer) {
    case HttpRequest::Bearer::Session: token = co_await m_auth->accessTokenForRequest(); break;
    case HttpRequest::Bearer::AnonKey: token = m_anonKey; break;
    case HttpRequest::Bearer::None: break;
    }
    // The request is copied rather than moved, because the repeat below needs it whole.
    HttpReply reply = co_await sendOnce(request, token);
    // A refresh helps only if the refused token was the session's current one. An explicit
    // Authorization header means the token was never sent, and a token that differs from the
    // session's means the session has changed since, so in both cases the refusal is returned.
    if (request.bearer == HttpRequest::Bearer::Session && isExpiredTokenRefusal(reply) && m_auth->currentSession() &&
        token == m_auth->currentSession()->accessToken && !hasHeader(request.headers, "authorization")) {
        // One repeat at most: a second 401 goes to the caller. AuthError alone is caught, so a
        // transport failure of the repeated request still reaches the caller as SupabaseError.
        try {
            const AuthSession fresh = co_await m_auth->refreshSession();
            reply = co_await sendOnce(request, fresh.accessToken);
        } catch (const AuthError&) {
            // The refusal stands; the caller sees the server's answer.
        }
    }
    co_return reply;
}

// Removing the old entry first, whatever its case, keeps one entry per name.
void SupabaseClient::setCommonHeader(const QByteArray& name, const QByteArray& value) {
    m_commonHeaders.removeIf([&name](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    if (!value.isEmpty()) m_commonHeaders.append({name, value});
}

QCoro::Task<HttpReply> SupabaseClient::sendOnce(HttpRequest request, QString bearerToken) {
    QNetworkRequest req(request.url);
    req.setRawHeader("X-Client-Info", kClientInfo);
    if (request.url.path().contains(QLatin1String("/auth/v1/"))) req.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
    if (!hasHeader(request.headers, "apikey")) req.setRawHeader("apikey", m_anonKey.toUtf8());
    if (!bearerToken.isEmpty() && !hasHeader(request.headers, "authorization"))
        req.setRawHeader("Authorization", "Bearer " + bearerToken.toUtf8());
    // setRawHeader() replaces an earlier value of the same name, so this order is the precedence:
    // the project's headers, then the common ones, then the request's own.
    for (const auto& [key, value] : m_commonHeaders) req.setRawHeader(key, value);
    for (const auto& [key, value] : request.headers) req.setRawHeader(key, value);
    // A 3xx reply is returned as it stands, and the key and bearer token are not carried on to the
    // redirect's target.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // The coroutine may resume from within one of the reply's own signals, so the reply is
    // released with deleteLater() rather than deleted on the spot.
    std::unique_ptr<QNetworkReply, QScopedPointerDeleteLater> reply(
        request.body.isEmpty() && (request.method == "GET" || request.method == "DELETE")
            ? m_network->sendCustomRequest(req, request.method)
            : m_network->sendCustomRequest(req, request.method, request.body));
    const ReplyTimeout* timeout = ReplyTimeout::watch(reply.get(), m_options.timeouts);
    co_await reply.get();

    HttpReply out;
    // Checked before the status, because a reply cut off while its body was arriving can already
    // have a status and would pass as complete.
    if (timeout->hasFired())
        throw SupabaseError(QString::fromUtf8("Network request failed: the backend %1.").arg(timeout->description()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // QNetworkReply also reports an error for a 404 or 500, so the missing status, not the error,
    // marks a transport failure.
    if (!status.isValid()) throw SupabaseError(QString::fromUtf8("Network request failed: ") + reply->errorString());
    out.status = status.toInt();
    out.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    out.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs()) out.headers.append(pair);
    co_return out;
}
