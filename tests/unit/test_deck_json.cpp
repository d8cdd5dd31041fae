#include "models/deck_draft.h"
#include "models/deck_prompt_log.h"
#include "models/flashcard_draft.h"
#include "models/stored_deck.h"
#include "platform/json.h"
#include "test_checks.h"
#include "test_paths.h"

#include <QFile>
#include <QTest>
#include "test_main.h"

#include <functional>

namespace {

// Tests run with TZ=Europe/Berlin, so the local times below print an hour ahead of UTC.
const Timestamp kLocalMicros = Timestamp::fromMicros(1'700'000'000'123'456, false);
const Timestamp kLocalMillis = Timestamp::fromMicros(1'700'000'060'500'000, false);
const Timestamp kUtc = Timestamp::fromMicros(1'700'000'120'000'000, true);

QByteArray pngLike() {
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 40; ++i) bytes.append(char(i * 7));
    return bytes;
}

FlashcardDraft fullCard() {
    return FlashcardDraft{
        .id = QStringLiteral("card-1"),
        .question = QStringLiteral("日本"),
        .questionRuby = {{QStringLiteral("日"), QStringLiteral("に")},
                         {QStringLiteral("本"), QStringLiteral("ほん")}},
        .questionReading = QStringLiteral("にほん"),
        .answer = QStringLiteral("Japan"),
        .answerRuby = {},
        .answerReading = std::nullopt,
        .imagePrompt = QStringLiteral("A map of \"Japan\""),
        .audioText = QStringLiteral("にほん"),
        .imageBytes = pngLike(),
        .audioBytes = QByteArray("ID3\x04", 4),
    };
}

FlashcardDraft bareCard() {
    return FlashcardDraft{.id = QStringLiteral("card-2"),
                          .question = QStringLiteral("Japan"),
                          .answer = QStringLiteral("日本")};
}

DeckPromptLog fullLog() {
    return DeckPromptLog{
        .textRequests = {OpenAiTextPromptLog{
            .systemPrompt = QStringLiteral("You write flashcards."),
            .userPrompt = QStringLiteral("Make 2 cards."),
            .model = QStringLiteral("gpt-test"),
            .temperature = 0.7,
            .responseFormat = Json{{"type", "json_object"}},
            .createdAt = kLocalMicros,
        }},
        .imageRequests = {OpenAiImagePromptLog{.prompt = QStringLiteral("grid of two"),
                                               .model = QStringLiteral("image-test"),
                                               .size = QStringLiteral("1024x1024"),
                                               .count = 1,
                                               .type = OpenAiImagePromptType::Grid,
                                               .gridSize = 2,
                                               .cardIndices = QList<qint64>{1, 2},
                                               .createdAt = kUtc},
                          OpenAiImagePromptLog{.prompt = QStringLiteral("single"),
                                               .model = QStringLiteral("image-test"),
                                               .size = QStringLiteral("512x512"),
                                               .count = 1,
                                               .type = OpenAiImagePromptType::Single,
                                               .cardIndices = QList<qint64>{3},
                                               .createdAt = kLocalMillis}},
        .audioRequests = {ElevenLabsPromptLog{.text = QStringLiteral("にほん"),
                                              .voiceId = QStringLiteral("voice"),
                                              .modelId = QStringLiteral("speech-test"),
                                              .stability = 0.5,
                                              .similarityBoost = 0.75,
                                              .cardIndex = 1,
                                              .createdAt = kLocalMillis}},
    };
}

DeckDraft fullDeck() {
    return DeckDraft{
        .topic = QStringLiteral("Countries"),
        .difficulty = QStringLiteral("Beginner"),
        .category = QStringLiteral("Languages > Japanese"),
        .focus = QStringLiteral("Place names"),
        .formatRules = QStringLiteral("Short fronts"),
        .imageStyle = QStringLiteral("Watercolour"),
        .language = QStringLiteral("Japanese"),
        .answerLanguage = QStringLiteral("English"),
        .voiceId = QStringLiteral("voice"),
        .generationSettings = DeckGenerationSettings{.cardCount = 1,
                                                     .generateImages = true,
                                                     .generateAudio = true,
                                                     .batchImageMode = true,
                                                     .batchGridSize = 2,
                                                     .mirrorCards = true},
        .promptLog = fullLog(),
        .ownerId = QStringLiteral("user-1"),
        .visibility = DeckVisibility::Public,
        .sourceDeckId = QStringLiteral("deck-0"),
        .ratingAverage = 4.25,
        .ratingCount = 8,
        .cards = {fullCard(), bareCard()},
        .generatedAt = kLocalMicros,
        .remoteId = QStringLiteral("deck-9"),
    };
}

StoredDeck fullEntry() {
    return StoredDeck{.title = QStringLiteral("Countries"),
                      .createdAt = kLocalMillis,
                      .tags = {QStringLiteral("geo"), QStringLiteral("日本")},
                      .remoteId = QStringLiteral("deck-9"),
                      .visibility = DeckVisibility::Private,
                      .ownerId = QStringLiteral("user-1"),
                      .sourceDeckId = QStringLiteral("deck-0"),
                      .ratingAverage = 4.0,
                      .ratingCount = 3,
                      .bilingualMode = BilingualReviewMode::NativeToLearning,
                      .draft = fullDeck()};
}

QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(TIVORN_TEST_DATA_DIR "/decks/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QByteArray deckJsonKeysOf(const Json& object) {
    QByteArray keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys += QByteArray::fromStdString(it.key()) + ' ';
    return keys.trimmed();
}

// A copy of `value` with `key` removed, or set to `replacement` when one is given.
Json edited(Json value, const char* key, std::optional<Json> replacement = std::nullopt) {
    if (replacement)
        value[key] = *replacement;
    else
        value.erase(key);
    return value;
}

}  // namespace

class TestDeckJson final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fullEntryMatchesFixture() {
        const QByteArray expected = fixture("stored_deck_full.json");
        QVERIFY(!expected.isEmpty());
        QCOMPARE(json::dumpPretty(fullEntry().toJson()) + '\n', expected);
    }

    void fullEntryRoundTripKeepsEverything() {
        const StoredDeck entry = fullEntry();
        const auto back = StoredDeck::fromJson(json::parse(json::dump(entry.toJson())));
        QVERIFY(back);
        QCOMPARE(*back, entry);
        // Equality is by instant; the kind of each time must survive too.
        QVERIFY(back->createdAt.identical(kLocalMillis));
        QVERIFY(back->draft->generatedAt.identical(kLocalMicros));
        QCOMPARE(back->draft->generatedAt.micros(), kLocalMicros.micros());
        const DeckPromptLog& log = *back->draft->promptLog;
        QVERIFY(log.textRequests[0].createdAt.identical(kLocalMicros));
        QVERIFY(log.imageRequests[0].createdAt.identical(kUtc));
        QVERIFY(log.imageRequests[1].createdAt.identical(kLocalMillis));
        QVERIFY(log.audioRequests[0].createdAt.identical(kLocalMillis));
        // The second write is the same text as the first.
        QCOMPARE(json::dump(back->toJson()), json::dump(entry.toJson()));
    }

    void writersKeepKeyOrder() {
        const Json entry = fullEntry().toJson();
        QCOMPARE(deckJsonKeysOf(entry),
                 QByteArray("title created_at tags remote_id visibility owner_id source_deck_id "
                            "rating_average rating_count bilingual_mode draft"));
        const Json& deck = entry["draft"];
        QCOMPARE(deckJsonKeysOf(deck), QByteArray("topic difficulty category focus format_rules image_style language "
                                                  "answer_language voice_id generation_settings prompt_log owner_id "
                                                  "visibility source_deck_id rating_average rating_count cards "
                                                  "generated_at remote_id"));
        QCOMPARE(deckJsonKeysOf(deck["cards"][0]),
                 QByteArray("id question question_ruby question_reading answer answer_ruby "
                            "answer_reading image_prompt audio_text image_bytes audio_bytes"));
        QCOMPARE(
            deckJsonKeysOf(deck["generation_settings"]),
            QByteArray(
                "card_count generate_images generate_audio batch_image_mode batch_grid_size mirror_cards"));
        QCOMPARE(deckJsonKeysOf(deck["prompt_log"]), QByteArray("text_requests image_requests audio_requests"));
        QCOMPARE(deckJsonKeysOf(deck["prompt_log"]["text_requests"][0]),
                 QByteArray("system_prompt user_prompt model temperature response_format created_at"));
        QCOMPARE(deckJsonKeysOf(deck["prompt_log"]["image_requests"][0]),
                 QByteArray("prompt model size count type grid_size card_indices created_at"));
        QCOMPARE(deckJsonKeysOf(deck["prompt_log"]["audio_requests"][0]),
                 QByteArray("text voice_id model_id stability similarity_boost card_index created_at"));
    }

    void noneIsWrittenAsNull() {
        const StoredDeck entry{.title = QStringLiteral("T"), .createdAt = kUtc};
        QCOMPARE(
            json::dump(entry.toJson()),
            QByteArray(R"({"title":"T","created_at":"2023-11-14T22:15:20.000Z","tags":[],"remote_id":null,)"
                       R"("visibility":null,"owner_id":null,"source_deck_id":null,"rating_average":null,)"
                       R"("rating_count":null,"bilingual_mode":null,"draft":null})"));
        const DeckDraft deck{.topic = QStringLiteral("T"),
                             .difficulty = QStringLiteral("D"),
                             .language = QStringLiteral("L"),
                             .generatedAt = kUtc};
        QCOMPARE(json::dump(deck.toJson()),
                 QByteArray(
                     R"({"topic":"T","difficulty":"D","category":null,"focus":null,"format_rules":null,)"
                     R"("image_style":null,"language":"L","answer_language":null,"voice_id":null,)"
                     R"("generation_settings":null,"prompt_log":null,"owner_id":null,"visibility":"private",)"
                     R"("source_deck_id":null,"rating_average":null,"rating_count":null,"cards":[],)"
                     R"("generated_at":"2023-11-14T22:15:20.000Z","remote_id":null})"));
        QCOMPARE(
            json::dump(bareCard().toJson()),
            QByteArray(R"({"id":"card-2","question":"Japan","question_ruby":null,"question_reading":null,)"
                       R"("answer":"日本","answer_ruby":null,"answer_reading":null,"image_prompt":"",)"
                       R"("audio_text":"","image_bytes":null,"audio_bytes":null})"));
    }

    void bytesAreStandardBase64_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("one byte, two pads") << QByteArray("\xff", 1);
        QTest::addRow("two bytes, one pad") << QByteArray("\xfb\xef", 2);
        QTest::addRow("three bytes, no pad") << QByteArray("\x00\xfb\xff", 3);
        QByteArray all;
        for (int i = 0; i < 256; ++i) all.append(char(i));
        QTest::addRow("every byte value") << all;
    }
    void bytesAreStandardBase64() {
        QFETCH(QByteArray, bytes);
        FlashcardDraft card = bareCard();
        card.imageBytes = bytes;
        const Json written = card.toJson();
        QCOMPARE(QByteArray::fromStdString(written["image_bytes"].get<std::string>()), bytes.toBase64());
        const auto back = FlashcardDraft::fromJson(written);
        QVERIFY(back);
        // Empty bytes write an empty text, which reads as no bytes.
        if (bytes.isEmpty())
            QVERIFY(!back->imageBytes);
        else
            QCOMPARE(back->imageBytes, bytes);
    }

