/*
 * Checks the cost estimate for a deck of flashcards: how cards, prompt length and image mode
 * become token and request counts, which source a price is taken from, and what the baseline
 * request looks like. A case sets the configuration, builds a DeckRequest, and compares fields of
 * the estimate that estimateDeck returns. Configuration and parsed pricing are shared by the whole
 * process, so init() resets both before a case, and configure() pairs a change of values with a
 * clearing of the caches. Values must therefore be set before the estimate or the baseline is
 * asked for.
 */
#include "services/api_config.h"
#include "services/deck_prompt_builder.h"
#include "services/open_ai_cost_estimator.h"

#include <QTest>
#include "test_main.h"

namespace {

// Topic and language are fixed, so differences between results come from the arguments. The grid
// size is stored as given, even out of range, because the limiting of it is one of the things
// under test.
DeckRequest request(qint64 cards, bool text, bool images, bool batch = false, qint64 grid = 5) {
    DeckRequest r;
    r.topic = QStringLiteral("Birds");
    r.language = QStringLiteral("English");
    r.cardCount = cards;
    r.generateText = text;
    r.generateImages = images;
    r.batchImageMode = batch;
    r.batchGridSize = grid;
    return r;
}

// A request whose card prompt is exactly `length` UTF-16 code units long, by padding the topic.
DeckRequest requestWithPromptLength(qsizetype length, qint64 cards) {
    DeckRequest r = request(cards, true, false);
    r.topic.clear();
    // Measured with an empty topic but with the card count and flags already final, so the
    // measurement holds for the padded request. This needs a length no smaller than the bare
    // prompt and a prompt that grows by one unit per topic character. With a bare prompt of 900
    // units, a length of 4000 would take 3100 x's.
    const qsizetype base = DeckPromptBuilder::buildFlashcardPrompt(r).size();
    r.topic = QString(length - base, u'x');
    return r;
}

// The first five fields are passed to request() in its argument order; the last three are the
// expected results. The rows fill the struct by position, so swapping two fields of the same type
// would compile and quietly change what the rows mean.
struct Counts {
    qint64 cards;
    bool text;
    bool images;
    bool batch;
    qint64 grid;
    qint64 outputTokens;
    qint64 imageRequests;
    qint64 tokenBatches;
};

}  // namespace

// QTest keeps the cells of a data table by their meta type, so a type of our own has to be
// declared before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Counts)
Q_DECLARE_METATYPE(std::optional<OpenAiTextPricing>)

class TestCostEstimator final : public QObject {
    Q_OBJECT

private:
    // Both steps are needed: new values alone do not reach pricing that was already parsed, as
    // pricingJsonIsParsedOncePerClearing shows.
    static void configure(QHash<QString, QString> values) {
        ApiConfig::setValues(std::move(values));
        OpenAiCostEstimator::clearPricingCaches();
    }

private Q_SLOTS:
    // QtTest calls this before each test function and again before each data row, so no row
    // inherits the model or prices of the one before it.
    void init() {
        ApiConfig::setOverrides(std::nullopt);
        configure({});
    }

