#include "realtime_hub.h"

#include "database_clock.h"
#include "realtime_budget.h"
#include "realtime_listener.h"
#include "request_context.h"

#include "gateway_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <type_traits>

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

namespace {

// A small reader of JSON text that finds one member of an object without building the document.
class Scan {
public:
    explicit Scan(QByteArrayView text) : m_text(text) {}

    // The value of member `key` of the object that starts at `from`, as text; none when the
    // value there is no object, the member is missing or the text is not well formed.
    std::optional<QByteArrayView> member(qsizetype from, QByteArrayView key) {
        m_at = from;
        space();
        if (!take('{')) return std::nullopt;
        space();
        if (take('}')) return std::nullopt;
        for (;;) {
            space();
            const qsizetype keyStart = m_at;
            if (!string()) return std::nullopt;
            const QByteArrayView name = m_text.sliced(keyStart + 1, m_at - keyStart - 2);
            space();
            if (!take(':')) return std::nullopt;
            space();
            const qsizetype valueStart = m_at;
            if (!value()) return std::nullopt;
            if (name == key) return m_text.sliced(valueStart, m_at - valueStart);
            space();
            if (take(',')) continue;
            return std::nullopt;
        }
    }

private:
    void space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\t' || m_text[m_at] == '\r')) ++m_at;
    }
    bool take(char c) {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '\\') ++m_at;
            else if (c == '"') return m_at <= m_text.size();
        }
        return false;
    }
    // Any value: strings and nested objects and arrays whole, other values up to their end.
    bool value() {
        if (m_at >= m_text.size()) return false;
        if (m_text[m_at] == '"') return string();
        if (m_text[m_at] != '{' && m_text[m_at] != '[') {
            while (m_at < m_text.size() && !strchr(",}] \n\t\r", m_text[m_at])) ++m_at;
            return true;
        }
        int depth = 0;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '"') {
                if (!string()) return false;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

    QByteArrayView m_text;
    qsizetype m_at = 0;
};

}  // namespace

QByteArray rowUser(QByteArrayView payload) {
    for (const char* side : {"record", "old_record"}) {
        Scan scan(payload);
        const auto row = scan.member(0, side);
        if (!row || row->isEmpty() || row->front() != '{') continue;
        Scan inRow(*row);
        const auto user = inRow.member(0, "user_id");
        if (user && user->size() >= 2 && user->front() == '"') return user->sliced(1, user->size() - 2).toByteArray();
    }
    return {};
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
constexpr qint64 kMatchSliceMs = 5;

const QStringList& bindingEvents() {
    static const QStringList events{QStringLiteral("*"), QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE")};
    return events;
}

}  // namespace

RealtimeHub::RealtimeHub(const GatewayConfig& config, QObject* parent) : RealtimeHub(config, Clock::system(), parent) {}

RealtimeHub::RealtimeHub(const GatewayConfig& config, const Clock& clock, QObject* parent)
    : QObject(parent),
      m_config(config),
      m_clock(clock),
      m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword},
      m_sessionCheck(m_login),
      m_counts(m_login) {
    m_reader.setMaxThreadCount(1);
    m_reader.setExpiryTimeout(-1);  // the thread keeps its database connection
    m_idleSweep.setInterval(std::max(1, config.idleTimeoutSeconds / 4) * 1000);
    connect(&m_idleSweep, &QTimer::timeout, this, &RealtimeHub::closeIdle);
    m_trim.setSingleShot(true);
    m_trim.setInterval(2000);
    connect(&m_trim, &QTimer::timeout, this, [] { malloc_trim(0); });
    m_pump.setInterval(0);
    connect(&m_pump, &QTimer::timeout, this, &RealtimeHub::pump);
}

RealtimeHub::~RealtimeHub() {
    if (m_listener) m_listener->stop();
    if (m_endListener) m_endListener->stop();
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
            QString address;
            if (QWebSocket* socket = server.nextPendingWebSocketConnection(&address)) adopt(socket, address);
        }
    });
    m_listener = std::make_unique<RealtimeListener>(m_login, QByteArrayLiteral("tivorn_changes"));
    // Changes wait here to be matched up to a user's budget of bytes, so that the listener reads
    // past one user's flood to another's changes; past it they wait in the database. Those matched
    // and not yet delivered are bounded apart (see pump()).
    m_listener->limitBacklogBytes(m_config.maxQueuedBytesPerClient);
    m_listener->handOverTogether();
    connect(
        m_listener.get(), &RealtimeListener::notifiedTogether, this,
        [this](const QList<QByteArray>& payloads) {
            for (const QByteArray& payload : payloads) onChange(payload);
        },
        Qt::QueuedConnection);
    connect(m_listener.get(), &RealtimeListener::relistened, this, &RealtimeHub::failChangeChannels, Qt::QueuedConnection);
    m_listener->start();
    // Ends are few and handled at once; the bound only keeps a stalled main thread from piling
    // them up here rather than in the database.
    m_endListener = std::make_unique<RealtimeListener>(m_login, QByteArrayLiteral("tivorn_session_ends"));
    m_endListener->limitBacklog(1024);
    connect(m_endListener.get(), &RealtimeListener::notified, this, &RealtimeHub::onSessionEnd, Qt::QueuedConnection);
    connect(
        m_endListener.get(), &RealtimeListener::listening, this,
        [this] {
            ++m_listenEpoch;
            recheckAll();
        },
        Qt::QueuedConnection);
    m_endListener->start();
    m_idleSweep.start();
}

int RealtimeHub::changesHeld() const { return m_listener ? m_listener->backlog() : 0; }

qint64 RealtimeHub::changeBytesHeld() const { return m_listener ? m_listener->backlogBytes() : 0; }