    // Each key of a full record removed, then set to null: required keys drop the record, the
    // others only lose their value.
    void cardKeys_data() {
        keyTable(fullCard().toJson(), {"id", "question", "answer", "image_prompt", "audio_text"});
    }
    void cardKeys() {
        checkKey([](const Json& v) { return FlashcardDraft::fromJson(v).has_value(); });
    }

    void deckKeys_data() {
        keyTable(fullDeck().toJson(), {"topic", "difficulty", "language", "cards", "generated_at"});
    }
    void deckKeys() {
        checkKey([](const Json& v) { return DeckDraft::fromJson(v).has_value(); });
    }

    void entryKeys_data() { keyTable(fullEntry().toJson(), {"title", "created_at"}); }
    void entryKeys() {
        checkKey([](const Json& v) { return StoredDeck::fromJson(v).has_value(); });
    }

    void settingsKeys_data() {
        keyTable(fullDeck().generationSettings->toJson(), {"card_count", "batch_grid_size"});
    }
    void settingsKeys() {
        checkKey([](const Json& v) { return DeckGenerationSettings::fromJson(v).has_value(); });
    }

    void textLogKeys_data() {
        keyTable(fullLog().textRequests[0].toJson(),
                 {"system_prompt", "user_prompt", "model", "temperature", "created_at"});
    }
    void textLogKeys() {
        checkKey([](const Json& v) { return OpenAiTextPromptLog::fromJson(v).has_value(); });
    }

