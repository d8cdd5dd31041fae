/*
 * Exercises an HTTP client over real loopback connections: replies, text decoding, timeouts, size
 * bounds, URL rules and shutdown. A typical test queues a reply for a path on the fake server,
 * sends a request to that path, runs the returned task to its end on the event loop, and then
 * compares either the response or the text of the exception. Replies have to be queued before the
 * request is sent, because the server answers from that queue. The last test applies the shutdown
 * checks to the backend client, with a server that accepts connections and stays silent.
 */
#include "fake_provider_server.h"
#include "platform/http_client.h"
#include "silent_server.h"
#include "supabase/auth_session.h"
#include "platform/async.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "wait_task.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include "test_main.h"
#include <QTimer>

namespace {

// Sent as the bearer token. The dropped-connection test searches the error text for this value, so
// it has to be distinctive enough not to turn up in a message by chance.
const QByteArray kSecret = "sk-test-secret-value";

// Runs a task to completion and gives back its exception text (empty when it succeeded).
template <typename T>
QString httpClientFailureOf(QCoro::Task<T> task) {
    // Only HttpError is turned into text. An exception of another type leaves this function and
    // fails the calling test, so comparing the message also pins down the exception type.
    try {
        // QCoro tasks can be moved but not copied, so the caller gives its task up here. The
        // result of a successful task is dropped.
        testsupport::waitTask(std::move(task));
    } catch (const HttpError& e) {
        return QString::fromStdString(e.what());
    }
    // An empty string can't match the messages the callers expect, so a request that succeeds
    // where it should fail is noticed.
    return {};
}

}  // namespace

