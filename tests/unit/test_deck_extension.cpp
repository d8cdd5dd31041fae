#include "worker_process.h"
#include "fake_provider_server.h"
#include "services/api_config.h"
#include "services/deck_generation_service.h"
#include "services/deck_prompt_builder.h"
#include "services/language_display_profile_service.h"
#include "wait_task.h"

#include <QBuffer>
#include <QImage>
#include <QTest>
#include "test_main.h"

namespace {

FlashcardDraft oldCard(int i) {
    FlashcardDraft card;
    card.id = QStringLiteral("old-%1").arg(i);
    card.question = QStringLiteral("old q%1").arg(i);
    card.answer = QStringLiteral("old a%1").arg(i);
    card.imagePrompt = QStringLiteral("old picture %1").arg(i);
    card.audioText = QStringLiteral("old say %1").arg(i);
    card.imageBytes = QByteArray("old-image");
    card.audioBytes = QByteArray("old-audio");
    return card;
}

Json deckExtensionCardsReply(int count) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i) {
        cards.push_back(Json{{"question", QStringLiteral("new q%1").arg(i)},
                             {"answer", QStringLiteral("new a%1").arg(i)},
                             {"image_prompt", QStringLiteral("new picture %1").arg(i)},
                             {"audio_text", QStringLiteral("new say %1").arg(i)}});
    }
    return Json{{"skill", "Grammar"}, {"cards", cards}};
}