    void imageLogKeys_data() {
        keyTable(fullLog().imageRequests[0].toJson(),
                 {"prompt", "model", "size", "count", "type", "created_at"});
    }
    void imageLogKeys() {
        checkKey([](const Json& v) { return OpenAiImagePromptLog::fromJson(v).has_value(); });
    }

    void audioLogKeys_data() {
        keyTable(fullLog().audioRequests[0].toJson(), {"text", "voice_id", "model_id", "stability",
                                                       "similarity_boost", "card_index", "created_at"});
    }
    void audioLogKeys() {
        checkKey([](const Json& v) { return ElevenLabsPromptLog::fromJson(v).has_value(); });
    }

    void cardEdgeCases() {
        const Json card = fullCard().toJson();
        QVERIFY(FlashcardDraft::fromJson(edited(card, "image_prompt", Json(""))));
        QVERIFY(FlashcardDraft::fromJson(edited(card, "audio_text", Json(""))));
        QVERIFY(!FlashcardDraft::fromJson(edited(card, "id", Json(""))));
        QVERIFY(!FlashcardDraft::fromJson(edited(card, "question", Json(""))));
        QVERIFY(!FlashcardDraft::fromJson(edited(card, "answer", Json(""))));
        QVERIFY(!FlashcardDraft::fromJson(Json::array()));

        // Numbers under text keys are read as their text.
        const auto numeric = FlashcardDraft::fromJson(edited(card, "id", Json(12)));
        QVERIFY(numeric);
        QCOMPARE(numeric->id, QStringLiteral("12"));

        const auto notBase64 = FlashcardDraft::fromJson(edited(card, "image_bytes", Json("not base64!")));
        QVERIFY(notBase64);
        QVERIFY(!notBase64->imageBytes);
        QCOMPARE(notBase64->audioBytes, fullCard().audioBytes);
        QCOMPARE(notBase64->question, fullCard().question);
        QVERIFY(!FlashcardDraft::fromJson(edited(card, "audio_bytes", Json(123)))->audioBytes);

        const Json rubyText = Json(json::dump(card["question_ruby"]).toStdString());
        const auto fromText = FlashcardDraft::fromJson(edited(card, "question_ruby", rubyText));
        QVERIFY(fromText);
        QCOMPARE(fromText->questionRuby, fullCard().questionRuby);

        // An empty annotation list is written as null and reads back empty.
        QVERIFY(card["answer_ruby"].is_null());
        QVERIFY(FlashcardDraft::fromJson(card)->answerRuby.isEmpty());
    }

