// Realtime channels that change identity on a live socket, against a real gateway and database. A
// channel counts against the identity it holds now: its user, or its address without one. A walk
// over joins, rejoins, token changes (to another user, to none, to an expired token, after the
// channel's own token expired) and leaves, from sockets of two addresses, checks every answer
// against the caps of channels per user and per address, and at the end finds each count by
// filling it to its cap. A signed-in token's session is checked as the data API checks it: an
// ended session's token joins nothing, and its channels close as it ends and give back their
// places. And the unsent bytes follow the identity too: one learner's channels, joined without a
// token from twelve addresses and then given hers, stop at her cap of channels, and her readers'
// queues at her budget.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "jwt.h"

#include "platform/json.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "test_main.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kWalkCap = 3;  // channels per user and per address of the walk's gateway

// A realtime socket of the array protocol from a chosen local address, read frame by frame.
class RawRealtime {
public:
    bool open(const QHostAddress& from, quint16 port, const QByteArray& apiKey) {
        if (!m_socket.bind(from)) return false;
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000)) return false;
        m_socket.write("GET /realtime/v1/websocket?apikey=" + apiKey +
                       "&vsn=2.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QElapsedTimer waited;
        waited.start();
        while (!m_buffer.contains("\r\n\r\n") && waited.elapsed() < 10000)
            if (m_socket.waitForReadyRead(200)) m_buffer += m_socket.readAll();
        if (!m_buffer.startsWith("HTTP/1.1 101")) return false;
        m_buffer.remove(0, m_buffer.indexOf("\r\n\r\n") + 4);
        return true;
    }

    void send(const std::string& ref, const std::string& topic, const char* event, const Json& payload) {
        m_socket.write(maskedTextFrame(json::dump(Json::array({ref, ref, topic, event, payload}))));
    }

    // The reply to `ref`; none when it does not come within ten seconds.
    std::optional<Json> replyTo(const std::string& ref) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            while (std::optional<Json> frame = nextFrame())
                if (frame->is_array() && frame->size() == 5 && (*frame)[3] == "phx_reply" && (*frame)[1] == Json(ref)) return frame;
            m_socket.waitForReadyRead(100);
            m_buffer += m_socket.readAll();
        }
        return std::nullopt;
    }

    // Reads for up to `ms`; the postgres_changes frames read so far.
    int changesAfter(int ms) { return seenAfter("postgres_changes", ms); }

    // Reads until `count` frames of `event` have come, or ten seconds pass; how many have.
    int waitFor(const char* event, int count) {
        QElapsedTimer waited;
        waited.start();
        while (m_seen.value(event) < count && waited.elapsed() < 10000) seenAfter(event, 100);
        return m_seen.value(event);
    }

    // From here on the client reads nothing.
    void stopReading() {
        m_socket.setReadBufferSize(1024);
        m_socket.readAll();
    }
    void abort() { m_socket.abort(); }

private:
    int seenAfter(const char* event, int ms) {
        m_socket.waitForReadyRead(ms);
        m_buffer += m_socket.readAll();
        while (nextFrame()) {
        }
        return m_seen.value(event);
    }

    // The next whole frame received, counted by its event.
    std::optional<Json> nextFrame() {
        if (m_buffer.size() < 2) return std::nullopt;
        qint64 length = quint8(m_buffer[1]) & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            if (m_buffer.size() < 4) return std::nullopt;
            length = (qint64(quint8(m_buffer[2])) << 8) | quint8(m_buffer[3]);
            header = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | quint8(m_buffer[i]);
            header = 10;
        }
        if (m_buffer.size() < header + length) return std::nullopt;
        const Json frame = json::parse(m_buffer.mid(header, length));
        m_buffer.remove(0, header + length);
        if (frame.is_array() && frame.size() == 5 && frame[3].is_string()) ++m_seen[QByteArray::fromStdString(frame[3].get<std::string>())];
        return frame;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QHash<QByteArray, int> m_seen;  // frames received, by event
};

bool replyOk(const std::optional<Json>& reply) { return reply && json::at((*reply)[4], "status") == "ok"; }

}  // namespace

