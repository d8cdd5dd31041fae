// Storage, edge functions and realtime of the running gateway: a throwaway cluster with the
// backend schema, tivorn-backend on a free loopback port (with a stand-in worker command), the
// JavaScript client's suite under tests/js/services, and the protocol details the client does not
// exercise (object frames of vsn 1.0.0, refused upgrades, a gateway without a worker).

#include "gateway_fixture.h"

#include "platform/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include "test_main.h"
#include <QTimer>
#include <QWebSocket>

#include <signal.h>
#include <sys/prctl.h>

namespace {

// Runs a real gateway process and checks it from outside, over HTTP and WebSocket, on Linux (it
// relies on prctl and /proc). initTestCase() starts the shared gateway and inserts one owner
// account; later tests sign in as that owner, and two of them start a gateway of their own on the
// same cluster with another worker setting. Qt's requests are asynchronous, so the helpers wait in
// local event loops. Socket tests create a Frames collector before they open the socket, then send
// a frame and read its answers in order, so a frame left unread would shift the checks after it.
void servicesHttpDieWithParent(QProcess& p) {
    // Runs in the child between fork and exec, and the setting survives the exec: should the test
    // process die, the kernel sends the child a SIGTERM instead of leaving it orphaned.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// initTestCase() inserts this account, the C++ tests sign in with it, and the JavaScript suite
// receives the same pair through its environment.
const char* const kOwnerEmail = "owner@example.test";
const char* const kOwnerPassword = "owner password 1";

// Collects the text frames of one socket; next() waits (bounded) for the next one in order.
class Frames {
public:
    // Connect before the socket opens, so that frames arriving before the first next() are kept.
    // The lambda captures this but is bound to the socket, so the socket must deliver nothing once
    // the collector is gone.
    explicit Frames(QWebSocket& ws) : m_ws(ws) {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [this](const QString& t) { m_frames.append(json::parse(t.toUtf8())); });
    }
    // Hands out frames that are already buffered without waiting; otherwise it runs an event loop
    // until a frame arrives or `ms` have passed. An empty result means the time ran out, which is
    // why callers check it before they dereference it.
    std::optional<Json> next(int ms = 10000) {
        if (m_frames.isEmpty()) {
            QEventLoop loop;
            // The constructor's slot was connected earlier and runs directly, while this quit is
            // queued, so the new frame is already in the list when the loop ends.
            auto c = QObject::connect(&m_ws, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit, Qt::QueuedConnection);
            QTimer::singleShot(ms, &loop, &QEventLoop::quit);
            loop.exec();
            QObject::disconnect(c);
        }
        if (m_frames.isEmpty()) return std::nullopt;
        return m_frames.takeFirst();
    }

private:
    QWebSocket& m_ws;
    QList<Json> m_frames;
};

// Both outcomes end the wait, so a refused connection does not cost the full ten seconds. The
// result is the state at that moment: a peer may still close the socket right afterwards, which is
// what waitClosed() is for.
bool openSocket(QWebSocket& ws, const QUrl& url) {
    QEventLoop loop;
    QObject::connect(&ws, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    ws.open(url);
    loop.exec();
    return ws.state() == QAbstractSocket::ConnectedState;
}

// The stand-in worker that ignores the request to end (SIGTERM), so only the kill after the
// grace period stops it; its command line tells it apart.
const QByteArray kStubbornWorkerCommandLine = QByteArrayLiteral("/bin/sleep\0" "67.25\0");

// Whether a child of `gateway` runs the stubborn worker now (alive, not a zombie). Only its own
// children: other runs of this test on the machine start workers of the same command line.
bool stubbornWorkerAlive(qint64 gateway) {
    // Entries that are not processes have no cmdline file and fail to open below, as does a
    // process that ended after the listing; both are passed over.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // The kernel separates the arguments with NUL bytes, so the whole byte array is compared,
        // NULs included, and a sleep of another length does not match.
        if (!cmdline.open(QIODevice::ReadOnly) || cmdline.readAll() != kStubbornWorkerCommandLine) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        // The name may itself hold spaces and brackets, so the split starts behind the last
        // closing bracket. "4711 (sleep) S 4700 ..." leaves "S" in fields[0] and the parent,
        // "4700", in fields[1].
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ..."
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != gateway) continue;
        if (fields[0] != "Z") return true;
    }
    return false;
}

