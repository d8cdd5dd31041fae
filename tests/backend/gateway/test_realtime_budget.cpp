// Realtime where one client's writes or sockets could hold up everyone else, against a real gateway
// and database. The unsent bytes of all sockets of one user, of one address, and of all together
// share a budget each: past it the sockets whose unsent bytes have waited longest are closed, the gateway's memory
// stays bounded and a socket that reads still gets every change, however large its momentary charge. A socket
// gives its charge back when it goes. A change that no one receives gives back its place in the
// listener's backlog, so such changes never stall the ones behind them; the listener gets back
// every place it lends, however many one release names, and the hub names every change it
// finished. A row's notification never fails its write, whatever the width of its key; and the
// widest row of every table a client may write is inserted, updated and (a job) claimed, each key
// and id held to its size bound.

#include "gateway_config.h"
#include "gateway_fixture.h"
#include "gateway_server.h"
#include "gateway_http.h"
#include "realtime_budget.h"
#include "realtime_hub.h"
#include "realtime_listener.h"
#include "realtime_test_client.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr qint64 kBudgetMiB = 1024 * 1024;
constexpr int kBudgetSockets = 50;    // the default bound of sockets per address
constexpr int kBudgetChannels = 6;    // on each socket
constexpr int kBudgetRows = 50;       // changes sent to every channel
constexpr int kBudgetRowBytes = 64000;
constexpr int kBudgetPending = 16;    // realtime_max_pending_changes of this gateway

// The bounds of deliveries are the defaults; only the counts are raised so that the test's own
// reading socket joins beside the fifty that do not read, and the backlog is small.
const QStringList kBudgetConfig = {QStringLiteral("realtime_max_sockets_per_address=60"),
                                   QStringLiteral("realtime_max_user_channels=400"),
                                   QStringLiteral("realtime_max_anon_channels=400"),
                                   QStringLiteral("realtime_max_pending_changes=16")};

// Rows anonymous subscribers may read when public, and a table whose key has no bound; the
// clients may only read them, so the walk over the tables clients write does not take them.
const char* const kBudgetTables = R"(
create table public.rt_budget_rows (
    id         text primary key default gen_random_uuid()::text,
    topic      text,
    visibility text not null default 'public',
    user_id    uuid,
    pad        text
);
alter table public.rt_budget_rows enable row level security;
create policy rt_budget_rows_read on public.rt_budget_rows for select to anon, authenticated
    using (visibility = 'public' or user_id = auth.uid());
create table public.rt_wide_keys (id text primary key, body text);
grant select on public.rt_budget_rows, public.rt_wide_keys to anon, authenticated;
grant all on public.rt_budget_rows, public.rt_wide_keys to service_role;
alter publication supabase_realtime add table public.rt_budget_rows, public.rt_wide_keys;
)";

}  // namespace