void RealtimeHub::adopt(QWebSocket* socket, const QString& address) {
    socket->setParent(this);
    // A frame over the cap closes the socket from the frame's header, before its payload is held.
    socket->setMaxAllowedIncomingFrameSize(quint64(m_config.maxFrameBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(m_config.maxFrameBytes));
    const QUrl url = socket->requestUrl();
    const QUrlQuery query(url);
    ApiRequest probe;
    probe.headers.append({"apikey", query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8()});
    const RequestIdentity keyCheck = RequestIdentity::resolve(probe, m_config, DatabaseClock::process().nowSeconds());
    if (url.path() != QLatin1String("/realtime/v1/websocket") || keyCheck.key != RequestIdentity::KeyState::Ok) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      url.path() != QLatin1String("/realtime/v1/websocket") ? QStringLiteral("not found") : QStringLiteral("invalid API key"));
        socket->deleteLater();
        return;
    }
    if (m_socketsOfAddress.value(address).size() >= m_config.maxSocketsPerAddress) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("Too many realtime connections from this address (at most %1)").arg(m_config.maxSocketsPerAddress));
        socket->deleteLater();
        return;
    }
    if (!makeRoomForObjects(realtime_budget::kSocketCost, nullptr)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Too many realtime connections on this server"));
        socket->deleteLater();
        return;
    }
    m_socketsOfAddress[address].insert(socket);
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->address = address;
    session->arrays = query.queryItemValue(QStringLiteral("vsn")) != QLatin1String("1.0.0") &&
                      query.hasQueryItem(QStringLiteral("vsn"));
    session->apiKey = probe.headers.front().second;
    session->lastHeard = nowMs();
    session->fixed = realtime_budget::kSocketCost;
    m_objectsTotal += session->fixed;
    Session* raw = session.get();
    m_sessions.emplace(socket, std::move(session));
    recharge(*raw);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, raw](const QString& message) { onMessage(*raw, message); });
    // As the client reads, more of its queue goes to the socket.
    connect(socket, &QWebSocket::bytesWritten, this, [this, socket] {
        if (const auto it = m_sessions.find(socket); it != m_sessions.end()) flush(*it->second);
    });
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
        m_chargedTotal -= it->second->charged;
        m_objectsTotal -= it->second->fixed;
        m_objectsClosing -= it->second->closingFixed;
        const auto sockets = m_socketsOfAddress.find(it->second->address);
        if (sockets != m_socketsOfAddress.end() && (sockets->remove(socket), sockets->isEmpty())) m_socketsOfAddress.erase(sockets);
        m_sessions.erase(it);
    }
    socket->deleteLater();
    m_trim.start();
}

bool RealtimeHub::roomForObjects(qint64 cost) const {
    return m_objectsTotal - m_objectsClosing + cost <= qint64(m_config.maxQueuedBytesTotal) / 2;
}

bool RealtimeHub::makeRoomForObjects(qint64 cost, const Session* joining) {
    if (roomForObjects(cost)) return true;
    std::vector<std::pair<qint64, Session*>> waiting;  // by when their oldest unsent frame was queued
    for (const auto& [socket, session] : m_sessions) {
        const qint64 oldest = oldestUnsent(*session);
        if (!session->closing && session.get() != joining && oldest != realtime_budget::kKeepsUp) waiting.emplace_back(oldest, session.get());
    }
    std::stable_sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->charged > b.second->charged;
    });
    for (const auto& [oldest, session] : waiting) {
        if (roomForObjects(cost)) break;
        closeUnread(*session, session->charged - session->fixed, ", for a new socket or channel over the budget of all sockets");
    }
    return roomForObjects(cost);
}

void RealtimeHub::count(Session& session, const Channel& channel, int delta, bool giveBackPlace) {
    session.fixed += delta * realtime_budget::kChannelCost;
    m_objectsTotal += delta * realtime_budget::kChannelCost;
    recharge(session);
    if (delta < 0 && giveBackPlace) giveBack(session.address, channel.countedUser);
    if (channel.countedUser.isEmpty()) {
        bump(m_anonChannelsPerAddress, session.address, delta);
        return;
    }
    bump(m_channelsPerUser, channel.countedUser, delta);
    // Which sockets hold the user's channels, for the budget of their unsent bytes.
    QHash<QString, int>& users = m_usersOfSocket[session.socket];
    bump(users, channel.countedUser, delta);
    if (users.contains(channel.countedUser)) {
        m_socketsOfUser[channel.countedUser].insert(session.socket);
    } else {
        const auto sockets = m_socketsOfUser.find(channel.countedUser);
        if (sockets != m_socketsOfUser.end() && (sockets->remove(session.socket), sockets->isEmpty())) m_socketsOfUser.erase(sockets);
    }
    if (users.isEmpty()) m_usersOfSocket.remove(session.socket);
}

void RealtimeHub::closeIdle() {
    // Clients send a heartbeat well within the idle time; a socket that stays silent is gone. Measured
    // on the monotonic clock: a step of the wall clock neither closes a live socket nor stretches
    // a silent one's time.
    const qint64 cutoff = nowMs() - qint64(m_config.idleTimeoutSeconds) * 1000;
    for (auto& [socket, session] : m_sessions)
        if (session->lastHeard < cutoff) socket->abort();
}

bool RealtimeHub::roomFor(const Session& session, const QString& user, QString* reason) const {
    if (user.isEmpty()) {
        // Without a user, channels are counted by the client's address.
        if (m_anonChannelsPerAddress.value(session.address) >= m_config.maxAnonChannelsPerAddress) {
            *reason = QStringLiteral("Too many channels without a signed-in user from this address (at most %1)")
                          .arg(m_config.maxAnonChannelsPerAddress);
            return false;
        }
        return true;
    }
    if (m_channelsPerUser.value(user) >= m_config.maxChannelsPerUser) {
        *reason = QStringLiteral("Too many channels for this user (at most %1)").arg(m_config.maxChannelsPerUser);
        return false;
    }
    return true;
}

bool RealtimeHub::joinAllowed(const Session& session, const QString& topic, const RequestIdentity& identity, QString* reason) {
    // A rejoin replaces its channel: it needs room only when it is counted elsewhere from now on.
    if (const auto old = session.channels.find(topic); old != session.channels.end())
        return old->second.countedUser == identity.userId || roomFor(session, identity.userId, reason);
    if (int(session.channels.size()) >= m_config.maxChannelsPerConnection) {
        *reason = QStringLiteral("Too many channels on this connection (at most %1)").arg(m_config.maxChannelsPerConnection);
        return false;
    }
    if (!roomFor(session, identity.userId, reason)) return false;
    if (!makeRoomForObjects(realtime_budget::kChannelCost, &session)) {
        *reason = QStringLiteral("Too many realtime channels on this server");
        return false;
    }
    return true;
}

void RealtimeHub::giveBack(const QString& address, const QString& user) {
    if (user.isEmpty()) m_counts.release(RealtimeCounts::Kind::Address, address);
    else m_counts.release(RealtimeCounts::Kind::User, user);
}

