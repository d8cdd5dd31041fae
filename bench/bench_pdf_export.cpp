// Exporting a 320-card deck with pictures to PDF, as a ratio to the baseline of painting the same
// pages (same layout code, same pictures decoded) onto plain images at 72 dpi, measured in the
// same run. Runs on the offscreen platform.
//
// BM_ExportStall/<cards>/<mode>: the deck page of a text-only deck of 10,000 or 100,000 cards in a
// window, exported as the learner does it: "Export" pressed in the sheet, the document built, the
// save dialog (answered at once) and the file written, while a 1 ms timer stands in for the
// window's input. Counters: "stall_ms" = the longest the UI thread went without serving that timer
// from the press to the file written, "stall_cpu_ms" = the most CPU the UI thread spent between
// two ticks (the same gap without the time a loaded machine gave other processes),
// "idle_stall_ms" = the longest gap of the same timer with nothing to do (the baseline, same run),
// "stall_over_idle" = stall_ms over it, "dialog_s" = the press to
// the save dialog, "written_s" = the press to the file written, "growth" (at 100,000) =
// stall_cpu_ms over the 10,000-card run's.
// BM_PreviewStall/<cards>/0: the same for "Preview": the press to the preview's pages shown and
// 300 ms of them on screen; "shown_s" = the press to the pages shown.
// BM_PreviewStall/<cards>/1: far jumps: once the whole document is in ("whole_s" = the press to
// the bar's "Laying out pages..." gone), the scroll bar dragged to the middle page and then to
// the last: "stall_ms"/"stall_cpu_ms" = the longest gap of the UI thread's timer from a jump to its
// page drawn (the worse jump), "jump_shown_ms" = the longer of the two from the jump to the page
// drawn, "stall_over_idle" as above.
// A third argument of 1 runs either on a crowded machine: the process held to two cores
// (sched_setaffinity, every thread) that a busy neighbour process, spinning at the same priority,
// shares with it; the goal there is a longest stall of at most 100 ms. There "machine_lost_ms" =
// the most time the neighbour was charged for in one turn of its loop (one read of its CPU clock,
// microseconds) while the case was measured: time the machine took from the core it was on. The
// host of a virtual machine that reports no steal time does that when it is busy (about 100 ms at
// once on this project's machine), and charges it to whatever thread the core was running: when
// that is the UI thread, stall_cpu_ms shows it as if the UI thread had worked. The neighbour sees
// only what is taken from its own core, so a figure near 0 does not rule that out.

