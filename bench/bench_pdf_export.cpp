// Exporting a 320-card deck with pictures to PDF, as a ratio to the baseline of painting the same
// pages (same layout code, same pictures decoded) onto plain images at 72 dpi, measured in the
// same run. Runs on the offscreen platform.
//
// BM_ExportStall/<cards>/<mode>: a text-only deck of 10,000 or 100,000 cards exported the way the
// deck page does (DeckPdfBuilder::build, awaited in the event loop) while a 1 ms timer stands in
// for the window's events. Counters: "stall_ms" = the longest the UI thread went without serving
// that timer during the export, "blocking_ms" = the same document made in one call (buildNow, how
// the export ran before: the whole of it one stall), "idle_stall_ms" = the longest gap of the same
// timer with nothing to do (the baseline), "export_s" = the export's wall time, "growth" (at
// 100,000) = stall_ms / the 10,000-card run's.

#include "services/deck_pdf_builder.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

constexpr int kCards = 320;

QByteArray picture(int seed) {
    QImage image(512, 512, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 512, 512);
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 160, 220));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 200, 120));
    p.fillRect(image.rect(), gradient);
    QRandomGenerator random{quint32(seed)};
    for (int i = 0; i < 12; ++i) {
        p.setBrush(QColor::fromHsv(int(random.bounded(360)), 180, 230));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(random.bounded(512.0), random.bounded(512.0)), 20 + random.bounded(60.0), 20 + random.bounded(60.0));
    }
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

const DeckDraft& deck() {
    static const DeckDraft d = [] {
        DeckDraft draft{.topic = QStringLiteral("Benchmark deck"),
                        .difficulty = QStringLiteral("Beginner"),
                        .focus = QStringLiteral("Everyday words"),
                        .language = QStringLiteral("Spanish"),
                        .generatedAt = Timestamp::nowUtc()};
        // Every card its own picture, as a generated deck carries them.
        for (int i = 0; i < kCards; ++i) {
            draft.cards << FlashcardDraft{.id = QString::number(i),
                                          .question = QStringLiteral("la palabra número %1").arg(i + 1),
                                          .answer = QStringLiteral("the word number %1, with a short example sentence").arg(i + 1),
                                          .imageBytes = picture(i)};
        }
        return draft;
    }();
    return d;
}

// Each page on its own image, as a renderer that shows pages would paint them.
class ImageCanvas final : public DeckPdfCanvas {
public:
    QPainter& nextPage() override {
        if (m_painter.isActive()) m_painter.end();
        m_page = QImage(QSize(596, 842), QImage::Format_ARGB32_Premultiplied);
        m_page.setDotsPerMeterX(2835);  // 72 dpi: one pixel per point
        m_page.setDotsPerMeterY(2835);
        m_page.fill(Qt::white);
        ++pages;
        m_painter.begin(&m_page);
        m_painter.setRenderHint(QPainter::Antialiasing);
        m_painter.translate(kMargin, kMargin);
        return m_painter;
    }
    ~ImageCanvas() override {
        if (m_painter.isActive()) m_painter.end();
    }
    int pages = 0;

private:
    QImage m_page;
    QPainter m_painter;
};

DeckPdfOptions options(int mode) {
    return mode == 0 ? DeckPdfOptions{} : DeckPdfOptions{DeckPdfLayoutMode::Grid, 3, 3, DeckPdfCardContent::Full};
}

double paintToImages(int mode) {
    const auto start = std::chrono::steady_clock::now();
    ImageCanvas canvas;
    DeckPdfBuilder().paint(deck(), options(mode), canvas);
    benchmark::DoNotOptimize(canvas.pages);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PaintPagesToImages(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(paintToImages(int(state.range(0))));
}

void BM_ExportPdf(benchmark::State& state) {
    const int mode = int(state.range(0));
    double baseline = 0;
    for (int i = 0; i < 2; ++i) baseline += paintToImages(mode);
    baseline /= 2;
    double total = 0;
    qint64 runs = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const DeckPdfDocument document = DeckPdfBuilder().buildNow(deck(), options(mode));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        bytes = document.bytes.size();
    }
    state.counters["ratio_to_images"] = (total / double(runs)) / baseline;
    state.counters["pdf_mib"] = double(bytes) / (1024.0 * 1024.0);
}

DeckDraft textDeck(int cards) {
    DeckDraft draft{.topic = QStringLiteral("Large deck"),
                    .difficulty = QStringLiteral("Beginner"),
                    .focus = QStringLiteral("Everyday words"),
                    .language = QStringLiteral("Spanish"),
                    .generatedAt = Timestamp::nowUtc()};
    draft.cards.reserve(cards);
    for (int i = 0; i < cards; ++i) {
        draft.cards << FlashcardDraft{.id = QString::number(i),
                                      .question = QStringLiteral("la palabra número %1").arg(i + 1),
                                      .answer = QStringLiteral("the word number %1, with a short example sentence").arg(i + 1)};
    }
    return draft;
}

// The longest gap between ticks of a 1 ms timer while `running` holds, in ms.
template <typename Running>
double longestGap(Running running) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticks.start();
    while (running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    longest = std::max(longest, clock.nsecsElapsed() - last);
    return double(longest) / 1e6;
}

std::map<int, double> g_stalls;

void BM_ExportStall(benchmark::State& state) {
    const int cards = int(state.range(0));
    const DeckDraft draft = textDeck(cards);
    const DeckPdfOptions chosen = options(int(state.range(1)));
    QElapsedTimer blocking;
    blocking.start();
    const qsizetype blockingBytes = DeckPdfBuilder().buildNow(draft, chosen).bytes.size();
    const double blockingMs = double(blocking.nsecsElapsed()) / 1e6;
    QElapsedTimer idleFor;
    idleFor.start();
    const double idle = longestGap([&] { return idleFor.elapsed() < 500; });
    double stall = 0;
    double seconds = 0;
    qsizetype bytes = 0;
    for (auto _ : state) {
        bool done = false;
        QElapsedTimer wall;
        wall.start();
        auto run = [&]() -> QCoro::Task<> {
            const DeckPdfDocument document = co_await DeckPdfBuilder().build(draft, chosen);
            bytes = document.bytes.size();
            done = true;
        };
        auto task = run();
        stall = longestGap([&] { return !done; });
        seconds = double(wall.nsecsElapsed()) / 1e9;
    }
    state.counters["stall_ms"] = stall;
    state.counters["blocking_ms"] = blockingMs;
    state.counters["idle_stall_ms"] = idle;
    state.counters["export_s"] = seconds;
    state.counters["same_size"] = bytes == blockingBytes ? 1 : 0;
    g_stalls[cards * 10 + int(state.range(1))] = stall;
    if (cards == 100'000 && g_stalls.contains(10'000 * 10 + int(state.range(1)))) {
        state.counters["growth"] = stall / g_stalls[10'000 * 10 + int(state.range(1))];
    }
}

}  // namespace

BENCHMARK(BM_ExportStall)->ArgsProduct({{10'000, 100'000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintPagesToImages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExportPdf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    DeckPdfBuilder::loadThemeData();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