DeckPromptLog oldLog() {
    DeckPromptLog log;
    log.textRequests = {OpenAiTextPromptLog{QStringLiteral("sys"), QStringLiteral("old prompt"), QStringLiteral("m"), 0.7,
                                            Json{{"type", "json_object"}}, Timestamp::fromMillis(1'000, false)}};
    ElevenLabsPromptLog audio;
    audio.text = QStringLiteral("old say 1");
    audio.cardIndex = 1;
    log.audioRequests = {audio};
    return log;
}

DeckDraft existingDeck(int cardCount) {
    DeckDraft deck;
    deck.topic = QStringLiteral("Kitchen");
    deck.difficulty = QStringLiteral("Intermediate");
    deck.category = QStringLiteral("Languages > French > Vocabulary > Home");
    deck.focus = QStringLiteral("deck focus");
    deck.imageStyle = QStringLiteral("deck style");
    deck.language = QStringLiteral("French");
    deck.answerLanguage = QStringLiteral("English");
    deck.voiceId = QStringLiteral("deck-voice");
    deck.ownerId = QStringLiteral("user-1");
    deck.visibility = DeckVisibility::Private;
    deck.sourceDeckId = QStringLiteral("source-9");
    deck.ratingAverage = 4.5;
    deck.ratingCount = 12;
    deck.remoteId = QStringLiteral("remote-7");
    deck.generatedAt = Timestamp::fromMillis(1'700'000'000'000, false);
    for (int i = 1; i <= cardCount; ++i) deck.cards << oldCard(i);
    return deck;
}

DeckRequest extensionRequest(int count) {
    DeckRequest request;
    request.topic = QStringLiteral("Kitchen");
    request.language = QStringLiteral("French");
    request.category = QStringLiteral("Request > Category");
    request.focus = QStringLiteral("request focus");
    request.formatRules = QStringLiteral("request rules");
    request.answerLanguage = QStringLiteral("German");
    request.cardCount = count;
    request.generateText = true;
    request.autoSkillCategory = true;
    return request;
}

}  // namespace

class TestDeckExtension final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_server;
    std::unique_ptr<DeckGenerationService> m_service;
    QList<GenerationProgress> m_reports;

    DeckGenerationResult extend(const DeckDraft& deck, const DeckRequest& request) {
        return testsupport::waitTask(m_service->extendDeck(
            deck, request, [this](const GenerationProgress& p) { m_reports.append(p); }));
    }

    QString sentPrompt() const {
        return json::text(m_server.requestsTo(QStringLiteral("/chat/completions"))[0].json["messages"][1]["content"])
            .value_or(QString());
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
        ApiConfig::setValues({{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-extension")},
                              {QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl()},
                              {QStringLiteral("ELEVENLABS_API_KEY"), QStringLiteral("el-test")},
                              {QStringLiteral("ELEVENLABS_BASE_URL"), m_server.baseUrl()},
                              {QStringLiteral("ELEVENLABS_VOICE_ID"), QStringLiteral("voice-default")},
                              {QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:1")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon-test")}});
        m_service = std::make_unique<DeckGenerationService>();
    }

    void cleanup() {
        m_service.reset();
        QCOMPARE(m_server.pendingReplies(), 0);
    }

    // A mirrored deck of 10 cards (5 drafted) and 3 new cards, mirrored: the old 10, then each
    // new card followed by its twin; the old cards untouched.
    void appendsNewCardsMirrored() {
        const DeckDraft deck = existingDeck(10);
        DeckRequest request = extensionRequest(3);
        request.mirrorCards = true;
        request.generateImages = true;
        request.generateAudio = true;
        m_server.enqueueChatJson(deckExtensionCardsReply(3));
        for (int i = 0; i < 3; ++i) m_server.enqueueImageB64(testsupport::solidPng(Qt::magenta, QSize(4, 4)));
        for (int i = 0; i < 3; ++i) m_server.enqueueSpeech(QByteArray("new-audio-") + QByteArray::number(i + 1));

        const DeckGenerationResult result = extend(deck, request);
        QVERIFY(result.warnings.isEmpty());
        const QList<FlashcardDraft>& cards = result.deck.cards;
        QCOMPARE(cards.size(), 16);
        QCOMPARE(cards.mid(0, 10), deck.cards);
        for (int i = 0; i < 3; ++i) {
            const FlashcardDraft& source = cards[10 + 2 * i];
            const FlashcardDraft& twin = cards[11 + 2 * i];
            QCOMPARE(source.question, QStringLiteral("new q%1").arg(i + 1));
            QCOMPARE(twin.question, QStringLiteral("new a%1").arg(i + 1));
            QCOMPARE(source.audioBytes, std::optional(QByteArray("new-audio-") + QByteArray::number(i + 1)));
            QCOMPARE(twin.audioBytes, source.audioBytes);
            QCOMPARE(twin.imageBytes, std::optional(testsupport::solidPng(Qt::magenta, QSize(4, 4))));
        }

        // Requests for the new cards only, in order; the skill label does not move the deck.
        QStringList paths;
        for (const RecordedRequest& r : m_server.requests()) paths << r.path;
        QCOMPARE(paths, (QStringList{"/chat/completions", "/images/generations", "/images/generations",
                                     "/images/generations", "/text-to-speech/voice-default",
                                     "/text-to-speech/voice-default", "/text-to-speech/voice-default"}));
        QCOMPARE(result.deck.category, deck.category);

        // Progress counts the new cards.
        QCOMPARE(m_reports.size(), 2 + 6 + 6 + 1);
        QCOMPARE(m_reports[2].cardTotal, std::optional<qint64>(3));
        QCOMPARE(toString(m_reports.last().stage), toString(GenerationStage::Finalizing));
        QCOMPARE(m_reports.last().stepIndex, 4);

        // The new log entries count the new cards from 1; no old log on this deck.
        const DeckPromptLog& log = *result.deck.promptLog;
        QCOMPARE(log.textRequests.size(), 1);
        QCOMPARE(log.textRequests[0].userPrompt, sentPrompt());
        QCOMPARE(log.imageRequests.size(), 3);
        QCOMPARE(log.imageRequests[0].cardIndices, QList<qint64>{1});
        QCOMPARE(log.imageRequests[2].cardIndices, QList<qint64>{3});
        QCOMPARE(log.audioRequests.size(), 3);
        QCOMPARE(log.audioRequests[2].cardIndex, 3);
        QCOMPARE(log.audioRequests[2].voiceId, QStringLiteral("voice-default"));
    }

    void promptListsTheExistingCards() {
        const DeckDraft deck = existingDeck(50);
        const DeckRequest request = extensionRequest(5);
        m_server.enqueueChatJson(deckExtensionCardsReply(5));
        extend(deck, request);
        const QString prompt = sentPrompt();
        QCOMPARE(prompt, DeckPromptBuilder::buildFlashcardPrompt(request, deck.cards, std::nullopt, std::nullopt));
        QVERIFY(prompt.contains(QStringLiteral("old q40")));
        QVERIFY(!prompt.contains(QStringLiteral("old q41")));
        QVERIFY(prompt.contains(QStringLiteral("...and 10 more cards not shown.")));
    }

    void takesTheDeckFieldsAsTheyShould() {
        DeckDraft deck = existingDeck(2);
        deck.formatRules.reset();
        deck.promptLog = oldLog();
        DeckRequest request = extensionRequest(2);
        request.imageStyle.reset();
        request.voiceId = QStringLiteral("  request-voice ");
        m_server.enqueueChatJson(deckExtensionCardsReply(2));

        const DeckDraft extended = extend(deck, request).deck;
        QCOMPARE(extended.topic, deck.topic);
        QCOMPARE(extended.difficulty, deck.difficulty);
        QCOMPARE(extended.category, deck.category);
        QCOMPARE(extended.focus, deck.focus);
        QCOMPARE(extended.formatRules, request.formatRules);  // the deck had none
        QCOMPARE(extended.imageStyle, deck.imageStyle);      // the request had none
        QCOMPARE(extended.language, request.language);
        QCOMPARE(extended.answerLanguage, deck.answerLanguage);
        QCOMPARE(extended.voiceId, std::optional<QString>(QStringLiteral("request-voice")));
        QCOMPARE(extended.generationSettings, std::optional(request.toGenerationSettings()));
        QCOMPARE(extended.generationSettings->cardCount, 2);
        // Identity kept so a later sync updates the same catalogue deck.
        QCOMPARE(extended.ownerId, deck.ownerId);
        QCOMPARE(toString(extended.visibility), toString(DeckVisibility::Private));
        QCOMPARE(extended.sourceDeckId, deck.sourceDeckId);
        QCOMPARE(extended.ratingAverage, deck.ratingAverage);
        QCOMPARE(extended.ratingCount, deck.ratingCount);
        QVERIFY(extended.generatedAt.identical(deck.generatedAt));
        QCOMPARE(extended.remoteId, deck.remoteId);
        // Both logs, the deck's entries first.
        QCOMPARE(extended.promptLog->textRequests.size(), 2);
        QCOMPARE(extended.promptLog->textRequests[0].userPrompt, QStringLiteral("old prompt"));
        QCOMPARE(extended.promptLog->audioRequests.size(), 1);
        QCOMPARE(extended.cards.size(), 4);
    }

    void requestFieldsFillGapsAndStyleWins() {
        DeckDraft deck = existingDeck(1);
        deck.category.reset();
        deck.focus.reset();
        deck.answerLanguage.reset();
        DeckRequest request = extensionRequest(1);
        request.imageStyle = QStringLiteral("request style");
        request.generateImages = true;
        m_server.enqueueChatJson(deckExtensionCardsReply(1));
        m_server.enqueueImageB64(testsupport::solidPng(Qt::black, QSize(4, 4)));
        const DeckDraft extended = extend(deck, request).deck;
        QCOMPARE(extended.category, request.category);
        QCOMPARE(extended.focus, request.focus);
        QCOMPARE(extended.answerLanguage, request.answerLanguage);
        QCOMPARE(extended.imageStyle, request.imageStyle);
        QCOMPARE(extended.voiceId, std::optional<QString>(QStringLiteral("voice-default")));
        QVERIFY(json::text(m_server.lastRequest().json["prompt"])->endsWith(QStringLiteral("Visual style: request style.")));
    }

    // The audio of the second new card fails: the old cards keep theirs, no new card has any.
    void audioFailureLeavesOldAudioAlone() {
        const DeckDraft deck = existingDeck(3);
        DeckRequest request = extensionRequest(3);
        request.generateAudio = true;
        m_server.enqueueChatJson(deckExtensionCardsReply(3));
        m_server.enqueueSpeech("new-1");
        m_server.enqueue(QStringLiteral("/text-to-speech/"),
                         FakeProviderServer::elevenLabsError(500, Json{{"error", "boom"}}));
        const DeckGenerationResult result = extend(deck, request);
        QCOMPARE(result.warnings, QStringList{QStringLiteral("Audio generation failed; deck saved without audio.")});
        QCOMPARE(result.deck.cards.size(), 6);
        for (int i = 0; i < 3; ++i) QCOMPARE(result.deck.cards[i].audioBytes, std::optional(QByteArray("old-audio")));
        for (int i = 3; i < 6; ++i) QVERIFY(!result.deck.cards[i].audioBytes.has_value());
        QCOMPARE(result.deck.promptLog->audioRequests.size(), 1);
    }

    void failuresLeaveTheDeckAlone() {
        const DeckDraft deck = existingDeck(2);
        DeckRequest request = extensionRequest(2);
        request.generateImages = true;
        m_server.enqueueChatJson(deckExtensionCardsReply(2));
        m_server.enqueue(QStringLiteral("/images/generations"), FakeProviderServer::openAiError(500, std::nullopt));
        QString failure;
        try {
            extend(deck, request);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QCOMPARE(failure, QStringLiteral("OpenAI image request failed (500)."));

        request.generateText = false;
        failure.clear();
        try {
            extend(deck, request);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QCOMPARE(failure, QStringLiteral("Text generation must be enabled to build a deck."));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDeckExtension)
#include "test_deck_extension.moc"
