// Cutting a 2048x2048 grid image into g x g PNG tiles, as a ratio to the baseline of decoding the
// same image and encoding it once as a whole PNG, measured in the same run.

#include "services/image_grid_splitter.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr int kSide = 2048;

// Smooth gradients with mild noise: closer to a generated illustration than flat colour (which
// compresses to nothing) or pure noise (which does not compress at all).
const QByteArray& gridImagePng() {
    static const QByteArray bytes = [] {
        QImage image(kSide, kSide, QImage::Format_RGB32);
        QRandomGenerator random(42);
        for (int y = 0; y < kSide; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < kSide; ++x) {
                const int noise = int(random.bounded(12));
                line[x] = qRgb((x / 8 + noise) & 0xff, (y / 8 + noise) & 0xff, ((x + y) / 16 + noise) & 0xff);
            }
        }
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "png").write(image);
        return out;
    }();
    return bytes;
}

QByteArray decodeAndReencodeWhole(const QByteArray& png) {
    const QImage image = QImage::fromData(png);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return out;
}

double secondsPerRun(auto&& work, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_DecodeEncodeWhole(benchmark::State& state) {
    const QByteArray& png = gridImagePng();
    for (auto _ : state) benchmark::DoNotOptimize(decodeAndReencodeWhole(png));
    state.counters["input_kib"] = double(png.size()) / 1024.0;
}

void BM_SplitGrid(benchmark::State& state) {
    const int grid = int(state.range(0));
    const QByteArray& png = gridImagePng();
    const double baseline = secondsPerRun([&] { benchmark::DoNotOptimize(decodeAndReencodeWhole(png)); }, 3);

    double total = 0;
    qint64 runs = 0;
    qint64 tileBytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QList<QByteArray> tiles = splitImageGrid(png, grid, grid);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        tileBytes = 0;
        for (const QByteArray& t : tiles) tileBytes += t.size();
        benchmark::DoNotOptimize(tiles);
    }
    state.counters["ratio_to_whole"] = (total / double(runs)) / baseline;
    state.counters["tiles_kib"] = double(tileBytes) / 1024.0;
}

}  // namespace

BENCHMARK(BM_DecodeEncodeWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SplitGrid)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
