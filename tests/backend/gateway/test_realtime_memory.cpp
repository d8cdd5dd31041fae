// Realtime memory against a real gateway and database, where it is spent: a record over the record
// bound goes out as its key columns with an error instead of whole to every channel; a client that
// does not read is closed once its unsent bytes pass the socket's cap, while a reading client on the
// same rows gets every change; a flood of changes is read in batches with the gateway's memory
// bounded, and another user's change still arrives. The job queue bounds what a client writes:
// the size of a request and its ids, and how many jobs one learner queues in ten minutes.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "realtime_test_client.h"

#include "platform/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <memory>

namespace {

constexpr qint64 kRealtimeMemoryMiB = 1024 * 1024;
constexpr int kRealtimeMemoryRecordBound = 16 * 1024;  // realtime_max_record_bytes of this fixture
constexpr int kRealtimeMemoryChannels = 100;           // channels on one socket, the default bound

// Small bounds so that small rows show what large ones would.
const QStringList kRealtimeMemoryConfig = {QStringLiteral("realtime_max_record_bytes=16384"),
                                           QStringLiteral("realtime_max_queued_bytes=262144"),
                                           QStringLiteral("realtime_max_sockets_per_address=60"),
                                           QStringLiteral("realtime_max_anon_channels=6000")};

}  // namespace

