#pragma once
// The project's client for the hosted backend: one object per backend project, holding the
// network access manager that every request of its sub-clients goes through.

#include "platform/json_fwd.h"
#include "platform/reply_timeout.h"
#include "platform/request_lane.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_storage.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

class Clock;
class QNetworkAccessManager;
class SessionStorage;
class SupabaseAuth;
class SupabaseFunctions;
class SupabaseRealtime;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct SupabaseClientOptions {
    // Where the session is kept between runs; none: the keychain with its owner-only file.
    std::shared_ptr<SessionStorage> sessionStorage;
    // Token lifetimes are judged by this clock; none: the system clock.
    const Clock* clock = nullptr;
    // Refresh the session by timer shortly before the access token expires.
    bool autoRefreshToken = true;
    // Realtime heartbeat interval in milliseconds.
    int realtimeHeartbeatMs = 25'000;
    // Limits of every HTTP request; one that runs past them fails with SupabaseError.
    HttpTimeouts timeouts;
};

struct HttpRequest {
    enum class Bearer {
        Session,  // the session's access token (refreshed first when expired), else the anon key
        AnonKey,  // the anon key even when signed in (the sign-in calls themselves)
        None,     // only what `headers` carries
    };
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    Bearer bearer = Bearer::Session;
};

struct HttpReply {
    int status = 0;
    QString reasonPhrase;
    QByteArray body;
    HttpHeaders headers;

    QByteArray header(const QByteArray& name) const;
    bool isSuccess() const { return status >= 200 && status < 300; }
    bool isJson() const;
};

class SupabaseClient final : public QObject {
    Q_OBJECT
public:
    // Background requests (pictures asked for as tiles appear) under way at once. The network
    // manager opens six connections to a server; the others stay free for pages and user actions.
    static constexpr int kBackgroundRequests = 2;

    SupabaseClient(const QUrl& url, const QString& anonKey, SupabaseClientOptions options = {}, QObject* parent = nullptr);
    ~SupabaseClient() override;

    QUrl url() const { return m_url; }
    QString anonKey() const { return m_anonKey; }
    const Clock& clock() const { return *m_clock; }
    QNetworkAccessManager& network() { return *m_network; }
    const SupabaseClientOptions& options() const { return m_options; }

    SupabaseAuth& auth() { return *m_auth; }
    SupabaseFunctions& functions() { return *m_functions; }
    SupabaseRealtime& realtime() { return *m_realtime; }
    // The lane every background request takes a permit from before it is sent.
    RequestLane& backgroundLane() { return m_background; }

    PostgrestQuery from(const QString& table);
    // Remote procedure with a JSON object of named arguments; the procedure's JSON result.
    QCoro::Task<Json> rpc(const QString& name, const Json& args = Json::object());
    SupabaseStorageBucket storage(const QString& bucket);

    // A header sent with every request from now on (after the project's own, before a request's
    // own); an empty value stops sending it.
    void setCommonHeader(const QByteArray& name, const QByteArray& value);

    // <url>/<path> with `path` already percent-encoded where needed ("rest/v1/decks").
    QUrl endpoint(const QString& encodedPath, const QString& encodedQuery = {}) const;

    // Sends one request with the project's headers. A reply with any HTTP status is returned;
    // only a transport failure (no status at all) throws SupabaseError. When a request on the
    // session's token is refused because the token expired, the session is refreshed and the
    // request sent once more.
    QCoro::Task<HttpReply> send(HttpRequest request);
    // Executes a built PostgREST request: the reply's JSON, or PostgrestError.
    QCoro::Task<Json> executePostgrest(PostgrestRequest request);

private:
    QCoro::Task<HttpReply> sendOnce(HttpRequest request, QString bearerToken);

    QUrl m_url;
    QString m_anonKey;
    SupabaseClientOptions m_options;
    const Clock* m_clock;
    QNetworkAccessManager* m_network;
    SupabaseAuth* m_auth;
    SupabaseFunctions* m_functions;
    SupabaseRealtime* m_realtime;
    HttpHeaders m_commonHeaders;
    RequestLane m_background{kBackgroundRequests};
};

// Reads a PostgREST failure reply ({code, message, details, hint}, or plain text).
PostgrestError postgrestErrorFromReply(const HttpReply& reply);
