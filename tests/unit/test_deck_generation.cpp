#include "fake_domain_store.h"
#include "fake_provider_server.h"
#include "services/api_config.h"
#include "services/deck_generation_service.h"
#include "services/deck_prompt_builder.h"
#include "services/image_grid_splitter.h"
#include "services/language_display_profile_service.h"
#include "services/openai_service.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTest>
#include "test_main.h"

#include <stdexcept>


#define COMPARE_JSON(actual, expected)                                                                \
    QVERIFY2((actual) == (expected), qPrintable(QStringLiteral("\n  actual:   %1\n  expected: %2")       \
                                                    .arg(json::dumpText(actual), json::dumpText(expected))))

namespace {

using testsupport::failureOf;

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray deckGenerationSolidPng(QColor color, int size = 8) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(color);
    return png(image);
}

// A g x g grid whose cell (r, c) is filled with cellColor(r * g + c).
QColor cellColor(int index) {
    return QColor::fromRgb((index * 37) % 256, (index * 91) % 256, 200);
}
QByteArray gridPng(int g, int cell = 6) {
    QImage image(g * cell, g * cell, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixelColor(x, y, cellColor((y / cell) * g + x / cell));
    return png(image);
}
QColor colorOf(const QByteArray& pngBytes) {
    const QImage image = QImage::fromData(pngBytes);
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

Json cardJson(int i) {
    return Json{{"question", QStringLiteral("q%1").arg(i)},
                {"answer", QStringLiteral("a%1").arg(i)},
                {"image_prompt", QStringLiteral("picture %1").arg(i)},
                {"audio_text", QStringLiteral("say %1").arg(i)}};
}
Json deckGenerationCardsReply(int count, const char* skill = nullptr) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i) cards.push_back(cardJson(i));
    Json reply = Json{{"cards", cards}};
    if (skill) reply["skill"] = skill;
    return reply;
}

GenerationProgress progress(GenerationStage stage, qint64 completed, qint64 total, qint64 step, qint64 steps,
                            std::optional<qint64> card = std::nullopt, std::optional<qint64> cards = std::nullopt) {
    GenerationProgress p;
    p.stage = stage;
    p.completed = completed;
    p.total = total;
    p.message = label(stage);
    p.stepIndex = step;
    p.stepTotal = steps;
    p.cardIndex = card;
    p.cardTotal = cards;
    return p;
}

QString describe(const GenerationProgress& p) {
    return QStringLiteral("%1 %2/%3 \"%4\" step %5/%6 card %7/%8")
        .arg(toString(p.stage))
        .arg(p.completed)
        .arg(p.total)
        .arg(p.message)
        .arg(p.stepIndex)
        .arg(p.stepTotal)
        .arg(p.cardIndex ? QString::number(*p.cardIndex) : QStringLiteral("-"))
        .arg(p.cardTotal ? QString::number(*p.cardTotal) : QStringLiteral("-"));
}

void compareProgress(const QList<GenerationProgress>& actual, const QList<GenerationProgress>& expected) {
    QStringList a, e;
    for (const auto& p : actual) a << describe(p);
    for (const auto& p : expected) e << describe(p);
    QCOMPARE(a.join(QLatin1Char('\n')), e.join(QLatin1Char('\n')));
}

DeckRequest baseRequest() {
    DeckRequest request;
    request.topic = QStringLiteral("Food");
    request.language = QStringLiteral("French");
    request.difficulty = QStringLiteral("Beginner");
    request.cardCount = 2;
    request.generateText = true;
    return request;
}

}  // namespace

