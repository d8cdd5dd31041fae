#pragma once
// /realtime/v1/websocket: the channel protocol the JavaScript and Dart clients speak (frames as
// JSON objects for vsn 1.0.0, JSON arrays for vsn 2.0.0), with postgres_changes subscriptions.
// Changes come from the database's NOTIFY channel; each one is matched against every binding's
// schema, table, event and filter, and then re-read under the subscriber's own role and claims, so
// row-level security decides who sees it. Re-reads are shared by subscribers whose tokens agree on
// what decides access (role, user, application-metadata role, session). Matched changes are read
// in batches on a reader thread of their own, one statement per table and access key for all the
// batch's rows (a row changed repeatedly is read once), so the main thread keeps serving and a
// burst of changes costs a few statements rather than a few per change. A channel whose session
// has ended is closed at the first change it would have received.
//
// What one join may ask for is bounded (the join's bytes, its bindings, the values of an in-list),
// in-lists are matched by lookup, and changes are matched and delivered in slices of the main
// thread's time, so a burst of changes over many subscribers never holds up other work for long.
//
// Changes wait to be matched in a queue per user (the changed row's user_id) and the queues take
// turns, so one user's backlog never holds up another user's rows; batches are kept small, as a
// change matched in its turn may still wait behind the batch being read, and a full batch still
// takes one change of each user not in it yet. The listener reads all the database has sent before
// handing it over, and a socket's frames are written out as they are handed to it, so neither
// waits for the event loop's turns behind the rest of a flood.
//
// Memory is bounded where it is spent: changes waiting to be matched (past a user's budget of
// bytes the listener stops reading and they wait in the database), changes matched and not yet
// delivered (a count), the rows of one batch, each
// delivered record (a larger one goes out with its key columns only and an error), each
// socket's unsent bytes (a client that does not read is closed), and the unsent bytes of all
// sockets of one user, of one address and of all together (past their budget the sockets whose
// unsent bytes have waited longest are closed: see realtime_budget.h). The objects of sockets and
// channels may take half of the budget of all sockets; a new socket or channel past it closes the
// sockets whose oldest unsent frame waited longest, never one with nothing unsent, and is refused
// when that is not enough. A socket's unsent bytes
// wait in a queue of its own and are handed to the socket a little at a time, so what they take
// is known: the frames' allocations, and the socket's own buffer. Channels count against the user
// of the token they hold now: a change of token that would take a user or an address past its cap
// of channels is refused as a join would be, and the channel ends. Those caps hold over every
// gateway sharing the database (realtime_counts.h); a join or a change of token waits for the count.
//
// A signed-in token's session is checked as the data API checks it before the token joins a
// channel or replaces a channel's token (realtime_sessions.h); the socket's later frames wait for
// the answer, in order. When a session ends or its user is banned, the database says so at once
// and the session's channels are closed then, giving back their places.

#include "gateway_config.h"
#include "pg_connection.h"
#include "realtime_counts.h"
#include "realtime_sessions.h"
#include "request_identity.h"

#include "platform/clock.h"
#include "platform/json_fwd.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GatewayServer;
class QWebSocket;
class RealtimeListener;

namespace realtime {

// One condition of a binding's filter: "column=op.value" with op eq, neq, lt, lte, gt, gte or in.
struct Condition {
    QString column;
    QString op;
    QStringList values;  // one value, or the list of an in.(...)
    // Prepared as the filter is parsed, so matching reads no value's text again.
    std::string key;            // the column, as a record's key
    bool numeric = false;       // eq ... gte: the value reads as a number
    double number = 0;
    QSet<double> numbers;       // in: the values that read as numbers
    QSet<QString> texts;        // in: the others
    bool anyNaN = false;        // in: a value reads as NaN
};

// Parses a filter; an empty text is no condition. None for anything it does not understand, and
// for an in-list of more than `maxValues` values (counted before the list is split), which `error`
// then names.
std::optional<std::vector<Condition>> parseFilter(const QString& filter, int maxValues = INT_MAX, QString* error = nullptr);

// A value of a filter or a cell of a record: numbers compare as numbers when both sides read as
// numbers, otherwise as text.
struct Operand {
    QString text;
    bool numeric = false;
    double number = 0;
};

// The cells of one record (a JSON object), each read once however many conditions look at it.
class Cells {
public:
    explicit Cells(const Json& record) : m_record(record) {}
    // None for a null or missing cell.
    const std::optional<Operand>& at(const std::string& column);

private:
    const Json& m_record;
    std::map<std::string, std::optional<Operand>> m_cells;
};

// The user a change belongs to, for taking turns: its row's "user_id" (of the row after the
// change, else before it), as text; empty for a row without one.
QByteArray rowUser(QByteArrayView payload);

// Whether a record satisfies every condition.
bool matches(const std::vector<Condition>& conditions, const Json& record);
bool matches(const std::vector<Condition>& conditions, Cells& cells);

}  // namespace realtime

