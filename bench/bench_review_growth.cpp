// How a rating and the opening of a review grow with the collection, at two sizes ten times apart.
//
// Rating: one rating through SrsService with the review file written (the rating's task ends when
// the file is on disk), with 20,000 and 200,000 stored states. Baselines in the same run: encoding
// the same file from a JSON object built beforehand (`dump`), and that plus writing it (`dump_write`).
//
// Opening: the first build of a new ReviewSession over one mirrored deck whose cards all share one
// question and answer (the worst case for spacing a card from its twin), 2,000 and 20,000 cards,
// all due. Baseline: the same open over a deck of as many distinct cards.
//
// First rating: the application started on a review file of 20,000 and 200,000 states, the first
// rating (file written) against a later one of the same run (`x_later`).
//
// Each benchmark runs once and reports both sizes, their ratio (`growth`, linear cost gives about
// 10) and the ratios to the baselines, in CPU time of the whole process (the file is encoded and
// written on the store's writer thread), which a machine busy with other work moves far less than
// wall time; the wall times are reported beside them (`wall_…`).

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/review_deck_source.h"
#include "services/review_session.h"
#include "services/srs_service.h"
#include "services/srs_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

class FixedClock final : public Clock {
public:
    Timestamp now() const override { return Timestamp::fromMicros(1'750'000'000'000'000, false); }
};

// Wall and process CPU time since a start.
struct Stopwatch {
    static double cpuNow() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
    std::chrono::steady_clock::time_point wallStart = std::chrono::steady_clock::now();
    double cpuStart = cpuNow();
    double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(); }
    double cpu() const { return cpuNow() - cpuStart; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- rating with its file write ------------------------------------------------------------------

// Medians in seconds of process CPU time, and the rating's wall time.
struct RatingFigures {
    double rating = 0;     // one rating, file written (median)
    double first = 0;      // the first rating after the start: the whole file encoded
    double ratingWall = 0;
    double dump = 0;       // encoding the same file from a prebuilt object
    double dumpWrite = 0;  // the same plus writing it
};

RatingFigures measureRating(int states, int ratings) {
    FixedClock clock;
    QTemporaryDir dir;
    SrsService service(std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), clock);
    QCoro::waitFor(service.load());
    std::mt19937 gen(7);
    std::uniform_int_distribution<qint64> offset(-30 * Timestamp::kMicrosPerDay, 30 * Timestamp::kMicrosPerDay);
    QList<FlashcardDraft> cards;
    cards.reserve(states);
    for (int i = 0; i < states; ++i) {
        const QString id = QStringLiteral("card-%1").arg(i);
        cards.append(FlashcardDraft{.id = id, .question = QStringLiteral("q"), .answer = QStringLiteral("a")});
        const Timestamp due = clock.now().addMicros(offset(gen));
        service.store().upsert(SrsCardState{.cardId = id, .stability = 3.25, .difficulty = 5.5, .reps = 2,
                                            .lapses = 0, .lastReview = due.addDays(-3), .due = due});
    }

    RatingFigures figures;
    std::vector<double> times, walls;
    for (int i = 0; i < ratings; ++i) {
        const Stopwatch watch;
        QCoro::waitFor(service.reviewCard(cards[(i * 7919) % states], ReviewRating(i % 4)));
        times.push_back(watch.cpu());
        walls.push_back(watch.wall());
    }
    figures.rating = median(times);
    figures.first = times.front();
    figures.ratingWall = median(walls);

    // The file as it now stands, parsed back into an object once: the baselines only encode it.
    const Json prebuilt = json::parse(service.store().encode());
    const QString copy = dir.filePath(QStringLiteral("copy.json"));
    std::vector<double> dumps, writes;
    for (int i = 0; i < std::max(3, ratings); ++i) {
        const Stopwatch dumping;
        const QByteArray bytes = json::dump(prebuilt);
        dumps.push_back(dumping.cpu());
        const Stopwatch writing;
        const QByteArray again = json::dump(prebuilt);
        const QString error = files::writeAtomic(copy, again);
        writes.push_back(writing.cpu());
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(error);
    }
    figures.dump = median(dumps);
    figures.dumpWrite = median(writes);
    return figures;
}

void BM_RatingWithFileWrite_20000_vs_200000(benchmark::State& state) {
    const int small = 20'000, large = 200'000;
    // TIVORN_BENCH_LARGE_RATINGS lowers the ratings at the large size, for builds where each one
    // takes minutes.
    const int largeRatings = qEnvironmentVariableIsSet("TIVORN_BENCH_LARGE_RATINGS")
                                 ? std::max(1, qEnvironmentVariableIntValue("TIVORN_BENCH_LARGE_RATINGS"))
                                 : int(state.range(1));
    const int smallRatings = int(state.range(0));
    for (auto _ : state) {
        const RatingFigures a = measureRating(small, smallRatings);
        const RatingFigures b = measureRating(large, largeRatings);
        state.counters["ms_20k"] = a.rating * 1e3;
        state.counters["ms_200k"] = b.rating * 1e3;
        state.counters["growth"] = b.rating / a.rating;
        state.counters["first_ms_20k"] = a.first * 1e3;
        state.counters["first_ms_200k"] = b.first * 1e3;
        state.counters["growth_first"] = b.first / a.first;
        state.counters["wall_ms_20k"] = a.ratingWall * 1e3;
        state.counters["wall_ms_200k"] = b.ratingWall * 1e3;
        state.counters["dump_ms_20k"] = a.dump * 1e3;
        state.counters["x_dump_20k"] = a.rating / a.dump;
        state.counters["x_dump_write_20k"] = a.rating / a.dumpWrite;
        state.counters["x_dump_200k"] = b.rating / b.dump;
        state.counters["dump_growth"] = b.dump / a.dump;
    }
}
// Ratings at each size: {20,000 states, 200,000 states}. The first rating after the start encodes
// the whole file and the second fills the memory the later ones reuse: the median is a rating as
// it comes once the application runs.
BENCHMARK(BM_RatingWithFileWrite_20000_vs_200000)->Args({7, 7})->Iterations(1)->Unit(benchmark::kSecond);

// ---- the first rating after a start -------------------------------------------------------------

// The application started on a review file of `states` states: the file is loaded, the store is
// given the time the learner takes before the first rating (its file thread finishes what it
// does after a load), then the first rating and a few after it are made, each with its file
// written. Seconds of process CPU time, and the first rating's wall time.
struct StartFigures {
    double load = 0;       // the load, on the calling thread
    double ready = 0;      // wall time until the file thread is idle after the load
    double first = 0;      // the first rating
    double firstWall = 0;
    double later = 0;      // a later rating (median)
};

StartFigures measureFirstRating(int states, int later) {
    FixedClock clock;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("srs_state.json"));
    QList<FlashcardDraft> cards;
    cards.reserve(states);
    {
        SrsStore writer(path);
        QCoro::waitFor(writer.load());
        std::mt19937 gen(11);
        std::uniform_int_distribution<qint64> offset(-30 * Timestamp::kMicrosPerDay, 30 * Timestamp::kMicrosPerDay);
        for (int i = 0; i < states; ++i) {
            const QString id = QStringLiteral("card-%1").arg(i);
            cards.append(FlashcardDraft{.id = id, .question = QStringLiteral("q"), .answer = QStringLiteral("a")});
            const Timestamp due = clock.now().addMicros(offset(gen));
            writer.upsert(SrsCardState{.cardId = id, .stability = 3.25, .difficulty = 5.5, .reps = 2, .lapses = 0,
                                       .lastReview = due.addDays(-3), .due = due});
        }
        QCoro::waitFor(writer.save());
    }

    StartFigures figures;
    SrsService service(std::make_unique<SrsStore>(path), clock);
    const Stopwatch loading;
    QCoro::waitFor(service.load());
    figures.load = loading.cpu();
    (void)service.store().flush();
    figures.ready = loading.wall();

    std::vector<double> times;
    for (int i = 0; i <= later; ++i) {
        const Stopwatch watch;
        QCoro::waitFor(service.reviewCard(cards[(i * 7919) % states], ReviewRating(i % 4)));
        if (i == 0) {
            figures.first = watch.cpu();
            figures.firstWall = watch.wall();
        } else {
            times.push_back(watch.cpu());
        }
    }
    figures.later = median(times);
    return figures;
}

void BM_FirstRatingAfterStart_20000_vs_200000(benchmark::State& state) {
    const int later = int(state.range(0));
    for (auto _ : state) {
        const StartFigures a = measureFirstRating(20'000, later);
        const StartFigures b = measureFirstRating(200'000, later);
        state.counters["first_ms_20k"] = a.first * 1e3;
        state.counters["first_ms_200k"] = b.first * 1e3;
        state.counters["growth_first"] = b.first / a.first;
        state.counters["later_ms_20k"] = a.later * 1e3;
        state.counters["later_ms_200k"] = b.later * 1e3;
        state.counters["x_later_20k"] = a.first / a.later;
        state.counters["x_later_200k"] = b.first / b.later;
        state.counters["wall_first_ms_200k"] = b.firstWall * 1e3;
        state.counters["load_ms_200k"] = b.load * 1e3;
        state.counters["ready_ms_200k"] = b.ready * 1e3;
    }
}
// Five ratings after the first at each size.
BENCHMARK(BM_FirstRatingAfterStart_20000_vs_200000)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

// ---- opening a review of duplicate cards ---------------------------------------------------------

class OneDeck final : public ReviewDeckSource {
public:
    explicit OneDeck(DeckLibraryItem item) : m_item(std::move(item)) {}
    QList<DeckLibraryItem> decks() const override { return {m_item}; }
    DuePositions duePositionsForDeck(const DeckLibraryItem& item) const override {
        DuePositions due{item.draft->cards, {}};
        due.positions.resize(size_t(due.cards.size()));
        for (size_t i = 0; i < due.positions.size(); ++i) due.positions[i] = qsizetype(i);
        return due;
    }

private:
    DeckLibraryItem m_item;
};

DeckLibraryItem mirroredDeck(int cards, bool duplicates) {
    DeckDraft draft{.topic = QStringLiteral("Deck"),
                    .difficulty = QStringLiteral("Beginner"),
                    .language = QStringLiteral("Spanish"),
                    .generationSettings = DeckGenerationSettings{.cardCount = cards, .mirrorCards = true},
                    .remoteId = QStringLiteral("deck-1")};
    for (int i = 0; i < cards; ++i) {
        const QString q = duplicates ? QStringLiteral("hola") : QStringLiteral("question %1").arg(i);
        const QString a = duplicates ? QStringLiteral("hello") : QStringLiteral("answer %1").arg(i);
        draft.cards.append(FlashcardDraft{.id = QStringLiteral("c%1").arg(i), .question = q, .answer = a});
    }
    return DeckLibraryItem{.title = draft.topic, .cards = cards, .draft = draft, .remoteId = draft.remoteId};
}

// Medians in seconds: {process CPU, wall}.
std::pair<double, double> measureOpen(int cards, bool duplicates, int opens) {
    FixedClock clock;
    const OneDeck source(mirroredDeck(cards, duplicates));
    const DeckLibraryItem opening = source.decks().first();
    std::vector<double> times, walls;
    for (int i = 0; i < opens; ++i) {
        const Stopwatch watch;
        ReviewSession session(opening, clock);
        const ReviewSession::View view = session.build(source, {});
        benchmark::DoNotOptimize(view.shownCard());
        times.push_back(watch.cpu());
        walls.push_back(watch.wall());
    }
    return {median(times), median(walls)};
}

void BM_ReviewOpenDuplicates_2000_vs_20000(benchmark::State& state) {
    const int opens = int(state.range(0));
    for (auto _ : state) {
        const auto [small, smallWall] = measureOpen(2'000, true, opens);
        const auto [large, largeWall] = measureOpen(20'000, true, opens);
        const double distinctLarge = measureOpen(20'000, false, opens).first;
        state.counters["ms_2k"] = small * 1e3;
        state.counters["ms_20k"] = large * 1e3;
        state.counters["growth"] = large / small;
        state.counters["wall_ms_2k"] = smallWall * 1e3;
        state.counters["wall_ms_20k"] = largeWall * 1e3;
        state.counters["x_distinct_20k"] = large / distinctLarge;
    }
}
BENCHMARK(BM_ReviewOpenDuplicates_2000_vs_20000)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
