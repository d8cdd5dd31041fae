// Realtime fan-out of the local gateway: 200 subscribers, each signed in as its own user and
// watching its own job row (filter id=eq.<job>), on one gateway over loopback. Each iteration
// updates one row and times until its subscriber has the change. The baseline, measured in the
// same run on the same rows, is a REST read of the row with the subscriber's token; the counters
// report median and p99 of both and their ratios. Everything runs in a throwaway cluster and stops
// at the end; every wait is bounded.
//
// Two more measure memory where realtime spends it, as the gateway's peak resident growth: a row
// with a 4 MB request heard by 200 channels of one user (one record, one frame per channel), and
// floods of 2,000 and 20,000 rows of one user heard by 100 channels of another who may not see
// them, with the time the other user's own change then takes to arrive at each size.

#include "bench_support.h"
#include "jwt.h"

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>

namespace {

// Each subscriber opens a socket of its own from one address, so this must stay within the
// realtime_max_sockets_per_address=300 written to the gateway's configuration.
constexpr int kSubscribers = 200;
// Bounds one delivery and, separately, one REST read; joining has its own bound of 30 s.
constexpr int kWaitMs = 5000;

using Clock = std::chrono::steady_clock;

using benchsupport::backendBinary;
using benchsupport::percentile;
using benchsupport::sourceRoot;

// The socket handlers hold a reference to their Subscriber, so the vector of them is sized once
// and must not grow or move after the sockets are connected.
struct Subscriber {
    std::unique_ptr<QWebSocket> socket;
    QString jobId;
    QByteArray token;
    bool joined = false;
    // It starts below every mark the bench writes (the first is 1) and only rises, so a late or
    // repeated frame cannot lower it.
    qint64 lastSeen = -1;  // the highest "n" of a delivered change
};

// The constructor goes step by step: cluster, schema, configuration, gateway process, database
// connection. A failing step notes its reason and returns with `ok` still false, so callers must
// check `ok` before using anything else. The object exists even then, and its destructor still
// runs.
class Gateway {
public:
    bool ok = false;
    QString error;

    Gateway() {
        if (!m_dir.isValid()) { fail("no temporary folder"); return; }
        // The database server runs as "postgres" when started by root and must reach its folder.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ExeGroup | QFileDevice::ExeOther);
        m_pgDir = m_dir.filePath(QStringLiteral("pg"));
        const QString script = sourceRoot() + QStringLiteral("/backend/scripts/pg-cluster");
        if (!run(script, {"start", m_pgDir, "--watch", QString::number(QCoreApplication::applicationPid())})) { fail("cluster start failed"); return; }
        if (!run(script, {"apply", m_pgDir})) { fail("schema apply failed"); return; }
        m_clusterUp = true;
        const int dbPort = readFile(m_pgDir + "/port").trimmed().toInt();

        const QString config = m_dir.filePath(QStringLiteral("gateway.conf"));
        // With port=0 the system picks a free port, so the address is known only from the line the
        // gateway prints once it listens.
        if (!run(backendBinary(), {"--init-config", config, "port=0", "host=127.0.0.1", "db_host=127.0.0.1", "db_port=" + QString::number(dbPort),
                                   "db_name=tivorn", "db_user=authenticator", "data_dir=" + m_dir.filePath("data"), "threads=4",
                                   // Every subscriber has a socket of its own, all from one address.
                                   "realtime_max_sockets_per_address=300"}))
            { fail("cannot write the gateway configuration (is tivorn-backend built?)"); return; }
        {
            // The inner block closes the file, and so flushes the password line, before the
            // configuration is read back below.
            QFile f(config);
            if (!f.open(QIODevice::Append)) { fail("cannot extend the configuration"); return; }
            f.write("db_password=" + readFile(m_pgDir + "/authenticator.password").trimmed() + "\n");
        }
        for (const QByteArray& line : readFile(config).split('\n')) {
            // The split is at the first '=' only, so a value may contain more of them: "a=b=c"
            // gives key "a" and value "b=c". Lines without '=' (eq is -1) or with an empty key are
            // skipped.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#')) m_config.insert(QString::fromUtf8(line.left(eq)), line.mid(eq + 1));
        }

        // Runs in the child between fork and exec. The kernel then sends the gateway SIGTERM when
        // its parent dies, so a bench that crashes before the destructor does not leave it
        // running.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // Standard output is searched for the listening line, so the gateway's messages must not
        // mix into it.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // TIVORN_BENCH_GATEWAY_LOG: a file for the gateway's messages, when they are wanted.
        m_process.setStandardErrorFile(qEnvironmentVariableIsSet("TIVORN_BENCH_GATEWAY_LOG") ? qEnvironmentVariable("TIVORN_BENCH_GATEWAY_LOG")
                                                                                            : QProcess::nullDevice());
        m_process.start(backendBinary(), {config});
        QByteArray out;
        // At most 100 waits of 200 ms, about 20 s in all, ending at the first newline. Output may
        // come in pieces, so it is gathered until the line is complete.
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            m_process.waitForReadyRead(200);
            out += m_process.readAllStandardOutput();
        }
        if (!out.startsWith("tivorn-backend listening on ")) { fail("the gateway did not start"); return; }
        // The address is what follows the last space, without the newline.
        url = QString::fromUtf8(out.mid(out.lastIndexOf(' ') + 1).trimmed());

