// What the gateway does with a write's body before the database sees it: the body read as JSON and
// its keys checked against the table (an insert naming columns the table lacks is refused there,
// PGRST204). Two bodies, each at two sizes ten times apart:
//   BM_SignedInInsertKeys: one object of 5,000 and of 50,000 keys none of which is a column, as
//     any signed-in account may send;
//   BM_AnonymousBodyKeys: one object of 600 and of 6,000 keys, small enough for a write made
//     with the anon key alone.
// Counters: "small_ms" and "large_ms", the CPU time of the thread for one body (the fastest of at
// least five repetitions: on a shared machine wall time counts the waits for a core, which a
// longer run meets more often), "growth" = large / small. Work that grows with the body gives
// about 10; a lookup per key in a list of the keys gives 100.

#include "api_message.h"
#include "postgrest_sql.h"
#include "schema_cache.h"

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

SchemaSnapshot deckSchema() {
    SchemaSnapshot s;
    TableInfo t;
    t.name = QStringLiteral("notes");
    for (const char* name : {"id", "user_id", "title", "body", "created_at", "updated_at", "tags", "position"})
        t.columns.append(ColumnInfo{QString::fromLatin1(name), QStringLiteral("text")});
    t.primaryKey = {QStringLiteral("id")};
    s.tables.insert(t.name, t);
    return s;
}

QByteArray bodyOfKeys(int keys) {
    QByteArray text = "{";
    for (int i = 0; i < keys; ++i) {
        if (i > 0) text += ',';
        text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i % 10);
    }
    return text + '}';
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The milliseconds the gateway spends on one body: read, then built into an insert.
double handleOnce(const SchemaSnapshot& schema, const QByteArray& text) {
    const double start = threadCpuMs();
    const Json body = parseRequestJson(text);
    pgrst::WriteQuery q{QStringLiteral("notes"), {}, {}, false, 0};
    auto built = pgrst::buildInsert(schema, q, body, {}, pgrst::Prefer::Resolution::None, {});
    benchmark::DoNotOptimize(built);
    return threadCpuMs() - start;
}

double fastestMs(const SchemaSnapshot& schema, const QByteArray& text) {
    std::vector<double> times;
    double total = 0;
    // At least five runs, more while they are quick, at most a hundred.
    while (times.size() < 5 || (total < 1000 && times.size() < 100)) {
        times.push_back(handleOnce(schema, text));
        total += times.back();
    }
    return *std::min_element(times.begin(), times.end());
}

void growth(benchmark::State& state, int smallKeys) {
    const SchemaSnapshot schema = deckSchema();
    const QByteArray small = bodyOfKeys(smallKeys);
    const QByteArray large = bodyOfKeys(smallKeys * 10);
    double smallMs = 0, largeMs = 0;
    for (auto _ : state) {
        smallMs = fastestMs(schema, small);
        largeMs = fastestMs(schema, large);
        state.SetIterationTime(largeMs / 1000.0);
    }
    state.counters["small_bytes"] = double(small.size());
    state.counters["large_bytes"] = double(large.size());
    state.counters["small_ms"] = smallMs;
    state.counters["large_ms"] = largeMs;
    state.counters["growth"] = smallMs > 0 ? largeMs / smallMs : 0;
}

void BM_SignedInInsertKeys(benchmark::State& state) { growth(state, 5000); }
void BM_AnonymousBodyKeys(benchmark::State& state) { growth(state, 600); }

}  // namespace

BENCHMARK(BM_SignedInInsertKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnonymousBodyKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
