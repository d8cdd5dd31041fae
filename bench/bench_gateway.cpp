// Load on the local gateway's data API: the catalogue browse select (/rest/v1/decks), the browse
// procedure (/rest/v1/rpc/browse_decks_by_category) without and with a search (a search is counted
// against the searcher's rate), and an analytics event written with the anon key alone (counted
// against the address's rate), each driven by 1, 8 and 32 concurrent clients over loopback. The baseline, measured in the same run and configuration, is the same query sent
// straight to the database through the gateway's own connection class, inside a transaction with
// the same role and claims. Each configuration sends a fixed number of requests per path (in two
// alternating rounds, so a change in machine load hits both sides alike) under a time cap; the
// counters give requests per second, median and 99th percentile of both paths and their ratios.
// The cluster and the gateway are private to the run and stop at the end. The gateway runs with
// its default bounds (statement time-out, answer size cap, separate auth threads, cancellation on
// hang-up); TIVORN_BACKEND_BIN=<another tivorn-backend> measures another build of it in the same
// way, e.g. one without those bounds, for a comparison in the same machine state.

#include "bench_support.h"
#include "jwt.h"
#include "pg_connection.h"
#include "request_context.h"
#include "request_identity.h"

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRequestsPerPath = 2000;  // per configuration, split over two rounds
constexpr int kWarmupRequests = 40;     // per client count and path, not measured
constexpr int kRoundCapSeconds = 60;    // a round stops taking new requests after this
constexpr int kSocketTimeoutSeconds = 10;
constexpr int kPublicDecks = 2000;
constexpr int kPrivateDecks = 400;
constexpr int kCardsPerDeck = 20;
constexpr int kPageSize = 30;
// Deck owners are users <prefix>00 .. <prefix>49; the reader is one of them.
const QString kUserPrefix = QStringLiteral("00000000-0000-4000-8000-0000000000");
const QString kReader = kUserPrefix + QStringLiteral("07");

using Clock = std::chrono::steady_clock;

// Where a browse starts: whole top-level categories and their second level.
const QStringList kCategoryPrefixes = {
    QStringLiteral("Languages"),          QStringLiteral("Languages > Spanish"), QStringLiteral("Languages > Japanese"),
    QStringLiteral("Study"),              QStringLiteral("Study > Science"),     QStringLiteral("Study > History"),
    QStringLiteral("Hobbies > Cooking"),  QStringLiteral("Work > Programming"),
};

// The summary columns of a deck card on the browse screen (the procedure answers the same).
const char* const kSummaryColumns = "id,topic,difficulty,card_count,created_at,category,byte_size,visibility,owner_id,user_id,master_id,rating_avg,rating_count";

using benchsupport::backendBinary;
using benchsupport::percentile;
using benchsupport::sourceRoot;

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A throwaway cluster with the schema and a seeded catalogue, and a gateway in front of it.
class Backend {
public:
    bool ok = false;
    QString error;
    quint16 port = 0;
    PgLogin login;  // the gateway's own login (authenticator), for the direct baseline
    QByteArray anonKey;
    QByteArray userToken;
    RequestIdentity identity;

