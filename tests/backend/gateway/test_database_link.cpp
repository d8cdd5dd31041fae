// The gateway and the worker behind a link to their database that stops forwarding without closing
// (a relay in this test that holds every byte while it is cut, as a network dropping packets holds
// a connection), for a cut shorter than the deadline, one longer, and one behind which the database
// side of every connection ended (a reboot): a request in flight, an idle pooled session, the
// realtime listener under a socket joined before the cut, and a worker's claim each answer or
// reconnect within their bound, and everything works once the link is back, without a restart.
// A commit waiting for a synchronous standby that never comes ends at the deadline, saying the write
// may have been applied. verify-full refuses a database whose certificate another CA signed, or
// one made out to another host, saying why.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "job_queue.h"
#include "pg_cluster.h"
#include "pg_connection.h"
#include "realtime_test_client.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long every wait for the database may take here, and the cuts on either side of it.
constexpr int kDeadlineMs = 2000;
constexpr int kShortCutMs = 600;
constexpr int kLongCutMs = 6000;
// What an answer that the deadline ended may take beyond it (the machine is shared).
constexpr int kSlackMs = 3000;

qint64 nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A TCP relay on a loopback port to `target`. cut(): for a while nothing is read, written or
// accepted (the bytes wait in the sockets, the kernel acknowledging them, as a network that drops
// packets makes both ends retransmit); with `reboot` the database side of every connection is
// reset at once, and when the link comes back the client side of those is reset too, as a host that
// rebooted answers a packet of a connection it no longer knows.
class TcpRelay {
public:
    ~TcpRelay() { stop(); }

