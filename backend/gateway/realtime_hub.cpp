#include "realtime_hub.h"

#include "realtime_listener.h"
#include "request_context.h"

#include "gateway_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSet>
#include <QUrlQuery>
#include <QWebSocket>

#include <cmath>
#include <cstdio>
#include <set>

#include <malloc.h>

namespace realtime {

namespace {

Operand operand(QString text) {
    Operand o;
    o.number = text.toDouble(&o.numeric);
    if (o.numeric && o.number == 0) o.number = 0;  // -0 is 0, also as a set's key
    o.text = std::move(text);
    return o;
}

std::optional<Operand> cell(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return operand(v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromUtf8(json::dump(v)));
}

int compare(const Operand& a, bool bNumeric, double bNumber, const QString& bText) {
    if (a.numeric && bNumeric) return a.number < bNumber ? -1 : (a.number > bNumber ? 1 : 0);
    return QString::compare(a.text, bText);
}

bool satisfies(const Condition& c, const Operand& v) {
    if (c.op == QLatin1String("in")) {
        if (!v.numeric) return c.texts.contains(v.text);
        // NaN compares equal to every number, as a comparison one by one would find.
        if (std::isnan(v.number)) return !c.numbers.isEmpty() || c.anyNaN;
        return c.anyNaN || c.numbers.contains(v.number);
    }
    const int cmp = compare(v, c.numeric, c.number, c.values.front());
    if (c.op == QLatin1String("eq")) return cmp == 0;
    if (c.op == QLatin1String("neq")) return cmp != 0;
    if (c.op == QLatin1String("lt")) return cmp < 0;
    if (c.op == QLatin1String("lte")) return cmp <= 0;
    if (c.op == QLatin1String("gt")) return cmp > 0;
    if (c.op == QLatin1String("gte")) return cmp >= 0;
    return false;
}

}  // namespace

const std::optional<Operand>& Cells::at(const std::string& column) {
    auto it = m_cells.find(column);
    if (it == m_cells.end()) it = m_cells.emplace(column, cell(json::at(m_record, column))).first;
    return it->second;
}

bool matches(const std::vector<Condition>& conditions, Cells& cells) {
    for (const Condition& c : conditions) {
        const auto& v = cells.at(c.key);
        if (!v || !satisfies(c, *v)) return false;  // null never satisfies a comparison
    }
    return true;
}

std::optional<std::vector<Condition>> parseFilter(const QString& filter, int maxValues, QString* error) {
    std::vector<Condition> out;
    if (filter.trimmed().isEmpty()) return out;
    const qsizetype eq = filter.indexOf('=');
    if (eq <= 0) return std::nullopt;
    Condition c;
    c.column = filter.left(eq).trimmed();
    const QString rest = filter.mid(eq + 1);
    const qsizetype dot = rest.indexOf('.');
    if (dot <= 0) return std::nullopt;
    c.op = rest.left(dot);
    const QString value = rest.mid(dot + 1);
    static const QStringList ops{QStringLiteral("eq"), QStringLiteral("neq"), QStringLiteral("lt"), QStringLiteral("lte"),
                                 QStringLiteral("gt"), QStringLiteral("gte"), QStringLiteral("in")};
    if (!ops.contains(c.op) || c.column.isEmpty()) return std::nullopt;
    c.key = c.column.toStdString();
    if (c.op == QLatin1String("in")) {
        if (!value.startsWith('(') || !value.endsWith(')')) return std::nullopt;
        if (value.count(',') >= qsizetype(maxValues)) {
            if (error) *error = QStringLiteral("an in-list may hold at most %1 values").arg(maxValues);
            return std::nullopt;
        }
        for (QString v : value.mid(1, value.size() - 2).split(',')) {
            v = v.trimmed();
            if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
            const Operand o = operand(v);
            if (o.numeric && std::isnan(o.number)) c.anyNaN = true;
            else if (o.numeric) c.numbers.insert(o.number);
            else c.texts.insert(o.text);
            c.values.append(v);
        }
    } else {
        const Operand o = operand(value);
        c.numeric = o.numeric;
        c.number = o.number;
        c.values.append(value);
    }
    out.push_back(std::move(c));
    return out;
}

bool matches(const std::vector<Condition>& conditions, const Json& record) {
    Cells cells(record);
    return matches(conditions, cells);
}

}  // namespace realtime

