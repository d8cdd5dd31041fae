// Bounds that hold over every gateway sharing a database, and time that a step of a clock cannot
// bend. The rate windows are counted in the database and measured on the monotonic clock of the
// clock seam (a fake clock here, whose wall clock steps); two gateways started from one
// configuration on one cluster and one storage folder hold a learner's bounds together; a token
// issued by a gateway whose clock ran ahead is refused by the database's clock. Tokens are issued
// on the database's clock: gateways whose wall clocks are hours apart (shifted by libfaketime)
// issue tokens that all of them take (the data API, auth and storage) for exactly their lifetime.

#include "fakes.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "jwt.h"
#include "pg_connection.h"
#include "rate_limiter.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTest>
#include "test_main.h"

#include <cmath>

namespace {

constexpr int kSharedFailures = 4;
constexpr int kSharedSearches = 4;
constexpr qint64 kSecond = 1'000'000;  // the fake clock's unit: microseconds

using Verdict = RateLimiter::Verdict;

// "counted", or "limited N" with the seconds to wait, or the database's failure.
QString describe(const Verdict& v) {
    switch (v.kind) {
    case Verdict::Kind::Counted: return QStringLiteral("counted");
    case Verdict::Kind::Limited: return QStringLiteral("limited %1").arg(v.retryAfter);
    case Verdict::Kind::Failed: break;
    }
    return QStringLiteral("failed: ") + v.error.message;
}

// The library that shifts a process's wall clock (Debian's libfaketime), or empty when missing.
QString fakeTimeLibrary() {
    for (const QString& arch : QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu*")}, QDir::Dirs)) {
        const QString path = QStringLiteral("/usr/lib/%1/faketime/libfaketime.so.1").arg(arch);
        if (QFile::exists(path)) return path;
    }
    return {};
}

}  // namespace

class TestSharedBounds final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_first{QStringLiteral(TIVORN_BACKEND_BIN)};
    GatewayFixture m_second{m_first};  // the same configuration, cluster and storage folder
    QNetworkAccessManager m_nam;
    int m_serial = 0;

    // A connection of the gateways' own login, as a gateway counts through.
    PgConnection& gatewayConnection(int slot) {
        PgCluster& c = m_first.cluster();
        return PgConnection::forThread({c.host(), c.port(), c.dbname(), c.authenticatorUser(), c.authenticatorPassword()}, slot);
    }
    PgConnection& superuserConnection() {
        PgCluster& c = m_first.cluster();
        return PgConnection::forThread({c.host(), c.port(), c.dbname(), c.superuser(), c.superuserPassword()}, 9);
    }

    GatewayReply call(const GatewayFixture& gateway, const QByteArray& method, const QString& path, const Json& body = nullptr,
                      const QByteArray& bearer = {}) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (!bearer.isEmpty()) headers.emplaceBack("Authorization", "Bearer " + bearer);
        return sendGatewayRequest(m_nam, method, gateway.url().toString() + path, body.is_null() ? QByteArray() : json::dump(body), headers,
                                  gateway.anonKey());
    }
    int signIn(const GatewayFixture& gateway, const QString& email, const char* password) {
        return call(gateway, "POST", "/auth/v1/token?grant_type=password", Json{{"email", email.toStdString()}, {"password", password}}).status;
    }
    QString uniqueEmail(const char* tag) { return QStringLiteral("%1-%2@example.test").arg(QLatin1String(tag)).arg(++m_serial); }
    qint64 rows(const QString& sql) { return m_first.value(sql).toLongLong(); }

