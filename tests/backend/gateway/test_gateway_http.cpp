// The gateway as a process: a throwaway cluster with the backend schema and the test tables,
// tivorn-backend on a free loopback port, the JavaScript client's conformance suite, and the
// e-mail link flows that need the outbox.

#include "gateway_fixture.h"

#include "platform/json.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

#include <algorithm>

#include <signal.h>
#include <sys/prctl.h>

namespace {

// Children end with the test program, even when it crashes.
void gatewayHttpDieWithParent(QProcess& p) {
    // The modifier runs in the child between fork and exec, so it must be installed before
    // start(). The setting has to be made there because a forked child does not inherit it, while
    // an ordinary exec keeps it.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// One finished HTTP exchange, detached from the QNetworkReply it came from. A status of 0 means
// that no HTTP status arrived, for instance on a refused connection, so comparing the status also
// catches transport failures.
struct GatewayHttpReply {
    int status = 0;
    QByteArray body;
    QByteArray location;
    Json json() const { return json::parse(body); }
};

}  // namespace


// Drives one running gateway over HTTP and reads its database directly where a response does not
// tell enough, as with mailed links. All tests share that process and its data, so each test, and
// each data row, signs up or asks for links under its own e-mail address. A new test needs a fresh
// address too, or it may find mail and accounts left by another.
class TestGatewayHttp final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QString m_url;
    QNetworkAccessManager m_nam;