namespace {

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QByteArray quoteIdent(const QString& name) {
    QString q = name;
    q.replace('"', QStringLiteral("\"\""));
    return ('"' + q + '"').toUtf8();
}

void bump(QHash<QString, int>& counts, const QString& key, int delta) {
    auto it = counts.find(key);
    if (it == counts.end()) it = counts.insert(key, 0);
    *it += delta;
    if (*it <= 0) counts.erase(it);
}

// What the row policies decide by: the role, the user and the server-set application role; and
// the session, which must still be live for its token to read anything. Tokens that agree on
// these see the same rows, whatever else (issue time, expiry) they carry.
QByteArray accessKey(const RequestIdentity& id) {
    const Json& appRole = json::at(json::at(id.claims, "app_metadata"), "role");
    const Json& session = json::at(id.claims, "session_id");
    return id.role.toUtf8() + '\n' + id.userId.toUtf8() + '\n' + (appRole.is_null() ? QByteArray() : json::dump(appRole)) + '\n' +
           (session.is_null() ? QByteArray() : json::dump(session));
}

// How long the main thread matches changes before it turns to other work.
constexpr qint64 kMatchSliceMs = 10;

const QStringList& bindingEvents() {
    static const QStringList events{QStringLiteral("*"), QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE")};
    return events;
}

}  // namespace

RealtimeHub::RealtimeHub(const GatewayConfig& config, QObject* parent)
    : QObject(parent), m_config(config), m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword} {
    m_reader.setMaxThreadCount(1);
    m_reader.setExpiryTimeout(-1);  // the thread keeps its database connection
    m_idleSweep.setInterval(std::max(1, config.idleTimeoutSeconds / 4) * 1000);
    connect(&m_idleSweep, &QTimer::timeout, this, &RealtimeHub::closeIdle);
    m_trim.setSingleShot(true);
    m_trim.setInterval(2000);
    connect(&m_trim, &QTimer::timeout, this, [] { malloc_trim(0); });
    m_matching.setInterval(0);
    connect(&m_matching, &QTimer::timeout, this, &RealtimeHub::matchPending);
}

RealtimeHub::~RealtimeHub() {
    if (m_listener) m_listener->stop();
    m_reader.waitForDone();
    for (auto& [socket, session] : m_sessions) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void RealtimeHub::attach(GatewayServer& server) {
    connect(&server, &GatewayServer::newWebSocketConnection, this, [this, &server] {
        while (server.hasPendingWebSocketConnections()) {
            if (QWebSocket* socket = server.nextPendingWebSocketConnection()) adopt(socket);
        }
    });
    m_listener = std::make_unique<RealtimeListener>(m_login, QByteArrayLiteral("tivorn_changes"));
    connect(m_listener.get(), &RealtimeListener::notified, this, &RealtimeHub::onChange, Qt::QueuedConnection);
    m_listener->start();
    m_idleSweep.start();
}

void RealtimeHub::adopt(QWebSocket* socket) {
    socket->setParent(this);
    // A frame over the cap closes the socket from the frame's header, before its payload is held.
    socket->setMaxAllowedIncomingFrameSize(quint64(m_config.maxFrameBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(m_config.maxFrameBytes));
    const QUrl url = socket->requestUrl();
    const QUrlQuery query(url);
    ApiRequest probe;
    probe.headers.append({"apikey", query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8()});
    const RequestIdentity keyCheck = RequestIdentity::resolve(probe, m_config, QDateTime::currentSecsSinceEpoch());
    if (url.path() != QLatin1String("/realtime/v1/websocket") || keyCheck.key != RequestIdentity::KeyState::Ok) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      url.path() != QLatin1String("/realtime/v1/websocket") ? QStringLiteral("not found") : QStringLiteral("invalid API key"));
        socket->deleteLater();
        return;
    }
    QString address;
    {
        bool mapped = false;
        const quint32 v4 = socket->peerAddress().toIPv4Address(&mapped);
        address = mapped ? QHostAddress(v4).toString() : socket->peerAddress().toString();
    }
    if (m_socketsPerAddress.value(address) >= m_config.maxSocketsPerAddress) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("Too many realtime connections from this address (at most %1)").arg(m_config.maxSocketsPerAddress));
        socket->deleteLater();
        return;
    }
    bump(m_socketsPerAddress, address, 1);
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->address = address;
    session->arrays = query.queryItemValue(QStringLiteral("vsn")) != QLatin1String("1.0.0") &&
                      query.hasQueryItem(QStringLiteral("vsn"));
    session->apiKey = probe.headers.front().second;
    session->lastHeard = QDateTime::currentMSecsSinceEpoch();
    Session* raw = session.get();
    m_sessions.emplace(socket, std::move(session));
    connect(socket, &QWebSocket::textMessageReceived, this, [this, raw](const QString& message) { onMessage(*raw, message); });
    // Queued: a socket may drop while a change is being fanned out over the sessions.
    connect(
        socket, &QWebSocket::disconnected, this,
        [this, socket] { dropSession(socket); },
        Qt::QueuedConnection);
}