#include "bench_widgets.h"
#include "auth_test_backend.h"
#include "test_app_state.h"
#include "cpu_sets.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "screens/deck_detail/pdf_export.h"
#include "services/deck_pdf_builder.h"
#include "state/app_settings.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScrollBar>
#include <QAbstractScrollArea>
#include <QTemporaryDir>
#include <QImage>
#include <QPainter>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include <QDir>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The process on two of its cores, every thread of it, with a neighbour process spinning on the
// same two; both undone at the end. The neighbour notes the longest its own CPU clock moved in one
// turn of its loop: no turn of it takes a millisecond of its own, so such a turn is time the
// machine took from its core and charged to it.
class Crowd {
public:
    explicit Crowd(bool on) {
        if (!on || sched_getaffinity(0, sizeof(m_before), &m_before) != 0 || CPU_COUNT(&m_before) < 2) return;
        void* shared = mmap(nullptr, sizeof(std::atomic<qint64>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        m_lostNs = new (shared) std::atomic<qint64>(0);
        const cpu_set_t two = cpu_sets::firstOf(m_before, 2);
        pinAll(two);
        m_neighbour = fork();
        if (m_neighbour == 0) {
            for (qint64 last = ownNs();;) {
                const qint64 now = ownNs();
                if (now - last > m_lostNs->load(std::memory_order_relaxed)) m_lostNs->store(now - last, std::memory_order_relaxed);
                last = now;
            }
        }
        m_on = true;
    }
    ~Crowd() {
        if (m_neighbour > 0) {
            kill(m_neighbour, SIGKILL);
            waitpid(m_neighbour, nullptr, 0);
        }
        if (m_lostNs) munmap(m_lostNs, sizeof(*m_lostNs));
        if (m_on) pinAll(m_before);
    }
    bool on() const { return m_on; }
    // The neighbour's note starts again (at the start of what is measured).
    void restartLost() const {
        if (m_lostNs) m_lostNs->store(0, std::memory_order_relaxed);
    }
    // The longest turn of the neighbour's loop since, in ms.
    double lostMs() const { return m_lostNs ? double(m_lostNs->load(std::memory_order_relaxed)) / 1e6 : 0; }

private:
    static qint64 ownNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    static void pinAll(const cpu_set_t& set) {
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            sched_setaffinity(pid_t(task.toInt()), sizeof(set), &set);
    }
    cpu_set_t m_before{};
    pid_t m_neighbour = -1;
    std::atomic<qint64>* m_lostNs = nullptr;
    bool m_on = false;
};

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

using benchwidgets::Gap;
using benchwidgets::longestGap;

// The deck page of a `cards`-card text deck in a window, the save dialog answered at once with a
// file in a folder of its own.
struct ExportPage {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AppSettings settings;
    AuthTestBackend auth;
    Navigator navigator;
    DeckDetailScreen* screen = nullptr;
    QString target = dir.filePath(QStringLiteral("export.pdf"));
    bool asked = false;

    explicit ExportPage(int cards) {
        DeckDraft draft = textDeck(cards);
        draft.remoteId = std::nullopt;
        DeckLibraryItem item{.title = draft.topic, .cards = draft.displayCardCount(), .status = QStringLiteral("Review"),
                             .createdAt = draft.generatedAt};
        item.draft = std::move(draft);
        PdfSavePlatform::setSaveDialog([this](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            asked = true;
            // A copy: the coroutine's return moves from what it is given.
            QString chosen = target;
            co_return chosen;
        });
        navigator.setRoot(new QWidget);
        navigator.resize(1200, 900);
        navigator.show();
        screen = new DeckDetailScreen(item, appState.get(), &settings, &auth.auth(), nullptr, nullptr, &clock);
        navigator.push(screen);
        screen->flushRefresh();
        settle(300);
    }
    ~ExportPage() { PdfSavePlatform::setSaveDialog({}); }

    static void settle(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    Overlay* overlay() const {
        auto* host = OverlayHost::find(screen);
        return host ? host->topOverlay() : nullptr;
    }
    // "Export PDF" pressed and the sheet shown, with the layout chosen.
    Overlay* openSheet(const DeckPdfOptions& chosen) {
        screen->findChild<QPushButton*>(QStringLiteral("detail.exportPdf"))->click();
        while (!overlay()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        Overlay* sheet = overlay();
        if (chosen.layoutMode == DeckPdfLayoutMode::Grid) {
            emit sheet->findChild<SegmentedButton*>(QStringLiteral("pdfSheet.layout"))->segmentChosen(1);
            sheet->findChild<QComboBox*>(QStringLiteral("pdfSheet.rows"))->setCurrentIndex(chosen.rows - 2);
            sheet->findChild<QComboBox*>(QStringLiteral("pdfSheet.columns"))->setCurrentIndex(chosen.columns - 2);
        }
        settle(400);
        return sheet;
    }
};

double idleBaseline() {
    static const double idle = [] {
        QElapsedTimer idleFor;
        idleFor.start();
        return longestGap([&] { return idleFor.elapsed() < 500; }).wallMs;
    }();
    return idle;
}

std::map<int, double> g_stalls;

void reportGrowth(benchmark::State& state, int cards, int key, double stall) {
    g_stalls[key] = stall;
    if (cards == 100'000 && g_stalls.contains(key - 90'000 * 10)) state.counters["growth"] = stall / g_stalls[key - 90'000 * 10];
}

// From "Export" pressed in the sheet to the file written: the document built, the save dialog
// asked (answered at once) and the bytes on disk.
void BM_ExportStall(benchmark::State& state) {
    const int cards = int(state.range(0));
    const DeckPdfOptions chosen = options(int(state.range(1)));
    const double idle = idleBaseline();
    ExportPage page(cards);
    const Crowd crowd(state.range(2) == 1);
    Gap stall;
    double dialogSeconds = 0, seconds = 0;
    for (auto _ : state) {
        QFile::remove(page.target);
        page.asked = false;
        Overlay* sheet = page.openSheet(chosen);
        QElapsedTimer wall;
        wall.start();
        crowd.restartLost();
        QTimer::singleShot(0, sheet, [sheet] { sheet->findChild<QPushButton*>(QStringLiteral("pdfSheet.export"))->click(); });
        stall = longestGap([&] { return page.screen->isExporting() || wall.elapsed() < 50; },
                           [&] {
                               if (page.asked && dialogSeconds == 0) dialogSeconds = double(wall.nsecsElapsed()) / 1e9;
                           });
        seconds = double(wall.nsecsElapsed()) / 1e9;
    }
    const double lostMs = crowd.lostMs();
    state.counters["stall_ms"] = stall.wallMs;
    state.counters["stall_cpu_ms"] = stall.cpuMs;
    state.counters["idle_stall_ms"] = idle;
    state.counters["stall_over_idle"] = stall.wallMs / std::max(idle, 0.001);
    state.counters["dialog_s"] = dialogSeconds;
    state.counters["written_s"] = seconds;
    state.counters["written"] = QFileInfo(page.target).size() > 1000 ? 1 : 0;
    const QStringList messages = SnackbarHost::of(page.screen)->shownMessages();
    if (!messages.isEmpty()) state.SetLabel(messages.last().toStdString());
    state.counters["crowded"] = crowd.on() ? 1 : 0;
    if (crowd.on()) state.counters["machine_lost_ms"] = lostMs;
    if (!crowd.on()) reportGrowth(state, cards, cards * 10 + int(state.range(1)), stall.cpuMs);
}

// From "Preview" pressed in the sheet to the preview's pages shown (and 300 ms of them on screen),
// or, for the far jumps, on to the whole document and two jumps across it.
void BM_PreviewStall(benchmark::State& state) {
    const int cards = int(state.range(0));
    const bool jumps = state.range(1) == 1;
    const double idle = idleBaseline();
    ExportPage page(cards);
    const Crowd crowd(state.range(2) == 1);
    Gap stall;
    double seconds = 0, wholeSeconds = 0, jumpShownMs = 0;
    for (auto _ : state) {
        Overlay* sheet = page.openSheet(DeckPdfOptions{});
        QElapsedTimer wall;
        wall.start();
        crowd.restartLost();
        QTimer::singleShot(0, sheet, [sheet] { sheet->findChild<QPushButton*>(QStringLiteral("pdfSheet.preview"))->click(); });
        QElapsedTimer shownFor;
        const auto previewPage = [&]() -> QWidget* { return page.navigator.depth() == 3 ? page.navigator.currentPage() : nullptr; };
        const auto view = [&]() -> QAbstractScrollArea* {
            QWidget* preview = previewPage();
            return preview ? preview->findChild<QAbstractScrollArea*>(QStringLiteral("pdfPreview.view")) : nullptr;
        };
        const auto shown = [&] { return view() && view()->isVisible(); };
        const Gap opening = longestGap([&] { return !shownFor.isValid() || shownFor.elapsed() < 300; },
                                       [&] {
                                           if (!shownFor.isValid() && shown()) {
                                               seconds = double(wall.nsecsElapsed()) / 1e9;
                                               shownFor.start();
                                           }
                                       });
        if (!jumps) {
            stall = opening;
        } else {
            const auto layingOut = [&] {
                QWidget* progress = previewPage() ? previewPage()->findChild<QWidget*>(QStringLiteral("pdfPreview.progress")) : nullptr;
                return progress && progress->isVisible();
            };
            while (layingOut()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            wholeSeconds = double(wall.nsecsElapsed()) / 1e9;
            ExportPage::settle(300);
            QScrollBar* bar = view()->verticalScrollBar();
            for (const int target : {bar->maximum() / 2, bar->maximum()}) {
                QElapsedTimer jump;
                bool jumped = false;
                // The jump and its first frame at once, as a drag shows it. A view that draws its
                // pages elsewhere says when those in sight are drawn; one without that word drew
                // them in that frame.
                QTimer::singleShot(0, view(), [&, target] {
                    if (view()->property("pagesInSightDrawn").isValid()) view()->setProperty("pagesInSightDrawn", false);
                    jump.start();
                    bar->setValue(target);
                    view()->viewport()->repaint();
                    jumped = true;
                });
                const auto drawn = [&] {
                    const QVariant said = view()->property("pagesInSightDrawn");
                    return !said.isValid() || said.toBool();
                };
                const Gap gap = longestGap([&] { return !jumped || !drawn(); });
                jumpShownMs = std::max(jumpShownMs, double(jump.nsecsElapsed()) / 1e6);
                stall.wallMs = std::max(stall.wallMs, gap.wallMs);
                stall.cpuMs = std::max(stall.cpuMs, gap.cpuMs);
                ExportPage::settle(100);
            }
        }
        page.navigator.pop();
        sheet->dismiss();
        ExportPage::settle(300);
    }
    const double lostMs = crowd.lostMs();
    state.counters["stall_ms"] = stall.wallMs;
    state.counters["stall_cpu_ms"] = stall.cpuMs;
    state.counters["idle_stall_ms"] = idle;
    state.counters["stall_over_idle"] = stall.wallMs / std::max(idle, 0.001);
    state.counters["shown_s"] = seconds;
    if (jumps) {
        state.counters["whole_s"] = wholeSeconds;
        state.counters["jump_shown_ms"] = jumpShownMs;
    }
    state.counters["crowded"] = crowd.on() ? 1 : 0;
    if (crowd.on()) state.counters["machine_lost_ms"] = lostMs;
    if (!crowd.on()) reportGrowth(state, cards, cards * 10 + 9 - int(state.range(1)) * 2, stall.cpuMs);
}

}  // namespace

BENCHMARK(BM_ExportStall)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}, {0}})
    ->Args({100'000, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewStall)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}, {0}})
    ->Args({100'000, 0, 1})
    ->Args({100'000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintPagesToImages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExportPdf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    DeckPdfBuilder::loadThemeData();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