class RealtimeHub final : public QObject {
    Q_OBJECT
public:
    explicit RealtimeHub(const GatewayConfig& config, QObject* parent = nullptr);
    // `clock`: what idle times and the age of unsent frames are measured on (its monotonic
    // reading, never the wall clock).
    RealtimeHub(const GatewayConfig& config, const Clock& clock, QObject* parent = nullptr);
    ~RealtimeHub() override;

    // Takes the WebSocket upgrades of `server` and starts listening for changes.
    void attach(GatewayServer& server);
    // Adopts one upgraded connection of the client `address` (checks its path and key first).
    void adopt(QWebSocket* socket, const QString& address);
    // Changes the listener has handed over that are not yet finished (delivered, or found to
    // have no receiver); each finished one gives its place back.
    int changesHeld() const;
    // And the bytes of their notifications.
    qint64 changeBytesHeld() const;
    // What the sockets are charged together in the budget of all sockets, and how many are open.
    qint64 chargedTotal() const { return m_chargedTotal; }
    int socketsOpen() const { return int(m_sessions.size()); }

private:
    struct Binding {
        qint64 id = 0;
        QString event;  // "*", "INSERT", "UPDATE", "DELETE"
        QString schema;
        QString table;  // "*" or empty: every table of the schema
        QString filterText;
        std::vector<realtime::Condition> conditions;
    };
    struct Channel {
        QString topic;
        qint64 serial = 0;  // this join; a re-read answered for an earlier join is not delivered
        Json joinRef;
        RequestIdentity identity;
        qint64 expiresAt = 0;  // the token's "exp", 0 when none
        QByteArray accessKey;  // of `identity`: whose re-read of a change this channel shares
        QString countedUser;   // the user it counts against at its join; empty: its address's anonymous channels
        std::vector<Binding> bindings;
    };
    struct Session {
        QWebSocket* socket = nullptr;
        bool arrays = true;  // vsn 2.0.0
        QByteArray apiKey;
        QString address;  // the client's IP address
        std::map<QString, Channel> channels;
        qint64 lastHeard = 0;  // when the last frame was received (the clock's monotonic ms)
        bool closing = false;  // closed for not reading; gone at the next turn of the event loop
        qint64 closingFixed = 0;  // its objects when it was closed, given back as it goes
        struct Queued {
            QByteArray frame;
            qint64 at = 0;  // when it was queued (the clock's monotonic ms)
        };
        std::deque<Queued> outbox;  // frames not yet handed to the socket, oldest first
        qint64 outboxBytes = 0;     // what they take (see realtime_budget::sendCost)
        // Frames handed to the socket and not yet written out by it, oldest first: their bytes on
        // the wire and when they were queued.
        std::deque<std::pair<qint64, qint64>> handed;
        qint64 handedBytes = 0;
        // Frames received while the session of a token is being checked, handled in order once
        // the answer is in.
        bool flushing = false;  // in flush(): the socket's bytesWritten, emitted as it writes, comes back there
        bool checking = false;
        std::deque<QByteArray> inbox;
        qint64 inboxBytes = 0;
        qint64 charged = 0;  // what this socket counts in the budgets, as last measured
        qint64 fixed = 0;    // of that, what its objects and its channels' take
        qint64 handing = 0;  // of that, the copies of the frame being handed to the socket
    };
    // A channel a change goes to once its row has been re-read for the channel's access key.
    struct Target {
        QPointer<QWebSocket> socket;
        QString topic;
        qint64 serial = 0;
        QByteArray accessKey;
        Json ids = Json::array();
        bool recheck = false;  // the filter needs the re-read row
    };
    // One change that channels want, waiting for its row to be read.
    struct Matched {
        Json change;
        QString schema, table, type;
        bool isDelete = false;
        QList<QByteArray> keyColumns;  // the primary key's columns
        QList<QByteArray> keyValues;   // and the change's values of them, as text
        QByteArray keyText;            // both, joined: the row's identity within its table
        QSet<QByteArray> readers;      // the access keys of its targets
        std::vector<Target> targets;
    };
    // What one access key sees of one change's row.
    enum class Seen : quint8 { Hidden, Row, TooLarge };
    struct RowRead {
        Seen seen = Seen::Hidden;
        QByteArray json;  // the row (Row); its cells of up to 1 kB (TooLarge), for filters only
    };
    // Changes read together; the reader thread fills in the second half.
    struct Batch {
        std::vector<Matched> changes;
        std::vector<std::pair<QByteArray, RequestIdentity>> readers;  // one per access key
        QSet<QByteArray> readerKeys;                                  // theirs
        QSet<QByteArray> users;                                       // whose changes it holds (realtime::rowUser)
        size_t targets = 0;
        QHash<QString, Json> columns;                  // "schema.table" -> [{name, type}]
        std::vector<QHash<QByteArray, RowRead>> rows;  // per change, per access key
        QSet<QByteArray> ended;                        // access keys whose session has ended
        qint64 charge = 0;                             // what its rows take, while it is delivered
        qint64 payloadBytes = 0;                       // its changes' notifications, as the listener counts them
    };