        // The connection is registered under a fixed name, so only one Gateway may exist at a
        // time. It logs in as the superuser, to whom PostgreSQL applies no row-level policies, so
        // rows can be written for any user id.
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(dbPort);
        db.setDatabaseName(QStringLiteral("tivorn"));
        db.setUserName(QStringLiteral("postgres"));
        db.setPassword(QString::fromUtf8(readFile(m_pgDir + "/superuser.password").trimmed()));
        if (!db.open()) { fail("cannot open the database: " + db.lastError().text()); return; }
        ok = true;
    }

    // Takes things down in reverse: first the gateway, which uses the database, then the bench's
    // own connection, then the cluster. The temporary folder goes last, with the members. Queries
    // on `db` must be gone by now, which holds where they are declared after the Gateway.
    ~Gateway() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            // Ten seconds to end by itself, then a kill. The second wait collects a killed process
            // and returns at once when it has already finished.
            if (!m_process.waitForFinished(10000)) m_process.kill();
            m_process.waitForFinished(5000);
        }
        if (db.isOpen()) db.close();
        // Qt wants no QSqlDatabase handle left on a connection that is removed, so the member is
        // replaced by an empty one first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench"));
        if (m_clusterUp) run(sourceRoot() + QStringLiteral("/backend/scripts/pg-cluster"), {"stop", m_pgDir});
    }

    // An unknown name gives an empty array, not an error.
    QByteArray key(const char* name) const { return m_config.value(QString::fromLatin1(name)); }

    // The gateway's resident memory in bytes (-1 when it cannot be read).
    qint64 residentBytes() const {
        // VmRSS is given in kB: "VmRSS: 2048 kB" becomes "2048 kB", then 2048, then 2,097,152
        // bytes. Once the process has ended there is no such file to read, the content is empty
        // and the result is -1.
        for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(m_process.processId())).split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        return -1;
    }

    QString url;
    QSqlDatabase db;

private:
    // Only records the reason; the caller has to return itself.
    void fail(const QString& why) { error = why; }
    // A missing file and an empty one look the same to the caller: both give an empty array.
    static QByteArray readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // True only for a program that started, ended by itself within 120 s and returned 0. Its
    // standard output is dropped, while its errors appear among the bench's own.
    static bool run(const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(program, args);
        return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Declared before m_process and so destroyed after it: the folder is removed only when the
    // process object is gone.
    QTemporaryDir m_dir;
    QString m_pgDir;
    bool m_clusterUp = false;
    QProcess m_process;
    QHash<QString, QByteArray> m_config;
};

// The loop a wait runs; handlers that change what a wait looks at wake it.
QEventLoop* g_waiting = nullptr;
// Does nothing when no wait is running. quit() takes effect once the handler has returned to the
// loop, so a handler may call this and still go on. There is one pointer for all waits, so a wait
// must not be started from inside a handler: it would leave the outer one without its wake-up.
void wake() {
    if (g_waiting) g_waiting->quit();
}

