/*
 * Keeps table rows current over one websocket shared by the client's channels. SupabaseRealtime
 * opens the socket, sends heartbeats, reconnects and passes decoded messages to the channels of
 * their topic, while a RealtimeChannel joins, rejoins and leaves that topic. A RealtimeTableStream
 * reads its rows over HTTP after its channel has joined, then merges the changes the channel
 * reports. When the socket is lost, channels that were joined or joining become errored; the next
 * connection joins the wanted ones again, and their streams read the rows afresh.
 */
#include "supabase/supabase_realtime.h"

#include "platform/timestamp.h"

#include "platform/signal_wait.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QWebSocket>

#include <chrono>

namespace {

constexpr int kJoinTimeoutMs = 10'000;
constexpr int kRejoinDelayMs = 2'000;
constexpr auto kLeaveTimeout = std::chrono::seconds(5);

// Attempts 0, 1 and 2 wait 1, 2 and 5 seconds; from attempt 3 on the wait stays at 10 seconds.
int reconnectDelayMs(int attempt) {
    static const int delays[] = {1'000, 2'000, 5'000, 10'000};
    return delays[qBound(0, attempt, 3)];
}

// RealtimeTableStream reads "eventType", "new" and "old" from this object, so these keys must
// match onChange() and mergeChange().
Json changeToJson(const realtime::PostgresChange& c) {
    Json j = Json::object();
    j["schema"] = c.schema;
    j["table"] = c.table;
    j["commit_timestamp"] = c.commitTimestamp;
    j["eventType"] = c.eventType;
    j["new"] = c.newRecord;
    j["old"] = c.oldRecord;
    return j;
}

}  // namespace

// ---- RealtimeChannel ----

RealtimeChannel::RealtimeChannel(SupabaseRealtime* realtime, QString topic, QList<realtime::PostgresBinding> bindings)
    : QObject(realtime), m_realtime(realtime), m_topic(std::move(topic)), m_bindings(std::move(bindings)) {
    m_joinTimer.setSingleShot(true);
    m_rejoinTimer.setSingleShot(true);
    // A join without an answer is tried again after the rejoin delay. The state check ignores a
    // timeout that no longer concerns a pending join.
    connect(&m_joinTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::joining) return;
        m_state = State::errored;
        emit channelError(QString::fromUtf8("Realtime channel join timed out."));
        m_rejoinTimer.start(kRejoinDelayMs);
    });
    connect(&m_rejoinTimer, &QTimer::timeout, this, [this] {
        // Without a connection nothing is sent here; onConnected() joins the wanted channels once
        // the socket is open.
        if (m_wanted && m_state != State::joined && m_realtime->isConnected()) sendJoin();
    });
}

void RealtimeChannel::subscribe() {
    m_wanted = true;
    if (m_state == State::joining || m_state == State::joined) return;
    // Set even before the socket is open, so a second subscribe() does nothing. The join timer
    // starts in sendJoin(), so waiting for the connection does not count towards the join timeout.
    m_state = State::joining;
    if (m_realtime->isConnected()) sendJoin();
    else m_realtime->ensureConnected();
}

void RealtimeChannel::sendJoin() {
    for (auto& b : m_bindings) b.id.reset();
    m_state = State::joining;
    // A new ref for each join lets handle() tell the answer to this one from a late answer to an
    // earlier one.
    m_joinRef = m_realtime->nextRef();
    realtime::Message join;
    join.topic = m_topic;
    join.event = QString::fromUtf8("phx_join");
    join.payload = realtime::joinPayload(m_bindings, m_realtime->accessToken());
    join.ref = m_joinRef;
    join.joinRef = m_joinRef;
    m_realtime->push(join);
    m_joinTimer.start(kJoinTimeoutMs);
}

// A channel that is leaving or closed keeps its state, so a lost socket does not turn an
// unsubscribe into an error.
void RealtimeChannel::socketLost() {
    m_joinTimer.stop();
    if (m_state == State::joined || m_state == State::joining) m_state = State::errored;
}

