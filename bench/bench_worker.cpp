// The generation worker's throughput and wake-up time against the local gateway, with the fake
// provider answering at once. Throughput: the same number of small deck jobs (one text card, no
// media) queued at once and cleared by 1 worker process, then by 4; the counters give jobs per
// second of each, their ratio and the machine's core count. Wake-up: with the workers idle,
// jobs are queued one at a time and the time from the row's insert to its claim (both stamped by
// the database) is collected; median and p99 are reported. Everything runs in a throwaway cluster.

#include "bench_support.h"
#include "fake_provider_server.h"
#include "gateway_fixture.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

constexpr int kJobs = 1000;
constexpr int kProbes = 200;

// The account the jobs are queued for: a subscriber (no balance to run out) whom the owners
// allowed to generate on the backend, since the worker checks both before it works a job.
const QString kBenchUser = QStringLiteral("b0000000-0000-4000-8000-00000000be4c");

QString workerBinary() {
    const QByteArray fromEnv = qgetenv("TIVORN_WORKER_BIN");
    if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../backend/worker/tivorn-worker"));
}

struct Setup {
    std::unique_ptr<FakeProviderServer> providers;
    std::unique_ptr<GatewayFixture> backend;
    QTemporaryDir dir;
    QString workerConfig;
    QString error;
};

Setup& run() {
    static Setup s;
    return s;
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QSqlDatabase& database() {
    static QSqlDatabase db;
    if (!db.isOpen()) db = run().backend->cluster().connect();
    return db;
}

qint64 scalar(const QString& sql) {
    QSqlQuery q(database());
    if (!q.exec(sql) || !q.next()) return -1;
    return q.value(0).toLongLong();
}

bool setUp() {
    Setup& s = run();
    s.providers = std::make_unique<FakeProviderServer>();
    if (!s.providers->start()) return (s.error = QStringLiteral("no port for the fake provider")), false;
    const Json cards{{"cards", Json::array({Json{{"question", "q"}, {"answer", "a"}, {"image_prompt", "p"}, {"audio_text", "s"}}})}};
    s.providers->serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(cards));
    // Each published deck queues its preview picture, which these workers make as well.
    s.providers->serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(QByteArray("preview-bytes")));
    s.backend = std::make_unique<GatewayFixture>(benchsupport::backendBinary());
    if (!s.backend->start()) return (s.error = s.backend->error()), false;
    QSqlQuery user(database());
    if (!user.exec(QStringLiteral("INSERT INTO auth.users (id, email, raw_app_meta_data) VALUES ('%1', 'bench@example.test', "
                                  "'{\"role\": \"subscriber\", \"allow_backend_generation\": true}')")
                       .arg(kBenchUser)))
        return (s.error = QStringLiteral("cannot make the bench account")), false;
    s.workerConfig = s.dir.filePath(QStringLiteral("worker.env"));
    QFile file(s.workerConfig);
    if (!file.open(QIODevice::WriteOnly)) return (s.error = QStringLiteral("cannot write the worker configuration")), false;
    const QStringList lines{
        QStringLiteral("OPENAI_API_KEY=sk-bench"), QStringLiteral("OPENAI_BASE_URL=") + s.providers->baseUrl(),
        QStringLiteral("SUPABASE_URL=") + s.backend->url().toString(),
        QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + s.backend->serviceRoleKey(),
        QStringLiteral("DB_HOST=") + s.backend->config(QStringLiteral("db_host")),
        QStringLiteral("DB_PORT=") + s.backend->config(QStringLiteral("db_port")),
        QStringLiteral("DB_NAME=") + s.backend->config(QStringLiteral("db_name")),
        QStringLiteral("DB_USER=") + s.backend->config(QStringLiteral("db_user")),
        QStringLiteral("DB_PASSWORD=") + s.backend->cluster().authenticatorPassword(),
        QStringLiteral("WORKER_POLL_MS=5000")};
    file.write(lines.join('\n').toUtf8() + '\n');
    return true;
}