private slots:
    void initTestCase() {
        // This process's sessions carry the token lifetime as a gateway's do (the fixture's default).
        PgConnection::setTokenLifetime(3600);
        QVERIFY2(m_first.start({}, {QStringLiteral("auth_failures_per_email=%1").arg(kSharedFailures),
                                    QStringLiteral("browse_search_rate_per_user=%1").arg(kSharedSearches)}),
                 qPrintable(m_first.error()));
        QVERIFY2(m_second.start(), qPrintable(m_second.error()));
        QVERIFY(m_first.url() != m_second.url());
        QCOMPARE(m_second.dataDir(), m_first.dataDir());
    }

    void cleanupTestCase() {
        m_second.stop();
        m_first.stop();
    }

    // A window counts its key's attempts up to the bound and refuses the rest without counting
    // them; it lasts exactly its length from its first attempt: one started at t0+10 and filled is
    // still closed at t0+69 (one second to wait) and open again at t0+70.
    void aWindowLastsItsLength() {
        FakeClock clock;
        RateLimiter limiter(QStringLiteral("window-length"), clock);
        PgConnection& conn = gatewayConnection(3);
        clock.advance(10 * kSecond);
        for (int i = 0; i < 3; ++i) QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("counted"));
        QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("limited 60"));
        QCOMPARE(describe(limiter.attempt(conn, "b", 3, 60)), QStringLiteral("counted"));  // another key counts apart
        clock.advance(59 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("limited 1"));
        clock.advance(1 * kSecond);
        // The refused attempts were not counted: the new window takes three again.
        for (int i = 0; i < 3; ++i) QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("counted"));
        QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("limited 60"));
        // An attempt given back (a right password) makes room for one more, and only one.
        QVERIFY(limiter.forgive(conn, "a"));
        QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("counted"));
        QCOMPARE(describe(limiter.attempt(conn, "a", 3, 60)), QStringLiteral("limited 60"));
    }

    // A step of the wall clock bends no window: forward it opens no lock-out, back it keeps the
    // lock-out's length (never a wait longer than the window), and the lock-out ends when its
    // time has passed.
    void clockStepsBendNoWindow() {
        FakeClock clock;
        RateLimiter limiter(QStringLiteral("clock-steps"), clock);
        PgConnection& conn = gatewayConnection(3);
        for (int i = 0; i < 2; ++i) QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("counted"));
        QCOMPARE(describe(limiter.attempt(conn, "partly", 2, 600)), QStringLiteral("counted"));
        clock.advance(100 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("limited 500"));
        clock.step(2 * 3600 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("limited 500"));
        QCOMPARE(describe(limiter.attempt(conn, "partly", 2, 600)), QStringLiteral("counted"));
        QCOMPARE(describe(limiter.attempt(conn, "partly", 2, 600)), QStringLiteral("limited 500"));
        clock.step(-3 * 3600 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("limited 500"));
        clock.advance(499 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("limited 1"));
        clock.advance(1 * kSecond);
        QCOMPARE(describe(limiter.attempt(conn, "locked", 2, 600)), QStringLiteral("counted"));
    }

    // Two gateways count into the same windows, each on its own monotonic clock from the
    // database's time; a stored start later than a gateway's time (its timeline behind the one
    // that started the window) never makes it wait longer than the window.
    void gatewaysCountTogether() {
        FakeClock clockA, clockB;
        clockB.advance(12'345 * kSecond);  // another process: its monotonic clock started elsewhere
        RateLimiter first(QStringLiteral("together"), clockA), second(QStringLiteral("together"), clockB);
        QStringList verdicts;
        for (int i = 0; i < 2; ++i) {
            verdicts << describe(first.attempt(gatewayConnection(3), "learner", 4, 300));
            verdicts << describe(second.attempt(gatewayConnection(4), "learner", 4, 300));
        }
        const Verdict over = second.attempt(gatewayConnection(4), "learner", 4, 300);
        QCOMPARE(verdicts, QStringList(4, QStringLiteral("counted")));
        QCOMPARE(over.kind, Verdict::Kind::Limited);
        QVERIFY2(over.retryAfter >= 299 && over.retryAfter <= 300, qPrintable(describe(over)));

        PgConnection& su = superuserConnection();
        const auto take = [&](qint64 nowMs) {
            const PgResult r = su.exec("SELECT private.take_rate_slot('ahead', 1, 60000, $1::bigint)", {QByteArray::number(nowMs)});
            return r.ok ? r.scalar().value_or("?").toLongLong() : -1;
        };
        const qint64 t = 5'000'000'000;
        QCOMPARE(take(t), 0);
        QCOMPARE(take(t - 3'600'000), 60'000);  // an hour behind: a window's wait at most
        QCOMPARE(take(t - 3'600'000 + 59'000), 1'000);
        QCOMPARE(take(t - 3'600'000 + 60'000), 0);
    }

    // Windows that ended leave the table as attempts go on, a few per attempt, and never the
    // window of the key being counted.
    void endedWindowsAreRemoved() {
        PgConnection& su = superuserConnection();
        QVERIFY(su.exec("INSERT INTO private.rate_windows (key, started, ends, hits) "
                        "SELECT 'ended-' || i, 0, 60000, 3 FROM generate_series(1, 10) i")
                    .ok);
        FakeClock clock;
        RateLimiter limiter(QStringLiteral("sweeper"), clock);
        QCOMPARE(describe(limiter.attempt(gatewayConnection(3), "one", 5, 60)), QStringLiteral("counted"));
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM private.rate_windows WHERE key LIKE 'ended-%'")), 6);
        for (int i = 0; i < 2; ++i) QCOMPARE(describe(limiter.attempt(gatewayConnection(3), "one", 5, 60)), QStringLiteral("counted"));
        QCOMPARE(rows(QStringLiteral("SELECT count(*) FROM private.rate_windows WHERE key LIKE 'ended-%'")), 0);
        QCOMPARE(rows(QStringLiteral("SELECT hits FROM private.rate_windows WHERE key = 'sweeper:one'")), 3);
        QCOMPARE(m_first.value(QStringLiteral("SELECT relpersistence FROM pg_class WHERE oid = 'private.rate_windows'::regclass")).toString(),
                 QStringLiteral("u"));
    }

    // A learner's wrong passwords and searches are bounded over both gateways together: what one
    // counted, the other refuses past.
    void aLearnersBoundsHoldOverBothGateways() {
        const QString email = uniqueEmail("learner");
        const GatewayReply signedUp = call(m_first, "POST", "/auth/v1/signup", Json{{"email", email.toStdString()}, {"password", "right pw 1"}});
        QCOMPARE(signedUp.status, 200);
        QList<int> statuses;
        for (int i = 0; i < kSharedFailures; ++i) statuses << signIn(i % 2 ? m_second : m_first, email, "wrong pw 1");
        statuses << signIn(m_second, email, "wrong pw 1") << signIn(m_first, email, "right pw 1") << signIn(m_second, email, "right pw 1");
        QCOMPARE(statuses, (QList<int>{400, 400, 400, 400, 429, 429, 429}));

        const QByteArray token = signedUp.text("access_token").toUtf8();
        statuses.clear();
        for (int i = 0; i <= kSharedSearches; ++i) {
            const GatewayFixture& via = i % 2 ? m_second : m_first;
            statuses << call(via, "POST", "/rest/v1/rpc/browse_goal_index", Json{{"scope", "both"}, {"search", "food"}}, token).status;
        }
        QCOMPARE(statuses, (QList<int>{200, 200, 200, 200, 429}));
        QCOMPARE(call(m_second, "GET", "/rest/v1/rpc/browse_goal_index?scope=both&search=food", nullptr, token).status, 429);
    }

    // A token issued while its gateway's clock ran two hours ahead carries an expiry three hours
    // off: that gateway's clock (stepped back) would take it for three hours, the database's
    // clock refuses it. A token of an ordinary lifetime is taken; one past its expiry on the
    // database's clock is refused there too.
    void theDatabaseClockBoundsATokensLife() {
        const QString email = uniqueEmail("stepped");
        const GatewayReply session = call(m_first, "POST", "/auth/v1/signup", Json{{"email", email.toStdString()}, {"password", "right pw 1"}});
        QCOMPARE(session.status, 200);
        const QByteArray issued = session.text("access_token").toUtf8();
        Json claims = jwt::verify(issued, m_first.jwtSecret().toUtf8(), QDateTime::currentSecsSinceEpoch()).claims;
        QVERIFY(claims.is_object());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const auto forged = [&](qint64 issuedAt) {
            claims["iat"] = issuedAt;
            claims["exp"] = issuedAt + 3600;
            return jwt::sign(claims, m_first.jwtSecret().toUtf8());
        };
        const QByteArray ahead = forged(now + 2 * 3600);
        for (const GatewayFixture* via : {&m_first, &m_second}) {
            QCOMPARE(call(*via, "GET", "/rest/v1/decks?select=id", nullptr, ahead).status, 401);
            const GatewayReply user = call(*via, "GET", "/auth/v1/user", nullptr, ahead);
            QCOMPARE(user.status, 403);
            QCOMPARE(user.text("error_code"), QStringLiteral("bad_jwt"));
            QCOMPARE(call(*via, "GET", "/rest/v1/decks?select=id", nullptr, forged(now)).status, 200);
            QCOMPARE(call(*via, "GET", "/auth/v1/user", nullptr, forged(now)).status, 200);
        }
        // As the gateway's sessions run it: past its expiry here, refused whatever the gateway's
        // clock said; within it, the stored claims come back.
        PgConnection& conn = gatewayConnection(5);
        const auto check = [&](qint64 exp) {
            claims["exp"] = exp;
            const PgResult r = conn.exec("SELECT auth.request_claims($1::jsonb) IS NOT NULL", {json::dump(claims)});
            return r.ok ? QByteArray("taken") : r.error.sqlstate;
        };
        QCOMPARE(check(now - 5), QByteArray("PT401"));
        QCOMPARE(check(now + 3600), QByteArray("taken"));
        QCOMPARE(check(now + 3600 + 30), QByteArray("taken"));  // clocks a little apart
        QCOMPARE(check(now + 3 * 3600), QByteArray("PT401"));
    }
    // Tokens are issued on the database's clock. A gateway whose wall clock runs two hours ahead
    // and one an hour behind each sign a learner in (and refresh her session): every token carries
    // the database's time and exactly the configured lifetime, works on both gateways until then
    // and on neither after it.
    void tokensLiveTheirLifetimeWhateverTheGatewaysClock() {
        constexpr int kLifetime = 30;  // the shortest lifetime the configuration takes
        const QString library = fakeTimeLibrary();
        QVERIFY2(!library.isEmpty(), "libfaketime is missing (scripts/setup installs it)");
        const QStringList shortTokens{QStringLiteral("jwt_expiry=%1").arg(kLifetime)};
        GatewayFixture ahead(m_first), behind(m_first);
        const auto shifted = [&](GatewayFixture& gateway, const char* offset) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LD_PRELOAD"), library);
            env.insert(QStringLiteral("FAKETIME"), QString::fromLatin1(offset));
            env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            gateway.setGatewayEnvironment(env);
            if (!gateway.start({}, shortTokens)) return gateway.error();
            QFile maps(QStringLiteral("/proc/%1/maps").arg(gateway.processId()));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libfaketime") ? QString() : QStringLiteral("no shifted clock");
        };
        QString failure = shifted(ahead, "+2h");
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        failure = shifted(behind, "-1h");
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        const QString email = uniqueEmail("shifted");
        QCOMPARE(call(m_first, "POST", "/auth/v1/signup", Json{{"email", email.toStdString()}, {"password", "right pw 1"}}).status, 200);
        const auto databaseNow = [&] { return m_first.value(QStringLiteral("SELECT extract(epoch from clock_timestamp())::float8")).toDouble(); };
        QList<QByteArray> tokens;
        QString refresh;
        for (const GatewayFixture* via : {&ahead, &behind}) {
            const GatewayReply signedIn =
                call(*via, "POST", "/auth/v1/token?grant_type=password", Json{{"email", email.toStdString()}, {"password", "right pw 1"}});
            QCOMPARE(signedIn.status, 200);
            tokens << signedIn.text("access_token").toUtf8();
            refresh = signedIn.text("refresh_token");
        }
        // The session the second sign-in began, refreshed through the gateway ahead.
        const GatewayReply refreshed = call(ahead, "POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refresh.toStdString()}});
        QCOMPARE(refreshed.status, 200);
        tokens << refreshed.text("access_token").toUtf8();
        qint64 lastExpiry = 0;
        for (const QByteArray& token : tokens) {
            const Json claims = jwt::verify(token, m_first.jwtSecret().toUtf8(), 0).claims;
            const qint64 iat = json::integer(json::at(claims, "iat")).value_or(0);
            const qint64 exp = json::integer(json::at(claims, "exp")).value_or(0);
            QVERIFY2(std::abs(double(iat) - databaseNow()) < 3, qPrintable(QString::fromUtf8(json::dump(claims))));
            QCOMPARE(exp - iat, kLifetime);
            lastExpiry = std::max(lastExpiry, exp);
        }
        const auto statuses = [&](const QByteArray& token) {
            QList<int> all;
            for (const GatewayFixture* via : {&ahead, &behind})
                all << call(*via, "GET", "/rest/v1/decks?select=id", nullptr, token).status << call(*via, "GET", "/auth/v1/user", nullptr, token).status;
            return all;
        };
        // Storage judges tokens by the database's clock too: a download from a bucket that is not
        // there says so to a token taken, and refuses the token otherwise.
        const auto storageErrors = [&](const QByteArray& token) {
            QStringList all;
            for (const GatewayFixture* via : {&ahead, &behind})
                all << call(*via, "GET", "/storage/v1/object/clock-files/none.bin", nullptr, token).text("error");
            return all;
        };
        const QList<int> taken{200, 200, 200, 200}, refused{401, 403, 401, 403};
        const QStringList storageTaken{QStringLiteral("NoSuchBucket"), QStringLiteral("NoSuchBucket")};
        const QStringList storageRefused{QStringLiteral("InvalidJWT"), QStringLiteral("InvalidJWT")};
        for (const QByteArray& token : tokens) {
            QCOMPARE(statuses(token), taken);
            QCOMPARE(storageErrors(token), storageTaken);
        }
        // Still taken near the end of its life, refused everywhere once it has passed.
        const qint64 firstExpiry = json::integer(json::at(jwt::verify(tokens.front(), m_first.jwtSecret().toUtf8(), 0).claims, "exp")).value_or(0);
        while (databaseNow() < double(firstExpiry) - 4) QTest::qWait(200);
        QCOMPARE(statuses(tokens.front()), taken);
        QCOMPARE(storageErrors(tokens.front()), storageTaken);
        while (databaseNow() < double(lastExpiry) + 1) QTest::qWait(200);
        for (const QByteArray& token : tokens) {
            QCOMPARE(statuses(token), refused);
            QCOMPARE(storageErrors(token), storageRefused);
        }
        behind.stop();
        ahead.stop();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSharedBounds)
#include "test_shared_bounds.moc"