// Runs the event loop until `done` holds or the bound passes; returns whether `done` held.
template <typename F>
bool waitUntil(F done, int ms) {
    // `done` is tested before each turn of the loop, so a condition that already holds returns
    // without handling events. Handlers run on this same thread and only inside exec(), so none
    // can slip in between the test and the sleep and have its wake-up lost.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done() && Clock::now() < deadline) {
        QEventLoop loop;
        // The cast drops fractions: with 0.4 ms left it gives 0, and the loop would spin until the
        // deadline. The extra millisecond makes the last sleep reach past it. After an early
        // wake-up the next timer covers only what is left of the bound.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + std::chrono::milliseconds(1),
                           &loop, &QEventLoop::quit);
        g_waiting = &loop;
        loop.exec();
        g_waiting = nullptr;
    }
    // Tested once more, so a condition that came true in the last turn still counts.
    return done();
}

// Rows are inserted first, then all sockets join, and only then does timing begin. Each iteration
// changes one row, waits for its subscriber and then reads the same row over REST, so both samples
// come from the same moment of the run.
void BM_RealtimeDelivery(benchmark::State& state) {
    Gateway gw;
    if (!gw.ok) {
        state.SkipWithError(qPrintable(gw.error));
        return;
    }
    const QByteArray secret = gw.key("jwt_secret");
    const QByteArray anon = gw.key("anon_key");

    std::vector<Subscriber> subs(kSubscribers);
    QSqlQuery insert(gw.db);
    insert.prepare(QStringLiteral("INSERT INTO public.generation_jobs (id, user_id, request) VALUES (?, ?, '{}'::jsonb)"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < kSubscribers; ++i) {
        const QString user = QUuid::createUuid().toString(QUuid::WithoutBraces);
        subs[i].jobId = QStringLiteral("bench-job-%1").arg(i);
        Json claims = Json::object();
        claims["sub"] = user.toStdString();
        claims["role"] = "authenticated";
        claims["aud"] = "authenticated";
        claims["iat"] = now;
        claims["exp"] = now + 3600;
        subs[i].token = jwt::sign(claims, secret);
        insert.addBindValue(subs[i].jobId);
        insert.addBindValue(user);
        if (!insert.exec()) {
            state.SkipWithError("cannot insert the job rows");
            return;
        }
    }

    QUrl wsUrl(gw.url);
    wsUrl.setScheme(QStringLiteral("ws"));
    wsUrl.setPath(QStringLiteral("/realtime/v1/websocket"));
    wsUrl.setQuery(QStringLiteral("apikey=%1&vsn=2.0.0").arg(QString::fromLatin1(anon)));
    for (int i = 0; i < kSubscribers; ++i) {
        Subscriber& s = subs[i];
        s.socket = std::make_unique<QWebSocket>();
        QWebSocket* ws = s.socket.get();
        // A socket can send only once it is connected, so the join goes out from this handler.
        // With `ws` as context the connection ends with the socket.
        QObject::connect(ws, &QWebSocket::connected, ws, [ws, &s, i] {
            Json config = Json::object();
            config["postgres_changes"] = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"},
                                                           {"filter", ("id=eq." + s.jobId).toStdString()}}});
            // A Phoenix message in its version 2 form is an array: join reference, reference,
            // topic, event, payload. The handler below reads the event at index 3 and the payload
            // at index 4 for the same reason.
            const Json join = Json::array({"1", "1", "realtime:job-" + std::to_string(i), "phx_join",
                                           Json{{"config", config}, {"access_token", s.token.toStdString()}}});
            ws->sendTextMessage(QString::fromUtf8(json::dump(join)));
        });
        QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [&s](const QString& text) {
            const Json frame = json::parse(text.toUtf8());
            if (!frame.is_array() || frame.size() != 5) return;
            const std::string event = frame[3].is_string() ? frame[3].get<std::string>() : std::string();
            // A refused join leaves the flag false, so it shows up as the 30 s wait for all
            // subscribers running out.
            if (event == "phx_reply" && json::at(frame[4], "status") == Json("ok")) s.joined = true;
            wake();
            if (event == "postgres_changes") {
                const Json& record = json::at(json::at(frame[4], "data"), "record");
                // A record without an integer "n", such as a row whose progress was never set,
                // counts as -1 and changes nothing.
                s.lastSeen = std::max(s.lastSeen, json::integer(json::at(json::at(record, "progress"), "n")).value_or(-1));
                wake();
            }
        });
        ws->open(wsUrl);
    }
    if (!waitUntil([&] { return std::all_of(subs.begin(), subs.end(), [](const Subscriber& s) { return s.joined; }); }, 30000)) {
        state.SkipWithError("not every subscriber joined");
        return;
    }

    QNetworkAccessManager nam;
    QSqlQuery update(gw.db);
    // jsonb_build_object takes arguments of any type, so the cast tells PostgreSQL the parameter's
    // type and makes "n" a JSON number, which the handler reads as an integer.
    update.prepare(QStringLiteral("UPDATE public.generation_jobs SET progress = jsonb_build_object('n', ?::bigint) WHERE id = ?"));
    std::vector<double> delivery, rest;
    qint64 n = 0;
    for (auto _ : state) {
        // Subscribers take turns while the marks keep growing: n = 0 writes mark 1 to row 0, and n
        // = 200 comes back to row 0 with mark 201. The earlier change to that row can therefore
        // never pass for the new one.
        Subscriber& s = subs[static_cast<size_t>(n % kSubscribers)];
        const qint64 mark = ++n;
        // The clock starts before the UPDATE, so the delivery time includes the database's work on
        // the statement.
        const auto t0 = Clock::now();
        update.addBindValue(mark);
        update.addBindValue(s.jobId);
        if (!update.exec()) {
            state.SkipWithError("update failed");
            break;
        }
        if (!waitUntil([&] { return s.lastSeen >= mark; }, kWaitMs)) {
            state.SkipWithError("a change was not delivered in time");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // Only the delivery counts as the iteration's time; the REST read that follows is kept in
        // its own list.
        state.SetIterationTime(seconds);
        delivery.push_back(seconds * 1e6);

        // Baseline: the same row read over REST with the same token.
        QNetworkRequest request(QUrl(gw.url + "/rest/v1/generation_jobs?select=*&id=eq." + s.jobId));
        request.setRawHeader("apikey", anon);
        request.setRawHeader("Authorization", "Bearer " + s.token);
        const auto r0 = Clock::now();
        QNetworkReply* reply = nam.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &wake);
        const bool finished = waitUntil([&] { return reply->isFinished(); }, kWaitMs);
        rest.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
        reply->deleteLater();
        if (!finished) {
            state.SkipWithError("the REST read did not finish in time");
            break;
        }
    }
    const double dMed = percentile(delivery, 0.5), dP99 = percentile(delivery, 0.99);
    const double rMed = percentile(rest, 0.5), rP99 = percentile(rest, 0.99);
    state.counters["subscribers"] = kSubscribers;
    state.counters["delivery_median_us"] = dMed;
    state.counters["delivery_p99_us"] = dP99;
    state.counters["rest_read_median_us"] = rMed;
    state.counters["rest_read_p99_us"] = rP99;
    state.counters["median_vs_rest"] = rMed > 0 ? dMed / rMed : 0;
    state.counters["p99_vs_rest"] = rP99 > 0 ? dP99 / rP99 : 0;
    // Drops the connections without a closing handshake, while the gateway is still up.
    for (auto& s : subs) s.socket->abort();
}
// 1,000 iterations over 200 subscribers give each of them five changes, and leave about ten
// samples above the p99.
BENCHMARK(BM_RealtimeDelivery)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A signed-in user's token for the bench's own users.
QByteArray benchToken(const QByteArray& secret, const QString& user) {
    // The token is valid for one hour from this call.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Json claims = Json::object();
    claims["sub"] = user.toStdString();
    claims["role"] = "authenticated";
    claims["aud"] = "authenticated";
    claims["iat"] = now;
    claims["exp"] = now + 3600;
    return jwt::sign(claims, secret);
}