class Workers {
public:
    explicit Workers(int n) {
        for (int i = 0; i < n; ++i) {
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->setStandardOutputFile(QProcess::nullDevice());
            p->start(workerBinary(), {QStringLiteral("--config"), run().workerConfig});
            p->waitForStarted();
            m_processes.push_back(std::move(p));
        }
    }
    ~Workers() {
        for (auto& p : m_processes) p->terminate();
        for (auto& p : m_processes)
            if (!p->waitForFinished(10000)) p->kill();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

QString jobInsert(int count, const QString& tag) {
    return QStringLiteral(
               "INSERT INTO public.generation_jobs (user_id, request) "
               "SELECT '%3', jsonb_build_object('topic', '%1 ' || i, 'language', 'English', 'card_count', 1, "
               "'generate_images', false, 'generate_audio', false) FROM generate_series(1, %2) i")
        .arg(tag)
        .arg(count)
        .arg(kBenchUser);
}

// Seconds for `workers` processes to clear kJobs jobs queued at once; -1 when they did not.
double clear(int workers, const QString& tag) {
    QSqlQuery insert(database());
    if (!insert.exec(jobInsert(kJobs, tag))) return -1;
    QElapsedTimer timer;
    timer.start();
    Workers w(workers);
    const QString done = QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status IN ('completed', 'failed') "
                                        "AND request->>'topic' LIKE '%1 %%'")
                             .arg(tag);
    while (scalar(done) < kJobs) {
        if (timer.elapsed() > 15 * 60 * 1000) return -1;
        spin(50);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // The previews these decks queued are made before the next run starts, so it starts on an
    // empty queue like this one.
    while (scalar(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status IN ('queued', 'running')")) > 0) {
        if (timer.elapsed() > 15 * 60 * 1000) return -1;
        spin(50);
    }
    const qint64 failed = scalar(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status = 'failed'"));
    if (failed > 0) fprintf(stderr, "bench_worker: %lld jobs failed\n", static_cast<long long>(failed));
    return seconds;
}

void BM_WorkerThroughput(benchmark::State& state) {
    for (auto _ : state) {
        const double one = clear(1, QStringLiteral("one"));
        const double four = clear(4, QStringLiteral("four"));
        state.SetIterationTime(one + four);
        state.counters["jobs"] = kJobs;
        state.counters["s_1_worker"] = one;
        state.counters["s_4_workers"] = four;
        state.counters["jobs_per_s_1"] = one > 0 ? kJobs / one : 0;
        state.counters["jobs_per_s_4"] = four > 0 ? kJobs / four : 0;
        state.counters["speedup_4_vs_1"] = four > 0 && one > 0 ? one / four : 0;
        state.counters["cores"] = QThread::idealThreadCount();
    }
}
BENCHMARK(BM_WorkerThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InsertToClaim(benchmark::State& state) {
    for (auto _ : state) {
        Workers w(4);
        spin(1500);  // the workers are listening and idle
        QElapsedTimer timer;
        timer.start();
        QSqlQuery insert(database());
        for (int i = 0; i < kProbes; ++i) {
            insert.exec(jobInsert(1, QStringLiteral("probe")));
            spin(20);
        }
        const QString claimed = QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE claimed_at IS NOT NULL "
                                               "AND request->>'topic' LIKE 'probe %'");
        while (scalar(claimed) < kProbes && timer.elapsed() < 120000) spin(50);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        std::vector<double> ms;
        QSqlQuery q(database());
        q.exec(QStringLiteral("SELECT extract(epoch FROM claimed_at - created_at) * 1000 FROM public.generation_jobs "
                              "WHERE claimed_at IS NOT NULL AND request->>'topic' LIKE 'probe %'"));
        while (q.next()) ms.push_back(q.value(0).toDouble());
        state.counters["probes"] = double(ms.size());
        state.counters["claim_p50_ms"] = benchsupport::percentile(ms, 0.5);
        state.counters["claim_p99_ms"] = benchsupport::percentile(ms, 0.99);
    }
}
BENCHMARK(BM_InsertToClaim)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        fprintf(stderr, "worker benchmark set-up failed: %s\n", qPrintable(run().error));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    database() = QSqlDatabase();
    run().backend->stop();
    return 0;
}
