// Other clients of the gateway while its storage disk is slow. A gateway runs in this process (its
// own thread) on a throwaway cluster; two clients upload 256 kB objects one after another the whole
// time, and every flush of what they send takes the stall (through the flush seam). Meanwhile one
// client times health and a data read, each on a fresh connection, only while a flush is stalled.
// The baseline, in the same run and under the same uploads, has no stall (the flush as the disk
// makes it). Stalls of 100 ms and of 1 s, ten times apart: counters give the median and 99th
// percentile of the other clients' latency with no stall and with each stall, the medians' ratios
// to the baseline ("ratio_100ms", "ratio_1s", about 1 when nothing but storage waits on the disk;
// "ratio_1s_p99" of the 99th percentiles) and the growth of the median from the short stall to the
// long one ("growth", about 1; about 10 when the event loop waits on the flush).

#include "bench_support.h"
#include "disk_write.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "local_gateway.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kSamples = 60;  // per phase: health and data read alternately
constexpr int kUploadBytes = 256 * 1024;

std::atomic<int> g_stallMs{0};
std::atomic<int> g_inFlush{0};

int stalledFlush(int fd) {
    const int ms = g_stallMs.load();
    if (ms > 0) {
        ++g_inFlush;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        --g_inFlush;
    }
    return ::fdatasync(fd);
}

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

// Health and a data read, each timed only while a flush is stalled (when one is asked for).
Latency otherClients(quint16 port, const QString& anonKey, bool duringStall) {
    std::vector<double> ms;
    for (int i = 0; i < kSamples; ++i) {
        if (duringStall) {
            QElapsedTimer waited;
            waited.start();
            while (g_inFlush.load() == 0 && waited.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const QByteArray path = i % 2 ? QByteArray("/rest/v1/bench_notes?select=id,body") : QByteArray("/auth/v1/health");
        QElapsedTimer timer;
        timer.start();
        const RawReply reply = rawRequest(port, anonKey, "GET", path, {});
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (reply.status != 200) return {-1, -1};
    }
    return {benchsupport::percentile(ms, 0.5), benchsupport::percentile(ms, 0.99)};
}

void BM_OthersDuringSlowFlush(benchmark::State& state) {
    GatewayFixture backend(benchsupport::backendBinary());
    if (!backend.start()) {
        state.SkipWithError(qPrintable(backend.error()));
        return;
    }
    if (!backend.exec(QStringLiteral("INSERT INTO storage.buckets (id, name, public) VALUES ('bench-disk', 'bench-disk', false)")) ||
        !backend.exec(QStringLiteral("CREATE TABLE public.bench_notes (id int PRIMARY KEY, body text)")) ||
        !backend.exec(QStringLiteral("INSERT INTO public.bench_notes SELECT g, 'note ' || g FROM generate_series(1, 20) g")) ||
        !backend.exec(QStringLiteral("GRANT SELECT ON public.bench_notes TO anon"))) {
        state.SkipWithError("cannot set up the database");
        return;
    }
    testsupport::LocalGateway gateway;
    QString error;
    if (!gateway.start(backend.configValues(), &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    diskwrite::setFlushCall(stalledFlush);
    const quint16 port = gateway.port();
    const QString anonKey = backend.anonKey();
    const QByteArray service = backend.serviceRoleKey().toUtf8();

    std::atomic<bool> uploading{true};
    std::atomic<int> failedUploads{0};
    std::vector<std::thread> uploaders;
    for (int u = 0; u < 2; ++u) {
        uploaders.emplace_back([&, u] {
            const QByteArray body(kUploadBytes, char('a' + u));
            for (int n = 0; uploading.load(); ++n) {
                const QByteArray path = "/storage/v1/object/bench-disk/u" + QByteArray::number(u) + "-" + QByteArray::number(n % 8);
                QTcpSocket socket;
                if (!openRaw(socket, port)) {
                    ++failedUploads;
                    continue;
                }
                socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey.toUtf8() + "\r\nAuthorization: Bearer " +
                             service + "\r\nx-upsert: true\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\n\r\n" + body);
                if (readRawReply(socket).status != 200) ++failedUploads;
            }
        });
    }

    Latency base, short_, long_;
    otherClients(port, anonKey, false);  // warm: every thread has its database connection
    for (auto _ : state) {
        g_stallMs = 0;
        base = otherClients(port, anonKey, false);
        g_stallMs = 100;
        short_ = otherClients(port, anonKey, true);
        g_stallMs = 1000;
        long_ = otherClients(port, anonKey, true);
        g_stallMs = 0;
        state.SetIterationTime(0.001 * (base.p50 + short_.p50 + long_.p50));
    }
    uploading = false;
    for (auto& t : uploaders) t.join();
    diskwrite::setFlushCall(nullptr);
    if (base.p50 < 0 || short_.p50 < 0 || long_.p50 < 0 || failedUploads.load() > 0) {
        state.SkipWithError("a request failed");
        return;
    }
    state.counters["base_p50_ms"] = base.p50;
    state.counters["base_p99_ms"] = base.p99;
    state.counters["stall100ms_p50_ms"] = short_.p50;
    state.counters["stall100ms_p99_ms"] = short_.p99;
    state.counters["stall1s_p50_ms"] = long_.p50;
    state.counters["stall1s_p99_ms"] = long_.p99;
    state.counters["ratio_100ms"] = short_.p50 / base.p50;
    state.counters["ratio_1s"] = long_.p50 / base.p50;
    state.counters["ratio_1s_p99"] = long_.p99 / base.p99;
    state.counters["growth"] = long_.p50 / short_.p50;
}
BENCHMARK(BM_OthersDuringSlowFlush)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