// Sockets of one user, `channels` channels each on generation_jobs with `filter`, counting the
// changes they receive.
struct Listener {
    // Held by pointer, so the addresses the handlers captured stay valid while the vector grows.
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int joined = 0;
    // Counts frames, not rows: one row heard by 100 channels adds 100.
    qint64 changes = 0;
};

// Returns true once every channel on every socket has joined, or false after 30 s. The handlers
// keep a reference to `l`, so it must stay in place as long as its sockets live. An empty filter
// asks for every change to the table that the token's user may see.
bool listen(Listener& l, const Gateway& gw, const QByteArray& token, int sockets, int channels, const std::string& filter) {
    QUrl wsUrl(gw.url);
    wsUrl.setScheme(QStringLiteral("ws"));
    wsUrl.setPath(QStringLiteral("/realtime/v1/websocket"));
    wsUrl.setQuery(QStringLiteral("apikey=%1&vsn=2.0.0").arg(QString::fromLatin1(gw.key("anon_key"))));
    for (int s = 0; s < sockets; ++s) {
        auto ws = std::make_unique<QWebSocket>();
        QWebSocket* raw = ws.get();
        QObject::connect(raw, &QWebSocket::connected, raw, [raw, token, channels, filter, s] {
            Json binding = Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"}};
            if (!filter.empty()) binding["filter"] = filter;
            for (int c = 0; c < channels; ++c) {
                // The references are the same in every join; the topic tells the channels apart,
                // for example "realtime:l1-7" for channel 7 of socket 1.
                const Json join = Json::array({"1", "1", "realtime:l" + std::to_string(s) + "-" + std::to_string(c), "phx_join",
                                               Json{{"config", Json{{"postgres_changes", Json::array({binding})}}}, {"access_token", token.toStdString()}}});
                raw->sendTextMessage(QString::fromUtf8(json::dump(join)));
            }
        });
        QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [&l](const QString& text) {
            // Searching the text spares parsing frames that can carry a 4 MB record. The match is
            // literal, so it depends on the gateway writing "status":"ok" without a space.
            if (text.contains(QLatin1String("\"phx_reply\"")) && text.contains(QLatin1String("\"status\":\"ok\""))) ++l.joined;
            if (text.contains(QLatin1String("\"postgres_changes\""))) ++l.changes;
            wake();
        });
        raw->open(wsUrl);
        l.sockets.push_back(std::move(ws));
    }
    return waitUntil([&] { return l.joined >= sockets * channels; }, 30000);
}