void RealtimeHub::dropSession(QWebSocket* socket) {
    const auto it = m_sessions.find(socket);
    if (it != m_sessions.end()) {
        for (const auto& [topic, channel] : it->second->channels) count(*it->second, channel, -1);
        bump(m_socketsPerAddress, it->second->address, -1);
        m_sessions.erase(it);
    }
    socket->deleteLater();
    m_trim.start();
}

void RealtimeHub::count(const Session& session, const Channel& channel, int delta) {
    if (channel.countedUser.isEmpty()) bump(m_anonChannelsPerAddress, session.address, delta);
    else bump(m_channelsPerUser, channel.countedUser, delta);
}

void RealtimeHub::closeIdle() {
    // Clients send a heartbeat well within the idle time; a socket that stays silent is gone.
    const qint64 cutoff = QDateTime::currentMSecsSinceEpoch() - qint64(m_config.idleTimeoutSeconds) * 1000;
    for (auto& [socket, session] : m_sessions)
        if (session->lastHeard < cutoff) socket->abort();
}

bool RealtimeHub::joinAllowed(const Session& session, const QString& topic, const RequestIdentity& identity, QString* reason) const {
    if (session.channels.count(topic)) return true;  // a rejoin replaces its channel
    if (int(session.channels.size()) >= m_config.maxChannelsPerConnection) {
        *reason = QStringLiteral("Too many channels on this connection (at most %1)").arg(m_config.maxChannelsPerConnection);
        return false;
    }
    if (identity.userId.isEmpty()) {
        // Without a user, channels are counted by the client's address.
        if (m_anonChannelsPerAddress.value(session.address) >= m_config.maxAnonChannelsPerAddress) {
            *reason = QStringLiteral("Too many channels without a signed-in user from this address (at most %1)")
                          .arg(m_config.maxAnonChannelsPerAddress);
            return false;
        }
        return true;
    }
    if (m_channelsPerUser.value(identity.userId) >= m_config.maxChannelsPerUser) {
        *reason = QStringLiteral("Too many channels for this user (at most %1)").arg(m_config.maxChannelsPerUser);
        return false;
    }
    return true;
}

std::optional<RequestIdentity> RealtimeHub::identityFor(const Session& session, const QByteArray& token) const {
    ApiRequest probe;
    probe.headers.append({"apikey", session.apiKey});
    if (!token.isEmpty()) probe.headers.append({"authorization", "Bearer " + token});
    RequestIdentity id = RequestIdentity::resolve(probe, m_config, QDateTime::currentSecsSinceEpoch());
    if (!id.ok()) return std::nullopt;
    return id;
}

void RealtimeHub::send(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const char* event, const Json& payload) {
    Json frame;
    if (session.arrays) {
        frame = Json::array({joinRef, ref, topic.toStdString(), event, payload});
    } else {
        frame = Json::object();
        frame["topic"] = topic.toStdString();
        frame["event"] = event;
        frame["payload"] = payload;
        frame["ref"] = ref;
        frame["join_ref"] = joinRef;
    }
    session.socket->sendTextMessage(QString::fromUtf8(json::dump(frame)));
}

void RealtimeHub::reply(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& response, bool ok) {
    send(session, joinRef, ref, topic, "phx_reply", Json{{"status", ok ? "ok" : "error"}, {"response", response}});
}