void RealtimeHub::reserve(Session& session, const QString& user, Reserved then) {
    session.checking = true;
    const QPointer<QWebSocket> socket = session.socket;
    const QString address = session.address;
    const bool anonymous = user.isEmpty();
    const int cap = anonymous ? m_config.maxAnonChannelsPerAddress : m_config.maxChannelsPerUser;
    m_counts.take(anonymous ? RealtimeCounts::Kind::Address : RealtimeCounts::Kind::User, anonymous ? address : user, cap,
                  [this, socket, address, user, anonymous, cap, then = std::move(then)](RealtimeCounts::Verdict verdict) {
                      const auto it = socket ? m_sessions.find(socket.data()) : m_sessions.end();
                      if (it == m_sessions.end() || it->second->closing) {
                          if (verdict == RealtimeCounts::Verdict::Taken) giveBack(address, user);
                          return;
                      }
                      Session& s = *it->second;
                      s.checking = false;
                      QString reason;
                      // Counted over every gateway: places held through one that stopped count
                      // until its heartbeat lapses, which the one refused may not know of.
                      if (verdict == RealtimeCounts::Verdict::Full)
                          reason = (anonymous ? QStringLiteral("Too many channels without a signed-in user from this address (at most %1)").arg(cap)
                                              : QStringLiteral("Too many channels for this user (at most %1)").arg(cap)) +
                                   QStringLiteral("; channels held through a gateway that stopped still count for up to %1 s after it stopped")
                                       .arg(RealtimeCounts::kLapseSeconds);
                      else if (verdict == RealtimeCounts::Verdict::Unknown)
                          reason = QStringLiteral("The channel could not be counted; try again");
                      then(s, verdict == RealtimeCounts::Verdict::Taken, reason);
                      drainInbox(s);
                  });
}

std::optional<RequestIdentity> RealtimeHub::identityFor(const Session& session, const QByteArray& token) const {
    ApiRequest probe;
    probe.headers.append({"apikey", session.apiKey});
    if (!token.isEmpty()) probe.headers.append({"authorization", "Bearer " + token});
    RequestIdentity id = RequestIdentity::resolve(probe, m_config, DatabaseClock::process().nowSeconds());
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
    sendFrame(session, json::dump(frame));
}

namespace {

using realtime_budget::frameCost;

// Frames go to the socket while its own buffer holds less than this, so that buffer holds at most
// this and one frame more.
constexpr qint64 kHandOverBytes = 64 * 1024;

// Charges given back before the heap's free pages go back to the system.
constexpr qint64 kReleasedBeforeTrim = 256 * 1024;

}  // namespace

void RealtimeHub::recharge(Session& session) {
    const qint64 buffered = session.closing ? 0 : session.socket->bytesToWrite();
    // What the socket has written out since is no longer unsent.
    while (!session.handed.empty() && session.handedBytes - session.handed.front().first >= buffered) {
        session.handedBytes -= session.handed.front().first;
        session.handed.pop_front();
    }
    const qint64 charge =
        session.fixed + session.handing + session.outboxBytes + session.inboxBytes + realtime_budget::socketBufferCost(buffered);
    m_chargedTotal += charge - session.charged;
    if (charge < session.charged) released(session.charged - charge);
    session.charged = charge;
}

void RealtimeHub::released(qint64 bytes) {
    // Freed pieces of the heap keep their pages until they are used again, so the memory held
    // would pass the budgets by what was given back last; it goes back to the system once a
    // little has come together.
    m_released += bytes;
    if (m_released < kReleasedBeforeTrim) return;
    m_released = 0;
    malloc_trim(0);
}

qint64 RealtimeHub::oldestUnsent(const Session& session) {
    if (!session.handed.empty()) return session.handed.front().second;
    if (!session.outbox.empty()) return session.outbox.front().at;
    return realtime_budget::kKeepsUp;
}

void RealtimeHub::flush(Session& session, bool writeOut) {
    if (session.closing || session.flushing) return;
    session.flushing = true;
    for (;;) {
        while (!session.outbox.empty() && session.socket->bytesToWrite() < kHandOverBytes) {
            // The copies the frame passes through on its way into the socket's buffer are charged
            // before they are made, and given back once they are freed.
            session.handing = realtime_budget::handOverCost(session.outbox.front().frame.size());
            recharge(session);
            if (!makeRoom(&session, 0)) {
                session.flushing = false;
                return;
            }
            Session::Queued queued = std::move(session.outbox.front());
            session.outbox.pop_front();
            session.outboxBytes -= realtime_budget::sendCost(queued.frame.capacity());
            const qint64 wire = realtime_budget::wireBytes(queued.frame.size());
            session.socket->sendTextMessage(QString::fromUtf8(queued.frame));
            session.handed.emplace_back(wire, queued.at);
            session.handedBytes += wire;
            session.handing = 0;
        }
        if (session.closing || (!writeOut && session.outbox.empty())) break;
        const qint64 buffered = session.socket->bytesToWrite();
        if (buffered == 0) break;
        session.socket->flush();
        // Written out as far as the system took it; what is queued follows while it takes more.
        if (session.closing || session.outbox.empty() || session.socket->bytesToWrite() >= buffered) break;
    }
    session.flushing = false;
    if (session.outbox.empty()) session.outbox.shrink_to_fit();
    recharge(session);
}

void RealtimeHub::closeUnread(Session& session, qint64 queued, const char* what) {
    std::fprintf(stderr, "tivorn-backend: realtime client not reading (%lld bytes unsent%s); connection closed\n",
                 static_cast<long long>(queued), what);
    session.closing = true;
    session.closingFixed = session.fixed;
    m_objectsClosing += session.fixed;
    session.outbox.clear();
    session.outbox.shrink_to_fit();
    session.outboxBytes = 0;
    session.handed.clear();
    session.handedBytes = 0;
    session.inbox.clear();
    session.inboxBytes = 0;
    session.handing = 0;
    // Abort, not close: a close frame would wait behind what the client does not read.
    session.socket->abort();
    recharge(session);
}