    Backend() {
        if (!m_dir.isValid()) { error = QStringLiteral("no temporary folder"); return; }
        // The database server runs as "postgres" when started by root and must reach its folder.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ExeGroup | QFileDevice::ExeOther);
        m_pgDir = m_dir.filePath(QStringLiteral("pg"));
        const QString script = sourceRoot() + QStringLiteral("/backend/scripts/pg-cluster");
        if (!runTool(script, {"start", m_pgDir, "--watch", QString::number(QCoreApplication::applicationPid())})) { error = "cluster start failed"; return; }
        m_clusterUp = true;
        if (!runTool(script, {"apply", m_pgDir})) { error = "schema apply failed"; return; }
        const int dbPort = readFile(m_pgDir + "/port").trimmed().toInt();
        login = PgLogin{QStringLiteral("127.0.0.1"), dbPort, QStringLiteral("tivorn"), QStringLiteral("authenticator"),
                        QString::fromUtf8(readFile(m_pgDir + "/authenticator.password").trimmed())};
        if (!seed(dbPort)) return;

        const QString config = m_dir.filePath(QStringLiteral("gateway.conf"));
        // The rates high enough for the load: every search and anonymous write is still counted.
        if (!runTool(backendBinary(), {"--init-config", config, "port=0", "host=127.0.0.1", "db_host=127.0.0.1", "db_port=" + QString::number(dbPort),
                                       "db_name=tivorn", "db_user=authenticator", "data_dir=" + m_dir.filePath("data"),
                                       "anon_write_rate=100000000", "browse_search_rate_per_user=100000000"}))
            { error = "cannot write the gateway configuration (is tivorn-backend built?)"; return; }
        {
            QFile f(config);
            if (!f.open(QIODevice::Append)) { error = "cannot extend the configuration"; return; }
            f.write("db_password=" + login.password.toUtf8() + "\n");
        }
        QHash<QString, QByteArray> values;
        for (const QByteArray& line : readFile(config).split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#')) values.insert(QString::fromUtf8(line.left(eq)), line.mid(eq + 1));
        }
        anonKey = values.value(QStringLiteral("anon_key"));

        // A signed-in reader who also owns some private decks, so the visibility rules have work to do.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Json claims = Json::object();
        claims["sub"] = kReader.toStdString();
        claims["role"] = "authenticated";
        claims["aud"] = "authenticated";
        claims["iat"] = now;
        claims["exp"] = now + 6 * 3600;
        userToken = jwt::sign(claims, values.value(QStringLiteral("jwt_secret")));
        identity.key = RequestIdentity::KeyState::Ok;
        identity.role = QStringLiteral("authenticated");
        identity.claims = claims;
        identity.userId = kReader;
        identity.token = userToken;

        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(backendBinary(), {config});
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            m_process.waitForReadyRead(200);
            out += m_process.readAllStandardOutput();
        }
        if (!out.startsWith("tivorn-backend listening on ")) { error = "the gateway did not start"; return; }
        port = static_cast<quint16>(QUrl(QString::fromUtf8(out.mid(out.lastIndexOf(' ') + 1).trimmed())).port());
        ok = port != 0;
        if (!ok) error = "the gateway printed no port";
    }

    ~Backend() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) m_process.kill();
            m_process.waitForFinished(5000);
        }
        if (m_clusterUp) runTool(sourceRoot() + QStringLiteral("/backend/scripts/pg-cluster"), {"stop", m_pgDir});
    }

