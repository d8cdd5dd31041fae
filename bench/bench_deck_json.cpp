// Encoding and reading a deck library of 2,000 cards with 40 KB images, reported as a ratio to the
// unavoidable base64 work on the same bytes, measured in the same run.

#include "models/stored_deck.h"
#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// Together the sizes give 20 * 100 = 2,000 cards of 48 KiB media each, about 98 MB raw. In base64
// a card takes 54,616 + 10,924 characters, about 131 MB for the library.
constexpr int kDecks = 20;
constexpr int kCardsPerDeck = 100;
constexpr int kImageBytes = 40 * 1024;
constexpr int kAudioBytes = 8 * 1024;

// The same seed gives the same bytes, so runs stay comparable. The unsigned state wraps modulo
// 2^32, and its top byte becomes the output; the loop writes every byte of the uninitialized
// array.
QByteArray noise(int size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

// Built once, on the first call, then shared by reference. That first call falls within the first
// baseline run of whichever encoding work starts, and bestOf drops the slow run by keeping the
// minimum.
const QList<StoredDeck>& library() {
    static const QList<StoredDeck> decks = [] {
        QList<StoredDeck> list;
        const auto at = Timestamp::fromMicros(1'700'000'000'123'456, false);
        for (int d = 0; d < kDecks; ++d) {
            DeckDraft draft{.topic = QStringLiteral("Deck %1").arg(d),
                            .difficulty = QStringLiteral("Beginner"),
                            .language = QStringLiteral("Japanese"),
                            .generatedAt = at};
            for (int c = 0; c < kCardsPerDeck; ++c) {
                // Unique per card, from 0 to 1999: deck 3, card 7 gets 307. The audio takes the
                // complement, so it never shares a seed with an image.
                const quint32 seed = quint32(d * kCardsPerDeck + c);
                draft.cards.append(FlashcardDraft{
                    .id = QStringLiteral("card-%1-%2").arg(d).arg(c),
                    .question = QStringLiteral("日本 %1").arg(c),
                    .questionRuby = {{QStringLiteral("日"), QStringLiteral("に")}},
                    .answer = QStringLiteral("Japan %1").arg(c),
                    .imagePrompt = QStringLiteral("A map"),
                    .audioText = QStringLiteral("にほん"),
                    .imageBytes = noise(kImageBytes, seed),
                    .audioBytes = noise(kAudioBytes, ~seed),
                });
            }
            // Braced initializers run left to right, so the title is copied from the draft before
            // the draft is moved away.
            list.append(StoredDeck{.title = draft.topic, .createdAt = at, .draft = std::move(draft)});
        }
        return list;
    }();
    return decks;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps the fastest run, which is the one least disturbed by other load or one-time setup. With no
// runs it returns the starting 1e300.
template <typename F>
double bestOf(int runs, F&& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

// Base64 of every media byte, all of it held at once: what any encoder of this file has to do at
// least.
void baseline64Encode() {
    QList<QByteArray> texts;
    for (const StoredDeck& entry : library())
        for (const FlashcardDraft& card : entry.draft->cards) {
            texts.append(card.imageBytes->toBase64());
            texts.append(card.audioBytes->toBase64());
        }
    benchmark::DoNotOptimize(texts);
}

QByteArray encodeLibrary() {
    Json decks = Json::array();
    for (const StoredDeck& entry : library()) decks.push_back(entry.toJson());
    return json::dump(decks);
}

void BM_EncodeLibrary(benchmark::State& state) {
    const double baseline = bestOf(3, baseline64Encode);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Declared inside the loop but freed after the clock is read, so releasing the text is not
        // in the ratio.
        QByteArray text = encodeLibrary();
        total += seconds(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(text);
    }
    // Encodes once more, outside the loop, just to learn the size in units of 10^6 bytes.
    state.counters["MB"] = double(encodeLibrary().size()) / 1e6;
    // Mean seconds per iteration over the baseline: 2 s across 5 iterations against 0.1 s gives 4.
    state.counters["x_base64"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_EncodeLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadLibrary(benchmark::State& state) {
    // Encoded before the loop, so only parsing and rebuilding the decks are timed.
    const QByteArray text = encodeLibrary();
    QList<QByteArray> texts;
    for (const StoredDeck& entry : library())
        for (const FlashcardDraft& card : entry.draft->cards) {
            texts.append(card.imageBytes->toBase64());
            texts.append(card.audioBytes->toBase64());
        }
    // Decoding every media text, all of it held at once.
    const double baseline = bestOf(3, [&texts] {
        QList<QByteArray> bytes;
        for (const QByteArray& text : texts) bytes.append(QByteArray::fromBase64(text));
        benchmark::DoNotOptimize(bytes);
    });
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Json parsed = json::parse(text);
        QList<StoredDeck> decks;
        for (const Json& element : parsed)
            if (auto entry = StoredDeck::fromJson(element)) decks.append(std::move(*entry));
        total += seconds(std::chrono::steady_clock::now() - start);
        // Elements that fromJson rejects are skipped above, so a shortfall shows up here. Only the
        // number of decks is compared, not their contents.
        if (decks.size() != kDecks) state.SkipWithError("library did not read back");
    }
    state.counters["x_base64"] = total / double(state.iterations()) / baseline;
}
BENCHMARK(BM_ReadLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