void RealtimeChannel::handle(const realtime::Message& message) {
    if (message.event == QLatin1String("phx_reply")) {
        const QString status = json::text(json::at(message.payload, "status")).value_or(QString());
        const Json& response = json::at(message.payload, "response");
        // Checked before the join replies; left() is what unsubscribe() is waiting for.
        if (message.ref && *message.ref == m_leaveRef) {
            emit left();
            return;
        }
        // Drops answers to earlier joins, and also an answer that arrives after the join timer has
        // set the state to errored.
        if (!message.ref || *message.ref != m_joinRef || m_state != State::joining) return;
        m_joinTimer.stop();
        if (status == QLatin1String("ok") && realtime::applyJoinReply(response, m_bindings)) {
            m_state = State::joined;
            emit subscribed();
            return;
        }
        // Reached on a refusal, and also when the server says "ok" but its bindings do not fit
        // ours. Unlike a timeout, this starts no rejoin timer; onConnected() or another
        // subscribe() can send the next join.
        m_state = State::errored;
        const QString reason = status == QLatin1String("ok")
                                   ? QString::fromUtf8("mismatch between server and client bindings for postgres changes")
                                   : json::text(json::at(response, "reason")).value_or(QString::fromUtf8("Realtime channel join refused."));
        emit channelError(reason);
        return;
    }
    if (message.event == QLatin1String("postgres_changes")) {
        if (m_state != State::joined) return;
        const auto change = realtime::PostgresChange::fromPayload(message.payload);
        if (change && realtime::matches(*change, m_bindings)) emit postgresChange(changeToJson(*change));
        return;
    }
    if (message.event == QLatin1String("phx_error")) {
        // The socket is still open, but the channel needs the same reset: stop the join timer and
        // become errored.
        socketLost();
        emit channelError(QString::fromUtf8("Realtime channel failed on the server."));
        if (m_wanted) m_rejoinTimer.start(kRejoinDelayMs);
        return;
    }
    if (message.event == QLatin1String("phx_close")) {
        m_joinTimer.stop();
        m_state = State::closed;
        // unsubscribe() clears m_wanted first, so a close that follows a leave does not bring the
        // channel back.
        if (m_wanted) m_rejoinTimer.start(kRejoinDelayMs);
    }
}

// Sends a leave if the channel is joined, waits at most kLeaveTimeout for the answer, then closes
// the channel and schedules its deletion. The caller must not use the channel after this.
QCoro::Task<> RealtimeChannel::unsubscribe() {
    QPointer<RealtimeChannel> self(this);
    m_wanted = false;
    m_joinTimer.stop();
    m_rejoinTimer.stop();
    if (m_state == State::joined && m_realtime->isConnected()) {
        m_state = State::leaving;
        m_leaveRef = m_realtime->nextRef();
        realtime::Message leave;
        leave.topic = m_topic;
        leave.event = QString::fromUtf8("phx_leave");
        leave.ref = m_leaveRef;
        leave.joinRef = m_joinRef;
        m_realtime->push(leave);
        co_await async::signalled(this, &RealtimeChannel::left, kLeaveTimeout);
        // The channel can be destroyed during the wait, and its members must not be touched then.
        if (!self) co_return;
    }
    m_state = State::closed;
    // Forgetting the last channel also closes the socket.
    m_realtime->forget(this);
    deleteLater();
}

// ---- RealtimeTableStream ----

RealtimeTableStream::RealtimeTableStream(SupabaseClient* client, RealtimeChannel* channel, QString table, QString primaryKey,
                                         QString filterColumn, QString value)
    : QObject(channel->parent()),
      m_client(client),
      m_channel(channel),
      m_table(std::move(table)),
      m_primaryKey(std::move(primaryKey)),
      m_filterColumn(std::move(filterColumn)),
      m_value(std::move(value)) {
    // Runs after every successful join, so changes missed while the connection was down come in
    // with the new read.
    connect(channel, &RealtimeChannel::subscribed, this, [this] { loadRows(); });
    connect(channel, &RealtimeChannel::channelError, this, [this](const QString& message) {
        if (!m_cancelled) emit error(message);
    });
    connect(channel, &RealtimeChannel::postgresChange, this, &RealtimeTableStream::onChange);
    // Subscribing waits for the event loop, which gives the caller of stream() time to connect to
    // rows and error first.
    QTimer::singleShot(0, this, [this] {
        if (!m_cancelled && m_channel) m_channel->subscribe();
    });
}