void RealtimeHub::onMessage(Session& session, const QString& message) {
    session.lastHeard = QDateTime::currentMSecsSinceEpoch();
    const QByteArray bytes = message.toUtf8();
    const Json frame = parseRequestJson(bytes);
    Json joinRef, ref, payload;
    QString topic, event;
    if (frame.is_array() && frame.size() == 5) {
        joinRef = frame[0];
        ref = frame[1];
        topic = text(frame[2]);
        event = text(frame[3]);
        payload = frame[4];
    } else if (frame.is_object()) {
        joinRef = json::at(frame, "join_ref");
        ref = json::at(frame, "ref");
        topic = text(json::at(frame, "topic"));
        event = text(json::at(frame, "event"));
        payload = json::at(frame, "payload");
    } else {
        return;  // not a frame of the protocol; nothing to answer
    }

    if (topic == QLatin1String("phoenix")) {
        if (event == QLatin1String("heartbeat")) reply(session, joinRef, ref, topic, Json::object(), true);
        return;
    }
    if (event == QLatin1String("phx_join")) {
        join(session, joinRef, ref, topic, payload, bytes.size());
        return;
    }

    auto it = session.channels.find(topic);
    if (it == session.channels.end()) {
        reply(session, joinRef, ref, topic, Json{{"reason", "unmatched topic"}}, false);
        return;
    }
    if (event == QLatin1String("phx_leave")) {
        const Json channelJoinRef = it->second.joinRef;
        count(session, it->second, -1);
        session.channels.erase(it);
        m_trim.start();
        reply(session, joinRef, ref, topic, Json::object(), true);
        send(session, channelJoinRef, nullptr, topic, "phx_close", Json::object());
        return;
    }
    if (event == QLatin1String("access_token")) {
        const QByteArray token = text(json::at(payload, "access_token")).toUtf8();
        const auto identity = identityFor(session, token.isEmpty() ? session.apiKey : token);
        if (!identity) {
            // Deliveries stop rather than continue under a token that no longer verifies.
            const Json channelJoinRef = it->second.joinRef;
            count(session, it->second, -1);
            session.channels.erase(it);
            m_trim.start();
            reply(session, joinRef, ref, topic, Json{{"reason", "Unauthorized: invalid or expired access token"}}, false);
            send(session, channelJoinRef, nullptr, topic, "phx_close", Json::object());
            return;
        }
        setIdentity(it->second, *identity);
        reply(session, joinRef, ref, topic, Json::object(), true);
        return;
    }
    // Broadcast and presence are not served; acknowledge so the client does not time out.
    reply(session, joinRef, ref, topic, Json::object(), true);
}

void RealtimeHub::setIdentity(Channel& channel, const RequestIdentity& identity) {
    channel.identity = identity;
    channel.expiresAt = json::integer(json::at(identity.claims, "exp")).value_or(0);
    channel.accessKey = accessKey(identity);
}