template <typename Sockets>
bool RealtimeHub::withinBudget(const Session* session, const Sockets& sockets, qint64 bytes, qint64 budget, const char* which) {
    std::vector<Session*> members;
    std::vector<realtime_budget::Holder> holders;
    auto consider = [&](Session* other) {
        members.push_back(other);
        // The bytes about to be held are this socket's newest unsent ones.
        holders.push_back({other->charged, other == session ? std::min(oldestUnsent(*other), nowMs()) : oldestUnsent(*other), other->fixed});
    };
    for (const auto& entry : sockets) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(entry)>>) {
            const auto it = m_sessions.find(entry);
            if (it != m_sessions.end()) consider(it->second.get());
        } else {
            consider(entry.second.get());
        }
    }
    bool kept = true;
    for (const size_t i : realtime_budget::toClose(holders, bytes, budget)) {
        closeUnread(*members[i], holders[i].charge - holders[i].fixed, which);
        if (members[i] == session) kept = false;
    }
    return kept;
}

bool RealtimeHub::sendFrame(Session& session, const QByteArray& frame) {
    if (session.closing) return false;
    recharge(session);
    const qint64 cost = realtime_budget::sendCost(frame.capacity());
    // One frame always goes onto an empty queue; beyond that the queue stays under the cap.
    const qint64 queued = session.charged - session.fixed;
    if (queued > 0 && queued + cost > qint64(m_config.maxQueuedBytesPerSocket)) {
        closeUnread(session, queued, "");
        return false;
    }
    if (!makeRoom(&session, cost)) return false;
    session.outbox.push_back({frame, nowMs()});
    session.outboxBytes += cost;
    flush(session);
    return true;
}

bool RealtimeHub::makeRoom(Session* session, qint64 bytes) {
    if (session) {
        // The sockets of one address, of one user, and all of them share a budget.
        const qint64 perClient = m_config.maxQueuedBytesPerClient;
        if (!withinBudget(session, m_socketsOfAddress.value(session->address), bytes, perClient, ", over the budget of its address"))
            return false;
        if (const auto users = m_usersOfSocket.constFind(session->socket); users != m_usersOfSocket.constEnd())
            for (auto user = users->constBegin(); user != users->constEnd(); ++user)
                if (!withinBudget(session, m_socketsOfUser.value(user.key()), bytes, perClient, ", over the budget of its user")) return false;
    }
    // The rows being delivered are held beside the sockets' charges.
    const qint64 total = m_config.maxQueuedBytesTotal;
    return m_chargedTotal + bytes <= total ||
           withinBudget(session, m_sessions, bytes + m_deliveryCharge, total, ", over the budget of all sockets");
}

void RealtimeHub::reply(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& response, bool ok) {
    send(session, joinRef, ref, topic, "phx_reply", Json{{"status", ok ? "ok" : "error"}, {"response", response}});
}

void RealtimeHub::onMessage(Session& session, const QString& message) {
    session.lastHeard = nowMs();
    QByteArray bytes = message.toUtf8();
    if (!session.checking) {
        handle(session, bytes);
        return;
    }
    // Behind a check: the frame waits, counted in what the socket holds.
    const qint64 cost = frameCost(bytes.capacity());
    if (session.inboxBytes + cost > qint64(m_config.maxQueuedBytesPerSocket)) {
        closeUnread(session, session.inboxBytes, ", its own messages waiting for a check");
        return;
    }
    session.inbox.push_back(std::move(bytes));
    session.inboxBytes += cost;
    recharge(session);
}

void RealtimeHub::drainInbox(Session& session) {
    while (!session.checking && !session.closing && !session.inbox.empty()) {
        const QByteArray bytes = std::move(session.inbox.front());
        session.inbox.pop_front();
        session.inboxBytes -= frameCost(bytes.capacity());
        handle(session, bytes);
    }
    if (session.inbox.empty()) session.inbox.shrink_to_fit();
    recharge(session);
}

void RealtimeHub::checkSession(Session& session, const RequestIdentity& identity, Checked then) {
    session.checking = true;
    const qint64 epoch = m_listenEpoch;
    const QPointer<QWebSocket> socket = session.socket;
    m_sessionCheck.check(identity.claims, [this, socket, identity, then = std::move(then), epoch](RealtimeSessionCheck::Verdict verdict) {
        const auto it = socket ? m_sessions.find(socket.data()) : m_sessions.end();
        if (it != m_sessions.end()) {
            Session& s = *it->second;
            if (epoch != m_listenEpoch && !s.closing) {
                // The end listener started again meanwhile: an end while it was away went unheard.
                checkSession(s, identity, then);
                return;
            }
            if (verdict == RealtimeSessionCheck::Verdict::Live && endedMeanwhile(identity)) verdict = RealtimeSessionCheck::Verdict::Ended;
            s.checking = false;
            if (!s.closing) then(s, verdict);
            drainInbox(s);
        }
        if (m_sessionCheck.pending() == 0) m_endedDuringChecks.clear();
    });
}

namespace {

QString sessionOf(const RequestIdentity& identity) { return text(json::at(identity.claims, "session_id")); }

QString refusalFor(RealtimeSessionCheck::Verdict verdict) {
    return verdict == RealtimeSessionCheck::Verdict::Ended
               ? QStringLiteral("Unauthorized: the session of this access token has ended")
               : QStringLiteral("Unauthorized: the session of this access token could not be checked; try again");
}

}  // namespace

bool RealtimeHub::endedMeanwhile(const RequestIdentity& identity) const {
    const QString session = sessionOf(identity);
    return (!session.isEmpty() && m_endedDuringChecks.contains(QStringLiteral("session ") + session)) ||
           (!identity.userId.isEmpty() && m_endedDuringChecks.contains(QStringLiteral("user ") + identity.userId));
}

void RealtimeHub::onSessionEnd(const QByteArray& notice) {
    const QString text = QString::fromUtf8(notice);
    const bool bySession = text.startsWith(QLatin1String("session ")), byUser = text.startsWith(QLatin1String("user "));
    const QString id = text.mid(text.indexOf(' ') + 1);
    if ((bySession || byUser) && !id.isEmpty()) {
        if (m_sessionCheck.pending() > 0) m_endedDuringChecks.insert(text);
        for (auto& [socket, session] : m_sessions) {
            if (session->closing) continue;
            QStringList ended;
            for (const auto& [topic, channel] : session->channels)
                if (RealtimeSessionCheck::needed(channel.identity.claims) &&
                    (bySession ? sessionOf(channel.identity) == id : channel.identity.userId == id))
                    ended << topic;
            for (const QString& topic : ended)
                closeChannel(*session, topic, QStringLiteral("Unauthorized: the session of this channel's access token has ended"));
        }
    }
    if (m_endListener) m_endListener->release(1, notice.size());
}