class TestDeckGeneration final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_server;
    std::shared_ptr<FakeDomainStore> m_store;
    std::unique_ptr<DeckGenerationService> m_service;
    QList<GenerationProgress> m_reports;

    QHash<QString, QString> baseConfig() const {
        return {{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-generation")},
                {QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl()},
                {QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("text-m")},
                {QStringLiteral("OPENAI_IMAGE_MODEL"), QStringLiteral("image-m")},
                {QStringLiteral("OPENAI_EMBEDDING_MODEL"), QStringLiteral("embed-m")},
                {QStringLiteral("ELEVENLABS_API_KEY"), QStringLiteral("el-test-key")},
                {QStringLiteral("ELEVENLABS_BASE_URL"), m_server.baseUrl()},
                {QStringLiteral("ELEVENLABS_MODEL_ID"), QStringLiteral("voice-m")},
                {QStringLiteral("ELEVENLABS_VOICE_ID"), QStringLiteral("voice-default")},
                {QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH"), QStringLiteral("voice-fr")},
                {QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:1")},
                {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon-test")}};
    }

    GenerationProgressCallback recorder() {
        return [this](const GenerationProgress& p) { m_reports.append(p); };
    }

    DeckGenerationResult generate(const DeckRequest& request) {
        return testsupport::waitTask(m_service->generateDeck(request, recorder()));
    }

    QStringList paths() const {
        QStringList list;
        for (const RecordedRequest& r : m_server.requests()) list << r.path;
        return list;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_server.start());
        ApiConfig::setOverrides(std::nullopt);
        LanguageDisplayProfileService::instance().resetForTesting();
    }

    void init() {
        m_server.reset();
        m_reports.clear();
        ApiConfig::setValues(baseConfig());
        m_store = std::make_shared<FakeDomainStore>();
        m_service = std::make_unique<DeckGenerationService>(m_store);
    }

    void cleanup() {
        m_service.reset();
        QCOMPARE(m_server.pendingReplies(), 0);
    }

    // A mirrored Japanese deck with single images and audio: every stage, in order, with every
    // request sent key for key and logged.
    void buildsAMirroredDeckEndToEnd() {
        DeckRequest request = baseRequest();
        request.category = QStringLiteral("Languages > Japanese > Food");
        request.language = QStringLiteral("Japanese");
        request.answerLanguage = QStringLiteral("English");
        request.imageStyle = QStringLiteral("  watercolor ");
        request.voiceId = QStringLiteral(" voice-ja ");
        request.generateImages = true;
        request.generateAudio = true;
        request.mirrorCards = true;
        request.autoSkillCategory = true;

        const Json cards = Json::parse(R"({"skill": "Vocabulary", "cards": [
            {"question": "猫", "question_reading": "ねこ", "answer": "cat",
             "question_ruby": [{"base": "猫", "reading": "ねこ"}], "image_prompt": "a cat", "audio_text": "ねこ"},
            {"question": "犬", "answer": "dog", "image_prompt": "a dog, no text", "audio_text": "いぬ"}]})");
        m_server.enqueueChatJson(cards);
        m_server.enqueueEmbedding(Json::array({0.5, 0.5}));
        m_server.enqueueChatJson(Json{{"domain", "Kitchen"}});
        const QByteArray catImage = deckGenerationSolidPng(Qt::red);
        const QByteArray dogImage = deckGenerationSolidPng(Qt::blue);
        m_server.enqueueImageB64(catImage);
        m_server.enqueueImageB64(dogImage);
        m_server.enqueueSpeech("mp3-neko");
        m_server.enqueueSpeech("mp3-inu");

        const Timestamp before = Timestamp::nowLocal();
        const DeckGenerationResult result = generate(request);

        // Requests, one after another in stage order.
        QCOMPARE(paths(), (QStringList{"/chat/completions", "/embeddings", "/chat/completions", "/images/generations",
                                       "/images/generations", "/text-to-speech/voice-ja", "/text-to-speech/voice-ja"}));
        const QList<RecordedRequest>& sent = m_server.requests();

        const std::optional<LanguageDisplayProfile> japanese = LanguageDisplayProfileService::fallbackProfile("japanese");
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(request, {}, japanese, std::nullopt);
        QVERIFY(prompt.contains(QStringLiteral("question_reading")));
        Json chat = Json::object();
        chat["model"] = "text-m";
        chat["temperature"] = 0.7;
        chat["response_format"] = {{"type", "json_object"}};
        chat["messages"] = Json::array(
            {Json{{"role", "system"}, {"content", "You are a flashcard generator. Respond with valid JSON only."}},
             Json{{"role", "user"}, {"content", prompt}}});
        COMPARE_JSON(sent[0].json, chat);
        QCOMPARE(sent[0].header("authorization").value_or(QByteArray()), QByteArray("Bearer sk-test-generation"));

        // The label is to be English while Japanese is learned: no search, the model names it.
        COMPARE_JSON(sent[1].json, (Json{{"model", "embed-m"}, {"input", "English | Vocabulary | Food"}}));
        QVERIFY(m_store->callsOf(QStringLiteral("rpc")).isEmpty());
        const QString domainPrompt = json::text(sent[2].json["messages"][1]["content"]).value();
        QVERIFY(domainPrompt.endsWith(QStringLiteral(
            "Learning language: Japanese\nDomain label language: English\nSkill: Vocabulary\nTopic: Food")));
        QCOMPARE(m_store->callsOf(QStringLiteral("insert")).size(), 1);

        COMPARE_JSON(sent[3].json, (Json{{"model", "image-m"},
                                         {"prompt", "a cat No text or labels.. Visual style: watercolor."},
                                         {"size", "1024x1024"},
                                         {"n", 1}}));
        COMPARE_JSON(sent[4].json["prompt"], Json("a dog, no text. Visual style: watercolor."));
        const Json speech = Json::parse(
            R"({"text": "ねこ", "model_id": "voice-m", "voice_settings": {"stability": 0.4, "similarity_boost": 0.7}})");
        COMPARE_JSON(sent[5].json, speech);
        COMPARE_JSON(sent[6].json["text"], Json("いぬ"));
        QCOMPARE(sent[5].header("xi-api-key").value_or(QByteArray()), QByteArray("el-test-key"));

        // Stages reported in order.
        using S = GenerationStage;
        compareProgress(m_reports, {progress(S::Text, 0, 1, 1, 4), progress(S::Text, 1, 1, 1, 4),
                                    progress(S::Images, 0, 2, 2, 4, 1, 2), progress(S::Images, 1, 2, 2, 4, 1, 2),
                                    progress(S::Images, 1, 2, 2, 4, 2, 2), progress(S::Images, 2, 2, 2, 4, 2, 2),
                                    progress(S::Audio, 0, 2, 3, 4, 1, 2), progress(S::Audio, 1, 2, 3, 4, 1, 2),
                                    progress(S::Audio, 1, 2, 3, 4, 2, 2), progress(S::Audio, 2, 2, 3, 4, 2, 2),
                                    progress(S::Finalizing, 1, 1, 4, 4)});

        // The deck: sources at even positions, reversed twins sharing their media at odd ones.
        const DeckDraft& deck = result.deck;
        QVERIFY(result.warnings.isEmpty());
        QCOMPARE(deck.cards.size(), 4);
        QCOMPARE(deck.cards[0].question, QStringLiteral("猫"));
        QCOMPARE(deck.cards[0].questionRuby.size(), 1);
        QCOMPARE(deck.cards[1].question, QStringLiteral("cat"));
        QCOMPARE(deck.cards[1].answer, QStringLiteral("猫"));
        QCOMPARE(deck.cards[1].answerRuby, deck.cards[0].questionRuby);
        QCOMPARE(deck.cards[1].questionReading, std::optional<QString>(QStringLiteral("ねこ")));
        QCOMPARE(deck.cards[1].answerReading, std::optional<QString>(QStringLiteral("ねこ")));
        QCOMPARE(deck.cards[2].question, QStringLiteral("犬"));
        QCOMPARE(deck.cards[3].question, QStringLiteral("dog"));
        QCOMPARE(deck.cards[0].imageBytes, std::optional(catImage));
        QCOMPARE(deck.cards[1].imageBytes, std::optional(catImage));
        QCOMPARE(deck.cards[2].imageBytes, std::optional(dogImage));
        QCOMPARE(deck.cards[3].imageBytes, std::optional(dogImage));
        QCOMPARE(deck.cards[0].audioBytes, std::optional(QByteArray("mp3-neko")));
        QCOMPARE(deck.cards[1].audioBytes, std::optional(QByteArray("mp3-neko")));
        QCOMPARE(deck.cards[3].audioBytes, std::optional(QByteArray("mp3-inu")));
        QVERIFY(deck.cards[0].id != deck.cards[1].id);

        QCOMPARE(deck.category, std::optional<QString>(QStringLiteral("Languages > Japanese > Vocabulary > Kitchen")));
        QCOMPARE(deck.topic, QStringLiteral("Food"));
        QCOMPARE(deck.language, QStringLiteral("Japanese"));
        QCOMPARE(deck.answerLanguage, std::optional<QString>(QStringLiteral("English")));
        QCOMPARE(deck.imageStyle, request.imageStyle);
        QCOMPARE(deck.voiceId, std::optional<QString>(QStringLiteral("voice-ja")));
        QCOMPARE(toString(deck.visibility), toString(DeckVisibility::Public));
        QCOMPARE(deck.generationSettings, std::optional(request.toGenerationSettings()));
        QVERIFY(!deck.remoteId && !deck.ownerId && !deck.sourceDeckId && !deck.ratingCount);
        QVERIFY(!deck.generatedAt.isUtc() && deck.generatedAt >= before);

        // The prompt log holds every request in the order made.
        QVERIFY(deck.promptLog.has_value());
        const DeckPromptLog& log = *deck.promptLog;
        QCOMPARE(log.textRequests.size(), 1);
        QCOMPARE(log.textRequests[0].systemPrompt, QStringLiteral("You are a flashcard generator. Respond with valid JSON only."));
        QCOMPARE(log.textRequests[0].userPrompt, prompt);
        QCOMPARE(log.textRequests[0].model, QStringLiteral("text-m"));
        QCOMPARE(log.textRequests[0].temperature, 0.7);
        COMPARE_JSON(log.textRequests[0].responseFormat, (Json{{"type", "json_object"}}));
        QVERIFY(!log.textRequests[0].createdAt.isUtc());
        QCOMPARE(log.imageRequests.size(), 2);
        QCOMPARE(log.imageRequests[0].prompt, QStringLiteral("a cat No text or labels.. Visual style: watercolor."));
        QCOMPARE(log.imageRequests[0].model, QStringLiteral("image-m"));
        QCOMPARE(log.imageRequests[0].size, QStringLiteral("1024x1024"));
        QCOMPARE(log.imageRequests[0].count, 1);
        QCOMPARE(toString(log.imageRequests[0].type), toString(OpenAiImagePromptType::Single));
        QCOMPARE(log.imageRequests[0].gridSize, std::optional<qint64>());
        QCOMPARE(log.imageRequests[0].cardIndices, QList<qint64>{1});
        QCOMPARE(log.imageRequests[1].cardIndices, QList<qint64>{2});
        QCOMPARE(log.audioRequests.size(), 2);
        QCOMPARE(log.audioRequests[1].text, QStringLiteral("いぬ"));
        QCOMPARE(log.audioRequests[1].voiceId, QStringLiteral("voice-ja"));
        QCOMPARE(log.audioRequests[1].modelId, QStringLiteral("voice-m"));
        QCOMPARE(log.audioRequests[1].stability, 0.4);
        QCOMPARE(log.audioRequests[1].similarityBoost, 0.7);
        QCOMPARE(log.audioRequests[1].cardIndex, 2);
    }

    // 10 cards with g = 3: cards 1-9 on one grid, card 10 alone on a second.
    void cutsGridImagesIntoTiles() {
        DeckRequest request = baseRequest();
        request.cardCount = 10;
        request.generateImages = true;
        request.batchImageMode = true;
        request.batchGridSize = 3;
        m_server.enqueueChatJson(deckGenerationCardsReply(10));
        const QByteArray firstGrid = gridPng(3);
        m_server.enqueueImageB64(firstGrid);
        m_server.enqueueImageByUrl(gridPng(3));

        const DeckGenerationResult result = generate(request);
        QCOMPARE(paths(), (QStringList{"/chat/completions", "/images/generations", "/images/generations",
                                       m_server.requests()[3].path}));
        QVERIFY(m_server.requests()[3].path.startsWith(QStringLiteral("/files/")));

        const QList<RecordedRequest> images = m_server.requestsTo(QStringLiteral("/images/generations"));
        QStringList nine;
        for (int i = 1; i <= 9; ++i) nine << QStringLiteral("picture %1").arg(i);
        COMPARE_JSON(images[0].json, (Json{{"model", "image-m"},
                                           {"prompt", OpenAiService::buildImageGridPrompt(nine, std::nullopt, 3)},
                                           {"size", "1024x1024"},
                                           {"n", 1}}));
        const QString second = json::text(images[1].json["prompt"]).value();
        QCOMPARE(second, OpenAiService::buildImageGridPrompt({QStringLiteral("picture 10")}, std::nullopt, 3));
        QVERIFY(second.contains(QStringLiteral("Tile prompts:\n1. picture 10\n"
                                               "For any remaining tiles, create neutral, soft background textures.\n")));

        const DeckDraft& deck = result.deck;
        QCOMPARE(deck.cards.size(), 10);
        const QList<QByteArray> tiles = splitImageGrid(firstGrid, 3, 3);
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(deck.cards[i].imageBytes, std::optional(tiles[i]));
            QCOMPARE(colorOf(*deck.cards[i].imageBytes), cellColor(i));
        }
        QCOMPARE(colorOf(*deck.cards[9].imageBytes), cellColor(0));

        const DeckPromptLog& log = *deck.promptLog;
        QCOMPARE(log.imageRequests.size(), 2);
        QCOMPARE(toString(log.imageRequests[0].type), toString(OpenAiImagePromptType::Grid));
        QCOMPARE(log.imageRequests[0].gridSize, std::optional<qint64>(3));
        QCOMPARE(log.imageRequests[0].cardIndices, (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        QCOMPARE(log.imageRequests[0].prompt, json::text(images[0].json["prompt"]).value());
        QCOMPARE(log.imageRequests[1].cardIndices, QList<qint64>{10});

        using S = GenerationStage;
        QList<GenerationProgress> expected{progress(S::Text, 0, 1, 1, 3), progress(S::Text, 1, 1, 1, 3),
                                           progress(S::Images, 0, 10, 2, 3, 1, 10)};
        for (int k = 1; k <= 9; ++k) expected << progress(S::Images, k, 10, 2, 3, k, 10);
        expected << progress(S::Images, 9, 10, 2, 3, 10, 10) << progress(S::Images, 10, 10, 2, 3, 10, 10)
                 << progress(S::Finalizing, 1, 1, 3, 3);
        compareProgress(m_reports, expected);
    }

    void clampsTheGridSize_data() {
        QTest::addColumn<qint64>("asked");
        QTest::addColumn<int>("used");
        QTest::addRow("1 gives 2x2") << qint64(1) << 2;
        QTest::addRow("15 gives 10x10") << qint64(15) << 10;
        QTest::addRow("4 stays") << qint64(4) << 4;
    }
    void clampsTheGridSize() {
        QFETCH(qint64, asked);
        QFETCH(int, used);
        DeckRequest request = baseRequest();
        request.generateImages = true;
        request.batchImageMode = true;
        request.batchGridSize = asked;
        m_server.enqueueChatJson(deckGenerationCardsReply(1));
        m_server.enqueueImageB64(gridPng(used, 2));
        const DeckGenerationResult result = generate(request);
        QCOMPARE(result.deck.promptLog->imageRequests[0].gridSize, std::optional<qint64>(used));
        QVERIFY(json::text(m_server.lastRequest().json["prompt"])->startsWith(
            QStringLiteral("Create a single square image that is a %1x%1 grid of %2 tiles.\n").arg(used).arg(used * used)));
        QCOMPARE(colorOf(*result.deck.cards[0].imageBytes), cellColor(0));
    }

    void stepNumbersFollowTheStages_data() {
        QTest::addColumn<bool>("images");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<QList<int>>("steps");  // image, audio (0 = none), finalize
        QTest::addRow("text only") << false << false << QList<int>{0, 0, 2};
        QTest::addRow("audio only") << false << true << QList<int>{0, 2, 3};
        QTest::addRow("images only") << true << false << QList<int>{2, 0, 3};
        QTest::addRow("images and audio") << true << true << QList<int>{2, 3, 4};
    }
    void stepNumbersFollowTheStages() {
        QFETCH(bool, images);
        QFETCH(bool, audio);
        QFETCH(QList<int>, steps);
        DeckRequest request = baseRequest();
        request.generateImages = images;
        request.generateAudio = audio;
        const DeckGenerationService::StepData data = DeckGenerationService::buildStepData(request);
        QCOMPARE(data.textStep, 1);
        QCOMPARE(data.imageStep.value_or(0), steps[0]);
        QCOMPARE(data.audioStep.value_or(0), steps[1]);
        QCOMPARE(data.finalizeStep, steps[2]);
        QCOMPARE(data.totalSteps, steps[2]);

        m_server.enqueueChatJson(deckGenerationCardsReply(1));
        if (images) m_server.enqueueImageB64(deckGenerationSolidPng(Qt::green));
        if (audio) m_server.enqueueSpeech("mp3");
        generate(request);
        QCOMPARE(toString(m_reports.last().stage), toString(GenerationStage::Finalizing));
        QCOMPARE(m_reports.last().stepIndex, steps[2]);
        for (const GenerationProgress& p : m_reports) QCOMPARE(p.stepTotal, steps[2]);
        if (audio) QCOMPARE(m_server.lastRequest().path, QStringLiteral("/text-to-speech/voice-fr"));
    }

    // The audio of card 3 of 5 fails: no audio anywhere, one warning, the earlier log entries kept.
    void audioFailureKeepsTheDeckWithoutAudio() {
        DeckRequest request = baseRequest();
        request.cardCount = 5;
        request.generateImages = true;
        request.generateAudio = true;
        m_server.enqueueChatJson(deckGenerationCardsReply(5));
        for (int i = 0; i < 5; ++i) m_server.enqueueImageB64(deckGenerationSolidPng(Qt::yellow));
        m_server.enqueueSpeech("one");
        m_server.enqueueSpeech("two");
        m_server.enqueue(QStringLiteral("/text-to-speech/"), FakeProviderServer::elevenLabsError(401, Json("Unauthorized")));

        const DeckGenerationResult result = generate(request);
        QCOMPARE(result.warnings, QStringList{QStringLiteral("Audio generation failed; deck saved without audio.")});
        QCOMPARE(m_server.requestsTo(QStringLiteral("/text-to-speech/voice-fr")).size(), 3);
        for (const FlashcardDraft& card : result.deck.cards) {
            QVERIFY(!card.audioBytes.has_value());
            QVERIFY(card.imageBytes.has_value());
        }
        QCOMPARE(result.deck.promptLog->audioRequests.size(), 2);
        QCOMPARE(result.deck.promptLog->imageRequests.size(), 5);
        QCOMPARE(toString(m_reports.last().stage), toString(GenerationStage::Finalizing));
        const GenerationProgress& lastAudio = m_reports[m_reports.size() - 2];
        QCOMPARE(toString(lastAudio.stage), toString(GenerationStage::Audio));
        QCOMPARE(lastAudio.completed, 2);
        QCOMPARE(lastAudio.cardIndex, std::optional<qint64>(3));
    }


    // Each request waits for the one before it: when a stage reports the start of a card, only
    // the requests of the earlier cards have reached the provider, even with slow replies.
    void requestsGoOneAfterAnother() {
        DeckRequest request = baseRequest();
        request.cardCount = 3;
        request.generateImages = true;
        request.generateAudio = true;
        m_server.enqueueChatJson(deckGenerationCardsReply(3));
        for (int i = 0; i < 3; ++i) {
            FakeReply image = FakeProviderServer::imageB64(deckGenerationSolidPng(Qt::gray));
            image.delayMs = 30;
            m_server.enqueue(QStringLiteral("/images/generations"), image);
            FakeReply speech = FakeProviderServer::speech("mp3");
            speech.delayMs = 30;
            m_server.enqueue(QStringLiteral("/text-to-speech/"), speech);
        }
        QList<int> seenAtCardStart;
        const auto watch = [&](const GenerationProgress& p) {
            if (p.cardIndex && p.completed + 1 == *p.cardIndex) seenAtCardStart << m_server.requestCount();
        };
        testsupport::waitTask(m_service->generateDeck(request, watch));
        QCOMPARE(seenAtCardStart, (QList<int>{1, 2, 3, 4, 5, 6}));
        QCOMPARE(m_server.requestCount(), 7);
    }

    void mirroringDoublesCardsNotRequests() {
        DeckRequest request = baseRequest();
        request.cardCount = 4;
        request.generateImages = true;
        request.generateAudio = true;
        request.mirrorCards = true;
        m_server.enqueueChatJson(deckGenerationCardsReply(4));
        for (int i = 0; i < 4; ++i) m_server.enqueueImageB64(deckGenerationSolidPng(Qt::cyan));
        for (int i = 0; i < 4; ++i) m_server.enqueueSpeech("mp3");
        const DeckGenerationResult result = generate(request);
        QCOMPARE(result.deck.cards.size(), 8);
        QCOMPARE(m_server.requestsTo(QStringLiteral("/images/generations")).size(), 4);
        QCOMPARE(m_server.requestsTo(QStringLiteral("/text-to-speech/voice-fr")).size(), 4);
        for (int i = 0; i < 8; i += 2) {
            QCOMPARE(result.deck.cards[i + 1].question, result.deck.cards[i].answer);
            QCOMPARE(result.deck.cards[i + 1].audioBytes, result.deck.cards[i].audioBytes);
        }
    }

    void knownDomainIsFoundBySearch() {
        DeckRequest request = baseRequest();
        request.mirrorCards = true;
        request.autoSkillCategory = true;
        request.answerLanguage = QStringLiteral("french");
        m_server.enqueueChatJson(deckGenerationCardsReply(1, "Vocabulary"));
        m_server.enqueueEmbedding(Json::array({1, 0}));
        m_store->matchReply = Json::parse(R"([{"domain": "Meals", "similarity": 0.9}])");
        const DeckGenerationResult result = generate(request);
        QCOMPARE(result.deck.category, std::optional<QString>(QStringLiteral("Languages > French > Vocabulary > Meals")));
        QCOMPARE(m_store->callsOf(QStringLiteral("rpc")).size(), 1);
        QCOMPARE(m_server.requestsTo(QStringLiteral("/chat/completions")).size(), 1);
    }

    void withoutSkillSwitchTheCategoryStays() {
        DeckRequest request = baseRequest();
        request.category = QStringLiteral("study >  chemistry");
        m_server.enqueueChatJson(deckGenerationCardsReply(1, "Lab Safety"));
        const DeckGenerationResult result = generate(request);
        QCOMPARE(result.deck.category, std::optional<QString>(QStringLiteral("Study > Chemistry")));
        QCOMPARE(paths(), QStringList{"/chat/completions"});
        QVERIFY(m_store->calls.isEmpty());
    }

    void missingProvidersNamesWhatIsNeeded_data() {
        QTest::addColumn<bool>("images");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        const QStringList eleven{QStringLiteral("ELEVENLABS_API_KEY"), QStringLiteral("ELEVENLABS_VOICE_ID"),
                                 QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH")};
        QTest::addRow("text only, no speech setup") << false << false << eleven << QStringLiteral("French") << QStringList{};
        QTest::addRow("no OpenAI key") << true << false << QStringList{QStringLiteral("OPENAI_API_KEY")}
                                       << QStringLiteral("French") << QStringList{QStringLiteral("OpenAI API key")};
        QTest::addRow("no speech setup for French")
            << false << true << eleven << QStringLiteral("French")
            << QStringList{QStringLiteral("ElevenLabs API key"), QStringLiteral("ElevenLabs voice ID for French")};
        QTest::addRow("default voice covers any language")
            << false << true << QStringList{QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH")} << QStringLiteral("German")
            << QStringList{};
    }
    void missingProvidersNamesWhatIsNeeded() {
        QFETCH(bool, images);
        QFETCH(bool, audio);
        QFETCH(QStringList, removed);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        QHash<QString, QString> config = baseConfig();
        for (const QString& key : removed) config.remove(key);
        ApiConfig::setValues(config);
        DeckRequest request = baseRequest();
        request.language = language;
        request.generateImages = images;
        request.generateAudio = audio;
        QCOMPARE(DeckGenerationService::missingProviders(request), expected);
        if (!expected.isEmpty()) {
            QCOMPARE(failureOf(m_service->generateDeck(request, recorder())),
                     QStringLiteral("Missing ") + expected.join(QStringLiteral(", ")) + QLatin1Char('.'));
            QCOMPARE(m_server.requestCount(), 0);
            QVERIFY(m_reports.isEmpty());
        }
    }

    void textMustBeOn() {
        DeckRequest request = baseRequest();
        request.generateText = false;
        ApiConfig::setValues({});
        QCOMPARE(failureOf(m_service->generateDeck(request, recorder())),
                 QStringLiteral("Text generation must be enabled to build a deck."));
        QCOMPARE(m_server.requestCount(), 0);
    }

    void providerFailuresEndTheRun_data() {
        QTest::addColumn<int>("failingRequest");  // 0 cards, 1 image, 2 grid
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addRow("cards, provider message") << 0 << FakeProviderServer::openAiError(401, QStringLiteral("Invalid key"))
                                                 << QStringLiteral("OpenAI text error: Invalid key");
        QTest::addRow("cards, html 502") << 0 << FakeProviderServer::raw(502, "<html></html>", "text/html")
                                         << QStringLiteral("OpenAI text request failed (502).");
        QTest::addRow("cards, none returned") << 0 << FakeProviderServer::chatCompletionJson(Json{{"cards", Json::array()}})
                                              << QStringLiteral("OpenAI did not return any cards.");
        QTest::addRow("image, provider message") << 1 << FakeProviderServer::openAiError(400, QStringLiteral("Unsafe prompt"))
                                                 << QStringLiteral("OpenAI image error: Unsafe prompt");
        QTest::addRow("grid not an image") << 2 << FakeProviderServer::imageB64("not an image")
                                           << QStringLiteral("Failed to decode batch image grid.");
    }
    void providerFailuresEndTheRun() {
        QFETCH(int, failingRequest);
        QFETCH(FakeReply, reply);
        QFETCH(QString, expected);
        DeckRequest request = baseRequest();
        request.generateImages = true;
        request.batchImageMode = failingRequest == 2;
        request.generateAudio = true;
        if (failingRequest == 0) {
            m_server.enqueue(QStringLiteral("/chat/completions"), reply);
        } else {
            m_server.enqueueChatJson(deckGenerationCardsReply(2));
            m_server.enqueue(QStringLiteral("/images/generations"), reply);
        }
        QCOMPARE(failureOf(m_service->generateDeck(request, recorder())), expected);
        QVERIFY(m_server.requestsTo(QStringLiteral("/text-to-speech/voice-fr")).isEmpty());
        QVERIFY(m_reports.last().stage != GenerationStage::Finalizing);
    }

    void progressCallbackFailures() {
        // Outside the audio stage a failing callback ends the run.
        DeckRequest request = baseRequest();
        request.generateAudio = true;
        m_server.enqueueChatJson(deckGenerationCardsReply(2));
        const auto failOnImagesOrText = [](const GenerationProgress& p) {
            if (p.stage == GenerationStage::Text && p.completed == 1) throw std::runtime_error("Screen went away.");
        };
        QCOMPARE(failureOf(m_service->generateDeck(request, failOnImagesOrText)), QStringLiteral("Screen went away."));
        QCOMPARE(m_server.requestCount(), 1);

        // Within it, it stops the audio only.
        m_server.reset();
        m_server.enqueueChatJson(deckGenerationCardsReply(2));
        m_server.enqueueSpeech("mp3");
        const auto failOnSecondCard = [](const GenerationProgress& p) {
            if (p.stage == GenerationStage::Audio && p.cardIndex == 2) throw std::runtime_error("boom");
        };
        const DeckGenerationResult result = testsupport::waitTask(m_service->generateDeck(request, failOnSecondCard));
        QCOMPARE(result.warnings.size(), 1);
        QVERIFY(!result.deck.cards[0].audioBytes.has_value());
        QCOMPARE(result.deck.promptLog->audioRequests.size(), 1);
    }

    void disposeClosesTheClient() {
        m_service->dispose();
        DeckRequest request = baseRequest();
        QVERIFY(failureOf(m_service->generateDeck(request, {})) != QStringLiteral("<no failure>"));
        QCOMPARE(m_server.requestCount(), 0);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDeckGeneration)
#include "test_deck_generation.moc"
