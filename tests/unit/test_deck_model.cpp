/*
 * Checks how card, deck, settings and ruby values are parsed, displayed and combined, using values
 * built in memory. Most checks are tables: a function ending in _data fills the rows, and the
 * function of the same name fetches one row, builds or parses a value and compares the result. The
 * boolean and integer readers are reached through DeckGenerationSettings::fromJson, so those rows
 * also show when a whole settings record is rejected. The tests share no state and can run in any
 * order.
 */
#include "models/deck_draft.h"
#include "models/deck_enums.h"
#include "models/deck_generation_settings.h"
#include "models/deck_library_item.h"
#include "models/deck_prompt_log.h"
#include "models/flashcard_draft.h"
#include "models/ruby_segment.h"

#include <QTest>

#include <limits>
#include "test_main.h"

namespace {

// Only id, question and answer are set, the rest keep their defaults. The id is part of both
// texts, so id "3" gives "Q 3" and "A 3" and cards stay distinguishable.
FlashcardDraft deckModelCard(QString id) {
    return FlashcardDraft{
        .id = id, .question = QStringLiteral("Q ") + id, .answer = QStringLiteral("A ") + id};
}

// The number of cards really in the deck is separate from the cardCount inside the settings, and
// the display count tests depend on the two being able to differ. Passing no settings leaves
// generationSettings empty.
DeckDraft deckOf(qsizetype cardCount, std::optional<DeckGenerationSettings> settings) {
    DeckDraft deck{.topic = QStringLiteral("Topic"),
                   .difficulty = QStringLiteral("Beginner"),
                   .language = QStringLiteral("Japanese"),
                   .generationSettings = settings};
    for (qsizetype i = 0; i < cardCount; ++i) deck.cards.append(deckModelCard(QString::number(i)));
    return deck;
}

// cardCount is the number written in the settings and creates no cards. The grid size is the same
// for all rows.
DeckGenerationSettings mirrored(qint64 cardCount, bool mirror = true) {
    return DeckGenerationSettings{.cardCount = cardCount, .batchGridSize = 2, .mirrorCards = mirror};
}

}  // namespace