class TestRealtimeBudget final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    QTimer m_heartbeat;

    // A field of the gateway's /proc status in bytes (VmRSS: its memory now; VmHWM: the most it
    // has held since the last resetPeak()); -1 when it cannot be read.
    qint64 gatewayStatus(const char* field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_gateway.processId()));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        const QByteArray name = QByteArray(field) + ':';
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        return -1;
    }

    // Starts the gateway's peak anew from what it holds now, and answers that; -1 when the
    // system does not let it. The peak then catches every moment, however short.
    qint64 resetPeak() const {
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(m_gateway.processId()));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) return -1;
        clear.close();
        return gatewayStatus("VmRSS");
    }

    static QString mib(qint64 bytes) { return QString::number(double(bytes) / double(kBudgetMiB), 'f', 1); }

    std::unique_ptr<RealtimeTestClient> connectClient() { return openRealtimeTestClient(m_gateway.realtimeUrl(), m_heartbeat); }

    // Joins one channel with `bindings`; true when the join was answered ok.
    bool join(RealtimeTestClient& c, const Json& bindings, const QByteArray& token = {}) {
        Json payload = Json{{"config", Json{{"postgres_changes", bindings}}}};
        if (!token.isEmpty()) payload["access_token"] = token.toStdString();
        const qsizetype before = c.replies.size();
        c.ws.sendTextMessage(realtimeTestFrame("1", "realtime:watch" + std::to_string(before), "phx_join", payload));
        QElapsedTimer waited;
        waited.start();
        while (c.replies.size() == before && waited.elapsed() < 10000) QTest::qWait(20);
        return c.replies.size() > before && json::at(c.replies.back()[4], "status") == "ok";
    }

    // A socket from `address` that joins `channels` channels with `bindings` and then reads
    // nothing more; none when it could not.
    // `port`: another gateway's than the fixture's; `smallWindow`: the client's receive buffer
    // is as small as the system allows, so little of what it is sent waits in the kernel.
    std::unique_ptr<QTcpSocket> unreadSocket(const QHostAddress& address, int channels, const Json& bindings, const QByteArray& token,
                                             quint16 port = 0, bool smallWindow = false) {
        auto raw = std::make_unique<QTcpSocket>();
        if (!raw->bind(address)) return nullptr;
        if (smallWindow) raw->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        raw->connectToHost(QHostAddress::LocalHost, port ? port : m_port);
        if (!raw->waitForConnected(5000)) return nullptr;
        raw->write("GET /realtime/v1/websocket?apikey=" + m_gateway.anonKey().toUtf8() +
                   "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray received;
        QElapsedTimer waited;
        waited.start();
        // The event loop turns while waiting: the gateway may be in this process.
        auto read = [&] {
            QTest::qWait(5);
            received += raw->readAll();
        };
        while (!received.contains("\r\n\r\n") && waited.elapsed() < 10000) read();
        if (!received.startsWith("HTTP/1.1 101")) return nullptr;
        Json payload = Json{{"config", Json{{"postgres_changes", bindings}}}};
        if (!token.isEmpty()) payload["access_token"] = token.toStdString();
        for (int n = 0; n < channels; ++n) {
            const std::string ref = std::to_string(n);
            // A list of bindings per channel, or one for all.
            if (bindings.is_array() && !bindings.empty() && bindings[0].is_array())
                payload["config"]["postgres_changes"] = bindings[size_t(n) % bindings.size()];
            raw->write(maskedTextFrame(realtimeTestFrame(ref, "realtime:unread" + ref, "phx_join", payload).toUtf8()));
        }
        waited.restart();
        while (received.count("\"phx_reply\"") < channels && waited.elapsed() < 20000) read();
        if (received.count("\"phx_reply\"") != channels || received.contains("\"status\":\"error\"")) return nullptr;
        raw->setReadBufferSize(1024);  // from here on the client reads nothing more
        raw->readAll();
        return raw;
    }

    RawReply call(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, const QByteArray& body = {}) {
        return rawRequest(m_port, m_gateway.anonKey(), method, path, headers, body);
    }

    // A new confirmed account; its id, and a fresh access token in `token`.
    QString newUser(QByteArray* token) {
        const QString email = QStringLiteral("budget-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (!m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                           "VALUES (?, auth.hash_password('budget password'), now(), '{\"provider\": \"email\"}')"),
                            {email}))
            return {};
        const RawReply r = call("POST", "/auth/v1/token?grant_type=password", {},
                                json::dump(Json{{"email", email.toStdString()}, {"password", "budget password"}}));
        *token = json::text(json::at(json::parse(r.body), "access_token")).value_or(QString()).toUtf8();
        return m_gateway.value(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {email}).toString();
    }

    RawReply insertJob(const QByteArray& token, const Json& row) {
        return call("POST", "/rest/v1/generation_jobs", {"Authorization: Bearer " + token, "Prefer: return=minimal"}, json::dump(row));
    }

    // A gateway's realtime in this process, on the fixture's database, with `overrides` over the
    // fixture's settings, so that what the hub counts can be read.
    struct LocalHub {
        std::unique_ptr<GatewayServer> server;
        std::unique_ptr<RealtimeHub> hub;
        QUrl url;
    };
    std::optional<LocalHub> localHub(const QHash<QString, QString>& overrides) {
        QHash<QString, QString> values = m_gateway.configValues();
        values.insert(QStringLiteral("port"), QStringLiteral("0"));
        for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) values.insert(it.key(), it.value());
        QString error;
        const std::optional<GatewayConfig> config = GatewayConfig::fromValues(values, &error);
        if (!config) return std::nullopt;
        LocalHub local;
        local.server = std::make_unique<GatewayServer>(*config);
        local.hub = std::make_unique<RealtimeHub>(*config);
        local.hub->attach(*local.server);
        const quint16 port = local.server->listen();
        if (port == 0) return std::nullopt;
        local.url = m_gateway.realtimeUrl();
        local.url.setPort(port);
        return local;
    }

    static Json topicBindings(const char* topic) {
        return Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_budget_rows"}, {"filter", std::string("topic=eq.") + topic}}});
    }

    // Waits until `client` holds `count` changes or `ms` pass.
    static bool waitForChanges(const RealtimeTestClient& client, qsizetype count, int ms) {
        QElapsedTimer waited;
        waited.start();
        while (client.changes.size() < count && waited.elapsed() < ms) QTest::qWait(20);
        return client.changes.size() >= count;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({}, kBudgetConfig), qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery setup(db);  // several statements: not prepared
        QVERIFY2(setup.exec(QString::fromUtf8(kBudgetTables)), qPrintable(setup.lastError().text()));
        m_heartbeat.start(2000);
    }

    void cleanupTestCase() {
        m_heartbeat.stop();
        m_gateway.stop();
    }

    // Fifty sockets that read nothing, six channels each, then fifty rows of 64 kB that every
    // channel receives (the whole would be 960 MB): once the unsent bytes of the user's sockets,
    // or of the address's, pass their budget, the slowest readers are closed. The gateway's memory
    // grows by no more than that budget, and a socket of the same user or address that reads gets
    // every change.
    void unreadSocketsShareOneBudget_data() {
        QTest::addColumn<bool>("oneUser");  // one user's sockets from fifty addresses, else one address's anonymous ones
        QTest::addRow("one user, fifty addresses") << true;
        QTest::addRow("one address, no user") << false;
    }

    void unreadSocketsShareOneBudget() {
        QFETCH(bool, oneUser);
        QByteArray token;
        QString user;
        Json bindings;
        if (oneUser) {
            user = newUser(&token);
            QVERIFY(!user.isEmpty() && !token.isEmpty());
            bindings = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"},
                                         {"filter", "user_id=eq." + user.toStdString()}}});
        } else {
            bindings = Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_budget_rows"}, {"filter", "topic=eq.budget"}}});
        }
        auto reader = connectClient();
        QVERIFY(reader);
        QVERIFY(join(*reader, bindings, token));
        const qint64 opened = gatewayStatus("VmRSS");
        std::vector<std::unique_ptr<QTcpSocket>> unread;
        for (int s = 0; s < kBudgetSockets; ++s) {
            // One user's sockets each from its own loopback address, so only her budget joins them.
            const QHostAddress from = oneUser ? QHostAddress(QStringLiteral("127.0.1.%1").arg(s + 1)) : QHostAddress::LocalHost;
            unread.push_back(unreadSocket(from, kBudgetChannels, bindings, token));
            QVERIFY2(unread.back(), qPrintable(QStringLiteral("socket %1 did not join").arg(s)));
        }

        const qint64 before = resetPeak();
        QVERIFY2(before > 0, "the gateway's peak memory cannot be reset");
        const std::string pad(size_t(kBudgetRowBytes), 'p');
        for (int n = 0; n < kBudgetRows; ++n) {
            if (oneUser) {
                const Json job = Json{{"user_id", user.toStdString()}, {"job_type", "latency_check"}, {"status", "completed"},
                                      {"request", Json{{"latency_check", true}, {"pad", pad}}}};
                QCOMPARE(insertJob(token, job).status, 201);
            } else {
                QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('budget', ?)"),
                                       {QString::fromStdString(pad)}));
            }
            QTest::qWait(20);
        }
        // Changes are delivered in order: the last row's arrival means every socket was sent all.
        QVERIFY2(waitForChanges(*reader, kBudgetRows, 60000),
                 qPrintable(QStringLiteral("%1 of %2 rows; the reader %3").arg(reader->changes.size()).arg(kBudgetRows)
                                .arg(reader->ws.state() == QAbstractSocket::ConnectedState && reader->closes.isEmpty()
                                         ? QStringLiteral("is open")
                                         : QStringLiteral("was closed"))));
        const qint64 peak = gatewayStatus("VmHWM");
        qInfo("gateway memory with %d unread sockets x %d channels, %d rows of %d bytes: +%s MiB (+%s MiB with the sockets' "
              "opening)", kBudgetSockets, kBudgetChannels, kBudgetRows, kBudgetRowBytes, qPrintable(mib(peak - before)),
              qPrintable(mib(peak - opened)));
        QCOMPARE(reader->changes.size(), qsizetype(kBudgetRows));
        for (const Json& change : reader->changes)
            QCOMPARE(json::dump(json::at(json::at(change, "data"), "errors")), QByteArray("null"));
        // The budget (32 MiB) counts everything the sockets make the gateway hold (their frames'
        // allocations, the copies on their way out, the sockets' own buffers and objects, the
        // rows being delivered), so what it holds stays within it.
        QVERIFY2(peak - before <= GatewayFixture::growthBound(32 * kBudgetMiB), qPrintable(QStringLiteral("memory grew by %1 MiB").arg(mib(peak - before))));
        for (auto& raw : unread) raw->abort();
        if (oneUser) QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.generation_jobs WHERE user_id = ?"), {user}));
        else QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows WHERE topic = 'budget'")));
    }

    // Twelve learners, each from an address of her own with three sockets of a hundred channels
    // on her jobs, read nothing while each queues two jobs of 64,000 bytes: each within her own
    // budget, together ten times the budget of all sockets. Past it the slowest readers are
    // closed, the gateway's memory grows by no more than that budget, and a socket of one of them
    // that reads gets both her changes.
    void allSocketsShareOneBudget() {
        constexpr int kLearners = 12, kSockets = 3, kChannels = 100;
        struct Learner {
            QString user;
            QByteArray token;
        };
        std::vector<Learner> learners(kLearners);
        auto bindingsOf = [](const QString& user) {
            return Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"},
                                     {"filter", "user_id=eq." + user.toStdString()}}});
        };
        std::vector<std::unique_ptr<QTcpSocket>> unread;
        const qint64 opened = gatewayStatus("VmRSS");
        for (int l = 0; l < kLearners; ++l) {
            learners[size_t(l)].user = newUser(&learners[size_t(l)].token);
            QVERIFY(!learners[size_t(l)].user.isEmpty());
            for (int s = 0; s < kSockets; ++s) {
                unread.push_back(unreadSocket(QHostAddress(QStringLiteral("127.0.7.%1").arg(l + 1)), kChannels,
                                              bindingsOf(learners[size_t(l)].user), learners[size_t(l)].token));
                QVERIFY2(unread.back(), qPrintable(QStringLiteral("learner %1's socket %2 did not join").arg(l).arg(s)));
            }
        }
        auto reader = connectClient();
        QVERIFY(reader);
        QVERIFY(join(*reader, bindingsOf(learners.front().user), learners.front().token));

        const qint64 before = resetPeak();
        QVERIFY2(before > 0, "the gateway's peak memory cannot be reset");
        const std::string pad(size_t(kBudgetRowBytes), 'p');
        auto job = [&](const Learner& learner, const std::string& padding) {
            return Json{{"user_id", learner.user.toStdString()}, {"job_type", "latency_check"}, {"status", "completed"},
                        {"request", Json{{"latency_check", true}, {"pad", padding}}}};
        };
        for (int n = 0; n < 2; ++n)
            for (const Learner& learner : learners) QCOMPARE(insertJob(learner.token, job(learner, pad)).status, 201);
        // Changes are delivered in order: once a last small one reaches the reader, every socket
        // was sent all the rows before it.
        QCOMPARE(insertJob(learners.front().token, job(learners.front(), "last")).status, 201);
        QVERIFY(waitForChanges(*reader, 3, 60000));
        const qint64 peak = gatewayStatus("VmHWM");
        qInfo("gateway memory with %d learners x %d unread channels, 2 rows of %d bytes each: +%s MiB (+%s MiB with the sockets' "
              "opening)", kLearners, kSockets * kChannels, kBudgetRowBytes, qPrintable(mib(peak - before)), qPrintable(mib(peak - opened)));
        QCOMPARE(reader->changes.size(), qsizetype(3));
        QVERIFY2(peak - before <= GatewayFixture::growthBound(128 * kBudgetMiB), qPrintable(QStringLiteral("memory grew by %1 MiB").arg(mib(peak - before))));
        for (auto& raw : unread) raw->abort();
        for (const Learner& learner : learners)
            QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.generation_jobs WHERE user_id = ?"), {learner.user}));
    }

    // A socket holding unsent bytes gives its charge back to the budget of all sockets when it
    // goes, whether its client hangs up or it is closed for not reading. A charge kept would fill
    // that budget with sockets long gone, and then close every reader.
    void aClosedSocketGivesBackItsCharge_data() {
        QTest::addColumn<bool>("hangsUp");  // else closed past its own cap of unsent bytes
        QTest::addRow("its client hangs up") << true;
        QTest::addRow("closed for not reading") << false;
    }

    void aClosedSocketGivesBackItsCharge() {
        QFETCH(bool, hangsUp);
        auto local = localHub({{QStringLiteral("realtime_max_queued_bytes"), QStringLiteral("262144")}});
        QVERIFY(local);
        RealtimeHub& hub = *local->hub;
        auto raw = unreadSocket(QHostAddress(QStringLiteral("127.0.8.1")), 1, topicBindings("gone"), {}, quint16(local->url.port()), true);
        QVERIFY(raw);
        const QString pad(16000, QLatin1Char('g'));
        // Until the socket holds unsent bytes (hangs up) or has been closed for them; its objects
        // and its channel's are charged from the start.
        const qint64 objects = realtime_budget::kSocketCost + realtime_budget::kChannelCost;
        QTRY_COMPARE_WITH_TIMEOUT(hub.chargedTotal(), objects, 10000);
        for (int n = 0; n < 400 && (hangsUp ? hub.chargedTotal() == objects : hub.socketsOpen() > 0); ++n) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) SELECT 'gone', ? FROM generate_series(1, 4)"),
                                   {pad}));
            QTest::qWait(20);
        }
        if (hangsUp) {
            QVERIFY2(hub.chargedTotal() > objects, "the socket never held unsent bytes");
            raw->abort();
        }
        QTRY_COMPARE_WITH_TIMEOUT(hub.socketsOpen(), 0, 10000);
        // The last rows may still be on their way to no one; then they are given back too.
        QTRY_COMPARE_WITH_TIMEOUT(hub.chargedTotal(), qint64(0), 10000);
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // Sockets that read nothing hold a little each, close to the budget of all sockets; then two
    // large rows reach a socket that reads at once, the second while the first is still in its
    // buffer. The sockets whose unsent bytes have waited longest give way; the reader, whose
    // momentary charge is the largest (each row queued, and its copies while handed to the
    // socket), gets both rows and stays open.
    void aReaderThatKeepsUpIsNeverClosedForOthersBytes() {
        constexpr int kFlooders = 12;
        constexpr qint64 kTotal = 4 * 1024 * 1024;
        auto local = localHub({{QStringLiteral("realtime_max_queued_bytes_total"), QString::number(kTotal)}});
        QVERIFY(local);
        RealtimeHub& hub = *local->hub;
        auto reader = openRealtimeTestClient(local->url, m_heartbeat);
        QVERIFY(reader);
        const qsizetype joined = reader->replies.size();
        reader->ws.sendTextMessage(realtimeTestFrame("1", "realtime:big", "phx_join", Json{{"config", Json{{"postgres_changes", topicBindings("big")}}}}));
        QTRY_VERIFY_WITH_TIMEOUT(reader->replies.size() > joined, 10000);
        std::vector<std::unique_ptr<QTcpSocket>> flooders;
        for (int f = 0; f < kFlooders; ++f) {
            flooders.push_back(unreadSocket(QHostAddress(QStringLiteral("127.0.8.%1").arg(f + 10)), 1, topicBindings("flood"), {},
                                            quint16(local->url.port()), true));
            QVERIFY(flooders.back());
        }
        const QString small(8000, QLatin1Char('f'));
        for (int n = 0; n < 2000 && hub.chargedTotal() < kTotal * 3 / 4; ++n) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) SELECT 'flood', ? FROM generate_series(1, 2)"),
                                   {small}));
            QTest::qWait(10);
        }
        QVERIFY2(hub.chargedTotal() >= kTotal * 3 / 4, qPrintable(QString::number(hub.chargedTotal())));
        const int openBefore = hub.socketsOpen();

        const QString large(300000, QLatin1Char('b'));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) SELECT 'big', ? FROM generate_series(1, 2)"),
                               {large}));
        QVERIFY2(waitForChanges(*reader, 2, 20000), qPrintable(QStringLiteral("%1 of 2 rows").arg(reader->changes.size())));
        QVERIFY(reader->closes.isEmpty());
        QCOMPARE(reader->ws.state(), QAbstractSocket::ConnectedState);
        qInfo("%d of %d sockets that read nothing closed for the reader's rows", openBefore - hub.socketsOpen(), kFlooders);
        for (auto& raw : flooders) raw->abort();
        reader.reset();
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // Sockets without a user fill the part of the budget of all sockets their objects may take;
    // then a learner connects and joins. Where they hold unsent frames, the one whose oldest
    // unsent frame waited longest gives way and she is let in; where they hold nothing unsent,
    // none of them is closed for her: a socket with nothing unsent is never closed for another's
    // objects, and the newcomer is refused instead.
    void aNewcomerIsLetInBeforeSocketsThatDoNotRead_data() {
        QTest::addColumn<bool>("fillersHoldFrames");
        QTest::addRow("the fillers hold unsent frames") << true;
        QTest::addRow("the fillers hold nothing unsent") << false;
    }

    void aNewcomerIsLetInBeforeSocketsThatDoNotRead() {
        QFETCH(bool, fillersHoldFrames);
        constexpr qint64 kTotal = 4 * 1024 * 1024;
        constexpr int kFillerChannels = 20;
        constexpr qint64 kFiller = realtime_budget::kSocketCost + kFillerChannels * realtime_budget::kChannelCost;
        constexpr int kFillers = int(kTotal / 2 / kFiller);  // and then no room for one more socket
        static_assert(kFillers * kFiller + realtime_budget::kSocketCost > kTotal / 2);
        auto local = localHub({{QStringLiteral("realtime_max_queued_bytes_total"), QString::number(kTotal)}});
        QVERIFY(local);
        RealtimeHub& hub = *local->hub;
        // One channel of each hears the fill rows, the others nothing.
        Json bindings = Json::array({topicBindings("fill")});
        for (int c = 1; c < kFillerChannels; ++c) bindings.push_back(topicBindings("idle"));
        std::vector<std::unique_ptr<QTcpSocket>> fillers;
        for (int f = 0; f < kFillers; ++f) {
            fillers.push_back(unreadSocket(QHostAddress(QStringLiteral("127.0.9.%1").arg(f + 10)), kFillerChannels, bindings, {},
                                           quint16(local->url.port()), true));
            QVERIFY(fillers.back());
        }
        QCOMPARE(hub.socketsOpen(), kFillers);
        const qint64 objects = kFillers * kFiller;
        QTRY_COMPARE_WITH_TIMEOUT(hub.chargedTotal(), objects, 10000);
        if (fillersHoldFrames) {
            // Until they hold some unsent bytes each, on average, well within the budget (measured
            // once every row is delivered: then only the sockets are charged).
            const QString pad(16000, QLatin1Char('f'));
            auto unsent = [&] { return hub.changesHeld() == 0 ? hub.chargedTotal() - objects : 0; };
            for (int n = 0; n < 400 && unsent() < kFillers * 32 * 1024; ++n) {
                QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('fill', ?)"), {pad}));
                QTRY_COMPARE_WITH_TIMEOUT(hub.changesHeld(), 0, 30000);
            }
            QVERIFY2(unsent() >= kFillers * 32 * 1024, qPrintable(QString::number(unsent())));
            QCOMPARE(hub.socketsOpen(), kFillers);
        }
        auto learner = openRealtimeTestClient(local->url, m_heartbeat);
        QVERIFY(learner);
        if (fillersHoldFrames) {
            QVERIFY2(join(*learner, topicBindings("learner")),
                     qPrintable(QStringLiteral("state %1 (%2), %3 replies, %4 sockets open")
                                    .arg(int(learner->ws.state()))
                                    .arg(learner->ws.closeReason())
                                    .arg(learner->replies.size())
                                    .arg(hub.socketsOpen())));
            QVERIFY(learner->closes.isEmpty());
            QCOMPARE(learner->ws.state(), QAbstractSocket::ConnectedState);
            // One filler made the room: the rest keep their sockets.
            QTRY_COMPARE_WITH_TIMEOUT(hub.socketsOpen(), kFillers, 10000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(learner->ws.state(), QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(learner->ws.closeReason(), QStringLiteral("Too many realtime connections on this server"));
            QTest::qWait(200);
            QCOMPARE(hub.socketsOpen(), kFillers);
        }
        for (auto& raw : fillers) raw->abort();
        learner.reset();
        QTRY_COMPARE_WITH_TIMEOUT(hub.socketsOpen(), 0, 10000);
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // One user's backlog never holds up another user's changes: a row of the second user, written
    // after thousands of the first's, reaches its subscriber while most of the first's are still
    // on their way, and the first's subscriber then gets all of them.
    void oneUsersBacklogNeverHoldsUpAnothers() {
        constexpr int kFlood = 6000;
        const QString flooder = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto userBindings = [](const QString& user) {
            return Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_budget_rows"}, {"filter", "user_id=eq." + user.toStdString()}}});
        };
        auto flooded = connectClient();
        auto waiting = connectClient();
        QVERIFY(flooded && waiting);
        QVERIFY(join(*flooded, userBindings(flooder)));
        QVERIFY(join(*waiting, userBindings(other)));
        QVERIFY(m_gateway.exec(
            QStringLiteral("INSERT INTO public.rt_budget_rows (topic, user_id) SELECT 'backlog', ?::uuid FROM generate_series(1, %1)").arg(kFlood),
            {flooder}));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, user_id) VALUES ('backlog', ?::uuid)"), {other}));
        QVERIFY2(waitForChanges(*waiting, 1, 60000), "the other user's row never arrived");
        const qsizetype floodedBefore = flooded->changes.size();
        qInfo("the other user's row arrived after %lld of %d rows of the first", static_cast<long long>(floodedBefore), kFlood);
        QVERIFY2(floodedBefore < kFlood / 2, qPrintable(QString::number(floodedBefore)));
        QVERIFY2(waitForChanges(*flooded, kFlood, 120000), qPrintable(QString::number(flooded->changes.size())));
        QCOMPARE(waiting->changes.size(), qsizetype(1));
        flooded.reset();
        waiting.reset();
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // A frame handed to its socket passes through copies (as text, then encoded again) that are
    // charged before they are made: a reader's large row, whose copies alone would take the
    // budget of all sockets past its bound, closes a socket that has long left bytes unread,
    // though the row itself would have fitted beside them. The reader gets its row and stays open.
    void theCopiesOfAFrameBeingSentAreCharged() {
        constexpr qint64 kTotal = 4 * 1024 * 1024;
        constexpr qint64 kHeld = 2 * 1024 * 1024;  // the row (600 kB, held and queued) fits beside this; its copies do not
        auto local = localHub({{QStringLiteral("realtime_max_queued_bytes_total"), QString::number(kTotal)}});
        QVERIFY(local);
        RealtimeHub& hub = *local->hub;
        auto reader = openRealtimeTestClient(local->url, m_heartbeat);
        QVERIFY(reader);
        QVERIFY(join(*reader, topicBindings("copied")));
        auto flooder = unreadSocket(QHostAddress(QStringLiteral("127.0.8.40")), 1, topicBindings("copyflood"), {},
                                    quint16(local->url.port()), true);
        QVERIFY(flooder);
        const QString small(32000, QLatin1Char('c'));
        for (int n = 0; n < 2000 && hub.chargedTotal() < kHeld; ++n) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) SELECT 'copyflood', ? FROM generate_series(1, 2)"),
                                   {small}));
            QTest::qWait(10);
        }
        QVERIFY2(hub.chargedTotal() >= kHeld, qPrintable(QString::number(hub.chargedTotal())));
        QCOMPARE(hub.socketsOpen(), 2);
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('copied', ?)"),
                               {QString(600000, QLatin1Char('r'))}));
        QVERIFY2(waitForChanges(*reader, 1, 20000), "the reader's row never arrived");
        QTRY_COMPARE_WITH_TIMEOUT(hub.socketsOpen(), 1, 10000);
        QCOMPARE(reader->ws.state(), QAbstractSocket::ConnectedState);
        flooder->abort();
        reader.reset();
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // Changes that no subscriber receives, many times the listener's backlog, then one that a
    // subscriber wants: it arrives, since each of the others gave back its place. They come one
    // statement each, then all in one statement: a burst is handed over the backlog's size at a
    // time, read in batches and given back several places at once, and a place lost on any of
    // those paths would stall the listener long before the burst's end.
    void changesNoOneReceivesGiveBackTheirPlace_data() {
        QTest::addColumn<QString>("insert");  // inserts the changes numbered %1 to %2, none received
        QTest::addRow("no binding matches")
            << QStringLiteral("INSERT INTO public.rt_budget_rows (topic) SELECT 'nobody ' || n FROM generate_series(%1, %2) n");
        QTest::addRow("hidden from the subscriber")
            << QStringLiteral("INSERT INTO public.rt_budget_rows (topic, visibility, pad) SELECT 'place', 'private', n::text FROM generate_series(%1, %2) n");
        QTest::addRow("too wide to name")
            << QStringLiteral("INSERT INTO public.rt_wide_keys (id) SELECT repeat('w', 20000) || n FROM generate_series(%1, %2) n");
    }

    void changesNoOneReceivesGiveBackTheirPlace() {
        QFETCH(QString, insert);
        auto client = connectClient();
        QVERIFY(client);
        const Json bindings =
            Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_budget_rows"}, {"filter", "topic=eq.place"}}});
        QVERIFY(join(*client, bindings));
        for (int n = 0; n < 4 * kBudgetPending; ++n) QVERIFY2(m_gateway.exec(insert.arg(n).arg(n)), qPrintable(m_gateway.error()));
        const int burst = 64 * kBudgetPending;
        QVERIFY2(m_gateway.exec(insert.arg(4 * kBudgetPending).arg(4 * kBudgetPending + burst - 1)), qPrintable(m_gateway.error()));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('place', 'wanted')")));
        QVERIFY2(waitForChanges(*client, 1, 20000), "the wanted change never arrived");
        QCOMPARE(client->changes.size(), qsizetype(1));
        QCOMPARE(json::dump(json::at(json::at(json::at(client->changes.front(), "data"), "record"), "pad")), QByteArray("\"wanted\""));
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_wide_keys")));
    }

    // The listener lends at most its backlog's bound of places, and each release gives back as
    // many as it names, one or several: a burst many times the bound arrives whole however the
    // receiver releases it, and once all is released the backlog is empty. A release that gave
    // back fewer would leave the listener lending ever fewer places, down to none.
    void aListenerGetsBackEveryPlaceItLends_data() {
        QTest::addColumn<int>("chunk");  // the receiver releases this many payloads at once
        QTest::addRow("one at a time") << 1;
        QTest::addRow("four at once") << 4;
        QTest::addRow("the whole bound at once") << kBudgetPending;
    }

    void aListenerGetsBackEveryPlaceItLends() {
        QFETCH(int, chunk);
        const PgLogin login{m_gateway.config(QStringLiteral("db_host")), m_gateway.config(QStringLiteral("db_port")).toInt(),
                            m_gateway.config(QStringLiteral("db_name")), m_gateway.config(QStringLiteral("db_user")),
                            m_gateway.cluster().authenticatorPassword()};
        RealtimeListener listener(login, "rt_budget_places");
        listener.limitBacklog(kBudgetPending);
        int received = 0;
        int held = 0;
        int mostHeld = 0;
        connect(&listener, &RealtimeListener::notified, this, [&](const QByteArray&) {
            ++received;
            mostHeld = std::max(mostHeld, ++held);
            if (held == chunk) {
                listener.release(held);
                held = 0;
            }
        });
        bool listening = false;
        connect(&listener, &RealtimeListener::listening, this, [&] { listening = true; });
        listener.start();
        QTRY_VERIFY_WITH_TIMEOUT(listening, 10000);
        const int burst = 64 * kBudgetPending;  // a multiple of every chunk
        QVERIFY2(m_gateway.exec(QStringLiteral("SELECT pg_notify('rt_budget_places', n::text) FROM generate_series(1, %1) n").arg(burst)),
                 qPrintable(m_gateway.error()));
        QTRY_COMPARE_WITH_TIMEOUT(received, burst, 20000);
        QCOMPARE(held, 0);
        QCOMPARE(listener.backlog(), 0);
        QVERIFY(mostHeld <= kBudgetPending);
        listener.stop();
        QVERIFY(listener.wait(10000));
    }

    // The same through the hub, in this process with its own listener: changes no one receives,
    // one statement each and then in one statement, and a burst that a subscriber receives, read
    // in batches and given back as each batch is delivered. Once the last change has arrived the
    // hub holds none of the listener's places. A turn that finished many changes and gave back
    // fewer places loses no change (the listener goes on lending what is left, down to one), so
    // only the places held show it. The same holds for the bytes the listener lends (here a
    // budget of a few hundred notifications, well below the burst).
    void theHubGivesBackEveryPlaceItIsLent() {
        QHash<QString, QString> values = m_gateway.configValues();
        values.insert(QStringLiteral("port"), QStringLiteral("0"));
        values.insert(QStringLiteral("realtime_max_queued_bytes_per_client"), QStringLiteral("131072"));
        QString error;
        const std::optional<GatewayConfig> config = GatewayConfig::fromValues(values, &error);
        QVERIFY2(config, qPrintable(error));
        QCOMPARE(config->maxPendingChanges, kBudgetPending);
        GatewayServer server(*config);
        RealtimeHub hub(*config);
        hub.attach(server);
        const quint16 port = server.listen();
        QVERIFY(port != 0);
        QUrl url = m_gateway.realtimeUrl();
        url.setPort(port);
        auto client = openRealtimeTestClient(url, m_heartbeat);
        QVERIFY(client);
        const Json bindings =
            Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_budget_rows"}, {"filter", "topic=eq.held"}}});
        QVERIFY(join(*client, bindings));
        // The listener's LISTEN is in place once a change arrives.
        for (int tries = 0; client->changes.isEmpty() && tries < 100; ++tries) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('held', 'ready')")));
            QTest::qWait(100);
        }
        QVERIFY2(!client->changes.isEmpty(), "the hub's listener never started");

        const int burst = 64 * kBudgetPending;
        for (int n = 0; n < 4 * kBudgetPending; ++n)
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic) VALUES ('nobody %1')").arg(n)));
        QVERIFY(m_gateway.exec(
            QStringLiteral("INSERT INTO public.rt_budget_rows (topic) SELECT 'nobody ' || n FROM generate_series(1, %1) n").arg(burst)));
        QVERIFY(m_gateway.exec(
            QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) SELECT 'held', 'burst' FROM generate_series(1, %1) n").arg(burst)));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_budget_rows (topic, pad) VALUES ('held', 'last')")));
        auto padOf = [](const Json& change) { return json::dump(json::at(json::at(json::at(change, "data"), "record"), "pad")); };
        QTRY_VERIFY_WITH_TIMEOUT(!client->changes.isEmpty() && padOf(client->changes.back()) == "\"last\"", 30000);
        const auto delivered = std::count_if(client->changes.cbegin(), client->changes.cend(),
                                             [&](const Json& change) { return padOf(change) == "\"burst\""; });
        QCOMPARE(delivered, qsizetype(burst));
        QTRY_COMPARE_WITH_TIMEOUT(hub.changesHeld(), 0, 5000);
        QCOMPARE(hub.changeBytesHeld(), qint64(0));
        client.reset();
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_budget_rows")));
    }

    // A row's insert, update (which names the row twice) and delete never fail for its
    // notification, whatever its key: a key that fits goes out as a reference the gateway
    // re-reads, and the subscriber receives all three changes; a wider one is dropped, and the
    // next change still arrives.
    void keysOfEveryWidthNeverFailTheirWrite_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("delivered");
        const QString control(256, QChar(1));
        QTest::addRow("256 control characters") << control << true;
        QTest::addRow("4,018 letters") << QString(4018, QLatin1Char('k')) << true;
        QTest::addRow("4,018 bytes of multibyte text") << QString(1339, QChar(0x20AC)) + QLatin1Char('x') << true;
        QTest::addRow("7,600 letters") << QString(7600, QLatin1Char('k')) << true;
        QTest::addRow("7,850 letters") << QString(7850, QLatin1Char('k')) << false;  // its reference just over the bound
        QTest::addRow("4,018 control characters") << QString(4018, QChar(1)) << false;
        QTest::addRow("100,000 letters") << QString(100000, QLatin1Char('k')) << false;
    }

    void keysOfEveryWidthNeverFailTheirWrite() {
        QFETCH(QString, key);
        QFETCH(bool, delivered);
        auto client = connectClient();
        QVERIFY(client);
        // The service role hears of every change of the table, removals included.
        const Json bindings = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "rt_wide_keys"}}});
        QVERIFY(join(*client, bindings, m_gateway.serviceRoleKey().toUtf8()));
        const QString body(3000, QChar(1));  // the whole row is over the notification's size
        // This row's changes, by the key they name (a change of an earlier row may still come in).
        auto named = [&](const QString& id) {
            QList<Json> out;
            for (const Json& change : client->changes) {
                const Json& data = json::at(change, "data");
                const Json& row = json::at(data, json::at(data, "type") == "DELETE" ? "old_record" : "record");
                if (json::at(row, "id") == Json(id.toStdString())) out << data;
            }
            return out;
        };
        // Each write waits for its change (a row removed before it is re-read is not delivered).
        const QStringList writes = {QStringLiteral("INSERT INTO public.rt_wide_keys (id, body) VALUES (?, ?)"),
                                    QStringLiteral("UPDATE public.rt_wide_keys SET body = body || 'x' WHERE id = ? AND body = ?"),
                                    QStringLiteral("DELETE FROM public.rt_wide_keys WHERE id = ? AND body <> ?")};
        for (qsizetype n = 0; n < writes.size(); ++n) {
            QVERIFY2(m_gateway.exec(writes[n], {key, body}), qPrintable(m_gateway.error()));
            if (!delivered) continue;
            QElapsedTimer arrived;
            arrived.start();
            while (named(key).size() <= n && arrived.elapsed() < 10000) QTest::qWait(20);
        }
        const QString after = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.rt_wide_keys (id, body) VALUES (?, 'next')"), {after}));
        QElapsedTimer waited;
        waited.start();
        while (named(after).isEmpty() && waited.elapsed() < 20000) QTest::qWait(20);
        QCOMPARE(named(after).size(), qsizetype(1));
        const QList<Json> mine = named(key);
        QCOMPARE(mine.size(), qsizetype(delivered ? 3 : 0));
        const char* types[] = {"INSERT", "UPDATE", "DELETE"};
        for (qsizetype n = 0; n < mine.size(); ++n) QCOMPARE(json::dump(json::at(mine[n], "type")), json::dump(Json(types[n])));
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.rt_wide_keys")));
    }

    // A learner's job with a 4 kB id is refused by the id's bound; another learner's job is then
    // claimed by the worker's claim procedure, and a job whose id is at the bound is queued and
    // canceled by its learner.
    void aWideJobIdHoldsUpNoClaim() {
        QByteArray tokenA, tokenB;
        const QString userA = newUser(&tokenA), userB = newUser(&tokenB);
        QVERIFY(!userA.isEmpty() && !userB.isEmpty());
        const std::string wideId(4018, 'j'), boundId(256, 'b');
        const Json probe = Json{{"user_id", userA.toStdString()}, {"job_type", "latency_check"}, {"request", Json{{"latency_check", true}}}};
        Json wide = probe;
        wide["id"] = wideId;
        const RawReply refused = insertJob(tokenA, wide);
        QCOMPARE(refused.status, 400);
        QVERIFY2(refused.body.contains("at_most_256_bytes"), refused.body.constData());
        Json atBound = probe;
        atBound["id"] = boundId;
        QCOMPARE(insertJob(tokenA, atBound).status, 201);
        Json other = probe;
        other["user_id"] = userB.toStdString();
        other["id"] = "other-" + userB.toStdString();
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE public.generation_jobs SET created_at = now() - interval '1 hour' WHERE id = ?"),
                               {QString::fromStdString(boundId)}));
        QCOMPARE(insertJob(tokenB, other).status, 201);

        QSqlDatabase db = m_gateway.cluster().connect();
        QVERIFY(db.transaction());
        QSqlQuery claim(db);
        QVERIFY(claim.exec(QStringLiteral("SET LOCAL ROLE service_role")));
        QStringList claimed;
        for (int n = 0; n < 2; ++n) {
            QVERIFY2(claim.exec(QStringLiteral("SELECT id FROM public.claim_generation_job('budget-worker', ARRAY['latency_check'])")),
                     qPrintable(claim.lastError().text()));
            while (claim.next()) claimed << claim.value(0).toString();
        }
        QVERIFY(db.rollback());
        QCOMPARE(claimed, (QStringList{QString::fromStdString(boundId), QString::fromStdString(other["id"].get<std::string>())}));

        const RawReply canceled = call("POST", "/rest/v1/rpc/cancel_generation_job", {"Authorization: Bearer " + tokenA},
                                       json::dump(Json{{"job_id", boundId}}));
        QCOMPARE(canceled.status, 200);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT status FROM public.generation_jobs WHERE id = ?"), {QString::fromStdString(boundId)}).toString(),
                 QStringLiteral("canceled"));
    }

    // Every table the client roles may write, found from the catalogue: each key and id has a
    // size bound that refuses one byte more, and the widest row is inserted, updated and, for
    // the job queue, claimed (see widest_rows.sql).
    void widestRowOfEveryClientTableIsWritten() {
        QByteArray token;
        QVERIFY(!newUser(&token).isEmpty());  // a user for the rows that name one
        QFile file(QStringLiteral(TIVORN_WIDEST_ROWS_SQL));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery q(db);
        QVERIFY2(q.exec(QString::fromUtf8(file.readAll())), qPrintable(q.lastError().text()));
        QVERIFY(db.transaction());
        QVERIFY2(q.exec(QStringLiteral("SELECT * FROM pg_temp.widest_row_failures()")), qPrintable(q.lastError().text()));
        QStringList failures;
        while (q.next()) failures << q.value(0).toString().left(600);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM pg_temp.writable")));
        QVERIFY(q.next());
        const int tables = q.value(0).toInt();
        QVERIFY(db.rollback());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        QVERIFY2(tables > 20, qPrintable(QString::number(tables)));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimeBudget)
#include "test_realtime_budget.moc"