// The read begins after the join, so no change falls between the two: those arriving during the
// read collect in m_pending and are merged afterwards.
QCoro::Task<> RealtimeTableStream::loadRows() {
    QPointer<RealtimeTableStream> self(this);
    m_loading = true;
    m_pending.clear();
    Json result;
    QString failure;
    try {
        result = co_await m_client->from(m_table).select(QString::fromUtf8("*")).eq(m_filterColumn, m_value).execute();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // The stream may have been deleted or cancelled during the read; self is tested first because
    // m_cancelled belongs to the stream.
    if (!self || m_cancelled) co_return;
    m_loading = false;
    if (!failure.isEmpty()) {
        emit error(failure);
        // A stream whose rows cannot be read has nothing to keep current.
        co_await cancel();
        co_return;
    }
    m_rows = result.is_array() ? result : Json::array();
    m_loaded = true;
    // A queued change may be older than the row just read; mergeChange() then keeps the row,
    // provided both carry a readable updated_at.
    for (const Json& change : std::as_const(m_pending)) mergeChange(m_rows, change, m_primaryKey);
    m_pending.clear();
    emit rows(m_rows);
}

void RealtimeTableStream::onChange(const Json& change) {
    if (m_cancelled) return;
    // The server filters already; checking again keeps a misread filter from leaking rows.
    const QString type = json::text(json::at(change, "eventType")).value_or(QString());
    const Json& record = type == QLatin1String("DELETE") ? json::at(change, "old") : json::at(change, "new");
    // Deletes skip this check: under PostgreSQL's default replica identity the old record holds
    // just the key columns. A deleted row that is not held here changes nothing in mergeChange().
    if (type != QLatin1String("DELETE") && json::text(json::at(record, m_filterColumn.toStdString())) != m_value) return;
    // m_loaded stays true after the first read, so m_loading is what queues changes during a later
    // one.
    if (m_loading || !m_loaded) {
        m_pending.append(change);
        return;
    }
    mergeChange(m_rows, change, m_primaryKey);
    emit rows(m_rows);
}

// True only when both rows have a readable updated_at and the incoming one is earlier. With equal
// or missing stamps the incoming record wins.
bool RealtimeTableStream::isOlderThan(const Json& record, const Json& held) {
    const auto stamp = [](const Json& row) -> std::optional<Timestamp> {
        const auto text = json::text(json::at(row, "updated_at"));
        return text ? Timestamp::parse(*text) : std::nullopt;
    };
    const std::optional<Timestamp> incoming = stamp(record);
    const std::optional<Timestamp> current = stamp(held);
    return incoming && current && *incoming < *current;
}

// Finds the row by the text of its primary key. With row "a" held, an insert or update of "a"
// replaces it in place, one of "b" is appended, and a delete of "c" does nothing, so a repeated
// insert makes no second row. A change without a key is ignored.
void RealtimeTableStream::mergeChange(Json& rows, const Json& change, const QString& primaryKey) {
    if (!rows.is_array()) rows = Json::array();
    const std::string pk = primaryKey.toStdString();
    const QString type = json::text(json::at(change, "eventType")).value_or(QString());
    const bool isDelete = type == QLatin1String("DELETE");
    const Json& record = isDelete ? json::at(change, "old") : json::at(change, "new");
    const auto key = json::text(json::at(record, pk));
    if (!key) return;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (json::text(json::at(*it, pk)) != key) continue;
        // Erasing invalidates the iterator, so the loop has to end here, as the return below does.
        if (isDelete) rows.erase(it);
        else if (!isOlderThan(record, *it)) *it = record;
        return;
    }
    if (!isDelete) rows.push_back(record);
}

QCoro::Task<> RealtimeTableStream::cancel() {
    if (m_cancelled) co_return;
    QPointer<RealtimeTableStream> self(this);
    // Set before the wait, so changes, errors and a read still under way are ignored from now on
    // and a second cancel() returns at once.
    m_cancelled = true;
    if (m_channel) co_await m_channel->unsubscribe();
    if (self) deleteLater();
}

// ---- SupabaseRealtime ----

SupabaseRealtime::SupabaseRealtime(SupabaseClient* client) : QObject(client), m_client(client), m_socket(new QWebSocket()) {
    m_socket->setParent(this);
    m_reconnect.setSingleShot(true);
    m_heartbeat.setInterval(client->options().realtimeHeartbeatMs);
    connect(m_socket, &QWebSocket::connected, this, &SupabaseRealtime::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &SupabaseRealtime::onDisconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &SupabaseRealtime::onText);
    connect(&m_heartbeat, &QTimer::timeout, this, &SupabaseRealtime::onHeartbeat);
    connect(&m_reconnect, &QTimer::timeout, this, &SupabaseRealtime::ensureConnected);
    connect(&client->auth(), &SupabaseAuth::authStateChanged, this, &SupabaseRealtime::onAuthChanged);
}

SupabaseRealtime::~SupabaseRealtime() {
    // Disconnected first, because abort() can emit disconnected() and onDisconnected() would then
    // run on an object being destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
}

// Joins, leaves, heartbeats and token updates draw on one counter, so no two of them share a ref.
QString SupabaseRealtime::nextRef() {
    return QString::number(++m_ref);
}

QString SupabaseRealtime::accessToken() const {
    const auto session = m_client->auth().currentSession();
    return session ? session->accessToken : QString();
}