void RealtimeHub::join(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload, qsizetype bytes) {
    auto refuse = [&](const QString& reason) { reply(session, joinRef, ref, topic, Json{{"reason", reason.toStdString()}}, false); };
    // The bounds come first, before anything of the join is read further or kept.
    if (bytes > m_config.maxJoinBytes) {
        refuse(QStringLiteral("Join message too large (at most %1 bytes)").arg(m_config.maxJoinBytes));
        return;
    }
    const Json& wanted = json::at(json::at(payload, "config"), "postgres_changes");
    if (wanted.is_array() && wanted.size() > size_t(m_config.maxBindingsPerChannel)) {
        refuse(QStringLiteral("Too many postgres_changes bindings on this channel (at most %1 bindings)").arg(m_config.maxBindingsPerChannel));
        return;
    }
    const QByteArray token = text(json::at(payload, "access_token")).toUtf8();
    const auto identity = identityFor(session, token.isEmpty() ? session.apiKey : token);
    if (!identity) {
        refuse(QStringLiteral("Unauthorized: invalid or expired access token"));
        return;
    }
    if (QString reason; !joinAllowed(session, topic, *identity, &reason)) {
        refuse(reason);
        return;
    }
    Channel channel;
    channel.topic = topic;
    channel.serial = m_nextSerial++;
    channel.joinRef = joinRef;
    setIdentity(channel, *identity);
    channel.countedUser = identity->userId;
    Json acknowledged = Json::array();
    if (wanted.is_array()) {
        int index = 0;
        for (const Json& w : wanted) {
            ++index;
            Binding b;
            b.event = text(json::at(w, "event")).toUpper();
            b.schema = text(json::at(w, "schema"));
            b.table = text(json::at(w, "table"));
            b.filterText = text(json::at(w, "filter"));
            // A refusal names the binding by its place and says what is wrong, never repeating it.
            if (!bindingEvents().contains(b.event)) {
                refuse(QStringLiteral("Invalid postgres_changes binding %1: event must be *, INSERT, UPDATE or DELETE").arg(index));
                return;
            }
            if (b.schema.isEmpty()) {
                refuse(QStringLiteral("Invalid postgres_changes binding %1: schema is required").arg(index));
                return;
            }
            QString tooMany;
            const auto conditions = realtime::parseFilter(b.filterText, m_config.maxFilterValues, &tooMany);
            if (!conditions) {
                refuse(tooMany.isEmpty()
                           ? QStringLiteral("Invalid postgres_changes binding %1: the filter must read column=op.value, op one of "
                                            "eq, neq, lt, lte, gt, gte and in.(a,b,...)")
                                 .arg(index)
                           : QStringLiteral("Invalid postgres_changes binding %1: %2").arg(index).arg(tooMany));
                return;
            }
            b.conditions = *conditions;
            b.id = m_nextBindingId++;
            Json ack = Json::object();
            ack["id"] = b.id;
            ack["event"] = json::at(w, "event");
            ack["schema"] = json::at(w, "schema");
            ack["table"] = json::at(w, "table");
            ack["filter"] = json::at(w, "filter");
            acknowledged.push_back(ack);
            channel.bindings.push_back(std::move(b));
        }
    }
    const bool withChanges = !channel.bindings.empty();
    if (const auto old = session.channels.find(topic); old != session.channels.end()) count(session, old->second, -1);
    count(session, channel, 1);
    session.channels[topic] = std::move(channel);
    reply(session, joinRef, ref, topic, Json{{"postgres_changes", acknowledged}}, true);
    if (withChanges) {
        Json system = Json::object();
        system["message"] = "Subscribed to PostgreSQL";
        system["status"] = "ok";
        system["extension"] = "postgres_changes";
        system["channel"] = topic.startsWith(QLatin1String("realtime:")) ? topic.mid(9).toStdString() : topic.toStdString();
        send(session, joinRef, nullptr, topic, "system", system);
    }
}

void RealtimeHub::closeChannel(Session& session, const QString& topic, const QString& why) {
    const auto it = session.channels.find(topic);
    if (it == session.channels.end()) return;
    const Json channelJoinRef = it->second.joinRef;
    count(session, it->second, -1);
    session.channels.erase(it);
    m_trim.start();
    Json system = Json::object();
    system["message"] = why.toStdString();
    system["status"] = "error";
    system["extension"] = "system";
    system["channel"] = topic.startsWith(QLatin1String("realtime:")) ? topic.mid(9).toStdString() : topic.toStdString();
    send(session, channelJoinRef, nullptr, topic, "system", system);
    send(session, channelJoinRef, nullptr, topic, "phx_close", Json::object());
}

Json RealtimeHub::columnsOf(PgConnection& conn, const QString& schema, const QString& table) {
    const QString key = schema + '.' + table;
    if (auto it = m_columns.find(key); it != m_columns.end()) return *it;
    const PgResult r = conn.exec(
        "SELECT coalesce(json_agg(json_build_object('name', a.attname, 'type', t.typname) ORDER BY a.attnum), '[]')::text "
        "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
        "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped",
        {quoteIdent(schema) + '.' + quoteIdent(table)});
    const Json columns = r.ok ? json::parse(r.scalar().value_or("[]")) : Json::array();
    if (r.ok) m_columns.insert(key, columns);
    return columns;
}