    // The expected output tokens follow 90 per card plus 30: 12 cards give 1080 + 30 = 1110, and
    // 30 cards give 2730. Without cards the 30 is dropped too. In batch mode a grid of side n
    // holds n x n cards and the division rounds up, with n kept within 2 to 10. So side 5 puts 30
    // cards on two grids of 25, side 1 acts as 2 and gives 12 / 4 = 3, and side 25 acts as 10 and
    // puts 101 cards on two grids.
    void counts_data() {
        QTest::addColumn<Counts>("c");
        QTest::addRow("text only, 12 cards: one batch") << Counts{12, true, false, false, 5, 1110, 0, 1};
        QTest::addRow("single images, 12 cards") << Counts{12, true, true, false, 5, 1110, 12, 12};
        QTest::addRow("grid 5, 12 cards: one grid") << Counts{12, true, true, true, 5, 1110, 1, 1};
        QTest::addRow("grid 5, 30 cards: two grids") << Counts{30, true, true, true, 5, 2730, 2, 2};
        QTest::addRow("grid 1 counts as 2") << Counts{12, true, true, true, 1, 1110, 3, 3};
        QTest::addRow("grid 25 counts as 10") << Counts{101, false, true, true, 25, 0, 2, 2};
        QTest::addRow("grid exactly full") << Counts{9, true, true, true, 3, 840, 1, 1};
        QTest::addRow("no cards") << Counts{0, true, true, true, 5, 0, 0, 0};
        QTest::addRow("negative cards") << Counts{-4, true, true, false, 5, 0, 0, 0};
        QTest::addRow("text off: no text tokens") << Counts{12, false, true, false, 5, 0, 12, 12};
    }
    void counts() {
        QFETCH(Counts, c);
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(request(c.cards, c.text, c.images, c.batch, c.grid));
        QCOMPARE(e.outputTokens, c.outputTokens);
        QCOMPARE(e.imageRequests, c.imageRequests);
        QCOMPARE(e.tokenBatches, c.tokenBatches);
        QCOMPARE(e.promptTokens > 0, c.text);  // the prompt is counted even without cards
        // A part that is switched off must cost exactly 0, whether or not a price for it is known.
        if (!c.images) QCOMPARE(e.imageCostUsd, 0.0);
        if (!c.text) QCOMPARE(e.textCostUsd, 0.0);
    }

    void promptTokensRoundUp() {
        OpenAiCostEstimator estimator;
        // Four code units count as one token and a started group counts whole: 4000 units give
        // 1000 tokens, and one unit more gives 1001.
        QCOMPARE(estimator.estimateDeck(requestWithPromptLength(4000, 12)).promptTokens, qint64(1000));
        QCOMPARE(estimator.estimateDeck(requestWithPromptLength(4001, 12)).promptTokens, qint64(1001));
        // Existing cards are part of the prompt that is measured.
        DeckRequest r = request(5, true, false);
        FlashcardDraft card;
        card.id = "1";
        card.question = "robin";
        card.answer = "a small bird";
        const qsizetype withCard = DeckPromptBuilder::buildFlashcardPrompt(r, {card}).size();
        // Adding 3 before the whole-number division by 4 rounds up, which is the same rule as
        // above written for a length not known beforehand.
        QCOMPARE(estimator.estimateDeck(r, {card}).promptTokens, qint64((withCard + 3) / 4));
        QVERIFY(estimator.estimateDeck(r, {card}).promptTokens > estimator.estimateDeck(r).promptTokens);
    }

    void builtInTextPrice() {
        // Default text model gpt-4o-mini: 1000 x 0.15/1e6 + 1110 x 0.6/1e6.
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(requestWithPromptLength(4000, 12));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // argument.
        QCOMPARE(e.textPricing, (std::optional<OpenAiTextPricing>(OpenAiTextPricing{0.15, 0.6})));
        // 0.00015 for the prompt plus 0.000666 for the output. The sum is not exact in binary,
        // hence the relative comparison.
        QVERIFY(qFuzzyCompare(e.textCostUsd, 0.000816));
        // gpt-image-1 is priced even though images are off; the cost stays 0.
        QCOMPARE(e.imagePrice, std::optional<double>(0.042));
        QCOMPARE(e.imageCostUsd, 0.0);
        QVERIFY(qFuzzyCompare(e.totalCostUsd(), e.textCostUsd));
    }

    void builtInImagePrice() {
        configure({{"OPENAI_IMAGE_MODEL", "dall-e-3"}});
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(request(12, false, true));
        // Twelve single images at 0.04 each.
        QVERIFY(qFuzzyCompare(e.imageCostUsd, 0.48));
    }