    void deckEdgeCases() {
        const Json deck = fullDeck().toJson();
        QVERIFY(!DeckDraft::fromJson(edited(deck, "cards", Json::object())));
        QVERIFY(!DeckDraft::fromJson(edited(deck, "generated_at", Json("last tuesday"))));

        Json broken = deck;
        broken["cards"] = Json::array({Json{{"id", ""}}, Json("card"), Json(3), nullptr});
        const auto noCards = DeckDraft::fromJson(broken);
        QVERIFY(noCards);
        QVERIFY(noCards->cards.isEmpty());
        QCOMPARE(noCards->topic, QStringLiteral("Countries"));

        // Good and bad cards mixed: the good ones stay in deck order.
        Json mixed = deck;
        mixed["cards"] = Json::array({deck["cards"][1], Json{{"id", "x"}}, deck["cards"][0]});
        const auto kept = DeckDraft::fromJson(mixed);
        QCOMPARE(kept->cards, (QList<FlashcardDraft>{bareCard(), fullCard()}));

        Json textSettings = deck;
        textSettings["generation_settings"]["card_count"] = " 12 ";
        QCOMPARE(DeckDraft::fromJson(textSettings)->generationSettings->cardCount, 12);
        textSettings["generation_settings"]["card_count"] = "12.5";
        const auto withoutSettings = DeckDraft::fromJson(textSettings);
        QVERIFY(withoutSettings);
        QVERIFY(!withoutSettings->generationSettings);
        QCOMPARE(withoutSettings->promptLog, fullDeck().promptLog);
        QCOMPARE(withoutSettings->cards, fullDeck().cards);

        QCOMPARE(toString(DeckDraft::fromJson(edited(deck, "visibility", Json(" Curated ")))->visibility),
                 toString(DeckVisibility::Public));
        QCOMPARE(toString(DeckDraft::fromJson(edited(deck, "visibility"))->visibility),
                 toString(DeckVisibility::Private));
        QVERIFY(!DeckDraft::fromJson(edited(deck, "prompt_log", Json::array()))->promptLog);
        QCOMPARE(DeckDraft::fromJson(edited(deck, "rating_average", Json("4.5")))->ratingAverage, 4.5);
        QCOMPARE(DeckDraft::fromJson(edited(deck, "rating_count", Json(2.9)))->ratingCount, 2);
        QVERIFY(!DeckDraft::fromJson(edited(deck, "rating_count", Json("many")))->ratingCount);
        QCOMPARE(DeckDraft::fromJson(edited(deck, "category", Json("")))->category, QString());
    }

