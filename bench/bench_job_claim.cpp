// A claim of the job queue with 10,000 finished jobs in the table and then with 100,000 (finished
// jobs are never pruned, and every worker claims at every poll and wake-up). Each round queues one
// job and claims it, as the worker does (service role, one transaction); the claim alone is timed.
// Baseline, measured in the same run at each size: one job's row read by its id. Counters:
// "claim_ms_10k" and "claim_ms_100k" (medians), "growth" = claim time at 100,000 / at 10,000,
// "base_ms_*" the baseline, "seq_scans_100k" how often one claim read the table sequentially.
// Everything runs in a throwaway cluster.

#include "pg_cluster.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 60;
const QString kClaimUser = QStringLiteral("b0000000-0000-4000-8000-0000000c1a17");

PgCluster& cluster() {
    static PgCluster c;
    return c;
}

bool exec(QSqlQuery& q, const QString& sql) {
    if (q.exec(sql)) return true;
    fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

// Finished jobs numbered [from, to), every end, the older the more.
bool seedFinished(QSqlQuery& q, int from, int to) {
    return exec(q, QStringLiteral("INSERT INTO public.generation_jobs (user_id, status, created_at, finished_at, claim_count) "
                                  "SELECT '%1', (ARRAY['completed', 'failed', 'canceled'])[1 + i % 3], now() - make_interval(secs => i), "
                                  "now(), 1 FROM generate_series(%2, %3) i")
                       .arg(kClaimUser)
                       .arg(from)
                       .arg(to - 1)) &&
           exec(q, QStringLiteral("ANALYZE public.generation_jobs"));
}

struct Figures {
    double claimMs = 0;
    double baseMs = 0;
    qint64 seqScans = 0;
};

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures measure(QSqlQuery& q) {
    Figures f;
    std::vector<double> claims;
    std::vector<double> reads;
    for (int i = 0; i < kRounds; ++i) {
        exec(q, QStringLiteral("INSERT INTO public.generation_jobs (id, user_id) VALUES ('bench-claim-%1', '%2')").arg(i).arg(kClaimUser));
        exec(q, QStringLiteral("BEGIN"));
        exec(q, QStringLiteral("SET LOCAL ROLE service_role"));
        exec(q, QStringLiteral("SELECT coalesce(sum(seq_scan), 0) FROM pg_stat_xact_user_tables WHERE relid = 'public.generation_jobs'::regclass"));
        const qint64 before = q.next() ? q.value(0).toLongLong() : 0;
        auto start = Clock::now();
        exec(q, QStringLiteral("SELECT id FROM public.claim_generation_job('bench', NULL, 300, 3)"));
        claims.push_back(msSince(start));
        exec(q, QStringLiteral("SELECT coalesce(sum(seq_scan), 0) FROM pg_stat_xact_user_tables WHERE relid = 'public.generation_jobs'::regclass"));
        f.seqScans = std::max(f.seqScans, (q.next() ? q.value(0).toLongLong() : 0) - before);
        exec(q, QStringLiteral("COMMIT"));
        start = Clock::now();
        exec(q, QStringLiteral("SELECT status FROM public.generation_jobs WHERE id = 'bench-claim-%1'").arg(i));
        reads.push_back(msSince(start));
        exec(q, QStringLiteral("DELETE FROM public.generation_jobs WHERE id = 'bench-claim-%1'").arg(i));
    }
    f.claimMs = median(claims);
    f.baseMs = median(reads);
    return f;
}

void BM_JobClaim(benchmark::State& state) {
    QSqlDatabase db = cluster().connect();
    QSqlQuery q(db);
    Figures small, large;
    for (auto _ : state) {
        if (!exec(q, QStringLiteral("INSERT INTO auth.users (id, email) VALUES ('%1', 'claims@example.test') ON CONFLICT DO NOTHING")
                         .arg(kClaimUser)) ||
            !seedFinished(q, 0, 10000)) {
            state.SkipWithError("seeding 10,000 jobs failed");
            return;
        }
        small = measure(q);
        if (!seedFinished(q, 10000, 100000)) {
            state.SkipWithError("seeding 100,000 jobs failed");
            return;
        }
        large = measure(q);
        state.SetIterationTime(large.claimMs / 1000.0);
    }
    state.counters["claim_ms_10k"] = small.claimMs;
    state.counters["claim_ms_100k"] = large.claimMs;
    state.counters["growth"] = small.claimMs > 0 ? large.claimMs / small.claimMs : 0;
    state.counters["base_ms_10k"] = small.baseMs;
    state.counters["base_ms_100k"] = large.baseMs;
    state.counters["ratio_100k"] = large.baseMs > 0 ? large.claimMs / large.baseMs : 0;
    state.counters["seq_scans_100k"] = double(large.seqScans);
}
BENCHMARK(BM_JobClaim)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!cluster().start()) {
        fprintf(stderr, "job claim benchmark set-up failed: %s\n", qPrintable(cluster().error()));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cluster().stop();
    return 0;
}