    // The order of sources is what matters here: a usable JSON entry for the exact model name
    // comes before the pair of per million values, and a source that is incomplete or unreadable
    // is passed over rather than ending the lookup. A model that no source prices gives an empty
    // optional, which P() stands for.
    void textPriceLookup_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("pricingJson");  // empty: none
        QTest::addColumn<QString>("inputPerMillion");
        QTest::addColumn<QString>("outputPerMillion");
        QTest::addColumn<std::optional<OpenAiTextPricing>>("expected");
        using P = std::optional<OpenAiTextPricing>;
        QTest::addRow("built-in row") << "gpt-4.1" << "" << "" << "" << P(OpenAiTextPricing{2.0, 8.0});
        QTest::addRow("dated snapshot is in no table") << "gpt-4.1-2025-04-14" << "" << "" << "" << P();
        QTest::addRow("only the input per million: built-in table")
            << "gpt-4o-mini" << "" << "3" << "" << P(OpenAiTextPricing{0.15, 0.6});
        // The blanks around 3 are deliberate: prices given as text are trimmed before they are
        // read.
        QTest::addRow("both per million values price every model")
            << "my-model" << "" << " 3 " << "9" << P(OpenAiTextPricing{3.0, 9.0});
        QTest::addRow("json entry wins over per million values")
            << "gpt-4o" << R"({"gpt-4o": {"in": " 1.5 ", "out": 6}})" << "3" << "9" << P(OpenAiTextPricing{1.5, 6.0});
        QTest::addRow("json long names") << "m" << R"({"m": {"input_per_million": 1, "output_per_million": "2"}})"
                                         << "" << "" << P(OpenAiTextPricing{1.0, 2.0});
        QTest::addRow("json entry with only an input is skipped")
            << "gpt-4o" << R"({"gpt-4o": {"input": 1}})" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
        // "input" is tried before "in". Its text is no number, so the whole entry is dropped,
        // although "in" holds a usable 1, and the built-in 2.5 and 10 apply.
        QTest::addRow("first present name decides, even when unreadable")
            << "gpt-4o" << R"({"gpt-4o": {"input": "cheap", "in": 1, "out": 2}})" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
        // Null counts as absent, unlike unreadable text, so the search moves on to "in" and the
        // entry gives 1 and 2.
        QTest::addRow("null member is skipped for the next name")
            << "gpt-4o" << R"({"gpt-4o": {"input": null, "in": 1, "out": 2}})" << "" << "" << P(OpenAiTextPricing{1.0, 2.0});
        QTest::addRow("json for another model falls through")
            << "gpt-4o" << R"({"other": {"in": 1, "out": 2}})" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
        QTest::addRow("unparsable json") << "gpt-4o" << "{nope" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
        QTest::addRow("json array") << "gpt-4o" << "[1,2]" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
        QTest::addRow("non-finite price is unreadable")
            << "gpt-4o" << R"({"gpt-4o": {"in": "inf", "out": 2}})" << "" << "" << P(OpenAiTextPricing{2.5, 10.0});
    }
    void textPriceLookup() {
        QFETCH(QString, model);
        QFETCH(QString, pricingJson);
        QFETCH(QString, inputPerMillion);
        QFETCH(QString, outputPerMillion);
        QFETCH(std::optional<OpenAiTextPricing>, expected);
        QHash<QString, QString> values{{"OPENAI_TEXT_MODEL", model}};
        // An empty cell means that the key is not set at all, which is a different configuration
        // from a key with empty text.
        if (!pricingJson.isEmpty()) values.insert("OPENAI_TEXT_PRICING_JSON", pricingJson);
        if (!inputPerMillion.isEmpty()) values.insert("OPENAI_TEXT_INPUT_PER_MILLION", inputPerMillion);
        if (!outputPerMillion.isEmpty()) values.insert("OPENAI_TEXT_OUTPUT_PER_MILLION", outputPerMillion);
        configure(values);
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(request(4, true, false));
        QCOMPARE(e.textPricing, expected);
        // The cost of an unknown model is 0 as well, so only the empty textPricing tells it from
        // one that is free.
        if (!expected) QCOMPARE(e.textCostUsd, 0.0);
    }

    // Here the JSON entry comes first, then the single 1024 cost, then the built-in table.
    // dall-e-2 shows the three steps: 0.02 from JSON, 0.5 from the 1024 cost, and 0.016 when
    // neither can be used.
    void imagePriceLookup_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("pricingJson");
        QTest::addColumn<QString>("cost1024");
        QTest::addColumn<std::optional<double>>("expected");
        using D = std::optional<double>;
        QTest::addRow("built-in row") << "gpt-image-1-mini" << "" << "" << D(0.011);
        QTest::addRow("unknown model") << "imagen" << "" << "" << D();
        QTest::addRow("1024 cost prices built-in models too") << "dall-e-2" << "" << "0.5" << D(0.5);
        QTest::addRow("json wins") << "dall-e-2" << R"({"dall-e-2": "0.02 "})" << "0.5" << D(0.02);
        QTest::addRow("json for another model") << "dall-e-2" << R"({"x": 1})" << "0.5" << D(0.5);
        // The member must be a price itself, as a number or as text; an object is passed over and
        // the lookup goes on.
        QTest::addRow("unusable json member") << "dall-e-2" << R"({"dall-e-2": {"price": 1}})" << "" << D(0.016);
    }
    void imagePriceLookup() {
        QFETCH(QString, model);
        QFETCH(QString, pricingJson);
        QFETCH(QString, cost1024);
        QFETCH(std::optional<double>, expected);
        QHash<QString, QString> values{{"OPENAI_IMAGE_MODEL", model}};
        if (!pricingJson.isEmpty()) values.insert("OPENAI_IMAGE_PRICING_JSON", pricingJson);
        if (!cost1024.isEmpty()) values.insert("OPENAI_IMAGE_1024_COST", cost1024);
        configure(values);
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(request(3, false, true));
        QCOMPARE(e.imagePrice, expected);
        // Three cards without batch mode make three requests, so a price of 0.5 gives 1.5; without
        // a price the cost is 0.
        QCOMPARE(e.imageCostUsd, expected ? 3 * *expected : 0.0);
    }

    void pricingJsonIsParsedOncePerClearing() {
        // Uses setValues directly where a change must go unnoticed, because configure() would
        // clear the caches along with it.
        configure({{"OPENAI_TEXT_MODEL", "m"}, {"OPENAI_TEXT_PRICING_JSON", R"({"m": {"in": 1, "out": 2}})"}});
        OpenAiCostEstimator estimator;
        QCOMPARE(estimator.estimateDeck(request(1, true, false)).textPricing, (std::optional<OpenAiTextPricing>({1, 2})));
        // A changed configuration is not seen until the caches are cleared.
        ApiConfig::setValues({{"OPENAI_TEXT_MODEL", "m"}, {"OPENAI_TEXT_PRICING_JSON", R"({"m": {"in": 3, "out": 4}})"}});
        QCOMPARE(estimator.estimateDeck(request(1, true, false)).textPricing, (std::optional<OpenAiTextPricing>({1, 2})));
        OpenAiCostEstimator::clearPricingCaches();
        QCOMPARE(estimator.estimateDeck(request(1, true, false)).textPricing, (std::optional<OpenAiTextPricing>({3, 4})));

        // An empty parse is not cached, but it is not parsed again either until the next clearing.
        configure({{"OPENAI_TEXT_MODEL", "m"}, {"OPENAI_TEXT_PRICING_JSON", "{}"}});
        QVERIFY(!estimator.estimateDeck(request(1, true, false)).textPricing);
        ApiConfig::setValues({{"OPENAI_TEXT_MODEL", "m"}, {"OPENAI_TEXT_PRICING_JSON", R"({"m": {"in": 3, "out": 4}})"}});
        QVERIFY(!estimator.estimateDeck(request(1, true, false)).textPricing);
        OpenAiCostEstimator::clearPricingCaches();
        // The same values that were ignored two lines earlier are found now, so the clearing is
        // what made the difference.
        QVERIFY(estimator.estimateDeck(request(1, true, false)).textPricing);
    }

    void baselineRequest() {
        // Defaults: text, images and audio on, batch mode off: one card with one image.
        DeckRequest baseline = OpenAiCostEstimator::baselineRequest();
        QCOMPARE(baseline.topic, QStringLiteral("Baseline token batch"));
        QCOMPARE(baseline.language, QStringLiteral("English"));
        QCOMPARE(baseline.difficulty, QStringLiteral("Beginner"));
        QVERIFY(!baseline.category && !baseline.focus && !baseline.formatRules && !baseline.imageStyle &&
                !baseline.answerLanguage && !baseline.voiceId);
        QCOMPARE(baseline.cardCount, qint64(1));
        QCOMPARE(baseline.batchGridSize, qint64(5));
        QVERIFY(baseline.generateText && baseline.generateImages && baseline.generateAudio);
        QVERIFY(!baseline.batchImageMode && !baseline.mirrorCards && !baseline.autoSkillCategory);
        QCOMPARE(OpenAiCostEstimator().estimateDeck(baseline).tokenBatches, qint64(1));

        // A grid of 12 is cut to 10, and the baseline then asks for 10 x 10 = 100 cards, just
        // enough to fill one grid. That keeps the baseline at one image request and one token
        // batch. The voice is the one configured for English, the baseline's language.
        configure({{"GENERATOR_BATCH_MODE_DEFAULT", "yes"}, {"GENERATOR_BATCH_GRID_DEFAULT", "12"},
                   {"ELEVENLABS_VOICE_ID_EN", "voice-en"}});
        // The baseline is built from the configuration at the time of the call, so the earlier
        // copy has to be replaced.
        baseline = OpenAiCostEstimator::baselineRequest();
        QVERIFY(baseline.batchImageMode);
        QCOMPARE(baseline.batchGridSize, qint64(10));
        QCOMPARE(baseline.cardCount, qint64(100));
        QCOMPARE(baseline.voiceId, std::optional<QString>("voice-en"));
        const OpenAiCostEstimate e = OpenAiCostEstimator().estimateDeck(baseline);
        QCOMPARE(e.imageRequests, qint64(1));
        QCOMPARE(e.tokenBatches, qint64(1));

        // Batch mode needs images on.
        configure({{"GENERATOR_BATCH_MODE_DEFAULT", "yes"}, {"GENERATOR_IMAGE_DEFAULT", "off"}});
        baseline = OpenAiCostEstimator::baselineRequest();
        QVERIFY(!baseline.batchImageMode && !baseline.generateImages);
        QCOMPARE(baseline.cardCount, qint64(1));
    }

    void builtInTables() {
        // Sizes and end entries are pinned, so adding or removing a price, or putting a new one
        // first or last, has to be matched here.
        QCOMPARE(OpenAiCostEstimator::builtInTextPrices().size(), 42);
        QCOMPARE(OpenAiCostEstimator::builtInImagePrices().size(), 6);
        QCOMPARE(OpenAiCostEstimator::builtInTextPrices().front().first, QStringLiteral("gpt-5.2"));
        QCOMPARE(OpenAiCostEstimator::builtInTextPrices().back().first, QStringLiteral("computer-use-preview"));
    }
};

// The moc include has to follow the class, because a Q_OBJECT class defined in a .cpp file needs
// its generated code in the same translation unit.
TIVORN_TEST_APPLESS_MAIN(TestCostEstimator)
#include "test_cost_estimator.moc"