void RealtimeHub::failChangeChannels() {
    int failed = 0;
    for (auto& [socket, session] : m_sessions) {
        if (session->closing) continue;
        std::vector<QString> topics;
        for (const auto& [topic, channel] : session->channels)
            if (!channel.bindings.empty()) topics.push_back(topic);
        for (const QString& topic : topics) {
            const auto it = session->channels.find(topic);
            const Json joinRef = it->second.joinRef;
            count(*session, it->second, -1);
            session->channels.erase(it);
            send(*session, joinRef, nullptr, topic, "phx_error", Json::object());
            ++failed;
        }
    }
    if (failed > 0) m_trim.start();
    std::fprintf(stderr, "tivorn-backend: realtime changes listened for again after a lost link; %d channel(s) told to join again\n",
                 failed);
}

void RealtimeHub::recheckAll() {
    for (auto& [socket, session] : m_sessions) {
        for (const auto& [topic, channel] : session->channels) {
            if (!RealtimeSessionCheck::needed(channel.identity.claims)) continue;
            m_sessionCheck.check(channel.identity.claims, [this, socket = QPointer<QWebSocket>(socket), topic = topic,
                                                           serial = channel.serial](RealtimeSessionCheck::Verdict verdict) {
                const auto it = socket ? m_sessions.find(socket.data()) : m_sessions.end();
                if (verdict == RealtimeSessionCheck::Verdict::Ended && it != m_sessions.end() && !it->second->closing) {
                    const auto channel = it->second->channels.find(topic);
                    if (channel != it->second->channels.end() && channel->second.serial == serial)
                        closeChannel(*it->second, topic, QStringLiteral("Unauthorized: the session of this channel's access token has ended"));
                }
                if (m_sessionCheck.pending() == 0) m_endedDuringChecks.clear();
            });
        }
    }
}

void RealtimeHub::handle(Session& session, const QByteArray& bytes) {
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
        changeToken(session, joinRef, ref, topic, payload);
        return;
    }
    // Broadcast and presence are not served; acknowledge so the client does not time out.
    reply(session, joinRef, ref, topic, Json::object(), true);
}

void RealtimeHub::endChannel(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const QString& reason) {
    const auto it = session.channels.find(topic);
    if (it == session.channels.end()) {
        reply(session, joinRef, ref, topic, Json{{"reason", "unmatched topic"}}, false);
        return;
    }
    const Json channelJoinRef = it->second.joinRef;
    count(session, it->second, -1);
    session.channels.erase(it);
    m_trim.start();
    reply(session, joinRef, ref, topic, Json{{"reason", reason.toStdString()}}, false);
    send(session, channelJoinRef, nullptr, topic, "phx_close", Json::object());
}

