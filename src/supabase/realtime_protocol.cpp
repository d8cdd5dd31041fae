/*
 * Converts realtime frames to and from values, and builds the socket address and the join request.
 * The postgres-changes functions work in sequence: joinPayload lists the bindings, applyJoinReply
 * checks the reply against that same list and stores the server's ids in it, and matches uses
 * those ids to route a change read by PostgresChange::fromPayload. The list must keep its order
 * between the join and its reply, because the two are compared position by position. Nothing is
 * kept here between calls; the state lives in the caller's bindings.
 */
#include "supabase/realtime_protocol.h"

namespace realtime {

namespace {

Json optionalText(const std::optional<QString>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::optional<QString> readRef(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::text(v);
}

}  // namespace

QByteArray Message::encode() const {
    Json j = Json::object();
    j["topic"] = topic;
    j["event"] = event;
    j["payload"] = payload;
    // An absent ref is written as JSON null, not left out, so an encoded frame has the same five
    // keys either way.
    j["ref"] = optionalText(ref);
    j["join_ref"] = optionalText(joinRef);
    return json::dump(j);
}

std::optional<Message> Message::decode(const QByteArray& frame) {
    const Json j = json::parse(frame);
    if (!j.is_object()) return std::nullopt;
    const Json& topic = json::at(j, "topic");
    const Json& event = json::at(j, "event");
    if (!topic.is_string() || !event.is_string()) return std::nullopt;
    Message m;
    m.topic = topic.get<QString>();
    m.event = event.get<QString>();
    m.payload = json::at(j, "payload");
    // A null payload becomes an empty object, the same value a default Message holds.
    if (m.payload.is_null()) m.payload = Json::object();
    m.ref = readRef(json::at(j, "ref"));
    m.joinRef = readRef(json::at(j, "join_ref"));
    return m;
}

Json PostgresBinding::toJson() const {
    Json j = Json::object();
    j["event"] = event;
    j["schema"] = schema;
    j["table"] = table;
    // Left out when empty; applyJoinReply likewise reads a missing filter as an empty one, so the
    // two sides still compare equal.
    if (!filter.isEmpty()) j["filter"] = filter;
    return j;
}

std::optional<PostgresChange> PostgresChange::fromPayload(const Json& payload) {
    const Json& data = json::at(payload, "data");
    if (!data.is_object()) return std::nullopt;
    PostgresChange c;
    // Entries that do not read as integers are skipped, so one odd id does not discard the whole
    // change.
    for (const Json& id : json::at(payload, "ids"))
        if (const auto n = json::integer(id)) c.ids.append(*n);
    c.schema = json::text(json::at(data, "schema")).value_or(QString());
    c.table = json::text(json::at(data, "table")).value_or(QString());
    c.eventType = json::text(json::at(data, "type")).value_or(QString()).toUpper();
    c.commitTimestamp = json::text(json::at(data, "commit_timestamp")).value_or(QString());
    // The defaults are empty objects, so a record that is missing or null leaves an object behind.
    if (json::at(data, "record").is_object()) c.newRecord = json::at(data, "record");
    if (json::at(data, "old_record").is_object()) c.oldRecord = json::at(data, "old_record");
    if (c.eventType.isEmpty()) return std::nullopt;
    return c;
}

QUrl socketUrl(const QUrl& projectUrl, const QString& apiKey) {
    QUrl url = projectUrl;
    url.setScheme(projectUrl.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    // Trailing slashes are cut first: "/base" and "/base//" both end as
    // "/base/realtime/v1/websocket".
    QString path = url.path();
    while (path.endsWith('/')) path.chop(1);
    url.setPath(path + QStringLiteral("/realtime/v1/websocket"));
    // The key is encoded before it is joined in, so "a&b" travels as "a%26b" and cannot begin
    // another parameter.
    url.setQuery(QStringLiteral("apikey=") + QString::fromLatin1(QUrl::toPercentEncoding(apiKey)) + QStringLiteral("&vsn=1.0.0"),
                 QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QString topicFor(const QString& channelName) {
    return QStringLiteral("realtime:") + channelName;
}

QString eqFilter(const QString& column, const QString& value) {
    return column + QStringLiteral("=eq.") + value;
}

Json joinPayload(const QList<PostgresBinding>& bindings, const QString& accessToken) {
    Json changes = Json::array();
    for (const PostgresBinding& b : bindings) changes.push_back(b.toJson());
    Json config = Json::object();
    config["broadcast"] = Json{{"ack", false}, {"self", false}};
    config["presence"] = Json{{"key", ""}};
    config["postgres_changes"] = changes;
    Json payload{{"config", config}};
    if (!accessToken.isEmpty()) payload["access_token"] = accessToken;
    return payload;
}

// Ids are written while the entries are checked, so after a false result the earlier bindings may
// already carry new ones; callers must go by the result.
bool applyJoinReply(const Json& response, QList<PostgresBinding>& bindings) {
    const Json& server = json::at(response, "postgres_changes");
    // With nothing requested there is nothing to confirm, whatever the reply holds.
    if (bindings.isEmpty()) return true;
    if (!server.is_array() || server.size() != size_t(bindings.size())) return false;
    for (qsizetype i = 0; i < bindings.size(); ++i) {
        const Json& s = server[size_t(i)];
        PostgresBinding& b = bindings[i];
        const auto id = json::integer(json::at(s, "id"));
        if (!id || json::text(json::at(s, "event")).value_or(QString()) != b.event ||
            json::text(json::at(s, "schema")).value_or(QString()) != b.schema ||
            json::text(json::at(s, "table")).value_or(QString()) != b.table ||
            json::text(json::at(s, "filter")).value_or(QString()) != b.filter)
            return false;
        b.id = *id;
    }
    return true;
}

bool matches(const PostgresChange& change, const QList<PostgresBinding>& bindings) {
    for (const PostgresBinding& b : bindings) {
        // A binding without an id cannot match. For ids [3, 7] and an UPDATE, binding 7 on
        // "INSERT" is passed over, while binding 3 on "*" gives true.
        if (!b.id || !change.ids.contains(*b.id)) continue;
        if (b.event == QLatin1String("*") || b.event.compare(change.eventType, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

}  // namespace realtime