RealtimeHub::ReReadResult RealtimeHub::reRead(const ReRead& job) {
    ReReadResult result;
    PgConnection& conn = PgConnection::forThread(m_login, 7);
    result.columns = columnsOf(conn, job.schema, job.table);
    // One transaction for the change: each reader's settings replace the last one's. A failed
    // read (a role without the table privilege, a session that has ended) spoils the transaction,
    // so the next starts anew.
    if (!conn.begin().ok) return result;
    bool asLogin = true;
    for (const auto& [key, identity] : job.readers) {
        std::optional<Json> row;
        // The claims check runs as the login role; the previous reader's role is still set.
        bool failed = !asLogin && !conn.exec("RESET ROLE").ok;
        asLogin = false;
        if (!failed) {
            const PgResult applied = request_context::apply(conn, identity);
            failed = !applied.ok;
            if (request_context::sessionEnded(applied)) result.ended.insert(key);
        }
        if (!failed && job.isDelete) {
            // The row is gone: who may read the table hears of the removal, by key only.
            const PgResult r = conn.exec("SELECT has_table_privilege(current_user, $1, 'SELECT')", {job.relation});
            failed = !r.ok;
            if (r.ok && r.scalar() == QByteArray("t")) row = Json::object();
        } else if (!failed) {
            const PgResult r = conn.exec("SELECT to_jsonb(t)::text FROM " + job.relation + " t WHERE " + job.where, job.keyValues);
            failed = !r.ok;
            if (r.ok && !r.rows.empty()) row = json::parse(r.scalar().value_or("{}"));
        }
        result.rows.insert(key, row);
        if (failed) {
            conn.rollback();
            if (!conn.begin().ok) return result;
            asLogin = true;
        }
    }
    conn.rollback();
    return result;
}

void RealtimeHub::onChange(const QByteArray& payload) {
    m_pending.push_back(payload);
    if (!m_matching.isActive()) m_matching.start();
}

void RealtimeHub::matchPending() {
    QElapsedTimer slice;
    slice.start();
    while (!m_pending.empty() && slice.elapsed() < kMatchSliceMs) {
        const QByteArray payload = std::move(m_pending.front());
        m_pending.pop_front();
        match(payload);
    }
    if (m_pending.empty()) {
        m_matching.stop();
        m_pending.shrink_to_fit();
    }
}

void RealtimeHub::match(const QByteArray& payload) {
    const Json change = json::parse(payload);
    if (!change.is_object()) return;
    const QString schema = text(json::at(change, "schema"));
    const QString table = text(json::at(change, "table"));
    const QString type = text(json::at(change, "type"));
    const Json& record = json::at(change, "record");
    const Json& oldRecord = json::at(change, "old_record");
    const bool truncated = json::at(change, "truncated").is_boolean() && json::at(change, "truncated").get<bool>();
    const Json& primaryKey = json::at(change, "primary_key");
    if (schema.isEmpty() || table.isEmpty() || !primaryKey.is_array() || primaryKey.empty()) return;
    const bool isDelete = type == QLatin1String("DELETE");
    const Json& keySource = isDelete ? oldRecord : record;

    std::set<std::string> keyColumns;
    for (const Json& k : primaryKey) keyColumns.insert(text(k).toStdString());
    // A removed row can no longer be checked against the policies; only subscribers that named it
    // by its key (or the service role) hear of it, so a whole-table stream never learns other
    // users' removals.
    auto namesTheRow = [&](const Binding& b, const Channel& c) {
        if (c.identity.isService()) return true;
        for (const auto& cond : b.conditions)
            if (keyColumns.count(cond.key) && (cond.op == QLatin1String("eq") || cond.op == QLatin1String("in"))) return true;
        return false;
    };

    ReRead job;
    job.schema = schema;
    job.table = table;
    job.type = type;
    job.isDelete = isDelete;
    QSet<QByteArray> keysSeen;
    // Which channels want it, by the notified row (all of it unless the row was too large). Each
    // cell is read once for all the bindings that look at it.
    realtime::Cells cells(keySource);
    std::vector<Target> targets;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto& [socket, session] : m_sessions) {
        for (auto& [topic, channel] : session->channels) {
            if (channel.bindings.empty()) continue;
            if (channel.expiresAt > 0 && channel.expiresAt <= now) continue;  // stale token: nothing more
            Target t{socket, topic, channel.serial, channel.accessKey};
            for (const Binding& b : channel.bindings) {
                if (b.schema != QLatin1String("*") && b.schema != schema) continue;
                if (!b.table.isEmpty() && b.table != QLatin1String("*") && b.table != table) continue;
                if (b.event != QLatin1String("*") && b.event != type) continue;
                if (isDelete && !namesTheRow(b, channel)) continue;
                bool columnsKnown = true;
                for (const auto& c : b.conditions) columnsKnown = columnsKnown && json::has(keySource, c.key);
                if (truncated && !isDelete && !columnsKnown) {
                    t.recheck = true;
                } else if (!realtime::matches(b.conditions, cells)) {
                    continue;
                }
                t.ids.push_back(b.id);
            }
            if (t.ids.empty()) continue;
            if (!keysSeen.contains(t.accessKey)) {
                keysSeen.insert(t.accessKey);
                job.readers.emplace_back(t.accessKey, channel.identity);
            }
            targets.push_back(std::move(t));
        }
    }
    if (targets.empty()) return;

    for (const Json& k : primaryKey) {
        const std::string column = k.is_string() ? k.get<std::string>() : std::string();
        const Json& v = json::at(keySource, column);
        if (column.empty() || v.is_null()) return;
        job.keyValues.append(v.is_string() ? QByteArray::fromStdString(v.get<std::string>()) : json::dump(v));
        if (!job.where.isEmpty()) job.where += " AND ";
        job.where += "t." + quoteIdent(QString::fromStdString(column)) + " = $" + QByteArray::number(job.keyValues.size());
    }
    job.relation = quoteIdent(schema) + '.' + quoteIdent(table);

    m_reader.start([this, change, job = std::move(job), targets = std::move(targets)]() mutable {
        ReReadResult result = reRead(job);
        QMetaObject::invokeMethod(
            this,
            [this, change = std::move(change), targets = std::move(targets), result = std::move(result)] { deliver(change, targets, result); },
            Qt::QueuedConnection);
    });
}