// QCOMPARE cannot print these enumerations (the model's own toString(E) returns a QString and wins
// over QTest's), so tables compare their identifier texts, which also read well on failure.
class TestDeckModel final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void displayText_data() {
        QTest::addColumn<std::optional<QString>>("reading");
        QTest::addColumn<QList<RubySegment>>("ruby");
        QTest::addColumn<QString>("expected");
        // Two segments with the readings に and ほん. Joined without a separator they give にほん, the
        // reading expected whenever no explicit one applies.
        const QList<RubySegment> nihon{{QStringLiteral("日"), QStringLiteral("に")},
                                       {QStringLiteral("本"), QStringLiteral("ほん")}};
        QTest::addRow("segments joined without separator")
            << std::optional<QString>() << nihon << QStringLiteral("日本 (にほん)");
        // A reading of blanks counts as absent. Without that rule the result would be the text
        // followed by empty parentheses.
        QTest::addRow("blank explicit reading falls back to segments")
            << std::optional<QString>(QStringLiteral("   ")) << nihon << QStringLiteral("日本 (にほん)");
        // An explicit reading replaces the segments entirely, and its outer blanks are removed
        // before it goes into the parentheses.
        QTest::addRow("explicit reading wins and is trimmed")
            << std::optional<QString>(QStringLiteral(" nihon ")) << nihon << QStringLiteral("日本 (nihon)");
        // With no reading from either source the parentheses are left out as well.
        QTest::addRow("neither gives the text alone")
            << std::optional<QString>() << QList<RubySegment>() << QStringLiteral("日本");
    }
    // Each row runs twice, once with the reading on the question and once on the answer, so both
    // sides have to follow the same rule. The other side has no ruby or reading and must come back
    // as plain text, which shows that the sides do not mix.
    void displayText() {
        QFETCH(std::optional<QString>, reading);
        QFETCH(QList<RubySegment>, ruby);
        QFETCH(QString, expected);
        const FlashcardDraft front{.id = QStringLiteral("c"),
                                   .question = QStringLiteral("日本"),
                                   .questionRuby = ruby,
                                   .questionReading = reading,
                                   .answer = QStringLiteral("Japan")};
        QCOMPARE(front.displayQuestion(), expected);
        QCOMPARE(front.displayAnswer(), QStringLiteral("Japan"));
        const FlashcardDraft back{.id = QStringLiteral("c"),
                                  .question = QStringLiteral("Japan"),
                                  .answer = QStringLiteral("日本"),
                                  .answerRuby = ruby,
                                  .answerReading = reading};
        QCOMPARE(back.displayAnswer(), expected);
        QCOMPARE(back.displayQuestion(), QStringLiteral("Japan"));
    }

    // A mirrored deck shows half its cards, rounded up, and falls back to cardCount only when it
    // has no cards. A deck that is not mirrored, or has no settings, shows the number of cards it
    // holds.
    void displayCardCount_data() {
        QTest::addColumn<qsizetype>("cards");
        QTest::addColumn<std::optional<DeckGenerationSettings>>("settings");
        QTest::addColumn<qint64>("expected");
        // Seven cards give (7 + 1) / 2 = 4. The 99 in the settings must have no influence while
        // the deck holds cards.
        QTest::addRow("mirrored odd count rounds up")
            << qsizetype(7) << std::optional(mirrored(99)) << qint64(4);
        QTest::addRow("mirrored even count") << qsizetype(8) << std::optional(mirrored(99)) << qint64(4);
        // With no cards to halve, cardCount is shown as it is: 12 stays 12 and does not become 6.
        QTest::addRow("mirrored without cards uses cardCount")
            << qsizetype(0) << std::optional(mirrored(12)) << qint64(12);
        // The fallback is limited to zero from below, so a stored -3 never appears as a negative
        // count.
        QTest::addRow("mirrored without cards, negative count")
            << qsizetype(0) << std::optional(mirrored(-3)) << qint64(0);
        QTest::addRow("unmirrored") << qsizetype(7) << std::optional(mirrored(12, false)) << qint64(7);
        // The fallback belongs to mirrored decks alone: the same 12 is ignored here and the empty
        // deck shows 0.
        QTest::addRow("unmirrored without cards ignores cardCount")
            << qsizetype(0) << std::optional(mirrored(12, false)) << qint64(0);
        QTest::addRow("no settings") << qsizetype(7) << std::optional<DeckGenerationSettings>() << qint64(7);
    }
    void displayCardCount() {
        QFETCH(qsizetype, cards);
        QFETCH(std::optional<DeckGenerationSettings>, settings);
        QFETCH(qint64, expected);
        QCOMPARE(deckOf(cards, settings).displayCardCount(), expected);
    }

    // Private is the result for everything not recognised, so an unknown or missing word cannot
    // make a deck public. The words are compared without regard to case or outer blanks.
    void parseVisibility_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<DeckVisibility>("expected");
        using V = DeckVisibility;
        QTest::addRow("public") << std::optional<QString>(QStringLiteral("public")) << V::Public;
        // "curated" is a second word for Public. It is read but not written: toString gives
        // "public" for that value.
        QTest::addRow("curated in capitals with blanks")
            << std::optional<QString>(QStringLiteral("  CURATED ")) << V::Public;
        QTest::addRow("private") << std::optional<QString>(QStringLiteral("private")) << V::Private;
        QTest::addRow("shared") << std::optional<QString>(QStringLiteral("shared")) << V::Private;
        QTest::addRow("none") << std::optional<QString>() << V::Private;
    }
    void parseVisibility() {
        QFETCH(std::optional<QString>, text);
        QFETCH(DeckVisibility, expected);
        QCOMPARE(toString(parseDeckVisibility(text)), toString(expected));
    }

    // Each direction has four accepted spellings, compared without case or outer blanks. Any other
    // text, and no text, gives Both.
    void parseBilingualMode_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<BilingualReviewMode>("expected");
        using M = BilingualReviewMode;
        const auto t = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
        // The stored form contains capitals, so a parser that lowers its input must also compare
        // against the lowered form, or stored values would quietly turn into Both.
        QTest::addRow("stored identifier") << t("learningToNative") << M::LearningToNative;
        QTest::addRow("learning-native any case") << t(" LEARNING-Native ") << M::LearningToNative;
        QTest::addRow("learning") << t("learning") << M::LearningToNative;
        QTest::addRow("learning_to_native") << t("learning_to_native") << M::LearningToNative;
        QTest::addRow("stored identifier native") << t("nativeToLearning") << M::NativeToLearning;
        QTest::addRow("native-learning") << t("Native-Learning") << M::NativeToLearning;
        QTest::addRow("native_to_learning") << t("native_to_learning") << M::NativeToLearning;
        QTest::addRow("native") << t("native") << M::NativeToLearning;
        // Only outer blanks are forgiven. Blanks between the words make this an unknown spelling,
        // although the same words joined by underscores are accepted.
        QTest::addRow("unlisted word") << t("learning to native") << M::Both;
        QTest::addRow("both") << t("both") << M::Both;
        QTest::addRow("none") << std::optional<QString>() << M::Both;
    }
    void parseBilingualMode() {
        QFETCH(std::optional<QString>, text);
        QFETCH(BilingualReviewMode, expected);
        QCOMPARE(toString(parseBilingualReviewMode(text)), toString(expected));
    }

    // These texts are the identifiers that the parsers read back, so changing one here and in
    // toString alone would make existing stored values fall back to the default.
    void enumerationTexts() {
        QCOMPARE(toString(DeckVisibility::Private), QStringLiteral("private"));
        QCOMPARE(toString(DeckVisibility::Public), QStringLiteral("public"));
        QCOMPARE(toString(BilingualReviewMode::Both), QStringLiteral("both"));
        QCOMPARE(toString(BilingualReviewMode::LearningToNative), QStringLiteral("learningToNative"));
        QCOMPARE(toString(BilingualReviewMode::NativeToLearning), QStringLiteral("nativeToLearning"));
        QCOMPARE(toString(OpenAiImagePromptType::Single), QStringLiteral("single"));
        QCOMPARE(toString(OpenAiImagePromptType::Grid), QStringLiteral("grid"));
        // The qualified form is the type name, a dot and the same identifier that toString gives.
        QCOMPARE(qualifiedName(DeckVisibility::Public), QStringLiteral("DeckVisibility.public"));
        QCOMPARE(qualifiedName(BilingualReviewMode::NativeToLearning),
                 QStringLiteral("BilingualReviewMode.nativeToLearning"));
        QCOMPARE(qualifiedName(OpenAiImagePromptType::Grid), QStringLiteral("OpenAiImagePromptType.grid"));
        // Every stored identifier reads back as itself.
        for (auto v : {DeckVisibility::Private, DeckVisibility::Public})
            QVERIFY(parseDeckVisibility(toString(v)) == v);
        // This covers all three modes, which matters because Both is also the fallback: the two
        // directions prove that their identifiers are really recognised.
        for (auto m : {BilingualReviewMode::Both, BilingualReviewMode::LearningToNative,
                       BilingualReviewMode::NativeToLearning})
            QVERIFY(parseBilingualReviewMode(toString(m)) == m);
        // This parser is stricter than the other two. The text must match exactly, so "Grid" with
        // a capital falls back to Single, just like a missing value.
        QVERIFY(parseOpenAiImagePromptType(QStringLiteral("grid")) == OpenAiImagePromptType::Grid);
        QVERIFY(parseOpenAiImagePromptType(QStringLiteral("Grid")) == OpenAiImagePromptType::Single);
        QVERIFY(parseOpenAiImagePromptType(std::nullopt) == OpenAiImagePromptType::Single);
    }

    // parseList accepts a JSON list, or a text that itself contains one. Any other value gives an
    // empty list and no error, so a caller cannot tell bad input from a card without ruby.
    void rubyParseList_data() {
        QTest::addColumn<QByteArray>("value");  // JSON text of the value handed to parseList
        QTest::addColumn<QList<RubySegment>>("expected");
        const RubySegment hi{QStringLiteral("日"), QStringLiteral("に")};
        // Of the five elements only the first is complete. The second has no reading, the third
        // has an empty base, and the last two are not objects; each is dropped without affecting
        // the others.
        QTest::addRow("list drops incomplete segments")
            << QByteArray(R"([{"base":"日","reading":"に"},{"base":"本"},{"base":"","reading":"x"},3,null])")
            << QList<RubySegment>{hi};
        // A JSON text value holding `inner`.
        const auto textOf = [](const char* inner) { return json::dump(Json(std::string(inner))); };
        // The value here is a JSON string whose content is JSON again, so it has to be parsed a
        // second time. The rule for incomplete segments stays the same on this path.
        QTest::addRow("text holding a list, incomplete segment dropped")
            << textOf(R"([{"base":"日","reading":"に"},{"base":"本","reading":""}])")
            << QList<RubySegment>{hi};
        QTest::addRow("text with blanks around a list")
            << textOf(R"(  [{"base":"日","reading":"に"}] )") << QList<RubySegment>{hi};
        // A base is not trimmed, so " 1 " keeps its blanks, and the number 2 is turned into the
        // text "2" instead of making the segment incomplete.
        QTest::addRow("values keep their blanks and text forms")
            << QByteArray(R"([{"base":" 1 ","reading":2}])")
            << QList<RubySegment>{{QStringLiteral(" 1 "), QStringLiteral("2")}};
        QTest::addRow("text that is not JSON") << textOf("not json") << QList<RubySegment>();
        // A single object is not treated as a list of one, either inside a text or given directly
        // as in the last row.
        QTest::addRow("text holding an object")
            << textOf(R"({"base":"a","reading":"b"})") << QList<RubySegment>();
        QTest::addRow("blank text") << textOf("   ") << QList<RubySegment>();
        QTest::addRow("number") << QByteArray("12") << QList<RubySegment>();
        QTest::addRow("null") << QByteArray("null") << QList<RubySegment>();
        QTest::addRow("object") << QByteArray(R"({"base":"a","reading":"b"})") << QList<RubySegment>();
    }
    void rubyParseList() {
        QFETCH(QByteArray, value);
        QFETCH(QList<RubySegment>, expected);
        const Json parsed = json::parse(value);
        // json::parse reports bad text through a discarded value. Without this check a typing
        // error in a row that expects an empty list could pass unnoticed.
        QVERIFY(!parsed.is_discarded());
        QCOMPARE(RubySegment::parseList(parsed), expected);
    }

    // Reading one segment reports failure to the caller through an empty result, where parseList
    // would drop the entry. A list of two texts is not accepted in place of the object, and a null
    // reading counts as missing.
    void rubyFromJson() {
        QVERIFY(!RubySegment::fromJson(json::parse(QByteArray(R"(["a","b"])"))));
        QVERIFY(!RubySegment::fromJson(json::parse(QByteArray(R"({"base":"a","reading":null})"))));
        // The order of the members does not matter, and the unknown member "x" is ignored.
        const auto segment =
            RubySegment::fromJson(json::parse(QByteArray(R"({"reading":"b","base":"a","x":1})")));
        QVERIFY(segment);
        QCOMPARE(*segment, (RubySegment{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // The settings boolean reader and the integer reader, through the settings record.
    void settingsReaders_data() {
        // The value is JSON text, so words carry their own quotes. The empty value of the last row
        // means that the keys are left out altogether.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("expected");
        // Words are compared without regard to case but are not trimmed, so one leading blank
        // makes "yes" false. The integer reader differs here: it accepts " 12 ".
        QTest::addRow("yes with a blank before it") << QByteArray(R"(" yes")") << false;
        QTest::addRow("YES in capitals") << QByteArray(R"("YES")") << true;
        QTest::addRow("True mixed case") << QByteArray(R"("True")") << true;
        QTest::addRow("text 1") << QByteArray(R"("1")") << true;
        QTest::addRow("on is not a settings word") << QByteArray(R"("on")") << false;
        QTest::addRow("number 2") << QByteArray("2") << true;
        // A number is true when it is not zero. Cutting 0.5 down to an integer before the test
        // would give 0 and the wrong answer.
        QTest::addRow("number 0.5") << QByteArray("0.5") << true;
        QTest::addRow("number 0") << QByteArray("0") << false;
        QTest::addRow("boolean true") << QByteArray("true") << true;
        QTest::addRow("boolean false") << QByteArray("false") << false;
        QTest::addRow("null") << QByteArray("null") << false;
        QTest::addRow("absent") << QByteArray() << false;
    }
    void settingsReaders() {
        QFETCH(QByteArray, value);
        QFETCH(bool, expected);
        // A readable card_count is needed for fromJson to return a record at all; without it the
        // booleans could not be examined.
        Json object = {{"card_count", 1}, {"batch_grid_size", 2}};
        // The same value goes under all four keys, so each row also shows that the four switches
        // share one reading rule and that a missing key means false.
        if (!value.isEmpty()) {
            for (const char* key : {"generate_images", "generate_audio", "batch_image_mode", "mirror_cards"})
                object[key] = json::parse(value);
        }
        const auto settings = DeckGenerationSettings::fromJson(object);
        QVERIFY(settings);
        QCOMPARE(settings->generateImages, expected);
        QCOMPARE(settings->generateAudio, expected);
        QCOMPARE(settings->batchImageMode, expected);
        QCOMPARE(settings->mirrorCards, expected);
    }

    // An empty expectation means that no number could be read, and then the whole settings record
    // is refused, not just this member.
    void integerReader_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        // JSON numbers with a fraction are cut toward zero: 3.9 gives 3 and -3.9 gives -3, where
        // rounding down would give -4.
        QTest::addRow("3.9 truncates") << QByteArray("3.9") << std::optional<qint64>(3);
        QTest::addRow("-3.9 truncates toward zero") << QByteArray("-3.9") << std::optional<qint64>(-3);
        QTest::addRow("text with blanks") << QByteArray(R"(" 12 ")") << std::optional<qint64>(12);
        // Text is held to a stricter rule than a number: it must be a whole integer apart from
        // outer blanks, so "12.0" is refused although the number 3.9 is accepted.
        QTest::addRow("text 12.0") << QByteArray(R"("12.0")") << std::optional<qint64>();
        QTest::addRow("text abc") << QByteArray(R"("abc")") << std::optional<qint64>();
        QTest::addRow("null") << QByteArray("null") << std::optional<qint64>();
        // This value must not pass through a double. The nearest double is one higher, which no
        // longer fits into qint64.
        QTest::addRow("the largest 64-bit number") << QByteArray("9223372036854775807")
                                                   << std::optional<qint64>(std::numeric_limits<qint64>::max());
        // The parser holds this value as an unsigned number. A plain conversion would wrap it to
        // the smallest negative qint64, and the next row's value to -1, so both must be refused.
        QTest::addRow("one past it, unsigned") << QByteArray("9223372036854775808") << std::optional<qint64>();
        QTest::addRow("the largest unsigned") << QByteArray("18446744073709551615") << std::optional<qint64>();
    }
    void integerReader() {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<qint64>, expected);
        const Json object = {{"card_count", json::parse(value)}, {"batch_grid_size", 3}};
        const auto settings = DeckGenerationSettings::fromJson(object);
        // Presence is compared first; after that, a record that exists guarantees that the
        // expected number exists too, and dereferencing it below is valid.
        QCOMPARE(settings.has_value(), expected.has_value());
        if (settings) QCOMPARE(settings->cardCount, *expected);
    }

    // Merging joins each of the three lists separately, with the entries of the receiving log
    // first. Both text requests carry the same time, so their order in the result can come only
    // from their position.
    void promptLogMerge() {
        const auto at = Timestamp::fromMicros(1'700'000'000'000'000, false);
        const OpenAiTextPromptLog t1{.systemPrompt = QStringLiteral("s1"), .createdAt = at};
        const OpenAiTextPromptLog t2{.systemPrompt = QStringLiteral("s2"), .createdAt = at};
        const OpenAiImagePromptLog i1{.prompt = QStringLiteral("i1"), .cardIndices = QList<qint64>{1}, .createdAt = at};
        const ElevenLabsPromptLog a1{.text = QStringLiteral("a1"), .cardIndex = 1, .createdAt = at};
        // Only the text list is filled on both sides. Images come from the first log alone and
        // audio from the second alone, so losing either side's list would be noticed.
        const DeckPromptLog first{.textRequests = {t1}, .imageRequests = {i1}};
        const DeckPromptLog second{.textRequests = {t2}, .audioRequests = {a1}};
        const DeckPromptLog merged = first.merge(second);
        QCOMPARE(merged.textRequests, (QList<OpenAiTextPromptLog>{t1, t2}));
        QCOMPARE(merged.imageRequests, (QList<OpenAiImagePromptLog>{i1}));
        QCOMPARE(merged.audioRequests, (QList<ElevenLabsPromptLog>{a1}));
        // Neither input changes.
        QCOMPARE(first.textRequests.size(), 1);
        QCOMPARE(second.textRequests.size(), 1);
        QVERIFY(first.audioRequests.isEmpty());
        // A log is empty only when all three lists are. The log with just an audio request checks
        // that the last list is not forgotten.
        QVERIFY(DeckPromptLog{}.isEmpty());
        QVERIFY(!first.isEmpty());
        QVERIFY(!DeckPromptLog{.audioRequests = {a1}}.isEmpty());
        QCOMPARE(DeckPromptLog{}.merge(DeckPromptLog{}), DeckPromptLog{});
    }

    void libraryItemCopyWith() {
        // The time ends in a single microsecond, so a copy that kept only milliseconds would no
        // longer be identical.
        const auto created = Timestamp::fromMicros(1'700'000'000'000'001, false);
        // sourceDeckId is left unset here, so the change below also covers filling a field that
        // had no value before.
        const DeckLibraryItem item{.title = QStringLiteral("Kana"),
                                   .cards = 10,
                                   .dueLabel = QStringLiteral("Due now"),
                                   .progress = 0.5,
                                   .tags = {QStringLiteral("a")},
                                   .status = QStringLiteral("Review"),
                                   .createdAt = created,
                                   .visibility = DeckVisibility::Public,
                                   .ownerId = QStringLiteral("owner"),
                                   .ratingAverage = 4.5,
                                   .ratingCount = 2,
                                   .bilingualMode = BilingualReviewMode::LearningToNative,
                                   .draft = deckOf(2, std::nullopt),
                                   .remoteId = QStringLiteral("r1")};

        // Nothing given keeps everything.
        QCOMPARE(item.copyWith({}), item);

        // Every value differs from the one in the original item, so a field that copyWith forgot
        // to take over would keep its old value and fail its check.
        const DeckLibraryItem changed = item.copyWith({.cards = 4,
                                                       .dueLabel = QStringLiteral("Due in 2 days"),
                                                       .progress = 1.0,
                                                       .tags = QStringList{QStringLiteral("b")},
                                                       .status = QStringLiteral("Scheduled"),
                                                       .visibility = DeckVisibility::Private,
                                                       .ownerId = QStringLiteral("other"),
                                                       .sourceDeckId = QStringLiteral("src"),
                                                       .ratingAverage = 3.0,
                                                       .ratingCount = 7,
                                                       .bilingualMode = BilingualReviewMode::Both,
                                                       .draft = deckOf(3, std::nullopt),
                                                       .remoteId = QStringLiteral("r2")});
        // Title and creation time are not among the changes given and must come through as they
        // were.
        QCOMPARE(changed.title, item.title);
        QVERIFY(changed.createdAt.identical(created));
        QCOMPARE(changed.cards, 4);
        QCOMPARE(changed.dueLabel, QStringLiteral("Due in 2 days"));
        QCOMPARE(changed.progress, 1.0);
        QCOMPARE(changed.tags, QStringList{QStringLiteral("b")});
        QCOMPARE(changed.status, QStringLiteral("Scheduled"));
        QVERIFY(changed.visibility == DeckVisibility::Private);
        QCOMPARE(changed.ownerId, QStringLiteral("other"));
        QCOMPARE(changed.sourceDeckId, QStringLiteral("src"));
        QCOMPARE(changed.ratingAverage, 3.0);
        QCOMPARE(changed.ratingCount, 7);
        QVERIFY(changed.bilingualMode == BilingualReviewMode::Both);
        // The draft is replaced as a whole: three cards, not the two old ones with three added.
        QCOMPARE(changed.draft->cards.size(), 3);
        QCOMPARE(changed.remoteId, QStringLiteral("r2"));

        // Given as none, an optional field is still kept: copyWith never clears.
        const DeckLibraryItem kept = item.copyWith({.ownerId = std::nullopt, .draft = std::nullopt});
        // In the changes, none means "not given", so naming a field with none has the same effect
        // as leaving it out.
        QCOMPARE(kept.ownerId, QStringLiteral("owner"));
        QVERIFY(kept.draft);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestDeckModel)
#include "test_deck_model.moc"