class TestRealtimeIdentity final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};  // default bounds
    std::unique_ptr<GatewayFixture> m_small;                       // kWalkCap channels per user and address

    QByteArray token(const GatewayFixture& g, const QString& user, qint64 expiresIn = 3600) const {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Json claims = Json::object();
        claims["sub"] = user.toStdString();
        claims["role"] = "authenticated";
        claims["aud"] = "authenticated";
        claims["iat"] = now - 10;
        claims["exp"] = now + expiresIn;
        claims["app_metadata"] = Json{{"provider", "email"}};
        return jwt::sign(claims, g.jwtSecret().toUtf8());
    }

    qint64 anonymousBytes() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_gateway.processId()));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').value(0).toLongLong() * 1024;
        return -1;
    }

    // A fresh session of `email` (password "identity password") through `g`: its access token.
    static QByteArray signIn(const GatewayFixture& g, const QString& email) {
        const RawReply r = rawRequest(quint16(g.url().port()), g.anonKey(), "POST", "/auth/v1/token?grant_type=password", {},
                                      json::dump(Json{{"email", email.toStdString()}, {"password", "identity password"}}));
        return json::text(json::at(json::parse(r.body), "access_token")).value_or(QString()).toUtf8();
    }

    // A new confirmed account; its id, and a fresh access token in `accessToken`.
    QString newUser(QByteArray* accessToken, QString* emailOut = nullptr) {
        const QString email = QStringLiteral("identity-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        if (emailOut) *emailOut = email;
        if (!m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                           "VALUES (?, auth.hash_password('identity password'), now(), '{\"provider\": \"email\"}')"),
                            {email}))
            return {};
        const RawReply r = rawRequest(quint16(m_gateway.url().port()), m_gateway.anonKey(), "POST", "/auth/v1/token?grant_type=password", {},
                                      json::dump(Json{{"email", email.toStdString()}, {"password", "identity password"}}));
        *accessToken = json::text(json::at(json::parse(r.body), "access_token")).value_or(QString()).toUtf8();
        return m_gateway.value(QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {email}).toString();
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
        m_small = std::make_unique<GatewayFixture>(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_small->start({}, {QStringLiteral("realtime_max_user_channels=%1").arg(kWalkCap),
                                     QStringLiteral("realtime_max_anon_channels=%1").arg(kWalkCap)}),
                 qPrintable(m_small->error()));
    }

    void cleanupTestCase() {
        if (m_small) m_small->stop();
        m_gateway.stop();
    }

    // A seeded walk of identity changes. Each step's answer is what the caps allow given where
    // every channel counts now: a join or rejoin needs room where it will count, a token change
    // to another user or to none needs room there and otherwise ends the channel, an invalid
    // token ends it, a leave frees its place. One channel's token expires while it is joined: it
    // stays counted against its user until a new token moves it. After the walk each count is
    // found by joining fresh channels up to its cap.
    void everyIdentityChangeCountsWhereItLands() {
        const quint16 port = quint16(m_small->url().port());
        const QByteArray apiKey = m_small->anonKey().toUtf8();
        const QHostAddress addresses[2] = {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.4.1"))};
        // Two sockets of the first address, one of the second.
        std::vector<std::unique_ptr<RawRealtime>> sockets;
        const int addressOf[3] = {0, 0, 1};
        for (int a : addressOf) {
            sockets.push_back(std::make_unique<RawRealtime>());
            QVERIFY(sockets.back()->open(addresses[a], port, apiKey));
        }
        const QString users[2] = {QUuid::createUuid().toString(QUuid::WithoutBraces), QUuid::createUuid().toString(QUuid::WithoutBraces)};
        // Identities: none (the anon key), either user, and a token that has expired.
        enum Who { Anon, User0, User1, Expired };
        auto tokenOf = [&](Who who) -> QByteArray {
            if (who == Anon) return {};
            if (who == Expired) return token(*m_small, users[0], -60);
            return token(*m_small, users[who - User0]);
        };
        auto keyOf = [&](Who who, int socket) {
            return who == Anon ? QStringLiteral("address %1").arg(addressOf[socket]) : users[who == User1 ? 1 : 0];
        };
        std::map<std::pair<int, QString>, QString> model;  // (socket, topic) -> where the channel counts
        auto countOf = [&](const QString& key) {
            int n = 0;
            for (const auto& [channel, counted] : model) n += counted == key;
            return n;
        };
        int ref = 0;
        auto joinPayload = [](const QByteArray& t) {
            Json payload = Json{{"config", Json{{"postgres_changes", Json::array()}}}};
            if (!t.isEmpty()) payload["access_token"] = t.toStdString();
            return payload;
        };

        // A channel whose own token expires while it is joined.
        {
            const std::string r = std::to_string(++ref);
            sockets[0]->send(r, "realtime:t0", "phx_join", joinPayload(token(*m_small, users[0], 2)));
            QVERIFY(replyOk(sockets[0]->replyTo(r)));
            model[{0, QStringLiteral("realtime:t0")}] = users[0];
            QTest::qWait(3100);
        }

        QRandomGenerator random(20261216);
        int refused = 0, moved = 0;
        for (int step = 0; step < 240; ++step) {
            const int s = int(random.bounded(3));
            const QString topic = QStringLiteral("realtime:t%1").arg(random.bounded(4));
            const Who who = Who(random.bounded(4));
            const int action = int(random.bounded(10));  // 0-3 join, 4-7 token change, 8-9 leave
            const auto channel = std::make_pair(s, topic);
            const bool joined = model.count(channel) > 0;
            const QString key = keyOf(who, s);
            const std::string r = std::to_string(++ref);
            bool expectOk = false;
            const char* what = "";
            if (action < 4) {
                what = "join";
                sockets[size_t(s)]->send(r, topic.toStdString(), "phx_join", joinPayload(tokenOf(who)));
                expectOk = who != Expired && ((joined && model[channel] == key) || countOf(key) < kWalkCap);
                if (expectOk) model[channel] = key;
            } else if (action < 8) {
                what = "token change";
                const QByteArray t = tokenOf(who);
                sockets[size_t(s)]->send(r, topic.toStdString(), "access_token", Json{{"access_token", t.toStdString()}});
                expectOk = joined && who != Expired && (model[channel] == key || countOf(key) < kWalkCap);
                if (expectOk && model[channel] != key) ++moved;
                if (expectOk) model[channel] = key;
                else model.erase(channel);  // ended, or never there
            } else {
                what = "leave";
                sockets[size_t(s)]->send(r, topic.toStdString(), "phx_leave", Json::object());
                expectOk = joined;
                model.erase(channel);
            }
            const std::optional<Json> reply = sockets[size_t(s)]->replyTo(r);
            QVERIFY2(reply, qPrintable(QStringLiteral("step %1: no answer").arg(step)));
            refused += !expectOk;
            QVERIFY2(replyOk(reply) == expectOk, qPrintable(QStringLiteral("step %1, socket %2, %3 of %4 as %5: %6")
                                                               .arg(step).arg(s).arg(QLatin1String(what), topic).arg(int(who))
                                                               .arg(QString::fromUtf8(json::dump(*reply)))));
        }
        QVERIFY2(moved > 10 && refused > 10, qPrintable(QStringLiteral("%1 moved, %2 refused").arg(moved).arg(refused)));

        // Each count, found by filling it: as many fresh channels fit as its cap leaves.
        for (int s = 0; s < 3; s += 2) {
            for (const Who who : {Anon, User0, User1}) {
                const QString key = keyOf(who, s);
                if (who != Anon && s != 0) continue;
                RawRealtime probe;
                QVERIFY(probe.open(addresses[addressOf[s]], port, apiKey));
                int fitted = 0;
                for (int n = 0; n <= kWalkCap; ++n) {
                    const std::string r = std::to_string(++ref);
                    probe.send(r, "realtime:probe" + std::to_string(n), "phx_join", joinPayload(tokenOf(who)));
                    fitted += replyOk(probe.replyTo(r));
                }
                QVERIFY2(fitted == kWalkCap - countOf(key),
                         qPrintable(QStringLiteral("%1: %2 fitted, %3 held").arg(key).arg(fitted).arg(countOf(key))));
                probe.abort();
                QTest::qWait(100);  // the probe's channels are given back
            }
        }
        for (auto& socket : sockets) socket->abort();
    }

    // A session that ends closes its channels at once, with no change to carry the news, and gives
    // back their places: its token then joins nothing and replaces no channel's token, and the
    // user's live session joins her whole cap of channels.
    void anEndedSessionHoldsNoChannel_data() {
        QTest::addColumn<QString>("how");
        QTest::addRow("signed out") << QStringLiteral("logout local");
        QTest::addRow("signed out everywhere from another session") << QStringLiteral("logout global");
        QTest::addRow("password changed in another session") << QStringLiteral("password");
        QTest::addRow("user banned") << QStringLiteral("ban");
    }

    void anEndedSessionHoldsNoChannel() {
        QFETCH(QString, how);
        QString email;
        QByteArray unused;
        const QString user = newUser(&unused, &email);
        QVERIFY(!user.isEmpty());
        const quint16 port = quint16(m_small->url().port());
        const QByteArray apiKey = m_small->anonKey().toUtf8();
        const QByteArray ended = signIn(*m_small, email), other = signIn(*m_small, email);
        QVERIFY(!ended.isEmpty() && !other.isEmpty());
        auto joinPayload = [](const QByteArray& t) {
            Json payload = Json{{"config", Json{{"postgres_changes", Json::array()}}}};
            if (!t.isEmpty()) payload["access_token"] = t.toStdString();
            return payload;
        };

        RawRealtime socket;
        QVERIFY(socket.open(QHostAddress(QStringLiteral("127.0.9.1")), port, apiKey));
        // A leave sent right behind its join waits for the join's check, and finds its channel.
        socket.send("brief", "realtime:brief", "phx_join", joinPayload(ended));
        socket.send("left", "realtime:brief", "phx_leave", Json::object());
        QVERIFY(replyOk(socket.replyTo("brief")));
        QVERIFY(replyOk(socket.replyTo("left")));
        const int closed = socket.waitFor("phx_close", 1);  // the channel left
        for (int c = 0; c < kWalkCap; ++c) {
            socket.send("j" + std::to_string(c), "realtime:held" + std::to_string(c), "phx_join", joinPayload(ended));
            QVERIFY(replyOk(socket.replyTo("j" + std::to_string(c))));
        }

        if (how == QLatin1String("logout local")) {
            QCOMPARE(rawRequest(port, m_small->anonKey(), "POST", "/auth/v1/logout?scope=local", {"Authorization: Bearer " + ended}).status, 204);
        } else if (how == QLatin1String("logout global")) {
            QCOMPARE(rawRequest(port, m_small->anonKey(), "POST", "/auth/v1/logout?scope=global", {"Authorization: Bearer " + other}).status, 204);
        } else if (how == QLatin1String("password")) {
            QCOMPARE(rawRequest(port, m_small->anonKey(), "PUT", "/auth/v1/user", {"Authorization: Bearer " + other},
                                json::dump(Json{{"password", "identity password 2"}}))
                         .status,
                     200);
            QVERIFY(m_gateway.exec(QStringLiteral("UPDATE auth.users SET encrypted_password = auth.hash_password('identity password') "
                                                  "WHERE id = ?::uuid"),
                                   {user}));
        } else {
            QVERIFY(m_gateway.exec(QStringLiteral("UPDATE auth.users SET banned_until = now() + interval '1 day' WHERE id = ?::uuid"), {user}));
        }
        QCOMPARE(socket.waitFor("phx_close", closed + kWalkCap), closed + kWalkCap);

        // The ended token joins nothing, and a channel given it ends.
        socket.send("again", "realtime:again", "phx_join", joinPayload(ended));
        const std::optional<Json> refused = socket.replyTo("again");
        QVERIFY(refused && !replyOk(refused));
        QVERIFY2(json::dump(*refused).contains("session"), json::dump(*refused).constData());
        socket.send("anon", "realtime:anon", "phx_join", joinPayload({}));
        QVERIFY(replyOk(socket.replyTo("anon")));
        socket.send("token", "realtime:anon", "access_token", Json{{"access_token", ended.toStdString()}});
        QVERIFY(!replyOk(socket.replyTo("token")));
        QCOMPARE(socket.waitFor("phx_close", closed + kWalkCap + 1), closed + kWalkCap + 1);

        // Her live session has every place back.
        if (how == QLatin1String("ban"))
            QVERIFY(m_gateway.exec(QStringLiteral("UPDATE auth.users SET banned_until = NULL WHERE id = ?::uuid"), {user}));
        const QByteArray live = signIn(*m_small, email);
        QVERIFY(!live.isEmpty());
        RawRealtime fresh;
        QVERIFY(fresh.open(QHostAddress(QStringLiteral("127.0.9.2")), port, apiKey));
        for (int c = 0; c < kWalkCap; ++c) {
            fresh.send("f" + std::to_string(c), "realtime:fresh" + std::to_string(c), "phx_join", joinPayload(live));
            QVERIFY2(replyOk(fresh.replyTo("f" + std::to_string(c))), qPrintable(QStringLiteral("channel %1 of the live session").arg(c)));
        }
        socket.abort();
        fresh.abort();
    }

    // One learner's channels joined without a token from twelve addresses (a hundred each, the
    // cap of channels without a user per address), then each given her token: only as many as her
    // cap of channels move to her, the rest end. Six jobs of 64,000 bytes then reach her sockets,
    // which read nothing: her budget of unsent bytes holds, and her own reading socket gets them all.
    void tokensGivenLaterCountAgainstTheirUser() {
        QByteArray accessToken;
        const QString user = newUser(&accessToken);
        QVERIFY(!user.isEmpty() && !accessToken.isEmpty());
        const quint16 port = quint16(m_gateway.url().port());
        const QByteArray apiKey = m_gateway.anonKey().toUtf8();
        const Json bindings = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"},
                                                {"filter", "user_id=eq." + user.toStdString()}}});
        const Json payload = Json{{"config", Json{{"postgres_changes", bindings}}}};

        RawRealtime reader;
        QVERIFY(reader.open(QHostAddress(QStringLiteral("127.0.5.1")), port, apiKey));
        Json readerPayload = payload;
        readerPayload["access_token"] = accessToken.toStdString();
        reader.send("r", "realtime:reader", "phx_join", readerPayload);
        QVERIFY(replyOk(reader.replyTo("r")));

        constexpr int kAddresses = 12, kChannels = 100;
        std::vector<std::unique_ptr<RawRealtime>> sockets;
        int moved = 0;
        for (int a = 0; a < kAddresses; ++a) {
            sockets.push_back(std::make_unique<RawRealtime>());
            RawRealtime& socket = *sockets.back();
            QVERIFY(socket.open(QHostAddress(QStringLiteral("127.0.6.%1").arg(a + 1)), port, apiKey));
            for (int c = 0; c < kChannels; ++c) socket.send("j" + std::to_string(c), "realtime:c" + std::to_string(c), "phx_join", payload);
            for (int c = 0; c < kChannels; ++c) QVERIFY(replyOk(socket.replyTo("j" + std::to_string(c))));
            for (int c = 0; c < kChannels; ++c)
                socket.send("t" + std::to_string(c), "realtime:c" + std::to_string(c), "access_token",
                            Json{{"access_token", accessToken.toStdString()}});
            for (int c = 0; c < kChannels; ++c) {
                const std::optional<Json> reply = socket.replyTo("t" + std::to_string(c));
                QVERIFY(reply);
                moved += replyOk(reply);
            }
            socket.stopReading();
        }
        qInfo("%d of %d token changes accepted", moved, kAddresses * kChannels);
        QCOMPARE(moved, 300 - 1);  // her cap, less the reader's channel

        const qint64 before = anonymousBytes();
        qint64 peak = before;
        const std::string pad(64000, 'p');
        for (int n = 0; n < 6; ++n) {
            const Json job = Json{{"user_id", user.toStdString()}, {"job_type", "latency_check"}, {"status", "completed"},
                                  {"request", Json{{"latency_check", true}, {"pad", pad}}}};
            QCOMPARE(rawRequest(port, m_gateway.anonKey(), "POST", "/rest/v1/generation_jobs",
                                {"Authorization: Bearer " + accessToken, "Prefer: return=minimal"}, json::dump(job))
                         .status,
                     201);
            QTest::qWait(50);
            peak = std::max(peak, anonymousBytes());
        }
        QElapsedTimer waited;
        waited.start();
        while (reader.changesAfter(50) < 6 && waited.elapsed() < 60000) peak = std::max(peak, anonymousBytes());
        QCOMPARE(reader.changesAfter(0), 6);
        qInfo("gateway anonymous memory: +%.1f MiB", double(peak - before) / double(kMiB));
        QVERIFY2(peak - before < GatewayFixture::growthBound(48 * kMiB),
                 qPrintable(QStringLiteral("memory grew by %1 MiB").arg(double(peak - before) / double(kMiB), 0, 'f', 1)));
        for (auto& socket : sockets) socket->abort();
        reader.abort();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimeIdentity)
#include "test_realtime_identity.moc"