// Slots ending in _data fill a table, and Qt Test runs the slot of the same name once for each row
// of it.
class TestHttpClient final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so queued
    // replies and request counts never carry over from one row to the next.
    void init() {
        m_server = std::make_unique<FakeProviderServer>();
        QVERIFY(m_server->start());
    }

    void postSendsBodyAndHeadersAndReadsTheReply() {
        // The bytes c3 a9 are é in UTF-8, so the later comparison with the text "café" shows that
        // the body was decoded. Status 201 shows that success is not limited to 200.
        m_server->enqueue(QStringLiteral("/echo"),
                          FakeProviderServer::raw(201, QByteArrayLiteral("{\"word\":\"caf\xc3\xa9\"}"), "application/json"));
        HttpClient client;
        // The bytes e7 8c ab are one UTF-8 character. The server must receive these exact bytes,
        // which catches re-encoding on the way out.
        const QByteArray body = QByteArrayLiteral("{\"text\":\"\xe7\x8c\xab\"}");
        const HttpResponse response = testsupport::waitTask(client.postJson(
            QUrl(m_server->baseUrl() + QStringLiteral("/echo")),
            {{"Authorization", "Bearer " + kSecret}, {"Content-Type", "application/json"}}, body));

        QCOMPARE(response.status, 201);
        QVERIFY(response.isSuccess());
        QCOMPARE(response.text(), QStringLiteral("{\"word\":\"café\"}"));
        // The header is looked up in lower case. On the server side the names were sent as
        // "Authorization" and "Content-Type" and are also looked up in lower case, so both lookups
        // must ignore case.
        QCOMPARE(response.header("content-type"), QByteArray("application/json"));

        const RecordedRequest& sent = m_server->lastRequest();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, QStringLiteral("/echo"));
        QCOMPARE(sent.body, body);
        // A missing header becomes an empty value, so the comparison fails with a readable message
        // instead of reading an empty optional.
        QCOMPARE(sent.header("authorization").value_or(QByteArray()), "Bearer " + kSecret);
        QCOMPARE(sent.header("content-type").value_or(QByteArray()), QByteArray("application/json"));
    }

    void getReturnsBytesUnchanged() {
        // The length is given because the data holds a zero byte: without it the array would end
        // after 8 of the 11 bytes. CR LF, 1a and ff would reveal any newline or text conversion.
        const QByteArray png("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
        m_server->enqueue(QStringLiteral("/files/a.png"), FakeProviderServer::raw(200, png, "image/png"));
        HttpClient client;
        const HttpResponse response =
            testsupport::waitTask(client.get(QUrl(m_server->baseUrl() + QStringLiteral("/files/a.png"))));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.bytes, png);
        QCOMPARE(m_server->lastRequest().method, QByteArray("GET"));
        // The client adds no credentials of its own; a request carries an authorization header
        // only if the caller passes one.
        QVERIFY(!m_server->lastRequest().header("authorization").has_value());
    }

    void errorStatusIsAReplyNotAFailure_data() {
        QTest::addColumn<int>("status");
        QTest::addRow("bad request") << 400;
        QTest::addRow("unauthorized") << 401;
        QTest::addRow("unprocessable") << 422;
        QTest::addRow("rate limited") << 429;
        QTest::addRow("server error") << 500;
        QTest::addRow("bad gateway") << 502;
    }
    // The task is awaited directly, not through httpClientFailureOf(), so an HttpError thrown for
    // a 4xx or 5xx status would fail the row. Callers must check isSuccess() themselves, and the
    // body stays readable even when it isn't the JSON they hoped for.
    void errorStatusIsAReplyNotAFailure() {
        QFETCH(int, status);
        m_server->enqueue(QStringLiteral("/x"), FakeProviderServer::raw(status, "<html>oops</html>", "text/html"));
        HttpClient client;
        const HttpResponse response = testsupport::waitTask(
            client.postJson(QUrl(m_server->baseUrl() + QStringLiteral("/x")), {{"Content-Type", "application/json"}}, "{}"));
        QCOMPARE(response.status, status);
        QVERIFY(!response.isSuccess());
        QCOMPARE(response.text(), QStringLiteral("<html>oops</html>"));
    }

    void bodyTextFollowsTheDeclaredCharset_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::addRow("json without charset is UTF-8")
            << QByteArray("application/json") << QByteArray("\"\xc3\xa9\"") << QStringLiteral("\"é\"");
        // The single byte e9 is é in Latin-1 but is not valid UTF-8 at this place, so the row
        // passes only if the declared charset is honoured.
        QTest::addRow("declared latin-1")
            << QByteArray("text/plain; charset=ISO-8859-1") << QByteArray("caf\xe9") << QStringLiteral("café");
        QTest::addRow("quoted charset")
            << QByteArray("application/json; charset=\"utf-8\"") << QByteArray("\xe7\x8c\xab") << QStringLiteral("猫");
        // The length 4 keeps the zero bytes: 68 00 69 00 read as little-endian pairs gives "hi".
        QTest::addRow("UTF-16 little endian")
            << QByteArray("text/plain; charset=utf-16le") << QByteArray("h\0i\0", 4) << QStringLiteral("hi");
        QTest::addRow("unknown charset falls back to UTF-8")
            << QByteArray("text/plain; charset=x-made-up") << QByteArray("\xc3\xa9") << QStringLiteral("é");
        // A bad byte does not fail the request. The ff becomes one U+FFFD and the characters
        // around it survive.
        QTest::addRow("bytes that are not UTF-8 read with a replacement character")
            << QByteArray("application/json") << QByteArray("\"a\xff\"") << QStringLiteral("\"a\ufffd\"");
    }
    void bodyTextFollowsTheDeclaredCharset() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        // The decoder is checked alone first, then through a whole request, so a failure shows
        // whether the decoding or the passing on of the content type broke.
        QCOMPARE(HttpClient::decodeBody(bytes, contentType), expected);

        m_server->enqueue(QStringLiteral("/t"), FakeProviderServer::raw(200, bytes, contentType));
        HttpClient client;
        const HttpResponse response = testsupport::waitTask(client.get(QUrl(m_server->baseUrl() + QStringLiteral("/t"))));
        QCOMPARE(response.text(), expected);
        // utf8() gives the decoded text encoded again, not the received bytes: the Latin-1 row
        // arrives as 4 bytes and comes out as 5, and the UTF-16 row shrinks from 4 bytes to 2.
        QCOMPARE(response.utf8(), expected.toUtf8());
    }

    void slowReplyIsAwaited() {
        FakeReply slow = FakeProviderServer::raw(200, "late", "text/plain");
        slow.delayMs = 300;
        m_server->enqueue(QStringLiteral("/slow"), slow);
        HttpClient client;
        const HttpResponse response = testsupport::waitTask(client.get(QUrl(m_server->baseUrl() + QStringLiteral("/slow"))));
        QCOMPARE(response.bytes, QByteArray("late"));
    }

    void droppedConnectionFailsWithoutLeakingHeaders() {
        FakeReply drop;
        drop.dropConnection = true;
        // Every attempt: the transport retries a request once when the connection closes first.
        m_server->serve(QStringLiteral("/drop"), drop);
        HttpClient client;
        // The query stands in for a signed URL. Neither it nor the bearer token may reach the
        // message, since error texts tend to end up in logs and on screen.
        const QString message = httpClientFailureOf(client.postJson(
            QUrl(m_server->baseUrl() + QStringLiteral("/drop?sig=abc")),
            {{"Authorization", "Bearer " + kSecret}, {"Content-Type", "application/json"}}, "{}"));
        QVERIFY2(message.startsWith(QStringLiteral("Network request to http://127.0.0.1:")), qPrintable(message));
        QVERIFY(!message.contains(QString::fromLatin1(kSecret)));
        QVERIFY(!message.contains(QStringLiteral("sig=abc")));
        // The message has to stay on one line.
        QVERIFY(!message.contains(QLatin1Char('\n')));
    }

    void refusedConnectionFails() {
        // Listening on port 0 lets the system pick a free port. Closing the probe then leaves a
        // port number on which nothing is expected to listen, so the connection is refused instead
        // of timing out.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        HttpClient client;
        const QString message = httpClientFailureOf(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port))));
        QVERIFY2(message.startsWith(QStringLiteral("Network request to")), qPrintable(message));
    }

    // A server that takes the request and never answers ends the request at the idle limit.
    void silentServerTimesOut_data() {
        QTest::addColumn<bool>("post");
        QTest::addRow("post") << true;
        QTest::addRow("get") << false;
    }
    void silentServerTimesOut() {
        QFETCH(bool, post);
        SilentServer server;
        QVERIFY(server.start());
        HttpClient client;
        // The idle limit of 200 ms is the one that must end the request. The connect limit of 5 s
        // is far longer, because this server does accept the connection.
        const HttpTimeouts limits{.connect = std::chrono::seconds(5), .idle = std::chrono::milliseconds(200)};
        const QUrl url(server.baseUrl() + QStringLiteral("/slow"));
        const QString message = post ? httpClientFailureOf(client.postJson(url, {{"Authorization", "Bearer " + kSecret}}, "{}", limits))
                                     : httpClientFailureOf(client.get(url, limits));
        // The 200 ms limit is reported in seconds, as "0.2 s", and the address is shown without
        // its path.
        QCOMPARE(message, QStringLiteral("Request to %1 timed out: the server did not answer within 0.2 s.").arg(server.baseUrl()));
        // One connection means that a timed-out request is not sent again, which matters most for
        // a POST that the server may already have acted on.
        QCOMPARE(server.connections(), 1);
    }

    // A provider that misbehaves after its headers is stopped by the whole deadline however it
    // goes on: a byte every so often restarts the silence limit but not the deadline. Fails
    // within the deadline (and a little), saying it was the deadline.
    void theWholeDeadlineEndsAnAnswerThatTrickles_data() {
        QTest::addColumn<QString>("misbehaviour");
        QTest::addColumn<bool>("post");
        // Two kinds of misbehaviour times two methods give four rows, so POST and GET are both
        // held to the deadline.
        for (const bool post : {true, false}) {
            QTest::addRow("a byte every 100 ms, %s", post ? "post" : "get") << "drip" << post;
            QTest::addRow("nothing after the headers, %s", post ? "post" : "get") << "hang" << post;
        }
    }
    void theWholeDeadlineEndsAnAnswerThatTrickles() {
        QFETCH(QString, misbehaviour);
        QFETCH(bool, post);
        m_server->enqueue(QStringLiteral("/slow"), misbehaviour == QLatin1String("drip") ? FakeProviderServer::drip(100)
                                                                                        : FakeProviderServer::hangAfterHeaders());
        HttpClient client;
        // The silence limit alone would never end the drip, nor the hang within this test.
        const HttpLimits limits(HttpTimeouts{.connect = std::chrono::seconds(5), .idle = std::chrono::seconds(30)}.within(std::chrono::milliseconds(700)));
        const QUrl url(m_server->baseUrl() + QStringLiteral("/slow"));
        QElapsedTimer clock;
        clock.start();
        const QString message = post ? httpClientFailureOf(client.postJson(url, {{"Authorization", "Bearer " + kSecret}}, "{}", limits))
                                     : httpClientFailureOf(client.get(url, limits));
        const qint64 took = clock.elapsed();
        QCOMPARE(message, QStringLiteral("Request to %1 timed out: the server did not finish its answer within the deadline of 0.7 s.")
                              .arg(m_server->baseUrl()));
        // The lower bound sits 50 ms under the deadline to allow for timers that fire a little
        // early. The upper bound leaves room for a slow machine, yet stays far below the 30 s idle
        // limit, so ending on the wrong limit would show.
        QVERIFY2(took >= 650 && took < 3000, qPrintable(QString::number(took)));
    }

    // Within the deadline the answer is read as usual; without a deadline (zero) a drip is read
    // to its end.
    void anAnswerWithinItsDeadlineIsRead() {
        FakeReply drip = FakeProviderServer::raw(200, "abc", "text/plain");
        drip.dripMs = 50;
        // Queued twice because two requests follow, and each uses up one reply.
        m_server->enqueue(QStringLiteral("/d"), drip);
        m_server->enqueue(QStringLiteral("/d"), drip);
        HttpClient client;
        const QUrl url(m_server->baseUrl() + QStringLiteral("/d"));
        // Three bytes at 50 ms apart take roughly 150 ms, well inside the 5 s allowed.
        QCOMPARE(testsupport::waitTask(client.get(url, HttpLimits(HttpTimeouts{}.within(std::chrono::seconds(5))))).bytes, QByteArray("abc"));
        QCOMPARE(testsupport::waitTask(client.get(url, HttpLimits(HttpTimeouts{}))).bytes, QByteArray("abc"));
    }

    // An answer larger than the byte bound fails saying so: refused from its declared length, or
    // counted as it arrives when it declares none (the connection closed at the bound, long before
    // the provider has sent it all). An answer of exactly the bound is read whole.
    void anAnswerOverTheByteBoundFails_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<bool>("read");
        const qint64 bound = 1024 * 1024;
        // The filler comes after this 12-byte opening, which counts towards the bound too. For a
        // body of exactly 1048576 bytes the filler must therefore be 1048564 bytes, and one more
        // goes over.
        const qint64 head = qint64(qstrlen("{\"filler\": \""));
        QTest::addRow("declared, far over") << 64 * bound << true << false;
        QTest::addRow("undeclared, far over") << 64 * bound << false << false;
        QTest::addRow("undeclared, one byte over") << bound - head + 1 << false << false;
        QTest::addRow("declared, one byte over") << bound - head + 1 << true << false;
        QTest::addRow("undeclared, exactly the bound") << bound - head << false << true;
        QTest::addRow("declared, exactly the bound") << bound - head << true << true;
    }
    void anAnswerOverTheByteBoundFails() {
        QFETCH(qint64, bytes);
        QFETCH(bool, declared);
        QFETCH(bool, read);
        m_server->enqueue(QStringLiteral("/big"), FakeProviderServer::oversized(bytes, declared));
        HttpClient client;
        const QUrl url(m_server->baseUrl() + QStringLiteral("/big"));
        const HttpLimits limits(HttpTimeouts{}, 1024 * 1024);
        if (read) {
            // Reaching the bound is allowed; only a byte beyond it is an error.
            QCOMPARE(testsupport::waitTask(client.get(url, limits)).bytes.size(), 1024 * 1024);
            return;
        }
        QCOMPARE(httpClientFailureOf(client.get(url, limits)),
                 QStringLiteral("The answer from %1 was larger than its bound of 1 MiB; reading stopped.").arg(m_server->baseUrl()));
    }

    void onlySafeAddressesAreUsed_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::addRow("https anywhere") << "https://api.example.com/v1" << true;
        QTest::addRow("http to localhost") << "http://localhost:8080/v1" << true;
        QTest::addRow("http to loopback v4") << "http://127.0.0.1:9/v1" << true;
        QTest::addRow("http to other loopback v4") << "http://127.4.5.6/v1" << true;
        QTest::addRow("http to loopback v6") << "http://[::1]:9/v1" << true;
        QTest::addRow("http to a remote host") << "http://api.example.com/v1" << false;
        QTest::addRow("http to a private address") << "http://192.168.1.10/v1" << false;
        // The host has to match as a whole. A prefix test would let this remote name pass as the
        // local machine.
        QTest::addRow("host that only starts like localhost") << "http://localhost.example.com/v1" << false;
        QTest::addRow("other scheme") << "ftp://127.0.0.1/x" << false;
        QTest::addRow("no host") << "/chat/completions" << false;
        QTest::addRow("empty") << "" << false;
    }
    void onlySafeAddressesAreUsed() {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(HttpClient::isAllowedUrl(QUrl(url)), allowed);
    }

    void unsafeAddressIsRefusedBeforeAnyTraffic() {
        HttpClient client;
        const QString message = httpClientFailureOf(client.postJson(QUrl(QStringLiteral("http://api.example.com/v1/chat?key=1")),
                                                                    {{"Authorization", "Bearer " + kSecret}, {"Content-Type", "application/json"}}, "{}"));
        // The refusal names only scheme and host. Comparing the full text also proves that the
        // path, the key in the query and the bearer token are left out.
        QCOMPARE(message, QStringLiteral("Refusing to connect to http://api.example.com: only https addresses, or "
                                         "http on this machine, are allowed."));
    }

    void closeEndsRequestsInFlightAndRefusesNewOnes() {
        FakeReply slow = FakeProviderServer::raw(200, "never seen", "text/plain");
        // One minute is far beyond the length of the test, so the reply can't arrive before the
        // client is closed.
        slow.delayMs = 60'000;
        m_server->enqueue(QStringLiteral("/slow"), slow);
        HttpClient client;
        auto pending = client.get(QUrl(m_server->baseUrl() + QStringLiteral("/slow")));
        // Waiting until the server has seen the request makes sure that close() meets one in
        // flight, not one that has yet to connect.
        QTRY_COMPARE(m_server->requestCount(), 1);
        client.close();
        QVERIFY(client.isClosed());
        // A request cut off by close() and one started after it fail with different messages, so a
        // caller can tell them apart.
        QCOMPARE(httpClientFailureOf(std::move(pending)),
                 QStringLiteral("Request to %1 was cancelled because its client was closed.").arg(m_server->baseUrl()));
        QCOMPARE(httpClientFailureOf(client.get(QUrl(m_server->baseUrl() + QStringLiteral("/slow")))),
                 QStringLiteral("The HTTP client is closed."));
        // The count is still 1, so the refused request never reached the server.
        QCOMPARE(m_server->requestCount(), 1);
    }

    void destroyingTheClientEndsRequestsInFlight() {
        FakeReply slow = FakeProviderServer::raw(200, "never seen", "text/plain");
        slow.delayMs = 60'000;
        m_server->enqueue(QStringLiteral("/slow"), slow);
        auto client = std::make_unique<HttpClient>();
        auto pending = client->get(QUrl(m_server->baseUrl() + QStringLiteral("/slow")));
        QTRY_COMPARE(m_server->requestCount(), 1);
        // The pending task outlives its client here. It must still end with an error, and its
        // coroutine must not use the destroyed client when it resumes.
        client.reset();
        QVERIFY(httpClientFailureOf(std::move(pending)).contains(QStringLiteral("client was closed")));
    }

    // The backend client ends its requests too: a reply still waiting when the network manager goes
    // is deleted without finishing, and what awaits it (with all it holds) would wait for ever. A
    // request waiting for another one's token refresh ends as well, without touching the client.
    void destroyingTheBackendClientEndsRequestsInFlight_data() {
        QTest::addColumn<bool>("behindARefresh");
        QTest::addRow("a request") << false;
        QTest::addRow("a request waiting for a token refresh") << true;
    }
    void destroyingTheBackendClientEndsRequestsInFlight() {
        QFETCH(bool, behindARefresh);
        SilentServer server;
        QVERIFY(server.start());
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        // With automatic refresh on, the client could open a connection of its own and upset the
        // connection counts below.
        options.autoRefreshToken = false;
        if (behindARefresh) {
            AuthSession expired;
            expired.accessToken = QStringLiteral("access");
            expired.refreshToken = QStringLiteral("refresh");
            // An expiry 60 s in the past makes the stored access token unusable, so restoring the
            // session has to ask the server for a new one first.
            expired.expiresAt = QDateTime::currentSecsSinceEpoch() - 60;
            expired.user = Json{{"id", "33333333-3333-3333-3333-333333333333"}, {"email", "expired@example.test"}};
            // The session must be in storage before the client is asked to restore it, so the save
            // is run to its end here.
            QCoro::waitFor(options.sessionStorage->save(json::dump(expired.toStored())));
        }
        auto client = std::make_unique<SupabaseClient>(QUrl(server.baseUrl()), QStringLiteral("anon-key"), options);
        if (behindARefresh) {
            // The restore is started without being awaited: the silent server never answers the
            // refresh, so waiting for it would block the test. The one connection seen next is
            // that refresh.
            detach(client->auth().restoreSession(), "session restore");
            QTRY_COMPARE(server.connections(), 1);
        }
        bool ended = false;
        QString failure;
        // The lambda captures nothing, because it is a temporary that is gone while its coroutine
        // is still suspended. What the coroutine needs comes in as parameters, which live in its
        // frame. After the await it uses only the flag and the error text, since the client may
        // already be destroyed.
        auto call = [](SupabaseClient& backend, bool& done, QString& error) -> QCoro::Task<> {
            try {
                co_await backend.rpc(QStringLiteral("slow"), Json::object());
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            done = true;
        }(*client, ended, failure);
        // In the refresh row the one connection has already been counted, so there is no new one
        // to wait for.
        if (!behindARefresh) QTRY_COMPARE(server.connections(), 1);
        // This pause gives a wrongly independent request time to show itself. In the refresh row a
        // second connection would mean that the call did not wait for the new token.
        QTest::qWait(50);
        QVERIFY(!ended);
        QCOMPARE(server.connections(), 1);
        client.reset();
        // The coroutine may resume only on a later turn of the event loop, so the flag is polled
        // instead of read once.
        QTRY_VERIFY(ended);
        QVERIFY2(failure.startsWith(QStringLiteral("Network request failed")), qPrintable(failure));
    }

private:
    // Null until init() has run, and replaced by a new server each time it runs.
    std::unique_ptr<FakeProviderServer> m_server;
};

TIVORN_TEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