    void timesReadInTheUsualForms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<bool>("utc");
        QTest::addRow("local with micros")
            << "2023-11-14T23:13:20.123456" << qint64(1'700'000'000'123'456) << false;
        QTest::addRow("blank separator, no fraction")
            << "2023-11-14 23:13:20" << qint64(1'700'000'000'000'000) << false;
        QTest::addRow("zulu") << "2023-11-14T22:13:20.5Z" << qint64(1'700'000'000'500'000) << true;
        QTest::addRow("offset becomes utc")
            << "2023-11-15T00:13:20+02:00" << qint64(1'700'000'000'000'000) << true;
    }
    void timesReadInTheUsualForms() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        QFETCH(bool, utc);
        const auto entry = StoredDeck::fromJson(Json{{"title", "T"}, {"created_at", text}});
        QVERIFY(entry);
        QVERIFY(entry->createdAt.identical(Timestamp::fromMicros(micros, utc)));
    }

    void entryEdgeCases() {
        const Json entry = fullEntry().toJson();
        const auto unknown = StoredDeck::fromJson(edited(entry, "visibility", Json("weird")));
        QCOMPARE(toString(unknown->visibility.value()), toString(DeckVisibility::Private));
        QVERIFY(!StoredDeck::fromJson(edited(entry, "visibility"))->visibility);
        QVERIFY(!StoredDeck::fromJson(edited(entry, "visibility", nullptr))->visibility);
        QCOMPARE(
            toString(
                StoredDeck::fromJson(edited(entry, "bilingual_mode", Json("odd")))->bilingualMode.value()),
            toString(BilingualReviewMode::Both));
        QVERIFY(!StoredDeck::fromJson(edited(entry, "bilingual_mode"))->bilingualMode);

        Json badDraft = entry;
        badDraft["draft"]["generated_at"] = nullptr;
        const auto withoutDraft = StoredDeck::fromJson(badDraft);
        QVERIFY(withoutDraft);
        QVERIFY(!withoutDraft->draft);
        QCOMPARE(withoutDraft->remoteId, QStringLiteral("deck-9"));

        const auto tags = StoredDeck::fromJson(edited(entry, "tags", Json::array({"a", 3, true, nullptr})));
        QCOMPARE(tags->tags, (QStringList{QStringLiteral("a"), QStringLiteral("3"), QStringLiteral("true")}));
        QVERIFY(StoredDeck::fromJson(edited(entry, "tags", Json("a,b")))->tags.isEmpty());
        QVERIFY(!StoredDeck::fromJson(edited(entry, "title", Json(""))));
        QVERIFY(!StoredDeck::fromJson(Json("entry")));
    }

    // The card index list is always a list: read element by element, anything else (missing,
    // null, text, an object) reads as an empty list, and it is written back as a list, never null.
    void imageCardIndices_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<Json>("stored");
        QTest::addColumn<Json>("written");
        QTest::addRow("list, unusable elements dropped") << true << Json::array({1, "2", "x", 3.7, nullptr}) << Json::array({1, 2, 3});
        QTest::addRow("empty list") << true << Json::array() << Json::array();
        QTest::addRow("missing") << false << Json() << Json::array();
        QTest::addRow("null") << true << Json(nullptr) << Json::array();
        QTest::addRow("text") << true << Json("1,2") << Json::array();
        QTest::addRow("object") << true << Json::object({{"0", 1}}) << Json::array();
    }
    void imageCardIndices() {
        QFETCH(bool, present);
        QFETCH(Json, stored);
        QFETCH(Json, written);
        const Json image = fullLog().imageRequests[0].toJson();
        const auto read = OpenAiImagePromptLog::fromJson(present ? edited(image, "card_indices", stored) : edited(image, "card_indices"));
        QVERIFY(read);
        COMPARE_JSON(json::at(read->toJson(), "card_indices"), written);
        // Read back, the list stays the same.
        COMPARE_JSON(json::at(OpenAiImagePromptLog::fromJson(read->toJson())->toJson(), "card_indices"), written);
    }

    void logEdgeCases() {
        const Json image = fullLog().imageRequests[0].toJson();
        QCOMPARE(toString(OpenAiImagePromptLog::fromJson(edited(image, "type", Json("Grid")))->type),
                 toString(OpenAiImagePromptType::Single));
        QCOMPARE(toString(OpenAiImagePromptLog::fromJson(image)->type),
                 toString(OpenAiImagePromptType::Grid));
        QVERIFY(OpenAiImagePromptLog::fromJson(edited(image, "prompt", Json("")))->prompt.isEmpty());
        QVERIFY(!OpenAiImagePromptLog::fromJson(edited(image, "count", Json("two"))));

        const Json text = fullLog().textRequests[0].toJson();
        QVERIFY(
            OpenAiTextPromptLog::fromJson(edited(text, "response_format", Json("json")))->responseFormat ==
            Json::object());
        QCOMPARE(OpenAiTextPromptLog::fromJson(edited(text, "temperature", Json("0.25")))->temperature, 0.25);
        QVERIFY(!OpenAiTextPromptLog::fromJson(edited(text, "created_at", Json("soon"))));

        // Failed entries are dropped one by one; a key that is not a list gives an empty list.
        Json log = fullLog().toJson();
        log["text_requests"].push_back(Json{{"model", "m"}});
        log["audio_requests"] = Json("none");
        const auto read = DeckPromptLog::fromJson(log);
        QVERIFY(read);
        QCOMPARE(read->textRequests, fullLog().textRequests);
        QCOMPARE(read->imageRequests, fullLog().imageRequests);
        QVERIFY(read->audioRequests.isEmpty());
        QVERIFY(!DeckPromptLog::fromJson(Json::array()));
        QCOMPARE(DeckPromptLog::fromJson(Json::object()), DeckPromptLog{});
    }

private:
    static void keyTable(const Json& full, std::initializer_list<const char*> required) {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("kept");
        QVERIFY(full.is_object());
        for (auto it = full.begin(); it != full.end(); ++it) {
            const std::string& key = it.key();
            const bool isRequired = std::find_if(required.begin(), required.end(),
                                                 [&](const char* k) { return key == k; }) != required.end();
            Json removed = full;
            removed.erase(key);
            QTest::addRow("%s missing", key.c_str()) << json::dump(removed) << !isRequired;
            Json nulled = full;
            nulled[key] = nullptr;
            QTest::addRow("%s null", key.c_str()) << json::dump(nulled) << !isRequired;
        }
    }

    static void checkKey(const std::function<bool(const Json&)>& reads) {
        QFETCH(QByteArray, text);
        QFETCH(bool, kept);
        QCOMPARE(reads(json::parse(text)), kept);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestDeckJson)
#include "test_deck_json.moc"
