// Loading and saving a library of 2,000 cards, each with a 40 KB image and a 15 KB audio clip,
// as ratios to reading the file and decoding its base64 media in the same run; and how long the
// UI thread is held by a save, against a 16 ms frame.

#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/timers.h"
#include "state/app_state.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

constexpr int kDecks = 20;
constexpr int kCardsPerDeck = 100;
constexpr int kImageBytes = 40 * 1024;
constexpr int kAudioBytes = 15 * 1024;
constexpr double kFrameMs = 16.0;

QByteArray noise(int size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

QList<StoredDeck> makeLibrary() {
    QList<StoredDeck> list;
    const auto at = Timestamp::fromMicros(1'700'000'000'123'456, false);
    for (int d = 0; d < kDecks; ++d) {
        DeckDraft draft{.topic = QStringLiteral("Deck %1").arg(d),
                        .difficulty = QStringLiteral("Beginner"),
                        .language = QStringLiteral("Japanese"),
                        .generatedAt = at.addMicros(d)};
        for (int c = 0; c < kCardsPerDeck; ++c) {
            const quint32 seed = quint32(d * kCardsPerDeck + c);
            draft.cards.append(FlashcardDraft{
                .id = QStringLiteral("card-%1-%2").arg(d).arg(c),
                .question = QStringLiteral("日本 %1").arg(c),
                .answer = QStringLiteral("Japan %1").arg(c),
                .imagePrompt = QStringLiteral("A map"),
                .audioText = QStringLiteral("にほん"),
                .imageBytes = noise(kImageBytes, seed),
                .audioBytes = noise(kAudioBytes, ~seed),
            });
        }
        list.append(StoredDeck{.title = draft.topic, .createdAt = draft.generatedAt, .draft = std::move(draft)});
    }
    return list;
}

struct Fixture {
    QTemporaryDir dir;
    QString path = dir.filePath(DeckLibraryStore::kFileName);
    QList<StoredDeck> library = makeLibrary();
    QList<QByteArray> mediaTexts;

    Fixture() {
        DeckLibraryStore(path).saveNow(library);
        for (const StoredDeck& entry : library)
            for (const FlashcardDraft& card : entry.draft->cards) {
                mediaTexts.append(card.imageBytes->toBase64());
                mediaTexts.append(card.audioBytes->toBase64());
            }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double timed(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return seconds(std::chrono::steady_clock::now() - start);
}

// Reading the file and decoding every media text: what any reader of this file does at least.
double baseline() {
    Fixture& f = fixture();
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        best = std::min(best, timed([&f] {
                            const auto text = files::readAll(f.path);
                            QList<QByteArray> bytes;
                            bytes.reserve(f.mediaTexts.size());
                            for (const QByteArray& media : f.mediaTexts) bytes.append(*base64::decode(media));
                            benchmark::DoNotOptimize(text);
                            benchmark::DoNotOptimize(bytes);
                        }));
    }
    return best;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// How the event loop fared while it ran: the longest wall time between two turns (which includes
// the machine's scheduling) and the longest CPU time the thread spent between two turns (what
// this thread itself kept busy).
struct LoopStalls {
    double wallMs = 0;
    double cpuMs = 0;
};

// Runs the event loop until `done` holds; a 1 ms tick measures the turns.
LoopStalls runUntil(const std::function<bool()>& done) {
    QElapsedTimer sinceTurn;
    sinceTurn.start();
    double cpuAtTurn = threadCpuMs();
    LoopStalls stalls;
    const auto turn = [&] {
        const double cpu = threadCpuMs();
        stalls.wallMs = std::max(stalls.wallMs, double(sinceTurn.nsecsElapsed()) / 1e6);
        stalls.cpuMs = std::max(stalls.cpuMs, cpu - cpuAtTurn);
        sinceTurn.restart();
        cpuAtTurn = cpu;
    };
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, turn);
    tick.start();
    // Blocks until an event arrives; the tick guarantees one every millisecond.
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    turn();
    return stalls;
}

void BM_LoadLibrary(benchmark::State& state) {
    const double base = baseline();
    double total = 0;
    for (auto _ : state) {
        DeckLibraryStore store(fixture().path);
        bool done = false;
        qsizetype count = 0;
        total += timed([&] {
            auto task = store.load().then([&](QList<StoredDeck> decks) {
                count = decks.size();
                done = true;
            });
            (void)runUntil([&] { return done; });
        });
        if (count != kDecks) state.SkipWithError("library did not load");
    }
    state.counters["x_baseline"] = total / double(state.iterations()) / base;
}
BENCHMARK(BM_LoadLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveLibrary(benchmark::State& state) {
    const double base = baseline();
    QTemporaryDir dir;
    DeckLibraryStore store(dir.filePath(DeckLibraryStore::kFileName));
    double total = 0;
    double busy = 0;
    for (auto _ : state) {
        bool done = false;
        total += timed([&] {
            auto task = store.save(fixture().library).then([&] { done = true; });
            busy = std::max(busy, runUntil([&] { return done; }).cpuMs);
        });
    }
    state.counters["busy_ms"] = busy;
    state.counters["MB"] = double(QFileInfo(store.filePath()).size()) / 1e6;
    state.counters["x_baseline"] = total / double(state.iterations()) / base;
}
BENCHMARK(BM_SaveLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

// Timers that fire only when told, so the save's start can be timed on its own.
class ManualTimers final : public Timers {
public:
    void fire() { std::exchange(m_action, {})(); }

protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds, std::function<void()> action) override {
        m_action = std::move(action);
        return std::make_unique<TimerHandle>();
    }

private:
    std::function<void()> m_action;
};

class CompletionStore final : public DeckLibraryStore {
public:
    using DeckLibraryStore::DeckLibraryStore;
    QCoro::Task<> save(QList<StoredDeck> decks) override {
        auto writing = DeckLibraryStore::save(std::move(decks));
        co_await writing;
        ++saves;
    }
    int saves = 0;
};

// The UI thread's part of one library save through the application state: the snapshot of the
// library and the hand-off to the worker (wall and thread CPU time); then the longest the event
// loop stalls until the file is written, against an idle loop of the same length.
void BM_SaveUiThread(benchmark::State& state) {
    QTemporaryDir dir;
    DeckLibraryStore(dir.filePath(DeckLibraryStore::kFileName)).saveNow(fixture().library);
    ManualTimers timers;
    AppState::Parts parts;
    auto library = std::make_unique<CompletionStore>(dir.filePath(DeckLibraryStore::kFileName));
    CompletionStore* store = library.get();
    parts.library = std::move(library);
    parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(SrsStore::kFileName)), Clock::system());
    parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(GenerationJobStore::kFileName));
    parts.timers = &timers;
    AppState app(std::move(parts));
    bool loaded = false;
    auto loading = app.loadLocalData().then([&] { loaded = true; });
    (void)runUntil([&] { return loaded; });

    double handOff = 0;
    double handOffCpu = 0;
    LoopStalls saving;
    LoopStalls idle;
    for (auto _ : state) {
        const DeckLibraryItem first = app.decks().first();
        app.markDeckUploaded(first, QStringLiteral("remote-%1").arg(store->saves), std::nullopt, std::nullopt,
                             DeckVisibility::Private);
        const int before = store->saves;
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = threadCpuMs();
        handOff = std::max(handOff, timed([&] { timers.fire(); }) * 1000);
        handOffCpu = std::max(handOffCpu, threadCpuMs() - cpuBefore);
        const LoopStalls s = runUntil([&] { return store->saves > before; });
        saving = {std::max(saving.wallMs, s.wallMs), std::max(saving.cpuMs, s.cpuMs)};
        // As long again with nothing to do: what the machine's scheduling alone costs.
        const auto idleEnd = std::chrono::steady_clock::now() + (std::chrono::steady_clock::now() - start);
        const LoopStalls i = runUntil([&] { return std::chrono::steady_clock::now() >= idleEnd; });
        idle = {std::max(idle.wallMs, i.wallMs), std::max(idle.cpuMs, i.cpuMs)};
    }
    state.counters["handoff_ms"] = handOff;
    state.counters["handoff_frames"] = handOff / kFrameMs;
    state.counters["handoff_cpu_ms"] = handOffCpu;
    state.counters["busy_ms"] = saving.cpuMs;
    state.counters["busy_frames"] = saving.cpuMs / kFrameMs;
    state.counters["stall_ms"] = saving.wallMs;
    state.counters["idle_stall_ms"] = idle.wallMs;
    state.counters["idle_busy_ms"] = idle.cpuMs;
    // The longest gap the save adds beyond what an idle loop shows on this machine in the same run.
    state.counters["save_stretch_ms"] = std::max(0.0, saving.wallMs - idle.wallMs);
}
BENCHMARK(BM_SaveUiThread)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