    bool start(int target) {
        m_target = target;
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 128) != 0) return false;
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::fcntl(m_listen, F_SETFL, O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    int port() const { return m_port; }
    void cut(int ms, bool reboot) {
        m_cutUntil = nowMs() + ms;
        if (reboot) m_rebootPending = true;
    }
    // Cut until the relay's thread has taken the link back (and reset what a reboot left), so a
    // caller that sees the link back meets it as the relay left it.
    bool isCut() const { return nowMs() < m_cutUntil || m_backAt < m_cutUntil; }
    void stop() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_thread.join();
        for (Pair& p : m_pairs) closePair(p, false);
        m_pairs.clear();
        ::close(m_listen);
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        QByteArray toServer, toClient;
        bool serverGone = false;  // reset by a reboot: the client side goes when the link is back
        bool done = false;
    };

    static void reset(int fd) {
        if (fd < 0) return;
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    static void closePair(Pair& p, bool hard) {
        if (hard) {
            reset(p.client);
            reset(p.server);
        } else {
            if (p.client >= 0) ::close(p.client);
            if (p.server >= 0) ::close(p.server);
        }
        p.client = p.server = -1;
        p.done = true;
    }
    // Moves what `from` has to `buffer`; false at its end.
    static bool readInto(int from, QByteArray& buffer) {
        char chunk[65536];
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n > 0) buffer.append(chunk, n);
        return n > 0 || errno == EAGAIN || errno == EINTR;
    }
    static bool writeFrom(int to, QByteArray& buffer) {
        const ssize_t n = ::send(to, buffer.constData(), size_t(buffer.size()), MSG_NOSIGNAL);
        if (n > 0) buffer.remove(0, n);
        return n >= 0 || errno == EAGAIN || errno == EINTR;
    }

    void run() {
        while (!m_stop) {
            const bool cut = nowMs() < m_cutUntil;
            if (m_rebootPending.exchange(false)) {
                for (Pair& p : m_pairs) {
                    reset(p.server);
                    p.server = -1;
                    p.serverGone = true;
                    p.toServer.clear();
                    p.toClient.clear();
                }
            }
            if (!cut) {
                for (Pair& p : m_pairs)
                    if (p.serverGone && !p.done) closePair(p, true);
                std::erase_if(m_pairs, [](const Pair& p) { return p.done; });
                m_backAt = nowMs();
                for (int fd; (fd = ::accept(m_listen, nullptr, nullptr)) >= 0;) {
                    Pair p;
                    p.client = fd;
                    p.server = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    addr.sin_port = htons(quint16(m_target));
                    if (::connect(p.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                        closePair(p, true);
                        continue;
                    }
                    ::fcntl(p.client, F_SETFL, O_NONBLOCK);
                    ::fcntl(p.server, F_SETFL, O_NONBLOCK);
                    m_pairs.push_back(std::move(p));
                }
            }
            std::vector<pollfd> fds;
            if (!cut) {
                for (const Pair& p : m_pairs) {
                    fds.push_back({p.client, short((p.toServer.size() < (1 << 20) ? POLLIN : 0) | (p.toClient.isEmpty() ? 0 : POLLOUT)), 0});
                    fds.push_back({p.server, short((p.toClient.size() < (1 << 20) ? POLLIN : 0) | (p.toServer.isEmpty() ? 0 : POLLOUT)), 0});
                }
            }
            fds.push_back({m_listen, short(cut ? 0 : POLLIN), 0});
            ::poll(fds.data(), nfds_t(fds.size()), 20);
            if (cut) continue;
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                Pair& p = m_pairs[i];
                const pollfd& c = fds[2 * i];
                const pollfd& s = fds[2 * i + 1];
                bool open = true;
                if (c.revents & (POLLIN | POLLHUP | POLLERR)) open = readInto(p.client, p.toServer);
                if (open && (s.revents & (POLLIN | POLLHUP | POLLERR))) open = readInto(p.server, p.toClient);
                if (open && !p.toServer.isEmpty()) open = writeFrom(p.server, p.toServer);
                if (open && !p.toClient.isEmpty()) open = writeFrom(p.client, p.toClient);
                if (!open) {
                    // One side ended: what it said reaches the other side first.
                    if (!p.toServer.isEmpty()) writeFrom(p.server, p.toServer);
                    if (!p.toClient.isEmpty()) writeFrom(p.client, p.toClient);
                    closePair(p, false);
                }
            }
        }
    }

    int m_target = 0;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_cutUntil{0};
    std::atomic<qint64> m_backAt{0};  // when the thread last served with the link up
    std::atomic<bool> m_rebootPending{false};
    std::vector<Pair> m_pairs;  // the relay's thread only
};

bool run(const QString& program, const QStringList& args, QString* why) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = program + ' ' + args.join(' ') + ": " + QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    return true;
}

// What the link may be cut in front of, and how.
enum class Holder { InFlight, IdleSession, Listener, Claim };
enum class Cut { Short, Long, Reboot };

}  // namespace

class TestDatabaseLink final : public QObject {
    Q_OBJECT

private:
    PgCluster m_cluster;
    TcpRelay m_relay;
    std::unique_ptr<GatewayFixture> m_gateway;
    QNetworkAccessManager m_nam;
    QString m_userId;
    QByteArray m_userToken;
    qint64 m_serial = 1000;