    // Sends one request and blocks until it has finished. A null body is sent as no bytes at all,
    // not as the JSON text "null". An empty bearer leaves the request with just the anonymous
    // apikey.
    GatewayHttpReply send(const QByteArray& method, const QString& path, const Json& body = nullptr, const QByteArray& bearer = {}) {
        QNetworkRequest request(QUrl(m_url + path));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setRawHeader("apikey", m_gateway.anonKey().toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer);
        QNetworkReply* reply = m_nam.sendCustomRequest(request, method, body.is_null() ? QByteArray() : json::dump(body));
        // The reply makes progress only while an event loop runs. Nothing processes events between
        // sending and exec(), so connecting to finished after the send does not miss the signal.
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        GatewayHttpReply r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->rawHeader("Location")};
        // Status, body and header are copied out above, before the reply is given up. Without this
        // call replies would pile up under m_nam until the test object is destroyed.
        reply->deleteLater();
        return r;
    }

    // The newest mail of `kind` sent to `email`: its link and redirect target.
    std::pair<QString, QString> lastMail(const QString& email, const QString& kind) {
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery q(db);
        q.prepare("SELECT link, redirect_to FROM auth.outbox WHERE recipient = ? AND kind = ? ORDER BY id DESC LIMIT 1");
        q.addBindValue(email);
        q.addBindValue(kind);
        // A failed query and a missing mail both give a pair of empty strings, which the callers'
        // checks on link or redirect then reject.
        if (!q.exec() || !q.next()) return {};
        return {q.value(0).toString(), q.value(1).toString()};
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_GATEWAY_FIXTURE)}), qPrintable(m_gateway.error()));
        // Known only once the gateway has started. Paths are appended directly and begin with a
        // slash, so this URL must not end in one.
        m_url = m_gateway.url().toString();
    }

    void cleanupTestCase() { m_gateway.stop(); }

    void javascriptClientConformance() {
        const QString node = QStandardPaths::findExecutable("node");
        if (node.isEmpty()) QSKIP("node is not installed (scripts/setup installs it)");
        const QString jsDir = QStringLiteral(TIVORN_JS_TEST_DIR);
        // A missing node skips the test, but node without the installed packages fails it: a
        // half-prepared setup should not pass unnoticed.
        QVERIFY2(QFile::exists(jsDir + "/node_modules/@supabase/supabase-js/package.json"),
                 "tests/js/node_modules is missing: run scripts/test (npm install in tests/js)");
        QProcess p;
        gatewayHttpDieWithParent(p);
        QProcessEnvironment env = m_gateway.clientEnvironment();
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(jsDir);
        // One merged stream keeps test results and error output in the order they were written,
        // ready to be printed whole on failure.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(node, {"--test", "--test-reporter=spec", "gateway/"});
        // Five minutes for the whole suite. This is also false when node could not be started.
        QVERIFY(p.waitForFinished(300000));
        const QByteArray output = p.readAll();
        if (p.exitCode() != 0) qWarning().noquote() << output;
        QCOMPARE(p.exitCode(), 0);
    }

    void oneTimeLinkSignsInOnce() {
        const QString email = "link-once@example.test";
        GatewayHttpReply r = send("POST", "/auth/v1/otp?redirect_to=" + QUrl::toPercentEncoding("tivorn://auth"), Json{{"email", email}, {"create_user", true}});
        QCOMPARE(r.status, 200);
        const auto [link, redirect] = lastMail(email, "magiclink");
        QVERIFY(link.startsWith(m_url + "/auth/v1/verify?token="));
        QCOMPARE(redirect, QStringLiteral("tivorn://auth"));
        // send() puts m_url in front again, so just the part from "/auth/v1/verify?token=" onward
        // is kept.
        const QString path = link.mid(m_url.size());

        r = send("GET", path);
        QCOMPARE(r.status, 303);
        QVERIFY2(r.location.startsWith("tivorn://auth#access_token="), r.location.constData());
        // The session travels behind the '#', not in the query. The fragment has the same
        // key=value&key=value form, so QUrlQuery can take it apart.
        const QUrlQuery fragment(QUrl(QString::fromUtf8(r.location)).fragment());
        const QByteArray access = fragment.queryItemValue("access_token").toUtf8();
        QCOMPARE(fragment.queryItemValue("token_type"), QStringLiteral("bearer"));
        const GatewayHttpReply user = send("GET", "/auth/v1/user", nullptr, access);
        QCOMPARE(user.status, 200);
        QCOMPARE(QString::fromStdString(user.json()["email"].get<std::string>()), email);
        QVERIFY(!user.json()["email_confirmed_at"].is_null());

        // The used link still answers with a redirect. What differs is the Location, which now
        // carries an error code in place of a session.
        r = send("GET", path);
        QCOMPARE(r.status, 303);
        QVERIFY2(r.location.contains("error_code=otp_expired"), r.location.constData());
    }

    void recoveryTokenSetsANewPassword() {
        const QString email = "recover-me@example.test";
        QCOMPARE(send("POST", "/auth/v1/signup", Json{{"email", email}, {"password", "first password"}}).status, 200);
        QCOMPARE(send("POST", "/auth/v1/recover", Json{{"email", email}}).status, 200);
        const auto [link, redirect] = lastMail(email, "recovery");
        // The recover request named no redirect target, so this is the default one.
        QCOMPARE(redirect, QStringLiteral("http://127.0.0.1:3000"));
        const QString token = QUrlQuery(QUrl(link)).queryItemValue("token");
        QVERIFY(!token.isEmpty());

        // The token from the mail is posted directly instead of following the link, so the session
        // comes back as JSON rather than in a redirect.
        GatewayHttpReply session = send("POST", "/auth/v1/verify", Json{{"type", "recovery"}, {"token", token}});
        QCOMPARE(session.status, 200);
        const QByteArray access = QByteArray::fromStdString(session.json()["access_token"].get<std::string>());
        QCOMPARE(send("PUT", "/auth/v1/user", Json{{"password", "second password"}}, access).status, 200);
        QCOMPARE(send("POST", "/auth/v1/token?grant_type=password", Json{{"email", email}, {"password", "second password"}}).status, 200);
        // The token was spent by the first verify. Posted again it gets a plain 403, unlike a
        // reused link opened with GET, which redirects.
        QCOMPARE(send("POST", "/auth/v1/verify", Json{{"type", "recovery"}, {"token", token}}).status, 403);
    }

    // The application writes its whole metadata object as it read it; a charge (or an
    // administrator's grant) made in between must neither refuse the update nor be undone by it.
    void staleMetadataCopyAfterAServerChange_data() {
        QTest::addColumn<qint64>("spend");      // tokens charged through the spend procedure
        QTest::addColumn<qint64>("grant");      // balance an administrator sets (-1: none)
        QTest::addColumn<Json>("change");       // what the update changes on the stale copy
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("balance");    // stored afterwards
        // Signup stores 50 and the charge leaves 47. The update still carries the stale 50 along
        // with the new flag; it is accepted, the flag is stored and the balance stays 47.
        QTest::addRow("%s", "a charge in between keeps its balance") << qint64(3) << qint64(-1) << Json{{"use_backend_generation", true}} << 200 << qint64(47);
        QTest::addRow("%s", "a grant in between keeps its balance") << qint64(0) << qint64(80) << Json{{"use_backend_generation", true}} << 200 << qint64(80);
        // Charged as 3, 3 and 1, so the stored balance goes 50, 47, 44, 43 while the update still
        // sends 50.
        QTest::addRow("%s", "two charges in between") << qint64(7) << qint64(-1) << Json{{"undercover_boss_mode", false}} << 200 << qint64(43);
        QTest::addRow("%s", "raising to a balance never held is refused") << qint64(0) << qint64(-1) << Json{{"balance_tokens", 60}} << 403 << qint64(50);
        // 49 lies below the stale 50 but above the current 47, and the account never held it.
        // Merely being under an earlier balance is not enough to be accepted.
        QTest::addRow("%s", "a stale copy does not open raises") << qint64(3) << qint64(-1) << Json{{"balance_tokens", 49}} << 403 << qint64(47);
    }
    void staleMetadataCopyAfterAServerChange() {
        QFETCH(qint64, spend);
        QFETCH(qint64, grant);
        QFETCH(Json, change);
        QFETCH(int, status);
        QFETCH(qint64, balance);
        // The function runs once per data row in the same process, so the counter gives each row
        // its own account.
        static int n = 0;
        const QString email = QStringLiteral("stale-copy-%1@example.test").arg(++n);
        const GatewayHttpReply signup = send("POST", "/auth/v1/signup",
                                             Json{{"email", email}, {"password", "stale password"},
                                                  {"data", Json{{"role", "free"}, {"balance_tokens", 50}, {"total_spend_usd", 0}}}});
        QCOMPARE(signup.status, 200);
        const QByteArray access = QByteArray::fromStdString(signup.json()["access_token"].get<std::string>());
        const Json stale = send("GET", "/auth/v1/user", nullptr, access).json()["user_metadata"];
        QCOMPARE(json::integer(json::at(stale, "balance_tokens")), std::optional<qint64>(50));

        // Charged in pieces of at most 3 tokens: several charges may come between read and write.
        for (qint64 left = spend; left > 0; left -= std::min<qint64>(left, 3)) {
            const GatewayHttpReply spent = send("POST", "/rest/v1/rpc/spend_generation_tokens",
                                                Json{{"tokens", std::min<qint64>(left, 3)}, {"cost_usd", 0.01}}, access);
            QCOMPARE(spent.status, 200);
            QVERIFY(json::at(spent.json(), "charged") == Json(true));
        }
        // The || operator replaces just the balance_tokens key and leaves the rest of the metadata
        // alone. Writing to the table directly stands for the administrator, bypassing the
        // gateway's update check.
        if (grant >= 0)
            QVERIFY(m_gateway.exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || "
                                                  "jsonb_build_object('balance_tokens', ?::bigint) WHERE email = ?"),
                                   {grant, email}));
        // Read after the charges, so it holds the spend they recorded. The stale copy still has
        // the total from before them, and writing it back must not reset this value.
        const GatewayHttpReply before = send("GET", "/auth/v1/user", nullptr, access);
        const Json spendBefore = before.json()["user_metadata"]["total_spend_usd"];

        Json update = stale;
        // Only the changed keys are overlaid; the others go back exactly as read, including the
        // outdated balance and spend.
        for (auto it = change.begin(); it != change.end(); ++it) update[it.key()] = it.value();
        const GatewayHttpReply r = send("PUT", "/auth/v1/user", Json{{"data", update}}, access);
        QVERIFY2(r.status == status, r.body.constData());
        const Json stored = send("GET", "/auth/v1/user", nullptr, access).json()["user_metadata"];
        QCOMPARE(json::integer(json::at(stored, "balance_tokens")), std::optional(balance));
        QVERIFY2(json::at(stored, "total_spend_usd") == spendBefore, json::dump(stored).constData());
        // The balance was already compared with its own column. Other changed keys must be stored
        // after a 200 and be absent after a 403, since a refused update may not be applied in
        // part.
        for (auto it = change.begin(); it != change.end(); ++it)
            if (it.key() != "balance_tokens")
                QVERIFY2(json::at(stored, it.key()) == (status == 200 ? it.value() : Json(nullptr)), json::dump(stored).constData());
    }

    void linksNeverLeadOffSite() {
        const QString email = "no-open-redirect@example.test";
        // The foreign target does not make the request fail: the mail is still sent, but with the
        // default redirect in place of the requested one.
        const GatewayHttpReply r = send("POST", "/auth/v1/otp?redirect_to=" + QUrl::toPercentEncoding("https://evil.example/steal"), Json{{"email", email}});
        QCOMPARE(r.status, 200);
        QCOMPARE(lastMail(email, "magiclink").second, QStringLiteral("http://127.0.0.1:3000"));
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included here, after the
// class definition.
TIVORN_TEST_GUILESS_MAIN(TestGatewayHttp)
#include "test_gateway_http.moc"