    void onMessage(Session& session, const QString& text);
    // Handles one frame of the client's, in the order received.
    void handle(Session& session, const QByteArray& bytes);
    // Handles the frames that waited for a check, until the next check or the end.
    void drainInbox(Session& session);
    using Checked = std::function<void(Session&, RealtimeSessionCheck::Verdict)>;
    // Checks the session of `identity`'s token; the socket's frames wait meanwhile, and `then`
    // runs with the answer (not for a socket that is gone or closing).
    void checkSession(Session& session, const RequestIdentity& identity, Checked then);
    // Whether a session end or a ban heard while checks ran names `identity`.
    bool endedMeanwhile(const RequestIdentity& identity) const;
    // A session ended or a user was banned ("session <id>", "user <id>"): their channels close.
    void onSessionEnd(const QByteArray& notice);
    // The change listener lost its link and listens again: the changes notified meanwhile are
    // lost, so every channel with postgres_changes bindings ends with phx_error, which tells its
    // client to join again and read the rows afresh.
    void failChangeChannels();
    // Checks the sessions of every signed-in channel again (an end may have gone unheard while the
    // listener was away) and closes those that have ended.
    void recheckAll();
    void onChange(const QByteArray& payload);
    // Delivers read changes and matches waiting ones until the slice is used up; the rest wait
    // for the next turn of the event loop, so sockets and timers are served in between.
    void pump();
    // The next waiting change to match: the oldest of the user whose turn it is.
    QByteArray nextWaiting();
    // Matches one change into the next batch; false when no channel wants it.
    bool match(const QByteArray& payload);
    // Hands the next batch to the reader thread, when it is idle and there is one.
    void startReading();
    void join(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload, qsizetype bytes);
    void changeToken(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& payload);
    // Ends a channel whose token was refused: the refusal, then phx_close.
    void endChannel(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const QString& reason);
    // Ends a channel the server closes: a system error saying why, then phx_close.
    void closeChannel(Session& session, const QString& topic, const QString& why);
    void setIdentity(Channel& channel, const RequestIdentity& identity);
    // Takes a place for one more channel counted against `user` (empty: the session's address) in
    // the count every gateway shares; the socket's later frames wait for the answer, in order.
    // `then` runs with it (and, when refused, the reason), not for a socket that is gone or
    // closing: a place taken for one is given back.
    using Reserved = std::function<void(Session&, bool taken, const QString& reason)>;
    void reserve(Session& session, const QString& user, Reserved then);
    // Gives back a place in the shared count (`user` empty: of `address`).
    void giveBack(const QString& address, const QString& user);
    // Whether one more channel counted against `user` (empty: the session's address) stays
    // within its cap.
    bool roomFor(const Session& session, const QString& user, QString* reason) const;
    void send(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const char* event, const Json& payload);
    void reply(Session& session, const Json& joinRef, const Json& ref, const QString& topic, const Json& response, bool ok);
    std::optional<RequestIdentity> identityFor(const Session& session, const QByteArray& token) const;
    bool joinAllowed(const Session& session, const QString& topic, const RequestIdentity& identity, QString* reason);
    void closeIdle();
    // Keeps the per-user and per-address channel counts as a channel comes (+1: its place in the
    // shared count already taken) or goes (-1: its place given back unless `giveBackPlace` is
    // false, for a channel replaced by one that keeps it). A channel's objects are charged to its
    // socket as it comes and goes.
    void count(Session& session, const Channel& channel, int delta, bool giveBackPlace = true);
    // Whether the objects of one more socket or channel (`cost`) fit in the budget of all sockets;
    // they may take half of it, so that the other half is left for what is sent.
    bool roomForObjects(qint64 cost) const;
    // Makes room for the objects of a new socket or channel (`cost`) when they would not fit, by
    // closing the sockets whose oldest unsent frame has waited longest (never `joining`'s). A
    // socket with nothing unsent is never closed for it: the new socket or channel is refused
    // first. False when there is no room even so.
    bool makeRoomForObjects(qint64 cost, const Session* joining);
    void dropSession(QWebSocket* socket);
    // Queues a frame on the session's socket; a socket whose client has let more than the cap
    // pile up unsent is closed instead, and so are the slowest readers among the sockets of the
    // session's address and users when the frame would take them past their budget.
    bool sendFrame(Session& session, const QByteArray& frame);
    // Makes room for `bytes` more within `budget`, shared by `sockets`, closing those whose unsent
    // bytes have waited longest first; false when `session` itself had to be closed.
    // `session` may be null: the bytes are the hub's own (rows being delivered).
    template <typename Sockets>
    bool withinBudget(const Session* session, const Sockets& sockets, qint64 bytes, qint64 budget, const char* which);
    // Makes room for `bytes` more of `session`'s (null: of the hub's) in every budget it counts
    // in; false when `session` itself had to be closed.
    bool makeRoom(Session* session, qint64 bytes);
    // Hands queued frames to the socket while its own buffer is nearly empty, and has the socket
    // write them out now, as far as the system takes them, rather than at the event loop's next
    // turn (which may come only after the rest of a slice of other users' changes): while the
    // client keeps up, its queue empties in this one call. `writeOut` false: written now only
    // when the socket's buffer is full (frames still wait to be handed over).
    void flush(Session& session, bool writeOut = false);
    // Measures again what the session holds, in its own count and the total.
    void recharge(Session& session);
    // Counts charges given back, and returns the heap's free pages to the system now and then.
    void released(qint64 bytes);
    // Closes a socket whose client does not read what it is sent.
    void closeUnread(Session& session, qint64 queued, const char* what);
    // Now on the clock's monotonic reading, in ms.
    qint64 nowMs() const { return m_clock.monotonicMs(); }
    // When the session's oldest unsent frame was queued (realtime_budget::kKeepsUp: none).
    static qint64 oldestUnsent(const Session& session);
    // On the reader thread.
    void readBatch(Batch& batch);
    Json columnsOf(PgConnection& conn, const QString& schema, const QString& table);
    QByteArray sqlTypeOf(PgConnection& conn, const QString& schema, const QString& table, const QByteArray& column);
    // Back on the main thread, in the order the changes came.
    void deliver(const Batch& batch, size_t index);