private:
    bool seed(int dbPort) {
        bool done = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-seed"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(dbPort);
            db.setDatabaseName(QStringLiteral("tivorn"));
            db.setUserName(QStringLiteral("postgres"));
            db.setPassword(QString::fromUtf8(readFile(m_pgDir + "/superuser.password").trimmed()));
            if (!db.open()) {
                error = "cannot open the database: " + db.lastError().text();
            } else {
                done = seedWith(db);
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-seed"));
        return done;
    }

    bool seedWith(QSqlDatabase& db) {
        // Category leaves: three levels, spread so every browse prefix has well over a page of decks.
        const QStringList tree = {
            "Languages > Spanish > Vocabulary", "Languages > Spanish > Verbs", "Languages > Spanish > Phrases",
            "Languages > French > Vocabulary",  "Languages > French > Grammar", "Languages > German > Verbs",
            "Languages > German > Vocabulary",  "Languages > Japanese > Kanji", "Languages > Japanese > Vocabulary",
            "Languages > Italian > Phrases",    "Study > Science > Astronomy",  "Study > Science > Chemistry",
            "Study > Science > Biology",        "Study > History > Ancient",    "Study > History > Modern",
            "Study > Geography > Capitals",     "Study > Mathematics > Algebra", "Hobbies > Cooking > Techniques",
            "Hobbies > Cooking > Ingredients",  "Hobbies > Music > Theory",     "Hobbies > Sports > Rules",
            "Work > Programming > Concepts",    "Work > Programming > Tools",   "Work > Finance > Terms",
        };
        QStringList quoted;
        for (const QString& c : tree) quoted << "'" + c + "'";
        const QString categories = "array[" + quoted.join(',') + "]";
        const QStringList statements = {
            QStringLiteral(
                "insert into public.decks (id, topic, difficulty, category, language, answer_language, card_count, visibility,"
                " owner_id, user_id, byte_size, rating_avg, rating_count, image_style, created_at)"
                " select 'bench-deck-' || i, 'Deck ' || i || ' about ' || split_part((%1)[1 + i %% %2], ' > ', 3),"
                " (array['beginner','intermediate','advanced'])[1 + i %% 3], (%1)[1 + i %% %2], 'en', 'en', %3,"
                " case when i <= %4 then 'public' else 'private' end,"
                " '%6' || lpad((i %% 50)::text, 2, '0'), '%6' || lpad((i %% 50)::text, 2, '0'), 40000 + i * 7,"
                " case when i %% 4 = 0 then null else 1 + (i %% 40) / 10.0 end, i %% 13, 'flat illustration',"
                " now() - i * interval '7 minutes'"
                " from generate_series(1, %5) i")
                .arg(categories)
                .arg(tree.size())
                .arg(kCardsPerDeck)
                .arg(kPublicDecks)
                .arg(kPublicDecks + kPrivateDecks)
                .arg(kUserPrefix)
                .replace(QStringLiteral("%%"), QStringLiteral("%")),
            QStringLiteral(
                "insert into public.deck_cards (deck_id, card_id, card_index, question, answer, audio_text)"
                " select 'bench-deck-' || i, 'card-' || j, j, 'Question ' || j || ' of deck ' || i,"
                " 'Answer ' || j || ' of deck ' || i, 'Answer ' || j"
                " from generate_series(1, %1) i, generate_series(0, %2) j")
                .arg(kPublicDecks + kPrivateDecks)
                .arg(kCardsPerDeck - 1),
            QStringLiteral("analyze public.decks"),
            QStringLiteral("analyze public.deck_cards"),
        };
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            if (!q.exec(sql)) {
                error = "seeding failed: " + q.lastError().text();
                return false;
            }
        }
        return true;
    }

    QTemporaryDir m_dir;
    QString m_pgDir;
    bool m_clusterUp = false;
    QProcess m_process;
};

std::unique_ptr<Backend> g_backend;

Backend& backend() {
    if (!g_backend) g_backend = std::make_unique<Backend>();
    return *g_backend;
}

// A keep-alive HTTP/1.1 client on one blocking socket: small enough that its own cost does not
// hide the gateway's, and one per client thread so clients really are concurrent.
class HttpClient {
public:
    explicit HttpClient(quint16 port) : m_port(port) {}
    ~HttpClient() { closeSocket(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `request` (complete bytes) and reads one response. False with `error` on failure.
    bool roundTrip(const QByteArray& request, int* status, QByteArray* body, QString* error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = m_fd >= 0;
            if (m_fd < 0 && !open(error)) return false;
            if (sendAll(request) && readResponse(status, body, error)) return true;
            closeSocket();
            // The server may close an idle kept-alive connection; one fresh try is fair.
            if (!reused) break;
        }
        if (error->isEmpty()) *error = QStringLiteral("connection failed");
        return false;
    }

    bool open(QString* error) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) { *error = QStringLiteral("socket() failed"); return false; }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{kSocketTimeoutSeconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *error = QStringLiteral("cannot connect to the gateway");
            closeSocket();
            return false;
        }
        m_buffer.clear();
        return true;
    }