// A row with a request of 4 MB, heard by 200 channels of its user on two sockets.
void BM_RealtimeLargeRecord(benchmark::State& state) {
    Gateway gw;
    if (!gw.ok) {
        state.SkipWithError(qPrintable(gw.error));
        return;
    }
    const QString user = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Listener l;
    if (!listen(l, gw, benchToken(gw.key("jwt_secret"), user), 2, 100, "user_id=eq." + user.toStdString())) {
        state.SkipWithError("not every channel joined");
        return;
    }
    QSqlQuery insert(gw.db);
    // The database builds the 4 MB string itself, so the statement sent to it stays small.
    insert.prepare(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type, status, request) "
                                  "VALUES (?, 'latency_check', 'completed', jsonb_build_object('pad', repeat('p', 4 * 1024 * 1024)))"));
    double growth = 0, seconds = 0;
    for (auto _ : state) {
        const qint64 before = gw.residentBytes();
        qint64 peak = before;
        const auto t0 = Clock::now();
        insert.addBindValue(user);
        if (!insert.exec()) {
            state.SkipWithError("insert failed");
            break;
        }
        // Taken after the INSERT, yet no frame is missed: exec() blocks this thread without
        // running the event loop, so `changes` has not moved since the insert. The 200 is the two
        // sockets times 100 channels asked for above.
        const qint64 wanted = l.changes + 200;
        while (l.changes < wanted && Clock::now() - t0 < std::chrono::seconds(120)) {
            // A condition that never holds makes this a plain 20 ms of event handling, whatever
            // wakes it. The memory is sampled between these slices, so the time is measured in
            // steps of about 20 ms and a peak shorter than a slice can go unseen.
            waitUntil([] { return false; }, 20);
            peak = std::max(peak, gw.residentBytes());
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        growth = std::max(growth, double(peak - before) / (1024.0 * 1024.0));
        if (l.changes < wanted) {
            state.SkipWithError("not every channel heard of the row");
            break;
        }
    }
    state.counters["gateway_growth_mib"] = growth;
    // The time is that of the last iteration, whereas the growth is the largest of them all.
    state.counters["all_delivered_ms"] = seconds * 1e3;
    for (auto& s : l.sockets) s->abort();
}
BENCHMARK(BM_RealtimeLargeRecord)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A flood of one user's rows in two bulk inserts, heard by 100 channels of another user who may
// not see them and by one channel of the flooding user; then that other user's own row, timed
// until it arrives. The flood comes at two sizes, 2,000 and 20,000 rows, in turns, three times
// each, every flood received in full by its user's channel before the next; the counters are the
// median delay of the other user's row at each size and their ratio, which stays near 1 when that
// row never waits behind the flood.
void BM_RealtimeFlood(benchmark::State& state) {
    Gateway gw;
    if (!gw.ok) {
        state.SkipWithError(qPrintable(gw.error));
        return;
    }
    const QString flooder = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Listener l, f;
    // These 100 channels set no filter, so the flood's rows are kept from them by what their user
    // may see and not by a filter. The flooding user's single channel shows when a flood is
    // through.
    if (!listen(l, gw, benchToken(gw.key("jwt_secret"), other), 1, 100, {}) ||
        !listen(f, gw, benchToken(gw.key("jwt_secret"), flooder), 1, 1, "user_id=eq." + flooder.toStdString())) {
        state.SkipWithError("not every channel joined");
        return;
    }
    QSqlQuery flood(gw.db), own(gw.db);
    flood.prepare(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type, status, request) "
                                 "SELECT ?, 'latency_check', 'completed', '{\"latency_check\": true}' FROM generate_series(1, ?)"));
    own.prepare(QStringLiteral("INSERT INTO public.generation_jobs (user_id, request) VALUES (?, '{}')"));
    // Both sizes must be even, as each flood is inserted as two halves of rows / 2.
    constexpr int kSizes[] = {2000, 20000};
    constexpr int kRounds = 3;
    std::vector<double> delays[2];
    double growth = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            // The sizes alternate within a round, so a slow drift of the machine or a growing
            // table touches both alike.
            for (int size = 0; size < 2; ++size) {
                const int rows = kSizes[size];
                const qint64 before = gw.residentBytes();
                qint64 peak = before;
                // The flooder has one channel, so each row adds exactly one to its count: 2,000
                // rows raise the goal by 2,000.
                const qint64 flooded = f.changes + rows;
                for (int half = 0; half < 2; ++half) {
                    flood.addBindValue(flooder);
                    flood.addBindValue(rows / 2);
                    if (!flood.exec()) state.SkipWithError("flood insert failed");
                    peak = std::max(peak, gw.residentBytes());
                }
                // The clock starts when the flood's inserts have returned but its delivery may
                // still be under way, and before the other user's INSERT, which is part of the
                // delay.
                const auto t1 = Clock::now();
                own.addBindValue(other);
                if (!own.exec()) state.SkipWithError("insert failed");
                // One row on 100 channels is 100 frames. This is a bare count, so it relies on
                // none of the flood's rows reaching these channels.
                const qint64 wanted = l.changes + 100;
                while (l.changes < wanted && Clock::now() - t1 < std::chrono::seconds(120)) {
                    waitUntil([] { return false; }, 20);
                    peak = std::max(peak, gw.residentBytes());
                }
                if (l.changes < wanted) {
                    state.SkipWithError("the other user's change did not arrive");
                    return;
                }
                // Noted before the wait for the rest of the flood, which would otherwise be part
                // of the delay.
                delays[size].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
                // The flood delivered in full before the next one.
                while (f.changes < flooded && Clock::now() - t1 < std::chrono::seconds(300)) {
                    // The 300 s bound of this wait runs from t1, so the time the other user's row
                    // took is included in it.
                    waitUntil([] { return false; }, 20);
                    peak = std::max(peak, gw.residentBytes());
                }
                if (f.changes < flooded) {
                    state.SkipWithError("the flooding user's rows did not all arrive");
                    return;
                }
                growth = std::max(growth, double(peak - before) / (1024.0 * 1024.0));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // Each list holds three delays, one per round.
    const double small = percentile(delays[0], 0.5), large = percentile(delays[1], 0.5);
    state.counters["gateway_growth_mib"] = growth;
    state.counters["other_user_delay_2k_ms"] = small;
    state.counters["other_user_delay_20k_ms"] = large;
    state.counters["other_user_delay_20k_max_ms"] = delays[1].empty() ? 0 : *std::max_element(delays[1].begin(), delays[1].end());
    state.counters["delay_growth_20k_vs_2k"] = small > 0 ? large / small : 0;
    for (auto& s : l.sockets) s->abort();
    for (auto& s : f.sockets) s->abort();
}
// The single iteration already holds six floods, 66,000 rows in all: three rounds of 2,000 and
// 20,000.
BENCHMARK(BM_RealtimeFlood)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The application object comes first because the sockets, processes and event loops of the
// benchmarks need it. Initialize() takes the flags it knows out of argv, so whatever is left is
// reported as unknown and ends the run with 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