    GatewayConfig m_config;
    const Clock& m_clock;
    PgLogin m_login;
    std::unique_ptr<RealtimeListener> m_listener;
    std::map<QWebSocket*, std::unique_ptr<Session>> m_sessions;
    QHash<QString, Json> m_columns;  // "schema.table" -> [{name, type}]; reader thread only
    QHash<QByteArray, QByteArray> m_sqlTypes;  // "schema.table.column" -> its type in SQL; reader thread only
    // Changes not yet matched, per user (realtime::rowUser), oldest first; the users whose
    // changes wait, in the order of their turns.
    QHash<QByteArray, std::deque<QByteArray>> m_waiting;
    std::deque<QByteArray> m_turns;
    qint64 m_waitingChanges = 0;
    qint64 m_matchedChanges = 0;  // matched and not yet delivered (or found to have no receiver)
    std::shared_ptr<Batch> m_next;     // matched, waiting for the reader
    std::shared_ptr<Batch> m_reading;  // with the reader
    // Read, being delivered (the first) or waiting for that: the next batch is read while one is
    // delivered, never more.
    std::deque<std::shared_ptr<Batch>> m_read;
    size_t m_deliverNext = 0;          // of m_read.front()
    QTimer m_pump;                     // runs while there is work the main thread can do
    qint64 m_nextBindingId = 1;
    qint64 m_nextSerial = 1;
    QHash<QString, QSet<QWebSocket*>> m_socketsOfAddress;
    QHash<QString, QSet<QWebSocket*>> m_socketsOfUser;  // the sockets holding a channel of the user
    QHash<QWebSocket*, QHash<QString, int>> m_usersOfSocket;  // a socket's channels per user
    QHash<QString, int> m_anonChannelsPerAddress;
    QHash<QString, int> m_channelsPerUser;
    qint64 m_chargedTotal = 0;   // the sessions' charges together, and the rows being delivered
    qint64 m_objectsTotal = 0;   // of that, the sockets' and channels' objects
    qint64 m_objectsClosing = 0; // of those, the objects of sockets closed and not yet gone
    qint64 m_deliveryCharge = 0; // of that, the rows of the batches read and not yet delivered
    qint64 m_released = 0;       // charges given back since the heap was last trimmed
    // Session ends and bans, from the database as they commit.
    std::unique_ptr<RealtimeListener> m_endListener;
    RealtimeSessionCheck m_sessionCheck;
    // The channels of each user and address over every gateway of the database.
    RealtimeCounts m_counts;
    // Session ends and bans heard while checks were running, for the checks that began before
    // them; emptied whenever no check runs.
    QSet<QString> m_endedDuringChecks;
    qint64 m_listenEpoch = 0;  // how often the end listener has (re)started listening
    QTimer m_idleSweep;
    // A while after sockets close, freed memory goes back to the system (the heap keeps it
    // otherwise, and a burst of sockets would leave the process large for good).
    QTimer m_trim;
    QThreadPool m_reader;  // one thread: changes are re-read, and delivered, in order
};