private:
    void closeSocket() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool sendAll(const QByteArray& data) {
        qsizetype sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.constData() + sent, static_cast<size_t>(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    // Appends what the socket has to m_buffer; false on close, error or time-out.
    bool fill() {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        m_buffer.append(chunk, n);
        return true;
    }

    bool readResponse(int* status, QByteArray* body, QString* error) {
        qsizetype headerEnd;
        while ((headerEnd = m_buffer.indexOf("\r\n\r\n")) < 0)
            if (!fill()) return false;
        const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        *status = statusLine.value(1).toInt();
        qint64 length = -1;
        bool chunked = false, closes = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon < 0) continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (name == "content-length") length = value.toLongLong();
            else if (name == "transfer-encoding") chunked = value.contains("chunked");
            else if (name == "connection") closes = value == "close";
        }
        m_buffer.remove(0, headerEnd + 4);
        body->clear();
        if (chunked) {
            for (;;) {
                qsizetype eol;
                while ((eol = m_buffer.indexOf("\r\n")) < 0)
                    if (!fill()) return false;
                bool ok = false;
                const qint64 size = m_buffer.left(eol).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok) { *error = QStringLiteral("bad chunk size"); return false; }
                while (m_buffer.size() < eol + 2 + size + 2)
                    if (!fill()) return false;
                body->append(m_buffer.mid(eol + 2, size));
                m_buffer.remove(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (length >= 0) {
            while (m_buffer.size() < length)
                if (!fill()) return false;
            *body = m_buffer.left(length);
            m_buffer.remove(0, length);
        } else {
            while (fill()) {}
            *body = m_buffer;
            m_buffer.clear();
            closes = true;
        }
        if (closes) closeSocket();
        return true;
    }

    quint16 m_port;
    int m_fd = -1;
    QByteArray m_buffer;
};

struct RoundResult {
    std::vector<double> latenciesMs;
    double wallSeconds = 0;
    bool capped = false;
    QString error;  // the first failure, if any
};

// Runs `total` requests spread over `clients` threads, each taking the next request number until
// none are left or the cap passes. `prepare` runs in each thread before the clock starts (connect,
// first use); `one` sends request number i and says why it failed, or returns an empty string.
using PerThread = std::function<std::function<QString(int)>(QString* error)>;

RoundResult runRound(int clients, int total, const PerThread& prepare) {
    RoundResult result;
    std::atomic<int> next{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex lock;
    Clock::time_point start, deadline;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(clients));
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            QString error;
            std::function<QString(int)> one = prepare(&error);
            std::vector<double> mine;
            mine.reserve(static_cast<size_t>(total / clients + 1));
            ++ready;
            while (!go.load()) std::this_thread::yield();
            if (one) {
                for (;;) {
                    const int i = next++;
                    if (i >= total) break;
                    if (Clock::now() > deadline) {
                        std::lock_guard guard(lock);
                        result.capped = true;
                        break;
                    }
                    const auto t0 = Clock::now();
                    const QString failure = one(i);
                    if (!failure.isEmpty()) {
                        error = failure;
                        break;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            }
            std::lock_guard guard(lock);
            result.latenciesMs.insert(result.latenciesMs.end(), mine.begin(), mine.end());
            if (!error.isEmpty() && result.error.isEmpty()) result.error = error;
        });
    }
    while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    deadline = start + std::chrono::seconds(kRoundCapSeconds);
    go = true;
    for (auto& t : threads) t.join();
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// One kind of request: how it goes through the gateway and how it goes to the database.
struct Workload {
    QList<QByteArray> httpRequests;  // complete request bytes, one per category prefix
    QByteArray directSql;
    QList<PgParams> directParams;    // one per category prefix
    int status = 200;                // the gateway's answer
    bool fullPage = true;            // both paths answer a full page of decks (else: no rows)
    RequestIdentity identity;        // the caller on the direct path
};

QByteArray httpHead(const QByteArray& method, const QByteArray& target, const Backend& b) {
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(b.port) + "\r\napikey: " + b.anonKey +
           "\r\nAuthorization: Bearer " + b.userToken + "\r\nAccept: application/json\r\n";
}

QByteArray jsonPost(const QByteArray& head, const QByteArray& body) {
    return head + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

Workload selectWorkload(const Backend& b) {
    Workload w;
    w.identity = b.identity;
    for (const QString& prefix : kCategoryPrefixes) {
        const QByteArray target = "/rest/v1/decks?select=" + QByteArray(kSummaryColumns) + "&category=ilike." +
                                  QUrl::toPercentEncoding(prefix + "*") + "&visibility=eq.public&order=created_at.desc&limit=" +
                                  QByteArray::number(kPageSize);
        w.httpRequests << httpHead("GET", target, b) + "\r\n";
        w.directParams << PgParams{(prefix + "%").toUtf8(), QByteArray("public")};
    }
    w.directSql = "SELECT " + QByteArray(kSummaryColumns) +
                  " FROM public.decks WHERE category ILIKE $1 AND visibility = $2 ORDER BY created_at DESC LIMIT " +
                  QByteArray::number(kPageSize);
    return w;
}

// The browse procedure; with `search`, a search (counted against the reader's rate).
Workload browseWorkload(const Backend& b, const char* search) {
    Workload w;
    w.identity = b.identity;
    for (const QString& prefix : kCategoryPrefixes) {
        Json args = Json::object();
        args["category_path"] = prefix.toStdString();
        args["scope"] = "both";
        args["search"] = search ? Json(search) : Json(nullptr);
        args["limit_count"] = kPageSize;
        args["offset_count"] = 0;
        w.httpRequests << jsonPost(httpHead("POST", "/rest/v1/rpc/browse_decks_by_category", b), json::dump(args));
        w.directParams << PgParams{prefix.toUtf8(), QByteArray("both"), search ? std::optional<QByteArray>(search) : std::nullopt,
                                   QByteArray::number(kPageSize), QByteArray("0")};
    }
    w.directSql = "SELECT * FROM public.browse_decks_by_category($1, $2, $3, $4, $5)";
    return w;
}

Workload rpcWorkload(const Backend& b) { return browseWorkload(b, nullptr); }
Workload searchWorkload(const Backend& b) { return browseWorkload(b, "deck"); }

// An analytics event from a client that is not signed in: the anon key alone, counted against the
// address's rate of anonymous writes.
Workload anonWriteWorkload(const Backend& b) {
    Workload w;
    w.status = 201;
    w.fullPage = false;
    w.identity.key = RequestIdentity::KeyState::Ok;
    w.identity.role = QStringLiteral("anon");
    w.identity.claims = Json{{"role", "anon"}};
    const QByteArray head = "POST /rest/v1/analytics_events HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(b.port) +
                            "\r\napikey: " + b.anonKey + "\r\nAccept: application/json\r\n";
    for (const QString& prefix : kCategoryPrefixes) {
        w.httpRequests << jsonPost(head, json::dump(Json{{"event_name", "browse_opened"}, {"screen", prefix.toStdString()}}));
        w.directParams << PgParams{QByteArray("browse_opened"), prefix.toUtf8()};
    }
    w.directSql = "INSERT INTO public.analytics_events (event_name, screen) VALUES ($1, $2)";
    return w;
}

PerThread gatewayClient(const Backend& b, const Workload& w) {
    return [&b, &w](QString* error) -> std::function<QString(int)> {
        auto http = std::make_shared<HttpClient>(b.port);
        if (!http->open(error)) return {};
        return [http, &w](int i) -> QString {
            int status = 0;
            QByteArray body;
            QString why;
            if (!http->roundTrip(w.httpRequests[i % w.httpRequests.size()], &status, &body, &why)) return why;
            if (status != w.status) return QStringLiteral("gateway answered %1: %2").arg(status).arg(QString::fromUtf8(body.left(300)));
            // A full page, as on the direct path: a short or empty answer would flatter the gateway.
            if (w.fullPage && (!body.startsWith('[') || body.count("\"id\":") != kPageSize))
                return QStringLiteral("gateway answered no full page: ") + QString::fromUtf8(body.left(300));
            return {};
        };
    };
}

PerThread directClient(const Backend& b, const Workload& w) {
    return [&b, &w](QString* error) -> std::function<QString(int)> {
        PgConnection& conn = PgConnection::forThread(b.login, 0);
        const PgResult probe = conn.exec("SELECT 1");
        if (!probe.ok) {
            *error = QStringLiteral("cannot reach the database: ") + probe.error.message;
            return {};
        }
        return [&conn, &w](int i) -> QString {
            PgResult r = request_context::begin(conn, w.identity);
            if (!r.ok) return QStringLiteral("cannot begin: ") + r.error.message;
            r = conn.exec(w.directSql, w.directParams[i % w.directParams.size()]);
            if (!r.ok) {
                conn.rollback();
                return QStringLiteral("query failed: ") + r.error.message;
            }
            if (r.rows.size() != static_cast<size_t>(w.fullPage ? kPageSize : 0)) {
                conn.rollback();
                return QStringLiteral("query gave %1 rows").arg(r.rows.size());
            }
            if (!conn.commit().ok) return QStringLiteral("commit failed");
            return {};
        };
    };
}

// Both paths at one client count: warm-up, then two alternating rounds each.
void measure(benchmark::State& state, Workload (*make)(const Backend&)) {
    Backend& b = backend();
    if (!b.ok) {
        state.SkipWithError(qPrintable(b.error));
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    const Workload w = make(b);
    const PerThread viaGateway = gatewayClient(b, w);
    const PerThread direct = directClient(b, w);

    for (auto _ : state) {
        RoundResult gw, db;
        auto add = [](RoundResult& into, RoundResult&& r) {
            into.latenciesMs.insert(into.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
            into.wallSeconds += r.wallSeconds;
            into.capped = into.capped || r.capped;
            if (into.error.isEmpty()) into.error = r.error;
        };
        for (const PerThread* path : {&direct, &viaGateway}) {
            const RoundResult warm = runRound(clients, kWarmupRequests, *path);
            if (!warm.error.isEmpty()) {
                state.SkipWithError(qPrintable(warm.error));
                return;
            }
        }
        for (int round = 0; round < 2; ++round) {
            const int n = kRequestsPerPath / 2;
            add(db, runRound(clients, n, direct));
            add(gw, runRound(clients, n, viaGateway));
        }
        if (!gw.error.isEmpty() || !db.error.isEmpty()) {
            state.SkipWithError(qPrintable(gw.error.isEmpty() ? db.error : gw.error));
            return;
        }
        state.SetIterationTime(gw.wallSeconds);

        const double gwRps = gw.wallSeconds > 0 ? static_cast<double>(gw.latenciesMs.size()) / gw.wallSeconds : 0;
        const double dbRps = db.wallSeconds > 0 ? static_cast<double>(db.latenciesMs.size()) / db.wallSeconds : 0;
        const double gwP50 = percentile(gw.latenciesMs, 0.5), gwP99 = percentile(gw.latenciesMs, 0.99);
        const double dbP50 = percentile(db.latenciesMs, 0.5), dbP99 = percentile(db.latenciesMs, 0.99);
        state.counters["rps"] = gwRps;
        state.counters["p50_ms"] = gwP50;
        state.counters["p99_ms"] = gwP99;
        state.counters["db_rps"] = dbRps;
        state.counters["db_p50_ms"] = dbP50;
        state.counters["db_p99_ms"] = dbP99;
        // Overhead: how many times slower (or less throughput) the gateway is than the database alone.
        state.counters["overhead_rps"] = gwRps > 0 ? dbRps / gwRps : 0;
        state.counters["overhead_p50"] = dbP50 > 0 ? gwP50 / dbP50 : 0;
        state.counters["overhead_p99"] = dbP99 > 0 ? gwP99 / dbP99 : 0;
        state.counters["requests"] = static_cast<double>(gw.latenciesMs.size());
        if (gw.capped || db.capped) state.SetLabel("time cap reached: fewer requests than asked");
    }
}

void BM_BrowseSelect(benchmark::State& state) { measure(state, &selectWorkload); }
void BM_BrowseRpc(benchmark::State& state) { measure(state, &rpcWorkload); }
void BM_BrowseSearch(benchmark::State& state) { measure(state, &searchWorkload); }
void BM_AnonWrite(benchmark::State& state) { measure(state, &anonWriteWorkload); }

BENCHMARK(BM_BrowseSelect)->ArgName("clients")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseRpc)->ArgName("clients")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowseSearch)->ArgName("clients")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnonWrite)->ArgName("clients")->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_backend.reset();  // stops the gateway and the cluster before the application goes
    return 0;
}
