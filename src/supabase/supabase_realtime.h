#pragma once
// Realtime over one websocket: channels with postgres-changes bindings, heartbeats, access-token
// updates, reconnects, and the table stream built on a channel plus a PostgREST select.

#include "platform/json_fwd.h"
#include "supabase/realtime_protocol.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

class QWebSocket;
class SupabaseClient;
class SupabaseRealtime;

class RealtimeChannel final : public QObject {
    Q_OBJECT
public:
    enum class State { closed, joining, joined, leaving, errored };

    QString topic() const { return m_topic; }
    State state() const { return m_state; }
    const QList<realtime::PostgresBinding>& bindings() const { return m_bindings; }

    // Joins now or as soon as the socket is open; rejoins after every reconnect.
    void subscribe();
    // Leaves the channel (waiting briefly for the server's acknowledgement) and deletes the
    // channel object afterwards.
    QCoro::Task<> unsubscribe();

signals:
    // After every successful join, the first and each one after a reconnect.
    void subscribed();
    void channelError(const QString& message);
    // {schema, table, commit_timestamp, eventType, new, old}
    void postgresChange(const Json& change);
    void left();

private:
    friend class SupabaseRealtime;
    RealtimeChannel(SupabaseRealtime* realtime, QString topic, QList<realtime::PostgresBinding> bindings);
    void sendJoin();
    void handle(const realtime::Message& message);
    void socketLost();

    SupabaseRealtime* m_realtime;
    QString m_topic;
    QList<realtime::PostgresBinding> m_bindings;
    State m_state = State::closed;
    bool m_wanted = false;
    QString m_joinRef;
    QString m_leaveRef;
    QTimer m_joinTimer;
    QTimer m_rejoinTimer;
};

// The rows of one table whose `filterColumn` equals `value`, kept current: after each join the
// rows are selected, then every change is merged by primary key, and the full current list is
// emitted after each change.
class RealtimeTableStream final : public QObject {
    Q_OBJECT
public:
    QString table() const { return m_table; }
    // Stops listening and deletes the stream object afterwards; nothing is emitted after it.
    QCoro::Task<> cancel();
    bool isCancelled() const { return m_cancelled; }

    // Merges one change into `rows` (a JSON list) by primary key: INSERT and UPDATE replace the
    // row with the same key or append, DELETE removes by the old record's key. A change older
    // than the row held (by their "updated_at") is dropped: the rows selected after a join may
    // already be newer than changes whose notices arrive during or after that select, and a
    // late notice must not put a finished job back to an earlier step.
    static void mergeChange(Json& rows, const Json& change, const QString& primaryKey);
    // Whether `record` carries an "updated_at" earlier than the one of `held`.
    static bool isOlderThan(const Json& record, const Json& held);

signals:
    void rows(const Json& rows);
    void error(const QString& message);

private:
    friend class SupabaseRealtime;
    RealtimeTableStream(SupabaseClient* client, RealtimeChannel* channel, QString table, QString primaryKey, QString filterColumn,
                        QString value);
    QCoro::Task<> loadRows();
    void onChange(const Json& change);

    SupabaseClient* m_client;
    QPointer<RealtimeChannel> m_channel;
    QString m_table;
    QString m_primaryKey;
    QString m_filterColumn;
    QString m_value;
    Json m_rows = Json::array();
    bool m_loading = false;
    bool m_loaded = false;
    bool m_cancelled = false;
    QList<Json> m_pending;
};

class SupabaseRealtime final : public QObject {
    Q_OBJECT
public:
    explicit SupabaseRealtime(SupabaseClient* client);
    ~SupabaseRealtime() override;

    // A channel on topic "realtime:<name>"; call subscribe() on it.
    RealtimeChannel* channel(const QString& name, QList<realtime::PostgresBinding> bindings);
    // Starts at once (the join is sent from the event loop, so connect to the signals first).
    RealtimeTableStream* stream(const QString& table, const QString& primaryKey, const QString& filterColumn, const QString& value,
                                const QString& schema = QStringLiteral("public"));

    bool isConnected() const;
    // Closes the socket and every channel.
    void disconnectAll();

signals:
    void connectedChanged(bool connected);

private:
    friend class RealtimeChannel;
    QString nextRef();
    void push(const realtime::Message& message);
    void ensureConnected();
    void onConnected();
    void onDisconnected();
    void onText(const QString& text);
    void onHeartbeat();
    void onAuthChanged();
    void forget(RealtimeChannel* channel);
    QString accessToken() const;

    SupabaseClient* m_client;
    QWebSocket* m_socket;
    QList<QPointer<RealtimeChannel>> m_channels;
    QTimer m_heartbeat;
    QTimer m_reconnect;
    std::optional<QString> m_pendingHeartbeat;
    quint64 m_ref = 0;
    int m_streamCounter = 0;
    int m_reconnectAttempts = 0;
    bool m_opening = false;
};