class TestRealtimeMemory final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    quint16 m_port = 0;
    QTimer m_heartbeat;

    std::unique_ptr<RealtimeTestClient> connectClient() { return openRealtimeTestClient(m_gateway.realtimeUrl(), m_heartbeat); }

    // Joins `channels` channels, each with `bindings`; true when every join was answered ok.
    bool joinAll(RealtimeTestClient& c, int channels, const Json& bindings, const QByteArray& token = {}) {
        const qsizetype before = c.replies.size();
        for (int n = 0; n < channels; ++n) {
            Json payload = Json{{"config", Json{{"postgres_changes", bindings}}}};
            if (!token.isEmpty()) payload["access_token"] = token.toStdString();
            const std::string ref = std::to_string(n);
            c.ws.sendTextMessage(realtimeTestFrame(ref, "realtime:mem" + ref, "phx_join", payload));
        }
        QElapsedTimer waited;
        waited.start();
        while (c.replies.size() < before + channels && waited.elapsed() < 30000) QTest::qWait(20);
        if (c.replies.size() != before + channels) return false;
        for (qsizetype i = before; i < c.replies.size(); ++i)
            if (json::at(c.replies[i][4], "status") != "ok") return false;
        return true;
    }

    RawReply call(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers, const QByteArray& body = {}) {
        return rawRequest(m_port, m_gateway.anonKey(), method, path, headers, body);
    }

    bool healthAnswers() { return call("GET", "/auth/v1/health", {}).status == 200; }

    // A new confirmed account; its id, and a fresh access token in `token`.
    QString newUser(QByteArray* token, const QString& role = {}) {
        const QString email = QStringLiteral("mem-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (!m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                           "VALUES (?, auth.hash_password('memory password'), now(), '{\"provider\": \"email\"}')"),
                            {email}))
            return {};
        if (!role.isEmpty() && !m_gateway.setAppRole(email, role)) return {};
        const RawReply r = call("POST", "/auth/v1/token?grant_type=password", {},
                                json::dump(Json{{"email", email.toStdString()}, {"password", "memory password"}}));
        *token = json::text(json::at(json::parse(r.body), "access_token")).value_or(QString()).toUtf8();
        return m_gateway.value(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {email}).toString();
    }

    RawReply insertJobs(const QByteArray& token, const Json& rows) {
        return call("POST", "/rest/v1/generation_jobs", {"Authorization: Bearer " + token, "Prefer: return=minimal"}, json::dump(rows));
    }

    static Json probes(const QString& userId, int count, const Json& extra = Json::object()) {
        Json rows = Json::array();
        for (int n = 0; n < count; ++n) {
            Json row = Json{{"user_id", userId.toStdString()}, {"job_type", "latency_check"}, {"status", "completed"},
                            {"request", Json{{"latency_check", true}}}};
            for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
            rows.push_back(row);
        }
        return rows;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE)}, kRealtimeMemoryConfig), qPrintable(m_gateway.error()));
        m_port = quint16(m_gateway.url().port());
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery publish(db);  // a statement that cannot be prepared
        QVERIFY(publish.exec(QStringLiteral("alter publication supabase_realtime add table public.gw_items")));
        m_heartbeat.start(2000);
        QVERIFY(healthAnswers());
    }

    void cleanupTestCase() {
        m_heartbeat.stop();
        m_gateway.stop();
    }

    // A row whose JSON is at the record bound arrives whole; one byte more, and a row of 4 MB,
    // arrive as their key columns with the error marker, whether the channel names the row by its
    // key or filters on another (small) column of it.
    void recordsOverTheBoundArriveAsTheirKeys_data() {
        QTest::addColumn<int>("recordBytes");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("byKey");
        QTest::addRow("at the bound, by key") << kRealtimeMemoryRecordBound << true << true;
        QTest::addRow("one byte over, by key") << kRealtimeMemoryRecordBound + 1 << false << true;
        QTest::addRow("4 MB, by key") << 4 * 1024 * 1024 << false << true;
        QTest::addRow("at the bound, by topic") << kRealtimeMemoryRecordBound << true << false;
        QTest::addRow("one byte over, by topic") << kRealtimeMemoryRecordBound + 1 << false << false;
        QTest::addRow("4 MB, by topic") << 4 * 1024 * 1024 << false << false;
    }

    void recordsOverTheBoundArriveAsTheirKeys() {
        QFETCH(int, recordBytes);
        QFETCH(bool, whole);
        QFETCH(bool, byKey);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString topic = QStringLiteral("big-") + id;
        // The size is in a cell no index holds: {"pad": "…"}.
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (id, title, topic, visibility, meta) "
                                              "VALUES (?, 'x', ?, 'public', '{\"pad\": \"\"}')"),
                               {id, topic}));
        const int base = m_gateway.value(QStringLiteral("SELECT octet_length(to_jsonb(t)::text) FROM public.gw_items t WHERE id = ?"), {id}).toInt();
        QVERIFY(base > 0 && base < recordBytes);

        auto client = connectClient();
        QVERIFY(client);
        const std::string filter = (byKey ? "id=eq." + id : "topic=eq." + topic).toStdString();
        const Json bindings = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "gw_items"}, {"filter", filter}}});
        QVERIFY(joinAll(*client, 3, bindings));

        const QString pad(recordBytes - base, QLatin1Char('p'));
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE public.gw_items SET meta = jsonb_build_object('pad', ?::text) WHERE id = ?"), {pad, id}));
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT octet_length(to_jsonb(t)::text) FROM public.gw_items t WHERE id = ?"), {id}).toInt(),
                 recordBytes);
        QTRY_COMPARE_WITH_TIMEOUT(client->changes.size(), 3, 20000);
        for (const Json& change : client->changes) {
            const Json& data = json::at(change, "data");
            QCOMPARE(json::dump(json::at(data, "type")), json::dump(Json("UPDATE")));
            QCOMPARE(json::dump(json::at(data, "old_record")), json::dump((Json{{"id", id.toStdString()}})));
            if (whole) {
                QVERIFY(json::at(json::at(json::at(data, "record"), "meta"), "pad") == Json(pad.toStdString()));
                QVERIFY(json::at(data, "errors").is_null());
            } else {
                QCOMPARE(json::dump(json::at(data, "record")), json::dump((Json{{"id", id.toStdString()}})));
                QCOMPARE(json::dump(json::at(data, "errors")), json::dump(Json::array({"Error 413: Payload Too Large"})));
            }
            QVERIFY(json::at(data, "columns").size() > 5);
        }
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.gw_items WHERE id = ?"), {id}));
    }

    // A client on 100 channels that stops reading while rows of 12 kB go to every channel: the
    // gateway closes it once its unsent bytes pass the cap, and its memory stays bounded, while a
    // client that reads gets every change.
    void aClientThatDoesNotReadIsClosed() {
        QTcpSocket raw;
        QVERIFY(openRaw(raw, m_port));
        raw.write("GET /realtime/v1/websocket?apikey=" + m_gateway.anonKey().toUtf8() +
                  "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray received;
        QElapsedTimer waited;
        waited.start();
        while (!received.contains("\r\n\r\n") && waited.elapsed() < 10000)
            if (raw.waitForReadyRead(200)) received += raw.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 101"), received.constData());
        const Json watchAll = Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_items"}, {"filter", "topic=eq.unread"}}});
        for (int n = 0; n < kRealtimeMemoryChannels; ++n) {
            const std::string ref = std::to_string(n);
            raw.write(maskedTextFrame(realtimeTestFrame(ref, "realtime:raw" + ref, "phx_join", Json{{"config", Json{{"postgres_changes", watchAll}}}}).toUtf8()));
        }
        waited.restart();
        while (received.count("\"phx_reply\"") < kRealtimeMemoryChannels && waited.elapsed() < 20000)
            if (raw.waitForReadyRead(200)) received += raw.readAll();
        QCOMPARE(received.count("\"phx_reply\""), qsizetype(kRealtimeMemoryChannels));
        QCOMPARE(received.count("\"status\":\"error\""), qsizetype(0));
        raw.setReadBufferSize(1024);  // from here on the client reads nothing more
        raw.readAll();

        auto reader = connectClient();
        QVERIFY(reader);
        QVERIFY(joinAll(*reader, 1, watchAll));

        const qint64 before = m_gateway.residentBytes();
        qint64 peak = before;
        constexpr int kRows = 60;
        const QString pad(12 * 1024, QLatin1Char('u'));
        for (int n = 0; n < kRows; ++n) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, topic, visibility, meta) "
                                                  "VALUES (?, 'unread', 'public', jsonb_build_object('pad', ?::text))"),
                                   {QStringLiteral("unread %1").arg(n), pad}));
            QTest::qWait(20);
            peak = std::max(peak, m_gateway.residentBytes());
        }
        waited.restart();
        while (reader->changes.size() < kRows && waited.elapsed() < 60000) {
            QTest::qWait(50);
            peak = std::max(peak, m_gateway.residentBytes());
        }
        QCOMPARE(reader->changes.size(), qsizetype(kRows));
        qInfo("gateway growth with a client not reading %d x %d frames of 12 kB: %.1f MiB", kRows, kRealtimeMemoryChannels,
              double(peak - before) / double(kRealtimeMemoryMiB));
        QVERIFY2(peak - before < GatewayFixture::growthBound(64 * kRealtimeMemoryMiB),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(peak - before) / double(kRealtimeMemoryMiB), 0, 'f', 1)));

        // The client reads again: it finds its connection closed, short of what was sent.
        raw.setReadBufferSize(0);
        QByteArray rest;
        waited.restart();
        while (raw.state() == QAbstractSocket::ConnectedState && waited.elapsed() < 30000) {
            raw.waitForReadyRead(200);
            rest += raw.readAll();
        }
        rest += raw.readAll();
        QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(rest.count("\"postgres_changes\"") < kRows * kRealtimeMemoryChannels);
        QVERIFY(healthAnswers());
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.gw_items WHERE topic = 'unread'")));
    }

    // 20,000 rows of one user in two bulk inserts, each matched by 100 channels of another user
    // that may not see them: the gateway's memory stays bounded while they are read and matched,
    // and the other user's own change then arrives on every channel.
    void aFloodOfChangesIsReadInBatches() {
        QByteArray tokenA, tokenB;
        const QString userA = newUser(&tokenA), userB = newUser(&tokenB);
        QVERIFY(!userA.isEmpty() && !userB.isEmpty());
        auto b = connectClient();
        QVERIFY(b);
        const Json everything = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "gw_items"}}});
        QVERIFY(joinAll(*b, kRealtimeMemoryChannels, everything, tokenB));

        const qint64 before = m_gateway.residentBytes();
        qint64 peak = before;
        for (int half = 0; half < 2; ++half) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, user_id, visibility) "
                                                  "SELECT 'flood ' || ? || ' ' || g, ?::uuid, 'private' FROM generate_series(1, 10000) g"),
                                   {half, userA}));
            peak = std::max(peak, m_gateway.residentBytes());
        }
        const QString mine = QStringLiteral("%1 own change").arg(userB);
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.gw_items (title, user_id, visibility) VALUES (?, ?::uuid, 'private')"),
                               {mine, userB}));
        QElapsedTimer delay;
        delay.start();
        while (b->changes.size() < kRealtimeMemoryChannels && delay.elapsed() < 120000) {
            QTest::qWait(50);
            peak = std::max(peak, m_gateway.residentBytes());
        }
        qInfo("another user's change after 20,000 hidden ones: %lld ms; gateway growth %.1f MiB", static_cast<long long>(delay.elapsed()),
              double(peak - before) / double(kRealtimeMemoryMiB));
        QCOMPARE(b->changes.size(), qsizetype(kRealtimeMemoryChannels));
        for (const Json& change : b->changes)
            QCOMPARE(json::dump(json::at(json::at(json::at(change, "data"), "record"), "title")), json::dump(Json(mine.toStdString())));
        QVERIFY2(peak - before < GatewayFixture::growthBound(64 * kRealtimeMemoryMiB),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(peak - before) / double(kRealtimeMemoryMiB), 0, 'f', 1)));
        QVERIFY(healthAnswers());
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.gw_items WHERE title LIKE 'flood %'")));
    }

    // What a client writes into a job is bounded by size: a request at 64 KiB is queued, one byte
    // more and the 4 MB request are refused (413), and so are ids longer than 256 bytes.
    void jobColumnsAreBoundedBySize_data() {
        QTest::addColumn<int>("requestBytes");  // of the request's JSON text; 0: the usual probe
        QTest::addColumn<int>("deckIdBytes");   // 0: none
        QTest::addColumn<int>("status");
        QTest::addRow("a request at 64 KiB") << 65536 << 0 << 201;
        QTest::addRow("a request one byte over") << 65537 << 0 << 413;
        QTest::addRow("a request of 4 MB") << 4 * 1024 * 1024 << 0 << 413;
        QTest::addRow("a deck id of 256 bytes") << 0 << 256 << 201;
        QTest::addRow("a deck id of 257 bytes") << 0 << 257 << 413;
    }

    void jobColumnsAreBoundedBySize() {
        QFETCH(int, requestBytes);
        QFETCH(int, deckIdBytes);
        QFETCH(int, status);
        QByteArray token;
        const QString user = newUser(&token);
        QVERIFY(!user.isEmpty() && !token.isEmpty());
        Json extra = Json::object();
        // {"pad": "…"} as the database writes it out: 11 bytes around the padding.
        if (requestBytes > 0) extra["request"] = Json{{"pad", std::string(size_t(requestBytes - 11), 'p')}};
        if (deckIdBytes > 0) extra["deck_id"] = std::string(size_t(deckIdBytes), 'd');
        const RawReply r = insertJobs(token, probes(user, 1, extra));
        QCOMPARE(r.status, status);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE user_id = ?"), {user}).toInt(),
                 status == 201 ? 1 : 0);
        if (status == 201 && requestBytes > 0)
            QCOMPARE(m_gateway.value(QStringLiteral("SELECT octet_length(request::text) FROM public.generation_jobs WHERE user_id = ?"), {user})
                         .toInt(),
                     requestBytes);
        if (status != 201) QVERIFY2(r.body.contains("too l"), r.body.constData());
    }

    // A learner queues at most 200 jobs in ten minutes, counted by the server's clock whatever time
    // the rows claim; the rows of a bulk insert count one by one. Another learner and an owner are
    // not held up by it, and jobs older than ten minutes no longer count.
    void jobsOfOneLearnerAreBoundedInTime_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("first");   // jobs of the first insert
        QTest::addColumn<int>("status");  // its answer
        QTest::addRow("a learner at the bound") << QString() << 200 << 201;
        QTest::addRow("a learner one over, in one insert") << QString() << 201 << 429;
        QTest::addRow("a learner, 10,000 probes at once") << QString() << 10000 << 429;
        QTest::addRow("an owner") << QStringLiteral("owner") << 250 << 201;
    }

    void jobsOfOneLearnerAreBoundedInTime() {
        QFETCH(QString, role);
        QFETCH(int, first);
        QFETCH(int, status);
        QByteArray token, otherToken;
        const QString user = newUser(&token, role), other = newUser(&otherToken);
        QVERIFY(!user.isEmpty() && !other.isEmpty());
        const Json backDated = Json{{"created_at", "2000-01-01T00:00:00Z"}, {"updated_at", "2000-01-01T00:00:00Z"}};
        QCOMPARE(insertJobs(token, probes(user, first, backDated)).status, status);
        const int kept = m_gateway.value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE user_id = ?"), {user}).toInt();
        QCOMPARE(kept, status == 201 ? first : 0);
        QCOMPARE(m_gateway.value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE user_id = ? AND created_at < now() - interval '1 day'"),
                                 {user}).toInt(),
                 0);
        QCOMPARE(insertJobs(otherToken, probes(other, 1)).status, 201);
        if (status != 201) return;
        // One more: refused for a learner whose 200 are recent, queued for an owner.
        QCOMPARE(insertJobs(token, probes(user, 1)).status, role.isEmpty() ? 429 : 201);
        if (!role.isEmpty()) return;
        // Nine minutes on, the 200 still count; eleven minutes on, they no longer do.
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE public.generation_jobs SET created_at = now() - interval '9 minutes' WHERE user_id = ?"), {user}));
        QCOMPARE(insertJobs(token, probes(user, 1)).status, 429);
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE public.generation_jobs SET created_at = now() - interval '11 minutes' WHERE user_id = ?"), {user}));
        QCOMPARE(insertJobs(token, probes(user, 1)).status, 201);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimeMemory)
#include "test_realtime_memory.moc"