void RealtimeHub::deliver(const Json& change, const std::vector<Target>& targets, const ReReadResult& result) {
    const QString type = text(json::at(change, "type"));
    const bool isDelete = type == QLatin1String("DELETE");
    Json keyOnly = Json::object();
    for (const Json& k : json::at(change, "primary_key")) {
        const std::string column = k.is_string() ? k.get<std::string>() : std::string();
        keyOnly[column] = json::at(json::at(change, isDelete ? "old_record" : "record"), column);
    }
    // The change as one access key sees it, written out once for all its channels.
    QHash<QByteArray, QByteArray> written;
    auto dataFor = [&](const QByteArray& key, const Json& row) -> const QByteArray& {
        auto it = written.find(key);
        if (it != written.end()) return *it;
        Json data = Json::object();
        data["schema"] = json::at(change, "schema");
        data["table"] = json::at(change, "table");
        data["commit_timestamp"] = json::at(change, "commit_timestamp");
        data["type"] = type.toStdString();
        data["columns"] = result.columns;
        if (!isDelete) data["record"] = row;
        if (type != QLatin1String("INSERT")) data["old_record"] = keyOnly;
        data["errors"] = nullptr;
        return *written.insert(key, json::dump(data));
    };
    for (const Target& t : targets) {
        // The subscriber may have left, rejoined or changed its token while the row was read.
        if (!t.socket) continue;
        const auto session = m_sessions.find(t.socket.data());
        if (session == m_sessions.end()) continue;
        const auto channel = session->second->channels.find(t.topic);
        if (channel == session->second->channels.end() || channel->second.serial != t.serial || channel->second.accessKey != t.accessKey)
            continue;
        if (result.ended.contains(t.accessKey)) {
            closeChannel(*session->second, t.topic, QStringLiteral("Unauthorized: the session of this channel's access token has ended"));
            continue;
        }
        const auto row = result.rows.value(t.accessKey);
        if (!row) continue;
        Json ids = t.ids;
        if (t.recheck) {
            ids = Json::array();
            for (const Binding& b : channel->second.bindings)
                for (const Json& id : t.ids)
                    if (id == Json(b.id) && realtime::matches(b.conditions, *row)) ids.push_back(b.id);
            if (ids.empty()) continue;
        }
        // The frame around the written change, as send() would write it.
        const QByteArray topic = json::dump(Json(t.topic.toStdString()));
        const QByteArray body = "{\"ids\":" + json::dump(ids) + ",\"data\":" + dataFor(t.accessKey, *row) + '}';
        const QByteArray frame = session->second->arrays
                                     ? "[null,null," + topic + ",\"postgres_changes\"," + body + ']'
                                     : "{\"topic\":" + topic + ",\"event\":\"postgres_changes\",\"payload\":" + body + ",\"ref\":null,\"join_ref\":null}";
        session->second->socket->sendTextMessage(QString::fromUtf8(frame));
    }
}