    bool superuser(const QString& sql, const QVariantList& values = {}) {
        QSqlDatabase db = m_cluster.connect();
        bool ok = false;
        {
            QSqlQuery q(db);
            if (values.isEmpty()) {
                ok = q.exec(sql);
            } else {
                q.prepare(sql);
                for (const QVariant& v : values) q.addBindValue(v);
                ok = q.exec();
            }
            if (!ok) qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        }
        db.close();
        return ok;
    }
    QVariant superuserValue(const QString& sql, const QVariantList& values = {}) {
        QSqlDatabase db = m_cluster.connect();
        QVariant value;
        {
            QSqlQuery q(db);
            q.prepare(sql);
            for (const QVariant& v : values) q.addBindValue(v);
            if (q.exec() && q.next()) value = q.value(0);
        }
        db.close();
        return value;
    }
    GatewayReply call(const QByteArray& method, const QString& path, const QByteArray& body = {}) {
        return sendGatewayRequest(m_nam, method, m_gateway->url().toString() + path, body, {{"Content-Type", "application/json"}},
                                  m_gateway->anonKey());
    }
    // Writes two notes in one request: both or neither.
    GatewayReply writeNotes(qint64 first) {
        return call("POST", QStringLiteral("/rest/v1/request_notes"), json::dump(Json::array({Json{{"id", first}}, Json{{"id", first + 1}}})));
    }
    qint64 notes(qint64 first) {
        return superuserValue(QStringLiteral("SELECT count(*) FROM public.request_notes WHERE id IN (?, ?)"), {first, first + 1}).toLongLong();
    }
    PgLogin relayLogin() const {
        return {m_cluster.host(), m_relay.port(), m_cluster.dbname(), m_cluster.authenticatorUser(), m_cluster.authenticatorPassword()};
    }
    static PgLink testLink() {
        PgLink link;
        link.deadlineMs = kDeadlineMs;
        return link;
    }
    QString queueJob(const QString& type) {
        return superuserValue(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type) VALUES (?, ?) RETURNING id"), {m_userId, type})
            .toString();
    }
    std::unique_ptr<RealtimeTestClient> joinJobs(QTimer& heartbeat, const std::string& topic) {
        auto client = openRealtimeTestClient(m_gateway->realtimeUrl(), heartbeat);
        if (!client) return nullptr;
        if (!rejoin(*client, topic)) return nullptr;
        return client;
    }
    bool rejoin(RealtimeTestClient& client, const std::string& topic) {
        const qsizetype before = client.replies.size();
        const Json binding{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"}, {"filter", "user_id=eq." + m_userId.toStdString()}};
        const Json payload{{"config", Json{{"postgres_changes", Json::array({binding})}}}, {"access_token", m_userToken.toStdString()}};
        client.ws.sendTextMessage(realtimeTestFrame(std::to_string(++m_serial), topic, "phx_join", payload));
        if (!QTest::qWaitFor([&] { return client.replies.size() > before; }, 20000)) return false;
        return json::at(client.replies.back()[4], "status") == "ok";
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        QVERIFY(m_relay.start(m_cluster.port()));
        // Commits wait for a synchronous standby whenever one is named (none is, until the test
        // of one that never comes).
        QVERIFY(superuser(QStringLiteral("ALTER DATABASE %1 SET synchronous_commit = on").arg(m_cluster.dbname())));
        m_gateway = std::make_unique<GatewayFixture>(m_cluster);
        QVERIFY2(m_gateway->start({QStringLiteral(TIVORN_REQUEST_KINDS_FIXTURE)},
                                  {QStringLiteral("db_port=%1").arg(m_relay.port()), QStringLiteral("db_deadline=%1").arg(kDeadlineMs),
                                   QStringLiteral("statement_timeout=1500"), QStringLiteral("threads=1"), QStringLiteral("auth_threads=1"),
                                   QStringLiteral("anon_write_rate=1000000")}),
                 qPrintable(m_gateway->error()));
        const GatewayReply r = call("POST", QStringLiteral("/auth/v1/signup"),
                                    json::dump(Json{{"email", "link-learner@example.test"}, {"password", "link password"}}));
        QVERIFY2(r.status == 200, r.body.constData());
        m_userToken = r.text("access_token").toUtf8();
        m_userId = QString::fromStdString(json::at(json::at(r.json(), "user"), "id").get<std::string>());
        QVERIFY(!m_userToken.isEmpty() && !m_userId.isEmpty());
        // The worker's queue runs in this process, through the relay.
        PgConnection::setLink(testLink());
    }

    void cleanupTestCase() {
        PgConnection::setLink(PgLink{});
        if (m_gateway) m_gateway->stop();
        m_relay.stop();
        m_cluster.stop();
    }

    void eachWaitEndsAndTheLinkComesBack_data() {
        QTest::addColumn<Holder>("holder");
        QTest::addColumn<Cut>("cut");
        const std::pair<const char*, Holder> holders[] = {{"request in flight", Holder::InFlight},
                                                          {"idle pooled session", Holder::IdleSession},
                                                          {"realtime listener", Holder::Listener},
                                                          {"worker claim", Holder::Claim}};
        const std::pair<const char*, Cut> cuts[] = {{"short cut", Cut::Short}, {"long cut", Cut::Long}, {"reboot", Cut::Reboot}};
        for (const auto& [holderName, holder] : holders)
            for (const auto& [cutName, cut] : cuts)
                QTest::addRow("%s, %s", holderName, cutName) << holder << cut;
    }
    void eachWaitEndsAndTheLinkComesBack() {
        QFETCH(Holder, holder);
        QFETCH(Cut, cut);
        const int cutMs = cut == Cut::Short ? kShortCutMs : kLongCutMs;
        const auto linkBack = [this] { QTRY_VERIFY_WITH_TIMEOUT(!m_relay.isCut(), kLongCutMs + 1000); };
        QElapsedTimer waited;

        if (holder == Holder::InFlight || holder == Holder::IdleSession) {
            // The session is open and idle before the cut.
            const qint64 before = m_serial += 2;
            QCOMPARE(writeNotes(before).status, 201);
            const qint64 cutWrite = m_serial += 2;
            m_relay.cut(cutMs, cut == Cut::Reboot);
            if (holder == Holder::IdleSession) linkBack();
            waited.start();
            const GatewayReply r = writeNotes(cutWrite);
            const qint64 took = waited.elapsed();
            if (holder == Holder::InFlight && cut != Cut::Short) {
                // The deadline, not the link's return, ended the wait.
                QVERIFY2(r.status == 503, r.body.constData());
                QVERIFY2(r.body.contains("did not"), r.body.constData());
                QVERIFY2(took < kDeadlineMs + kSlackMs, QByteArray::number(took).constData());
            } else {
                QVERIFY2(r.status == 201, r.body.constData());
                QVERIFY2(took < kDeadlineMs + kSlackMs, QByteArray::number(took).constData());
            }
            linkBack();
            // Nothing half-written, and the gateway writes again without a restart.
            QVERIFY(QTest::qWaitFor([&] { return notes(cutWrite) == 2 || notes(cutWrite) == 0; }, 5000));
            const qint64 after = m_serial += 2;
            const GatewayReply again = writeNotes(after);
            QVERIFY2(again.status == 201, again.body.constData());
            QCOMPARE(notes(after), qint64(2));
            const qint64 held = notes(cutWrite);
            QVERIFY2(held == 0 || held == 2, QByteArray::number(held).constData());
            return;
        }

        if (holder == Holder::Listener) {
            QTimer heartbeat;
            heartbeat.start(1000);
            // A channel the listener serves before the cut: a change reaches it (an earlier case's
            // reboot may still have the listener listening again, which ends channels joined meanwhile).
            std::string topic;
            std::unique_ptr<RealtimeTestClient> client;
            QList<Json> errors;
            for (int attempt = 0; attempt < 3; ++attempt) {
                errors.clear();
                topic = "realtime:link-" + std::to_string(++m_serial);
                client = joinJobs(heartbeat, topic);
                QVERIFY(client);
                QObject::connect(&client->ws, &QWebSocket::textMessageReceived, &client->ws, [&errors](const QString& t) {
                    const Json frame = json::parse(t.toUtf8());
                    if (frame.is_array() && frame.size() == 5 && frame[3] == "phx_error") errors.append(frame);
                });
                const qsizetype seen = client->changes.size();
                QVERIFY(!queueJob(QStringLiteral("link_watch")).isEmpty());
                if (QTest::qWaitFor([&] { return client->changes.size() > seen; }, 10000) && errors.isEmpty()) break;
                client->ws.close();
                client.reset();
            }
            QVERIFY2(client, "no channel was served before the cut");
            m_relay.cut(cutMs, cut == Cut::Reboot);
            linkBack();
            if (cut == Cut::Short) {
                // The probe sent during the cut was answered after it, within the deadline.
                QTest::qWait(kDeadlineMs + 1000);
                QVERIFY(errors.isEmpty());
            } else {
                // The listener found its link dead, listened again and told the channel, which
                // joins again; its session is checked as before.
                QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 15000);
                QVERIFY(rejoin(*client, topic));
            }
            const qsizetype seen = client->changes.size();
            const QString job = queueJob(QStringLiteral("link_watch"));
            QVERIFY(!job.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(client->changes.size() > seen, 10000);
            QVERIFY(QString::fromUtf8(json::dump(json::at(json::at(client->changes.back(), "data"), "record"))).contains(job));
            client->ws.close();
            return;
        }

        // A worker's claim while the link is cut: it ends within the deadline, and the job is
        // handed out once once the link is back, whether or not the first claim reached the
        // database (its lease then runs out first).
        JobQueue queue(relayLogin(), QStringLiteral("link-worker-%1").arg(++m_serial), {QStringLiteral("link_probe")}, JobLeasing{2, 3});
        QVERIFY(!queue.claim());  // the session is open
        const QString job = queueJob(QStringLiteral("link_probe"));
        QVERIFY(!job.isEmpty());
        m_relay.cut(cutMs, cut == Cut::Reboot);
        int handedOut = 0;
        waited.start();
        try {
            if (auto claimed = queue.claim()) {
                QCOMPARE(claimed->id, job);
                ++handedOut;
                queue.finish(job, true, std::nullopt, std::nullopt);
            }
        } catch (const std::exception& e) {
            QVERIFY2(cut != Cut::Short, e.what());
        }
        const qint64 took = waited.elapsed();
        QVERIFY2(took < kDeadlineMs + kSlackMs, QByteArray::number(took).constData());
        if (cut == Cut::Short) QCOMPARE(handedOut, 1);
        linkBack();
        const qint64 until = nowMs() + 15000;
        while (handedOut == 0 && nowMs() < until) {
            try {
                if (auto claimed = queue.claim()) {
                    QCOMPARE(claimed->id, job);
                    ++handedOut;
                    queue.finish(job, true, std::nullopt, std::nullopt);
                }
            } catch (const std::exception&) {
            }
            QTest::qWait(200);
        }
        QCOMPARE(handedOut, 1);
        // Never again, however long the queue is asked.
        QTest::qWait(2500);
        QVERIFY(!queue.claim());
        QCOMPARE(superuserValue(QStringLiteral("SELECT status FROM public.generation_jobs WHERE id = ?"), {job}).toString(),
                 QStringLiteral("completed"));
    }

    // A commit waits for a synchronous standby that never connects: the write ends at the
    // deadline with 503, saying it may have been applied (it was, on this database), and the log
    // says so; an edge function's write too. Once no standby is named, writes go through again.
    void aCommitWaitingForAStandbyEndsAtTheDeadline() {
        // A deck of the user's and a friend to share it with.
        const GatewayReply friendUp = call("POST", QStringLiteral("/auth/v1/signup"),
                                           json::dump(Json{{"email", "link-friend@example.test"}, {"password", "link password"}}));
        QVERIFY2(friendUp.status == 200, friendUp.body.constData());
        QVERIFY(superuser(QStringLiteral("INSERT INTO public.decks (id, topic, owner_id) VALUES ('link-deck', 'Shared behind a standby', ?)"),
                          {m_userId}));
        QVERIFY(superuser(QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = 'tivorn_standby_never_there'")));
        QVERIFY(superuser(QStringLiteral("SELECT pg_reload_conf()")));
        QTest::qWait(500);
        const qint64 first = m_serial += 2;
        QElapsedTimer waited;
        waited.start();
        const GatewayReply r = writeNotes(first);
        const qint64 took = waited.elapsed();
        // An edge function's write the same way.
        waited.start();
        const GatewayReply share = sendGatewayRequest(
            m_nam, "POST", m_gateway->url().toString() + QStringLiteral("/functions/v1/share-deck"),
            json::dump(Json{{"deck_id", "link-deck"}, {"email", "link-friend@example.test"}}),
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + m_userToken}}, m_gateway->anonKey());
        const qint64 shareTook = waited.elapsed();
        QVERIFY(superuser(QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names")));
        QVERIFY(superuser(QStringLiteral("SELECT pg_reload_conf()")));
        QVERIFY2(r.status == 503, r.body.constData());
        QVERIFY2(r.body.contains("may have been applied"), r.body.constData());
        QVERIFY2(took < kDeadlineMs + kSlackMs, QByteArray::number(took).constData());
        QVERIFY(m_gateway->log().contains("may have been applied"));
        QVERIFY2(share.status == 503, share.body.constData());
        QVERIFY2(share.body.contains("may have been applied"), share.body.constData());
        QVERIFY2(shareTook < kDeadlineMs + kSlackMs, QByteArray::number(shareTook).constData());
        // Applied whole on the primary.
        QTRY_COMPARE_WITH_TIMEOUT(notes(first), qint64(2), 10000);
        const qint64 after = m_serial += 2;
        const GatewayReply again = writeNotes(after);
        QVERIFY2(again.status == 201, again.body.constData());
    }

    // TLS to a database of its own: verify-full takes the certificate its CA signed for the
    // address, and refuses one of another CA or for another host, at the first connection and
    // at a later one (the server's certificate changed while the gateway runs), saying why.
    void verifyFullRefusesAnotherCaOrHost() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto path = [&dir](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
        QString why;
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                             QStringLiteral("-nodes")};
        // Two CAs, and three server certificates: for 127.0.0.1 by each CA, for another host by the first.
        for (const char* ca : {"ca1", "ca2"})
            QVERIFY2(run(QStringLiteral("openssl"),
                         QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                             QStringList{QStringLiteral("-keyout"), path(ca) + ".key", QStringLiteral("-out"), path(ca) + ".crt",
                                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(ca)},
                         &why),
                     qPrintable(why));
        const struct {
            const char* name;
            const char* ca;
            const char* altName;
        } servers[] = {{"good", "ca1", "IP:127.0.0.1"}, {"otherca", "ca2", "IP:127.0.0.1"}, {"otherhost", "ca1", "DNS:db.elsewhere.test"}};
        for (const auto& s : servers) {
            const QString base = path(s.name);
            QFile ext(base + ".ext");
            QVERIFY(ext.open(QIODevice::WriteOnly));
            ext.write(QByteArray("subjectAltName=") + s.altName + "\n");
            ext.close();
            QVERIFY2(run(QStringLiteral("openssl"),
                         QStringList{QStringLiteral("req")} + ec +
                             QStringList{QStringLiteral("-keyout"), base + ".key", QStringLiteral("-out"), base + ".csr", QStringLiteral("-subj"),
                                         QStringLiteral("/CN=tivorn-db")},
                         &why),
                     qPrintable(why));
            QVERIFY2(run(QStringLiteral("openssl"),
                         {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), base + ".csr", QStringLiteral("-CA"),
                          path(s.ca) + ".crt", QStringLiteral("-CAkey"), path(s.ca) + ".key", QStringLiteral("-CAcreateserial"),
                          QStringLiteral("-out"), base + ".crt", QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                          base + ".ext"},
                         &why),
                     qPrintable(why));
        }
        PgCluster cluster;
        QVERIFY2(cluster.start(), qPrintable(cluster.error()));
        // The server presents `name`'s certificate from its next reload on.
        const auto serve = [&](const char* name) {
            const QString data = cluster.directory() + QStringLiteral("/data/");
            for (const char* kind : {"crt", "key"}) {
                const QString to = data + QStringLiteral("server.%1").arg(kind);
                QFile::remove(to);
                if (!QFile::copy(path(name) + '.' + kind, to)) return false;
                QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                if (geteuid() == 0 && !run(QStringLiteral("chown"), {QStringLiteral("postgres:"), to}, &why)) return false;
            }
            QSqlDatabase db = cluster.connect();
            bool ok = false;
            {
                QSqlQuery q(db);
                ok = q.exec(QStringLiteral("ALTER SYSTEM SET ssl = on")) && q.exec(QStringLiteral("SELECT pg_reload_conf()"));
            }
            db.close();
            QTest::qWait(500);
            return ok;
        };
        QVERIFY(serve("good"));
        const PgLogin login{cluster.host(), cluster.port(), cluster.dbname(), cluster.authenticatorUser(), cluster.authenticatorPassword()};
        const auto trusting = [&](const char* ca) {
            PgLink link = testLink();
            link.sslMode = QStringLiteral("verify-full");
            link.sslRootCert = path(ca) + ".crt";
            return link;
        };

        // Its own CA, its own address: a TLS session.
        PgConnection::setLink(trusting("ca1"));
        PgConnection& conn = PgConnection::forThread(login, 40);
        PgResult r = conn.exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        QVERIFY2(r.ok, qPrintable(r.error.message));
        QCOMPARE(r.scalar().value_or(""), QByteArray("true"));

        // Another CA trusted: refused, saying why.
        PgConnection::setLink(trusting("ca2"));
        r = PgConnection::forThread(login, 41).exec("SELECT 1");
        QVERIFY(!r.ok);
        QVERIFY(isConnectionLoss(r.error));
        QVERIFY2(r.error.message.contains(QLatin1String("certificate verify failed")), qPrintable(r.error.message));

        // While running: the server now shows a certificate of another CA, and the session the
        // first connection held ends; the next one is refused.
        PgConnection::setLink(trusting("ca1"));
        QVERIFY(serve("otherca"));
        QVERIFY(superuserOn(cluster, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_ssl WHERE ssl AND pid <> pg_backend_pid()")));
        QTest::qWait(200);
        r = conn.exec("SELECT 1");
        QVERIFY(!r.ok);
        r = conn.exec("SELECT 1");
        QVERIFY(!r.ok);
        QVERIFY2(r.error.message.contains(QLatin1String("certificate verify failed")), qPrintable(r.error.message));

        // A certificate its CA signed for another host: refused, naming the host.
        QVERIFY(serve("otherhost"));
        r = PgConnection::forThread(login, 42).exec("SELECT 1");
        QVERIFY(!r.ok);
        QVERIFY2(r.error.message.contains(QLatin1String("does not match host name")), qPrintable(r.error.message));

        // The gateway started against it says why it cannot reach its database.
        QVERIFY(serve("otherca"));
        {
            GatewayFixture gateway(cluster);
            const bool started = gateway.start({}, {QStringLiteral("db_sslmode=verify-full"), QStringLiteral("db_sslrootcert=") + path("ca1") + ".crt"});
            // It waits for its database, logging why at each attempt.
            const auto said = [&] { return gateway.error().toUtf8() + gateway.log(); };
            QTRY_VERIFY2_WITH_TIMEOUT(said().contains("certificate verify failed"), said().constData(), 10000);
            if (started) gateway.stop();
        }
        PgConnection::setLink(testLink());
        cluster.stop();
    }

private:
    bool superuserOn(PgCluster& cluster, const QString& sql) {
        QSqlDatabase db = cluster.connect();
        bool ok = false;
        {
            QSqlQuery q(db);
            ok = q.exec(sql);
        }
        db.close();
        return ok;
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDatabaseLink)
#include "test_database_link.moc"