bool SupabaseRealtime::isConnected() const {
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

RealtimeChannel* SupabaseRealtime::channel(const QString& name, QList<realtime::PostgresBinding> bindings) {
    auto* channel = new RealtimeChannel(this, realtime::topicFor(name), std::move(bindings));
    m_channels.append(channel);
    return channel;
}

RealtimeTableStream* SupabaseRealtime::stream(const QString& table, const QString& primaryKey, const QString& filterColumn,
                                              const QString& value, const QString& schema) {
    realtime::PostgresBinding binding;
    binding.schema = schema;
    binding.table = table;
    binding.filter = realtime::eqFilter(filterColumn, value);
    // The counter gives two streams on the same table different topics, with names such as
    // "public:decks:0" and "public:decks:1". onText() routes by topic, so each stream hears its
    // own channel.
    RealtimeChannel* ch = channel(schema + ':' + table + ':' + QString::number(m_streamCounter++), {binding});
    return new RealtimeTableStream(m_client, ch, table, primaryKey, filterColumn, value);
}

void SupabaseRealtime::forget(RealtimeChannel* channel) {
    m_channels.removeIf([channel](const QPointer<RealtimeChannel>& c) { return !c || c == channel; });
    // With no channels left, onDisconnected() finds none wanted and starts no reconnect.
    if (m_channels.isEmpty()) disconnectAll();
}

void SupabaseRealtime::disconnectAll() {
    m_reconnect.stop();
    m_heartbeat.stop();
    m_pendingHeartbeat.reset();
    for (const auto& c : std::as_const(m_channels))
        if (c) c->socketLost();
    if (m_socket->state() != QAbstractSocket::UnconnectedState) m_socket->close();
    m_opening = false;
}

void SupabaseRealtime::ensureConnected() {
    // Called by subscribe() and by the reconnect timer; while an attempt is under way or the
    // socket is open, a further call does nothing.
    if (m_opening || m_socket->state() != QAbstractSocket::UnconnectedState) return;
    m_opening = true;
    m_socket->open(realtime::socketUrl(m_client->url(), m_client->anonKey()));
}

void SupabaseRealtime::onConnected() {
    m_opening = false;
    // The next loss starts again at the shortest delay.
    m_reconnectAttempts = 0;
    m_pendingHeartbeat.reset();
    m_heartbeat.start();
    emit connectedChanged(true);
    // Sends the joins of channels that subscribed before the socket was open as well as those of
    // channels that lost it.
    for (const auto& c : std::as_const(m_channels))
        if (c && c->m_wanted) c->sendJoin();
}

void SupabaseRealtime::onDisconnected() {
    m_opening = false;
    m_heartbeat.stop();
    m_pendingHeartbeat.reset();
    bool wanted = false;
    for (const auto& c : std::as_const(m_channels)) {
        if (!c) continue;
        c->socketLost();
        wanted = wanted || c->m_wanted;
    }
    emit connectedChanged(false);
    if (wanted) m_reconnect.start(reconnectDelayMs(m_reconnectAttempts++));
}

void SupabaseRealtime::onText(const QString& text) {
    const auto message = realtime::Message::decode(text.toUtf8());
    if (!message) return;
    if (message->topic == QLatin1String("phoenix")) {
        if (message->ref && m_pendingHeartbeat && *message->ref == *m_pendingHeartbeat) m_pendingHeartbeat.reset();
        return;
    }
    // Handling a message can lead a listener to add or remove channels, so the loop runs over a
    // copy, and the pointer check skips those deleted meanwhile.
    const auto channels = m_channels;
    for (const auto& c : channels)
        if (c && c->topic() == message->topic) c->handle(*message);
}

void SupabaseRealtime::onHeartbeat() {
    if (!isConnected()) return;
    // With the default interval of 25 seconds, a beat sent at 25 seconds and still unanswered at
    // 50 aborts the socket, and onDisconnected() then schedules the reconnect.
    if (m_pendingHeartbeat) {
        // The last heartbeat went unanswered: the connection is dead even if the socket is not.
        m_socket->abort();
        return;
    }
    m_pendingHeartbeat = nextRef();
    realtime::Message beat;
    beat.topic = QString::fromUtf8("phoenix");
    beat.event = QString::fromUtf8("heartbeat");
    beat.ref = m_pendingHeartbeat;
    push(beat);
}

// Gives joined channels the new token without a rejoin, or the anon key after sign-out. A channel
// that joins later takes the current token in its join payload.
void SupabaseRealtime::onAuthChanged() {
    if (!isConnected()) return;
    const QString token = accessToken();
    for (const auto& c : std::as_const(m_channels)) {
        if (!c || c->state() != RealtimeChannel::State::joined) continue;
        realtime::Message update;
        update.topic = c->topic();
        update.event = QString::fromUtf8("access_token");
        update.payload = Json{{"access_token", token.isEmpty() ? m_client->anonKey() : token}};
        update.ref = nextRef();
        update.joinRef = c->m_joinRef;
        push(update);
    }
}

// Messages are dropped, not queued, while the socket is down; onConnected() starts over with new
// joins.
void SupabaseRealtime::push(const realtime::Message& message) {
    if (isConnected()) m_socket->sendTextMessage(QString::fromUtf8(message.encode()));
}
