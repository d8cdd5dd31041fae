// The gateway's peak memory under hostile clients, against its peak under working ones. A gateway
// with its default settings serves fifty working clients (each in turn: health, a read, a small
// anonymous write, a 20 kB write by the service role) for a few seconds: its peak resident memory
// (VmHWM) is the normal peak. Then, on a gateway started afresh and warmed the same way for each,
// its peak reset (/proc/PID/clear_refs), fifty clients at once do one of:
//   keyless: send an 8 MiB body without a key;
//   anonymous: send an 8 MiB body with the anon key alone;
//   unread: ask for a 6 MiB answer and never read it;
//   arrays: (sixteen of them) insert 8 MiB of zeros in one JSON array, as the service role;
//   connections: open as many connections from one address as it lets them (up to 2,000).
// Counters: "normal_mib", and for each attack "<attack>_mib" (its peak) and "<attack>_ratio" = its
// peak / the normal peak (goal: at most 3).

#include "bench_support.h"
#include "gateway_fixture.h"
#include "gateway_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kClients = 50;

qint64 peakBytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// From here the peak counts from the memory the process holds now.
void resetPeak(qint64 pid) {
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

std::unique_ptr<QTcpSocket> connectTo(quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->setReadBufferSize(4096);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    if (!openRaw(*socket, port)) return nullptr;
    return socket;
}

// Sends each socket's `left` bytes of body in pieces as it takes them, reading and dropping what
// comes back, for `ms`.
void pushOut(std::vector<std::unique_ptr<QTcpSocket>>& sockets, std::vector<qint64>& left, int ms) {
    const QByteArray piece(256 * 1024, ' ');
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        for (size_t i = 0; i < sockets.size(); ++i) {
            QTcpSocket* s = sockets[i].get();
            if (!s || s->state() != QAbstractSocket::ConnectedState) continue;
            if (left[i] > 0 && s->bytesToWrite() < piece.size()) {
                const qint64 n = std::min<qint64>(left[i], piece.size());
                s->write(piece.constData(), n);
                left[i] -= n;
            }
            s->waitForBytesWritten(1);
            s->readAll();
        }
        QThread::msleep(5);
    }
}

void working(GatewayFixture& backend, int ms) {
    const quint16 port = quint16(backend.url().port());
    const QString anonKey = backend.anonKey();
    const QByteArray service = backend.serviceRoleKey().toUtf8();
    static std::atomic<int> next{1};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            QElapsedTimer timer;
            timer.start();
            const QList<QByteArray> asService{"Authorization: Bearer " + service};
            while (timer.elapsed() < ms) {
                rawRequest(port, anonKey, "GET", "/auth/v1/health", {});
                rawRequest(port, anonKey, "GET", "/rest/v1/bench_budget?select=id,body&id=lt.50", {});
                rawRequest(port, anonKey, "POST", "/rest/v1/bench_budget", {},
                           "{\"id\":" + QByteArray::number(1000000 + next++) + ",\"body\":\"anonymous\"}");
                rawRequest(port, QString::fromUtf8(service), "POST", "/rest/v1/bench_budget", asService,
                           "{\"id\":" + QByteArray::number(1000000 + next++) + ",\"body\":\"" + QByteArray(20000, char('a' + c % 26)) + "\"}");
            }
        });
    }
    for (auto& t : clients) t.join();
}

void BM_GatewayPeakUnderAttack(benchmark::State& state) {
    GatewayFixture backend(benchsupport::backendBinary());
    if (!backend.start()) {
        state.SkipWithError(qPrintable(backend.error()));
        return;
    }
    if (!backend.exec(QStringLiteral("CREATE TABLE public.bench_budget (id bigint PRIMARY KEY, payload jsonb, body text)")) ||
        !backend.exec(QStringLiteral("INSERT INTO public.bench_budget SELECT g, NULL, 'note ' || g FROM generate_series(1, 49) g")) ||
        !backend.exec(QStringLiteral("INSERT INTO public.bench_budget VALUES (0, NULL, repeat('a', 6 * 1024 * 1024))")) ||
        !backend.exec(QStringLiteral("GRANT SELECT, INSERT ON public.bench_budget TO anon, service_role"))) {
        state.SkipWithError("cannot set up the database");
        return;
    }
    const QString anonKey = backend.anonKey();
    const QByteArray service = backend.serviceRoleKey().toUtf8();
    const qint64 maxBody = 8 * kMiB;

    for (auto _ : state) {
        // Each case on a gateway started afresh and warmed by the working clients (every thread has
        // its sessions), its peak counted from there.
        const auto fresh = [&]() -> qint64 {
            backend.killGateway();
            if (!backend.restartGateway()) return -1;
            working(backend, 1000);
            const qint64 pid = backend.processId();
            resetPeak(pid);
            return pid;
        };
        qint64 pid = fresh();
        if (pid <= 0) {
            state.SkipWithError("the gateway did not start again");
            return;
        }
        working(backend, 4000);
        const qint64 normal = peakBytes(pid);
        state.counters["normal_mib"] = double(normal) / double(kMiB);

        for (const char* attack : {"keyless", "anonymous", "unread", "arrays", "connections"}) {
            pid = fresh();
            if (pid <= 0) {
                state.SkipWithError("the gateway did not start again");
                return;
            }
            const quint16 port = quint16(backend.url().port());
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            std::vector<qint64> left;
            const QByteArray kind(attack);
            const int count = kind == "arrays" ? 16 : kind == "connections" ? 2000 : kClients;
            QByteArray zeros;
            if (kind == "arrays") {
                zeros = "[0";
                zeros.reserve(maxBody);
                while (zeros.size() < maxBody - 40) zeros += ",0";
                zeros += ']';
            }
            for (int i = 0; i < count; ++i) {
                auto socket = connectTo(port);
                if (!socket) break;
                left.push_back(0);
                if (kind == "keyless" || kind == "anonymous") {
                    QList<QByteArray> headers{"Content-Type: application/json"};
                    if (kind == "anonymous") headers << "apikey: " + anonKey.toUtf8();
                    socket->write(rawRequestHead("POST", "/rest/v1/bench_budget", headers, maxBody));
                    left.back() = maxBody;  // the whole body, as the gateway takes it
                } else if (kind == "unread") {
                    socket->write(rawRequestHead("GET", "/rest/v1/bench_budget?id=eq.0&select=body", {"apikey: " + anonKey.toUtf8()}, -1));
                } else if (kind == "arrays") {
                    const QByteArray body = "{\"id\":" + QByteArray::number(2000000 + i) + ",\"payload\":" + zeros + '}';
                    socket->write(rawRequestHead("POST", "/rest/v1/bench_budget",
                                                 {"apikey: " + service, "Authorization: Bearer " + service, "Content-Type: application/json"},
                                                 body.size()) +
                                  body);
                }
                socket->flush();
                sockets.push_back(std::move(socket));
            }
            pushOut(sockets, left, 10000);
            // Health, from another client address.
            const bool healthy = rawRequest(port, anonKey, "GET", "/auth/v1/health", {}, {}, QStringLiteral("127.0.0.2")).status == 200;
            const qint64 peak = peakBytes(pid);
            state.counters[std::string(attack) + "_mib"] = double(peak) / double(kMiB);
            state.counters[std::string(attack) + "_ratio"] = double(peak) / double(normal);
            if (!healthy) state.counters[std::string(attack) + "_health_failed"] = 1;
        }
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_GatewayPeakUnderAttack)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