void RealtimeHub::changeToken(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload) {
    const QByteArray token = text(json::at(payload, "access_token")).toUtf8();
    const auto identity = identityFor(session, token.isEmpty() ? session.apiKey : token);
    // Deliveries stop rather than continue under a token that no longer verifies or whose session
    // has ended, or under one the client has given up for a token whose user or address has no
    // room left.
    auto apply = [this, joinRef, ref, topic](Session& s, const RequestIdentity& id) {
        const auto it = s.channels.find(topic);
        QString refused;
        if (it == s.channels.end() || (it->second.countedUser != id.userId && !roomFor(s, id.userId, &refused))) {
            endChannel(s, joinRef, ref, topic, refused);
            return;
        }
        if (it->second.countedUser == id.userId) {
            setIdentity(it->second, id);
            reply(s, joinRef, ref, topic, Json::object(), true);
            return;
        }
        // Counted against the new user (or the address, without one) from now on.
        reserve(s, id.userId, [this, joinRef, ref, topic, id, serial = it->second.serial](Session& s, bool taken, const QString& reason) {
            const auto it = s.channels.find(topic);
            const bool same = it != s.channels.end() && it->second.serial == serial;
            if (taken && !same) giveBack(s.address, id.userId);
            if (!taken || !same) {
                endChannel(s, joinRef, ref, topic, same ? reason : QString());
                return;
            }
            count(s, it->second, -1);
            it->second.countedUser = id.userId;
            count(s, it->second, 1);
            setIdentity(it->second, id);
            reply(s, joinRef, ref, topic, Json::object(), true);
        });
    };
    if (!identity) {
        endChannel(session, joinRef, ref, topic, QStringLiteral("Unauthorized: invalid or expired access token"));
        return;
    }
    if (!RealtimeSessionCheck::needed(identity->claims)) {
        apply(session, *identity);
        return;
    }
    checkSession(session, *identity, [this, apply, identity = *identity, joinRef, ref, topic](Session& s, RealtimeSessionCheck::Verdict verdict) {
        if (verdict == RealtimeSessionCheck::Verdict::Live) apply(s, identity);
        else endChannel(s, joinRef, ref, topic, refusalFor(verdict));
    });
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
    // The caps are counted as the channel is kept, after its session is known to be live.
    // Keeps the joined channel, its place in the shared count taken: a place of its own, or that
    // of the channel it replaces (`ownPlace` false), which then keeps it.
    auto keep = [this, joinRef, ref, topic, acknowledged](Session& s, Channel& joined, bool ownPlace) {
        const bool withChanges = !joined.bindings.empty();
        if (const auto old = s.channels.find(topic); old != s.channels.end()) count(s, old->second, -1, ownPlace);
        count(s, joined, 1);
        s.channels[topic] = std::move(joined);
        reply(s, joinRef, ref, topic, Json{{"postgres_changes", acknowledged}}, true);
        if (!withChanges) return;
        Json system = Json::object();
        system["message"] = "Subscribed to PostgreSQL";
        system["status"] = "ok";
        system["extension"] = "postgres_changes";
        system["channel"] = topic.startsWith(QLatin1String("realtime:")) ? topic.mid(9).toStdString() : topic.toStdString();
        send(s, joinRef, nullptr, topic, "system", system);
    };
    auto admit = [this, joinRef, ref, topic, keep](Session& s, Channel& joined) {
        if (QString reason; !joinAllowed(s, topic, joined.identity, &reason)) {
            reply(s, joinRef, ref, topic, Json{{"reason", reason.toStdString()}}, false);
            return;
        }
        // A rejoin counted against the same user keeps its place.
        if (const auto old = s.channels.find(topic); old != s.channels.end() && old->second.countedUser == joined.countedUser) {
            keep(s, joined, false);
            return;
        }
        const QString user = joined.countedUser;
        reserve(s, user, [this, joinRef, ref, topic, keep, joined = std::move(joined)](Session& s, bool taken, const QString& reason) mutable {
            if (!taken) {
                reply(s, joinRef, ref, topic, Json{{"reason", reason.toStdString()}}, false);
                return;
            }
            // The channel it replaces (if it is still there) gives back its own place.
            keep(s, joined, true);
        });
    };
    if (!RealtimeSessionCheck::needed(identity->claims)) {
        admit(session, channel);
        return;
    }
    checkSession(session, *identity,
                 [this, admit, channel = std::move(channel), joinRef, ref, topic](Session& s, RealtimeSessionCheck::Verdict verdict) mutable {
                     if (verdict == RealtimeSessionCheck::Verdict::Live) admit(s, channel);
                     else reply(s, joinRef, ref, topic, Json{{"reason", refusalFor(verdict).toStdString()}}, false);
                 });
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

QByteArray RealtimeHub::sqlTypeOf(PgConnection& conn, const QString& schema, const QString& table, const QByteArray& column) {
    const QByteArray key = (schema + '.' + table).toUtf8() + '.' + column;
    if (auto it = m_sqlTypes.find(key); it != m_sqlTypes.end()) return *it;
    const PgResult r = conn.exec("SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
                                 "WHERE a.attrelid = to_regclass($1) AND a.attname = $2 AND a.attnum > 0 AND NOT a.attisdropped",
                                 {quoteIdent(schema) + '.' + quoteIdent(table), column});
    const QByteArray type = r.ok ? r.scalar().value_or(QByteArray()) : QByteArray();
    if (!type.isEmpty()) m_sqlTypes.insert(key, type);
    return type;
}

namespace {

// A text array literal of `values`, each quoted.
QByteArray arrayLiteral(const QList<QByteArray>& values) {
    QByteArray out = "{";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + '}';
}

}  // namespace

void RealtimeHub::readBatch(Batch& batch) {
    batch.rows.assign(batch.changes.size(), {});
    PgConnection& conn = PgConnection::forThread(m_login, 7);
    // The batch's changes by table, in the order they came.
    std::map<QString, std::vector<size_t>> byTable;
    for (size_t i = 0; i < batch.changes.size(); ++i) {
        const Matched& m = batch.changes[i];
        const QString key = m.schema + '.' + m.table;
        byTable[key].push_back(i);
        if (!batch.columns.contains(key)) batch.columns.insert(key, columnsOf(conn, m.schema, m.table));
    }
    // The statement that reads the rows of one table by their keys, a row at most once however
    // often it changed; a row over the record bound comes back as null, never whole.
    struct TableRead {
        QByteArray relation;
        QByteArray rowsSql;  // empty: the key's types are unknown, nothing can be read
    };
    std::map<QString, TableRead> reads;
    for (const auto& [key, indices] : byTable) {
        const Matched& first = batch.changes[indices.front()];
        TableRead read;
        read.relation = quoteIdent(first.schema) + '.' + quoteIdent(first.table);
        QByteArray arrays, names, where;
        bool known = true;
        for (qsizetype c = 0; c < first.keyColumns.size(); ++c) {
            const QByteArray type = sqlTypeOf(conn, first.schema, first.table, first.keyColumns[c]);
            if (type.isEmpty()) known = false;
            const QByteArray n = QByteArray::number(c + 1);
            arrays += (c ? ", $" : "$") + n + "::" + type + "[]";
            names += "k" + n + ", ";
            where += (c ? " AND t." : "t.") + quoteIdent(QString::fromUtf8(first.keyColumns[c])) + " = k.k" + n;
        }
        if (known) {
            const QByteArray bound = "$" + QByteArray::number(first.keyColumns.size() + 1);
            // Over the bound: the row's small cells still come, for filters that need the row.
            read.rowsSql = "SELECT k.ord, CASE WHEN octet_length(r.j) <= " + bound + "::int THEN r.j END, "
                           "CASE WHEN octet_length(r.j) > " + bound + "::int THEN (SELECT jsonb_object_agg(e.key, e.value) "
                           "FROM jsonb_each(r.o) e WHERE octet_length(e.value::text) <= 1024)::text END FROM unnest(" + arrays +
                           ") WITH ORDINALITY AS k(" + names + "ord) CROSS JOIN LATERAL (SELECT x.o, x.o::text AS j FROM "
                           "(SELECT to_jsonb(t) AS o FROM " + read.relation + " t WHERE " + where + ") x) r";
        }
        reads.emplace(key, std::move(read));
    }

    // One transaction for the batch: each reader's settings replace the last one's. A failed read
    // (a role without the table privilege, a session that has ended) spoils the transaction, so
    // the next starts anew.
    if (!conn.begin().ok) return;
    bool asLogin = true;
    for (const auto& [accessKey, identity] : batch.readers) {
        // The claims check runs as the login role; the previous reader's role is still set.
        bool failed = !asLogin && !conn.exec("RESET ROLE").ok;
        asLogin = false;
        if (!failed) {
            const PgResult applied = request_context::apply(conn, identity);
            failed = !applied.ok;
            if (request_context::sessionEnded(applied)) batch.ended.insert(accessKey);
        }
        for (const auto& [key, indices] : byTable) {
            if (failed) break;
            const TableRead& read = reads.at(key);
            std::vector<size_t> rowChanges, removals;
            for (size_t i : indices) {
                if (!batch.changes[i].readers.contains(accessKey)) continue;
                (batch.changes[i].isDelete ? removals : rowChanges).push_back(i);
            }
            if (!removals.empty()) {
                // The row is gone: who may read the table hears of the removal, by key only.
                const PgResult r = conn.exec("SELECT has_table_privilege(current_user, $1, 'SELECT')", {read.relation});
                failed = !r.ok;
                if (r.ok && r.scalar() == QByteArray("t"))
                    for (size_t i : removals) batch.rows[i].insert(accessKey, RowRead{Seen::Row, QByteArrayLiteral("{}")});
            }
            if (failed || rowChanges.empty()) continue;
            const QByteArray& sql = read.rowsSql;
            if (sql.isEmpty()) continue;
            // Each row once, however many of the batch's changes name it.
            QHash<QByteArray, qint64> ordinals;
            std::vector<QList<QByteArray>> columns(size_t(batch.changes[rowChanges.front()].keyColumns.size()));
            for (size_t i : rowChanges) {
                const Matched& m = batch.changes[i];
                if (ordinals.contains(m.keyText)) continue;
                ordinals.insert(m.keyText, qint64(ordinals.size()) + 1);
                for (size_t c = 0; c < columns.size() && c < size_t(m.keyValues.size()); ++c) columns[c].append(m.keyValues[qsizetype(c)]);
            }
            PgParams params;
            for (const auto& values : columns) params.append(arrayLiteral(values));
            params.append(QByteArray::number(m_config.maxRecordBytes));
            const PgResult r = conn.exec(sql, params);
            failed = !r.ok;
            if (failed) break;
            QHash<qint64, RowRead> found;
            for (const auto& row : r.rows) {
                if (row.size() < 2 || !row[0]) continue;
                found.insert(row[0]->toLongLong(), row[1] ? RowRead{Seen::Row, *row[1]}
                                                          : RowRead{Seen::TooLarge, row.size() > 2 && row[2] ? *row[2] : QByteArray("{}")});
            }
            for (size_t i : rowChanges) {
                const auto it = found.constFind(ordinals.value(batch.changes[i].keyText));
                if (it != found.constEnd()) batch.rows[i].insert(accessKey, *it);
            }
        }
        if (failed) {
            conn.rollback();
            if (!conn.begin().ok) return;
            asLogin = true;
        }
    }
    conn.rollback();
}

void RealtimeHub::onChange(const QByteArray& payload) {
    // Each user's changes wait in a queue of their own, and the queues take turns.
    QByteArray user = realtime::rowUser(payload);
    auto lane = m_waiting.find(user);
    if (lane == m_waiting.end()) {
        lane = m_waiting.insert(user, std::deque<QByteArray>());
        m_turns.push_back(std::move(user));
    }
    lane->push_back(payload);
    ++m_waitingChanges;
    if (!m_pump.isActive()) m_pump.start();
}

QByteArray RealtimeHub::nextWaiting() {
    QByteArray user = std::move(m_turns.front());
    m_turns.pop_front();
    const auto lane = m_waiting.find(user);
    QByteArray payload = std::move(lane->front());
    lane->pop_front();
    --m_waitingChanges;
    if (lane->empty()) m_waiting.erase(lane);
    else m_turns.push_back(std::move(user));
    return payload;
}

namespace {

// How many changes, and how many deliveries, one batch holds at most. A batch read and being
// delivered is what another user's change, matched in its turn, may still wait behind, so its
// deliveries are kept to a few milliseconds of the main thread's time.
constexpr size_t kBatchChanges = 256;
constexpr size_t kBatchTargets = 2000;

}  // namespace

void RealtimeHub::pump() {
    QElapsedTimer slice;
    slice.start();
    int finished = 0;
    qint64 finishedBytes = 0;
    // Deliver what has been read, in order.
    while (!m_read.empty() && slice.elapsed() < kMatchSliceMs) {
        const Batch& batch = *m_read.front();
        if (m_deliverNext >= batch.changes.size()) {
            finished += int(batch.changes.size());
            finishedBytes += batch.payloadBytes;
            m_matchedChanges -= qint64(batch.changes.size());
            m_deliveryCharge -= batch.charge;
            m_chargedTotal -= batch.charge;
            released(batch.charge);
            m_read.pop_front();
            m_deliverNext = 0;
            continue;
        }
        deliver(batch, m_deliverNext++);
    }
    // Match waiting changes into the next batch while it has room, each user's in turn, so one
    // user's backlog never holds up another's changes; at most the bound of changes is matched
    // and not yet delivered. A batch full of one user's changes still takes one change of each
    // user not in it yet (up to twice its bounds): a change that comes while the next batch is
    // full is read with it, not only with the one after.
    auto roomFor = [this](const QByteArray& user) {
        if (m_matchedChanges >= m_config.maxPendingChanges) return false;
        if (!m_next) return true;
        const size_t changes = m_next->changes.size(), targets = m_next->targets;
        if (changes < kBatchChanges && targets < kBatchTargets) return true;
        return !m_next->users.contains(user) && changes < 2 * kBatchChanges && targets < 2 * kBatchTargets;
    };
    // Users whose turn passed for want of room, in a row; all of them: nobody has room.
    size_t passed = 0;
    while (m_waitingChanges > 0 && passed < m_turns.size() && slice.elapsed() < kMatchSliceMs) {
        if (!roomFor(m_turns.front())) {
            m_turns.push_back(std::move(m_turns.front()));
            m_turns.pop_front();
            ++passed;
            continue;
        }
        passed = 0;
        const QByteArray user = m_turns.front();
        const QByteArray payload = nextWaiting();
        if (match(payload)) {
            ++m_matchedChanges;
            m_next->users.insert(user);
            continue;
        }
        ++finished;
        finishedBytes += payload.size();
    }
    const bool noRoom = m_waitingChanges > 0 && passed >= m_turns.size();
    startReading();
    makeRoom(nullptr, 0);
    if (m_listener && finished > 0) m_listener->release(finished, finishedBytes);
    // Nothing more to do here until the reader answers or a change comes.
    if (m_read.empty() && (m_waitingChanges == 0 || noRoom)) m_pump.stop();
}

void RealtimeHub::startReading() {
    if (m_reading || m_read.size() > 1 || !m_next || m_next->changes.empty()) return;
    m_reading = std::move(m_next);
    m_next.reset();
    std::shared_ptr<Batch> batch = m_reading;
    m_reader.start([this, batch] {
        readBatch(*batch);
        QMetaObject::invokeMethod(
            this,
            [this, batch] {
                m_reading.reset();
                // Its rows are held until it is delivered: room is made for them as for frames.
                qint64 rows = 0;
                for (const auto& read : batch->rows)
                    for (const RowRead& row : read) rows += realtime_budget::rowCost(row.json.capacity());
                batch->charge += rows;
                m_deliveryCharge += rows;
                m_chargedTotal += rows;
                makeRoom(nullptr, 0);
                m_read.push_back(batch);
                if (!m_pump.isActive()) m_pump.start();
            },
            Qt::QueuedConnection);
    });
}

bool RealtimeHub::match(const QByteArray& payload) {
    Json change = json::parse(payload);
    if (!change.is_object()) return false;
    const QString schema = text(json::at(change, "schema"));
    const QString table = text(json::at(change, "table"));
    const QString type = text(json::at(change, "type"));
    const Json& record = json::at(change, "record");
    const Json& oldRecord = json::at(change, "old_record");
    const bool truncated = json::at(change, "truncated").is_boolean() && json::at(change, "truncated").get<bool>();
    const Json& primaryKey = json::at(change, "primary_key");
    if (schema.isEmpty() || table.isEmpty() || !primaryKey.is_array() || primaryKey.empty()) return false;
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

    Matched m;
    m.schema = schema;
    m.table = table;
    m.type = type;
    m.isDelete = isDelete;
    for (const Json& k : primaryKey) {
        const std::string column = k.is_string() ? k.get<std::string>() : std::string();
        const Json& v = json::at(keySource, column);
        if (column.empty() || v.is_null()) return false;
        m.keyColumns.append(QByteArray::fromStdString(column));
        m.keyValues.append(v.is_string() ? QByteArray::fromStdString(v.get<std::string>()) : json::dump(v));
        m.keyText += m.keyValues.back().toHex() + ',';
    }

    // Which channels want it, by the notified row (all of it unless the row was too large). Each
    // cell is read once for all the bindings that look at it.
    realtime::Cells cells(keySource);
    std::vector<std::pair<QByteArray, RequestIdentity>> newReaders;
    const qint64 now = DatabaseClock::process().nowSeconds();
    for (auto& [socket, session] : m_sessions) {
        if (session->closing) continue;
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
            if (!m.readers.contains(t.accessKey)) {
                m.readers.insert(t.accessKey);
                newReaders.emplace_back(t.accessKey, channel.identity);
            }
            m.targets.push_back(std::move(t));
        }
    }
    if (m.targets.empty()) return false;

    if (!m_next) m_next = std::make_shared<Batch>();
    for (auto& reader : newReaders) {
        if (m_next->readerKeys.contains(reader.first)) continue;
        m_next->readerKeys.insert(reader.first);
        m_next->readers.push_back(std::move(reader));
    }
    m_next->targets += m.targets.size();
    // What the change holds until it is delivered: the notification, parsed, and a delivery for
    // each channel that wants it.
    const qint64 cost = realtime_budget::changeCost(payload.size(), qint64(m.targets.size()));
    m_next->charge += cost;
    m_deliveryCharge += cost;
    m_chargedTotal += cost;
    m.change = std::move(change);
    m_next->changes.push_back(std::move(m));
    m_next->payloadBytes += payload.size();
    return true;
}