// The disconnected signal may already have fired inside openSocket(); waiting for it again would
// run into the timeout, so the state is looked at first.
bool waitClosed(QWebSocket& ws) {
    if (ws.state() == QAbstractSocket::UnconnectedState) return true;
    QEventLoop loop;
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return ws.state() == QAbstractSocket::UnconnectedState;
}

}  // namespace

class TestServicesHttp final : public QObject {
    Q_OBJECT

private:
    // Shared by the tests of this class. The two tests that need another worker setting pass its
    // cluster() to their own fixture, so the owner inserted here can sign in there as well.
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QString m_url;
    // The key post() presents; a test against another gateway swaps it for that one's.
    QString m_anonKey;
    QNetworkAccessManager m_nam;

    // Blocks until the reply has finished and returns the HTTP status with the parsed body. When
    // no HTTP answer came, the status attribute is unset and the status is 0, so a comparison with
    // 200 fails.
    std::pair<int, Json> post(const QString& url, const QByteArray& bearer, const Json& body) {
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("apikey", m_anonKey.toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer);
        QNetworkReply* reply = m_nam.post(request, json::dump(body));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const Json json = json::parse(reply->readAll());
        reply->deleteLater();
        return {status, json};
    }

    QUrl socketUrl(const QString& key, const char* vsn, const QString& path = QStringLiteral("/realtime/v1/websocket")) const {
        QUrl url(m_url);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(path);
        url.setQuery(QStringLiteral("apikey=%1&vsn=%2").arg(key, QString::fromLatin1(vsn)));
        return url;
    }

private slots:
    void initTestCase() {
        // The stand-in worker: a process that stays up until it is stopped. Freed files go at the
        // next sweep (no grace), so the clients' removals can be seen on disk.
        QVERIFY2(m_gateway.start({}, {QStringLiteral("worker_command=/bin/sleep 600"), QStringLiteral("freed_file_grace=0")}),
                 qPrintable(m_gateway.error()));
        m_url = m_gateway.url().toString();
        m_anonKey = m_gateway.anonKey();
        // The row is written straight into the table, already confirmed and with the owner role in
        // both metadata columns, so the password sign-in works without going through a sign-up.
        // The database hashes the password itself.
        QVERIFY2(m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data, raw_user_meta_data) "
                                               "VALUES (?, auth.hash_password(?), now(), "
                                               "'{\"provider\": \"email\", \"providers\": [\"email\"], \"role\": \"owner\"}', '{\"role\": \"owner\"}')"),
                                {QString::fromLatin1(kOwnerEmail), QString::fromLatin1(kOwnerPassword)}),
                 qPrintable(m_gateway.error()));
    }

    void cleanupTestCase() { m_gateway.stop(); }

    void javascriptClientConformance() {
        const QString node = QStandardPaths::findExecutable("node");
        // A missing node skips the test, while missing packages below fail it: the first is a
        // matter of the machine, the second of a test run that was not prepared.
        if (node.isEmpty()) QSKIP("node is not installed (scripts/setup installs it)");
        const QString jsDir = QStringLiteral(TIVORN_JS_TEST_DIR);
        QVERIFY2(QFile::exists(jsDir + "/node_modules/@supabase/supabase-js/package.json"),
                 "tests/js/node_modules is missing: run scripts/test (npm install in tests/js)");
        QProcess p;
        servicesHttpDieWithParent(p);
        // The fixture supplies the variables for reaching this gateway; the owner's credentials
        // are added because they belong to this test class.
        QProcessEnvironment env = m_gateway.clientEnvironment();
        env.insert("TIVORN_OWNER_EMAIL", QString::fromLatin1(kOwnerEmail));
        env.insert("TIVORN_OWNER_PASSWORD", QString::fromLatin1(kOwnerPassword));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(jsDir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Concurrency 1 runs the test files one after the other, since they share one gateway, one
        // database and one owner.
        p.start(node, {"--test", "--test-concurrency=1", "--test-reporter=spec", "services/"});
        // Five minutes for the whole suite. On a timeout the check returns from the test and the
        // destructor of QProcess kills node.
        QVERIFY(p.waitForFinished(300000));
        const QByteArray output = p.readAll();
        // Printed before the comparison, because a failing QCOMPARE leaves the function and the
        // suite's own report would be lost.
        if (p.exitCode() != 0) qWarning().noquote() << output;
        QCOMPARE(p.exitCode(), 0);
    }

    // Object frames (vsn 1.0.0): heartbeat, join with a binding, a refused filter, leave.
    void channelProtocolWithObjectFrames() {
        QWebSocket ws;
        Frames frames(ws);
        QVERIFY(openSocket(ws, socketUrl(m_gateway.anonKey(), "1.0.0")));
        ws.sendTextMessage(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})");
        auto frame = frames.next();
        QVERIFY(frame);
        // Comparing the dumped JSON, quotes included, checks the type as well as the value: a
        // number 1 would not pass for the string "1" in the ref below.
        QCOMPARE(json::dump(json::at(*frame, "topic")), QByteArray("\"phoenix\""));
        QCOMPARE(json::dump(json::at(*frame, "ref")), QByteArray("\"1\""));
        QCOMPARE(json::dump(json::at(json::at(*frame, "payload"), "status")), QByteArray("\"ok\""));

        // The reply has to echo the binding with an integer id given by the gateway.
        ws.sendTextMessage(R"({"topic":"realtime:x","event":"phx_join","ref":"2","join_ref":"2","payload":{"config":)"
                           R"({"postgres_changes":[{"event":"*","schema":"public","table":"generation_jobs","filter":"id=eq.j1"}]}}})");
        frame = frames.next();
        QVERIFY(frame);
        // These references may point into *frame, so the checks on them come before frame is
        // assigned again.
        const Json& reply = json::at(*frame, "payload");
        QCOMPARE(json::dump(json::at(reply, "status")), QByteArray("\"ok\""));
        const Json& bindings = json::at(json::at(reply, "response"), "postgres_changes");
        QVERIFY2(bindings.is_array() && bindings.size() == 1, json::dump(*frame).constData());
        QVERIFY(json::at(bindings[0], "id").is_number_integer());
        QCOMPARE(json::dump(json::at(bindings[0], "filter")), QByteArray("\"id=eq.j1\""));
        frame = frames.next();  // the "Subscribed to PostgreSQL" system message
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at(*frame, "event")), QByteArray("\"system\""));

        // The operator "like" is not supported, so the join itself is answered with an error. The
        // next frame read afterwards is already the answer to the leave, so the refused join must
        // send nothing more.
        ws.sendTextMessage(R"({"topic":"realtime:y","event":"phx_join","ref":"3","join_ref":"3","payload":{"config":)"
                           R"({"postgres_changes":[{"event":"*","schema":"public","table":"generation_jobs","filter":"id=like.j%"}]}}})");
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at(json::at(*frame, "payload"), "status")), QByteArray("\"error\""));

        // The ref is new while join_ref names the join of realtime:x above, "2". Two frames follow
        // in a fixed order: the reply to the leave, then the close of the channel.
        ws.sendTextMessage(R"({"topic":"realtime:x","event":"phx_leave","ref":"4","join_ref":"2","payload":{}})");
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at(*frame, "event")), QByteArray("\"phx_reply\""));
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at(*frame, "event")), QByteArray("\"phx_close\""));
        ws.close();
    }

    // Array frames (vsn 2.0.0): a joined channel takes a fresh token; one that does not verify ends it.
    void accessTokenUpdates() {
        // A password sign-in provides a token that really verifies; the test needs one for the
        // join, for the update and for the last push.
        QNetworkRequest signIn{QUrl(m_url + "/auth/v1/token?grant_type=password")};
        signIn.setRawHeader("apikey", m_gateway.anonKey().toUtf8());
        signIn.setRawHeader("Content-Type", "application/json");
        QNetworkReply* reply = m_nam.post(signIn, json::dump(Json{{"email", kOwnerEmail}, {"password", kOwnerPassword}}));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const std::string token = json::at(json::parse(reply->readAll()), "access_token").get<std::string>();
        reply->deleteLater();

        QWebSocket ws;
        Frames frames(ws);
        QVERIFY(openSocket(ws, socketUrl(m_gateway.anonKey(), "2.0.0")));
        const Json changes = Json{{"postgres_changes", Json::array({Json{{"event", "UPDATE"}, {"schema", "public"}, {"table", "generation_jobs"}}})}};
        // An array frame is [join_ref, ref, topic, event, payload]. The checks below therefore
        // read the ref at index 1, the event at 3 and the payload at 4.
        ws.sendTextMessage(QString::fromUtf8(json::dump(Json::array({"1", "1", "realtime:t", "phx_join", Json{{"config", changes}, {"access_token", token}}}))));
        auto frame = frames.next();
        QVERIFY(frame && frame->is_array());
        QCOMPARE(json::dump((*frame)[3]), QByteArray("\"phx_reply\""));
        QCOMPARE(json::dump(json::at((*frame)[4], "status")), QByteArray("\"ok\""));
        // Must be taken out here, or the next read would get it in place of the reply to the token
        // update.
        QVERIFY(frames.next());  // system message

        ws.sendTextMessage(QString::fromUtf8(json::dump(Json::array({"1", "2", "realtime:t", "access_token", Json{{"access_token", token}}}))));
        frame = frames.next();
        QVERIFY(frame);
        // The ref "2" ties the reply to the token push; the join was sent with "1".
        QCOMPARE(json::dump((*frame)[1]), QByteArray("\"2\""));
        QCOMPARE(json::dump(json::at((*frame)[4], "status")), QByteArray("\"ok\""));

        // Has the three dotted parts of a token but does not verify. The push gets its error reply
        // first and the close of the channel second.
        ws.sendTextMessage(QString::fromUtf8(json::dump(Json::array({"1", "3", "realtime:t", "access_token", Json{{"access_token", "forged.token.x"}}}))));
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at((*frame)[4], "status")), QByteArray("\"error\""));
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump((*frame)[3]), QByteArray("\"phx_close\""));
        // The channel is gone: a push on it is an unmatched topic.
        ws.sendTextMessage(QString::fromUtf8(json::dump(Json::array({"1", "4", "realtime:t", "access_token", Json{{"access_token", token}}}))));
        // The token in this push is the valid one, so the refusal comes from the topic and not
        // from the token.
        frame = frames.next();
        QVERIFY(frame);
        QCOMPARE(json::dump(json::at(json::at((*frame)[4], "response"), "reason")), QByteArray("\"unmatched topic\""));
        ws.close();
    }

    // The result of openSocket() is ignored on purpose: whether the gateway refuses the handshake
    // or closes just after it, the socket has to end up unconnected. Each case has one thing
    // wrong, first the key on the right path, then the path with the right key.
    void upgradesElsewhereOrWithoutAKeyAreClosed() {
        QWebSocket wrongKey;
        openSocket(wrongKey, socketUrl(QStringLiteral("not-a-key"), "2.0.0"));
        QVERIFY(waitClosed(wrongKey));
        QWebSocket wrongPath;
        openSocket(wrongPath, socketUrl(m_gateway.anonKey(), "2.0.0", QStringLiteral("/realtime/v1/other")));
        QVERIFY(waitClosed(wrongPath));
    }

    // An owner's stop of a worker that does not end when asked: the gateway serves meanwhile
    // (health answers while the worker still runs), and the stop answers once the worker was
    // killed after its grace period and its end collected, with the status "stopped": by then
    // the process is gone.
    void aStopLeavesTheGatewayServing() {
        GatewayFixture gateway(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        // An ignored signal stays ignored across exec, so the sleep inherits the shell's disregard
        // of SIGTERM. The exec also keeps the process id, which leaves the worker a direct child
        // of the gateway with the command line that stubbornWorkerAlive() looks for.
        QVERIFY2(gateway.start({}, {QStringLiteral("worker_command=/bin/sh -c \"trap '' TERM; exec /bin/sleep 67.25\"")}), qPrintable(gateway.error()));
        const QString url = gateway.url().toString();
        const QByteArray anon = gateway.anonKey().toUtf8();
        // Starts a request and returns without waiting, so that the stop can stay open while
        // health is asked. A null body makes it a GET, any other body a POST.
        const auto send = [&](const QString& path, const QByteArray& token, const Json& body) {
            QNetworkRequest request{QUrl(url + path)};
            request.setRawHeader("apikey", anon);
            request.setRawHeader("Content-Type", "application/json");
            if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token);
            return body.is_null() ? m_nam.get(request) : m_nam.post(request, json::dump(body));
        };
        // Counterpart of send(). A reply may have finished while another loop was running, and its
        // signal does not come twice, hence the check before the wait. deleteLater() acts only
        // once control is back in an event loop, so reading the reply after it is fine.
        const auto finish = [](QNetworkReply* reply) {
            if (!reply->isFinished()) {
                QEventLoop loop;
                connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                QTimer::singleShot(60000, &loop, &QEventLoop::quit);
                loop.exec();
            }
            reply->deleteLater();
            return std::pair<int, Json>{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), json::parse(reply->readAll())};
        };
        const auto [signedIn, session] =
            finish(send(QStringLiteral("/auth/v1/token?grant_type=password"), {}, Json{{"email", kOwnerEmail}, {"password", kOwnerPassword}}));
        QCOMPARE(signedIn, 200);
        const QByteArray token = QByteArray::fromStdString(json::at(session, "access_token").get<std::string>());
        // The function call carries the token twice, as the bearer header and inside the body.
        const Json start{{"action", "start"}, {"token", token.toStdString()}};
        const auto [started, running] = finish(send(QStringLiteral("/functions/v1/fly-worker"), token, start));
        QCOMPARE(started, 200);
        QCOMPARE(json::dump(json::at(running, "status")), QByteArray("\"running\""));
        // The shell has set its trap once it has become the worker.
        QTRY_VERIFY_WITH_TIMEOUT(stubbornWorkerAlive(gateway.processId()), 10000);

        // Left open on purpose; finish() collects it after the health check.
        QNetworkReply* stopping = send(QStringLiteral("/functions/v1/fly-worker"), token, Json{{"action", "stop"}, {"token", token.toStdString()}});
        // Time for the stop to reach the worker (its request is not answered until the end).
        QTest::qWait(1000);
        QVERIFY(!stopping->isFinished());
        QElapsedTimer asked;
        asked.start();
        const auto [health, healthBody] = finish(send(QStringLiteral("/auth/v1/health"), {}, Json()));
        QCOMPARE(health, 200);
        // The time is only logged. What decides is the next check: the worker still being alive
        // shows that the answer did not wait for the end of the stop.
        qInfo("health answered after %lld ms during the stop", asked.elapsed());
        QVERIFY2(stubbornWorkerAlive(gateway.processId()), "health was answered only once the worker had been killed");
        QVERIFY2(!stopping->isFinished(), "the stop answered before the worker had ended");

        const auto [stopped, status] = finish(stopping);
        QCOMPARE(stopped, 200);
        QCOMPARE(json::dump(json::at(status, "status")), QByteArray("\"stopped\""));
        // Checked once, without retrying, because the process must already be gone when the answer
        // arrives.
        QVERIFY(!stubbornWorkerAlive(gateway.processId()));
        gateway.stop();
    }

    // Without a worker command the function says so in its own form, and never fails.
    void flyWorkerWithoutAWorkerIsAbsent() {
        // Started without a worker_command, unlike the shared gateway, but on its cluster, so the
        // owner account exists.
        GatewayFixture plain(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(plain.start(), qPrintable(plain.error()));
        const QString url = plain.url().toString();
        const QByteArray anon = plain.anonKey().toUtf8();

        // Signs in at this gateway, since it is the one that has to accept the token.
        QNetworkRequest signIn{QUrl(url + "/auth/v1/token?grant_type=password")};
        signIn.setRawHeader("apikey", anon);
        signIn.setRawHeader("Content-Type", "application/json");
        QNetworkReply* reply = m_nam.post(signIn, json::dump(Json{{"email", kOwnerEmail}, {"password", kOwnerPassword}}));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray token = QByteArray::fromStdString(json::at(json::parse(reply->readAll()), "access_token").get<std::string>());
        reply->deleteLater();

        // post() takes its apikey from the member, so this gateway's key is put there for the loop
        // and the shared one is restored afterwards.
        const QString saved = m_anonKey;
        m_anonKey = QString::fromUtf8(anon);
        // Asking, starting and stopping when idle are all answered alike: 200, "absent" and no
        // "error" member, so a client needs no special case for an installation without a worker.
        for (const char* action : {"status", "start", "stop_if_idle"}) {
            const auto [status, body] = post(url + "/functions/v1/fly-worker", token, Json{{"action", action}, {"token", token.toStdString()}});
            QCOMPARE(status, 200);
            QCOMPARE(json::dump(json::at(body, "status")), QByteArray("\"absent\""));
            QVERIFY(!json::has(body, "error"));
        }
        m_anonKey = saved;
        plain.stop();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestServicesHttp)
#include "test_services_http.moc"