void RealtimeHub::deliver(const Batch& batch, size_t index) {
    const Matched& m = batch.changes[index];
    const Json& change = m.change;
    const QHash<QByteArray, RowRead>& rows = batch.rows[index];
    const bool isDelete = m.isDelete;
    Json keyOnly = Json::object();
    for (const Json& k : json::at(change, "primary_key")) {
        const std::string column = k.is_string() ? k.get<std::string>() : std::string();
        keyOnly[column] = json::at(json::at(change, isDelete ? "old_record" : "record"), column);
    }
    const QByteArray keyOnlyText = json::dump(keyOnly);
    // The change as one access key sees it, written out once for all its channels. A record over
    // the bound goes out as its key columns, with the error saying why.
    QHash<QByteArray, QByteArray> written;
    auto dataFor = [&](const QByteArray& key, const RowRead& row) -> const QByteArray& {
        auto it = written.find(key);
        if (it != written.end()) return *it;
        const bool tooLarge = row.seen == Seen::TooLarge;
        Json head = Json::object();
        head["schema"] = json::at(change, "schema");
        head["table"] = json::at(change, "table");
        head["commit_timestamp"] = json::at(change, "commit_timestamp");
        head["type"] = m.type.toStdString();
        head["columns"] = batch.columns.value(m.schema + '.' + m.table, Json::array());
        QByteArray data = json::dump(head);
        data.chop(1);  // the closing brace; the record and the rest follow
        if (!isDelete) data += ",\"record\":" + (tooLarge ? keyOnlyText : row.json);
        if (m.type != QLatin1String("INSERT")) data += ",\"old_record\":" + keyOnlyText;
        data += tooLarge ? QByteArrayLiteral(",\"errors\":[\"Error 413: Payload Too Large\"]}") : QByteArrayLiteral(",\"errors\":null}");
        return *written.insert(key, data);
    };
    // The re-read row of an access key, parsed once, for the filters that need it.
    QHash<QByteArray, Json> parsed;
    // The sockets given frames, written out once the change has gone to all of them.
    std::vector<Session*> sentTo;
    for (const Target& t : m.targets) {
        // The subscriber may have left, rejoined or changed its token while the row was read.
        if (!t.socket) continue;
        const auto session = m_sessions.find(t.socket.data());
        if (session == m_sessions.end() || session->second->closing) continue;
        const auto channel = session->second->channels.find(t.topic);
        if (channel == session->second->channels.end() || channel->second.serial != t.serial || channel->second.accessKey != t.accessKey)
            continue;
        if (batch.ended.contains(t.accessKey)) {
            closeChannel(*session->second, t.topic, QStringLiteral("Unauthorized: the session of this channel's access token has ended"));
            continue;
        }
        const auto row = rows.constFind(t.accessKey);
        if (row == rows.constEnd() || row->seen == Seen::Hidden) continue;
        Json ids = t.ids;
        if (t.recheck) {
            // Over the bound, the filter is decided on the row's small cells; one on a large cell
            // does not match.
            auto p = parsed.find(t.accessKey);
            if (p == parsed.end()) p = parsed.insert(t.accessKey, json::parse(row->json));
            ids = Json::array();
            for (const Binding& b : channel->second.bindings)
                for (const Json& id : t.ids)
                    if (id == Json(b.id) && realtime::matches(b.conditions, *p)) ids.push_back(b.id);
            if (ids.empty()) continue;
        }
        // The frame around the written change, as send() would write it.
        const QByteArray topic = json::dump(Json(t.topic.toStdString()));
        const QByteArray body = "{\"ids\":" + json::dump(ids) + ",\"data\":" + dataFor(t.accessKey, *row) + '}';
        const QByteArray frame = session->second->arrays
                                     ? "[null,null," + topic + ",\"postgres_changes\"," + body + ']'
                                     : "{\"topic\":" + topic + ",\"event\":\"postgres_changes\",\"payload\":" + body + ",\"ref\":null,\"join_ref\":null}";
        if (sendFrame(*session->second, frame) && (sentTo.empty() || sentTo.back() != session->second.get()))
            sentTo.push_back(session->second.get());
    }
    for (Session* s : sentTo) flush(*s, true);
}
