/*
 * Pins the exact text of the flashcard prompt and the lookup of the reading profiles that shape
 * it. The prompt tests hand a request, existing cards and optional question and answer profiles
 * straight to the builder, then compare the whole text or contiguous pieces of it. The lookup
 * tests go through the profile service, with a fake source in place of the table. ApiConfig and
 * the service are shared by the whole process, so init() resets both before each test, and a test
 * that needs the backend sets its configuration before it resolves a language.
 */
#include "services/api_config.h"
#include "platform/json.h"
#include "services/deck_prompt_builder.h"
#include "services/language_display_profile_service.h"

#include <QCoro/QCoroTask>
#include <QTest>
#include "test_main.h"

#include <stdexcept>

namespace {

// The smallest request used here: no answer language, focus, image style or format rules. Tests
// change one or two fields of it, so a difference in the prompt comes from those fields alone.
DeckRequest plainRequest() {
    DeckRequest request;
    request.topic = QStringLiteral("Kitchen tools");
    // Two blanks rather than an unset field: the prompt has to treat a language that is blank
    // after trimming as missing and name English instead.
    request.language = QStringLiteral("  ");
    request.cardCount = 12;
    request.generateText = true;
    return request;
}

// The question doubles as the id, so cards made with different questions also have different ids.
FlashcardDraft promptBuilderCard(const QString& question, const QString& answer) {
    FlashcardDraft c;
    c.id = question;
    c.question = question;
    c.answer = answer;
    return c;
}

// Initialised with the other namespace-scope objects, before a test or init() runs. The lookup
// therefore has to work without configuration, and it has to know the key "japanese", as the
// result is dereferenced unchecked.
const LanguageDisplayProfile kJapanese = *LanguageDisplayProfileService::fallbackProfile(QStringLiteral("japanese"));

// Answers scripted rows and counts the queries.
class FakeProfileSource final : public LanguageDisplayProfileSource {
public:
    // Looked up by the key the service passes, which is the trimmed, lower-case language name: a
    // row stored under "japanese" is found when a test resolves "Japanese".
    QHash<QString, Json> rows;
    // Makes a query end in an exception, a different outcome from the empty optional that stands
    // for no matching row.
    bool fail = false;
    // Raised before the failure check, so failed queries count too. The caching tests read it to
    // tell a kept answer from a repeated query.
    int queries = 0;
    QString lastTable;
    QString lastColumns;

    // Being a coroutine, it hands the exception to whoever awaits the task instead of throwing at
    // the call. The three outcomes are a failure, the row stored for the key, and no row.
    QCoro::Task<std::optional<Json>> fetchProfileRow(QString table, QString columns, QString key) override {
        ++queries;
        lastTable = table;
        lastColumns = columns;
        if (fail) throw std::runtime_error("JSON object requested, multiple (or no) rows returned");
        if (rows.contains(key)) co_return rows.value(key);
        co_return std::nullopt;
    }
};

// Blocks in a nested event loop until the lookup has finished, so the tests can stay plain
// functions. It asks the shared service, and so whichever source the test has set there.
std::optional<LanguageDisplayProfile> resolve(const QString& language) {
    return QCoro::waitFor(LanguageDisplayProfileService::instance().resolveProfile(language));
}

}  // namespace

class TestPromptBuilder final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. Without it, a profile kept by
    // one test or a backend configured by it could answer the lookups of the next.
    void init() {
        ApiConfig::setValues({});
        ApiConfig::setOverrides(std::nullopt);
        LanguageDisplayProfileService::instance().resetForTesting();
    }

    // The whole text is compared, blank lines included. Seven blank lines stand between the focus
    // and the JSON shape, and later tests search for runs of text that rely on that spacing.
    void plainSingleLanguagePrompt() {
        // A blank language means English; every empty optional piece still leaves its line.
        const QString expected = QStringLiteral(
            "Create 12 flashcards.\n"
            "Topic: Kitchen tools\n"
            "Language: English (use this for question, answer, and audio_text)\n"
            "Focus: General understanding with short, practical prompts.\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "Return JSON with this shape:\n"
            "{\n"
            "  \"cards\": [\n"
            "    {\n"
            "      \"question\": \"...\",\n"
            "      \"answer\": \"...\",\n"
            "      \"image_prompt\": \"...\",\n"
            "      \"audio_text\": \"...\"\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "\n"
            "Constraints:\n"
            "- Keep questions and answers concise.\n"
            "- Provide vivid image prompts grounded in the topic.\n"
            "- Image prompts must depict the term directly and unambiguously.\n"
            "- Image prompts must not include any text, labels, letters, numbers, or watermarks.\n"
            "\n"
            "- Audio text should be a natural spoken answer.\n"
            "\n"
            "\n");
        // Both profiles and the list of existing cards are left at their defaults here, so no
        // reading fields and no list may appear.
        QCOMPARE(DeckPromptBuilder::buildFlashcardPrompt(plainRequest()), expected);
    }

    // Nearly every optional piece is switched on at once, which fixes their order relative to each
    // other. The inputs carry stray blanks and the expected text has none, so trimming is tested
    // along the way.
    void bilingualRubyExtensionPrompt() {
        DeckRequest request;
        request.topic = QStringLiteral("Food");
        request.language = QStringLiteral(" Japanese ");
        request.answerLanguage = QStringLiteral("English ");
        request.focus = QStringLiteral("  Daily food words ");
        request.imageStyle = QStringLiteral(" watercolor ");
        // Four lines go in and three come out: the blank one is dropped, "- Back short" keeps its
        // own dash, and the indented last line is trimmed and given one.
        request.formatRules = QStringLiteral("Front only\n\n- Back short\n  Avoid lists ");
        request.cardCount = 8;
        // With automatic skills on, mirroring selects the skill line that lists example
        // categories; the unmirrored request in readingsOnBothSidesWithoutHints gets the generic
        // one. The requested number of cards stays 8.
        request.mirrorCards = true;
        request.autoSkillCategory = true;
        // The second card holds a line break, a run of blanks and a tab. Each run has to shrink to
        // one blank or vanish at the ends, or a card would spill over its numbered line.
        const QList<FlashcardDraft> existing = {promptBuilderCard("猫", "cat"), promptBuilderCard("犬\n  です", " dog\t")};

        const QString expected = QStringLiteral(
            "Create 8 flashcards.\n"
            "Topic: Food\n"
            "Question language: Japanese\n"
            "Answer language: English\n"
            "Audio text should be in Japanese\n"
            "Focus: Daily food words\n"
            "Image style: watercolor (apply to image_prompt fields).\n"
            "These must be brand-new cards that do not repeat or paraphrase existing ones.\n"
            "\n"
            "Existing cards (do not repeat):\n"
            "1. Q: 猫 | A: cat\n"
            "2. Q: 犬 です | A: dog\n"
            "\n"
            "Format rules:\n"
            "- Front only\n"
            "- Back short\n"
            "- Avoid lists\n"
            "Skill: Choose a single category (e.g., Vocabulary, Grammar, Conversation, Pronunciation, Culture) and "
            "return it as \"skill\".\n"
            "Reading annotations:\n"
            "- If a language uses ruby readings, include a full reading string and per-segment readings.\n"
            "- Question language uses ruby readings. Provide \"question_reading\" and \"question_ruby\".\n"
            "- Use furigana readings for the question.\n"
            "- Segment readings per_char for the question.\n"
            "- Only include ruby fields for the language that requires readings.\n"
            "\n"
            "Return JSON with this shape:\n"
            "{\n"
            "  \"skill\": \"...\",\n"
            "  \"cards\": [\n"
            "    {\n"
            "      \"question\": \"...\",\n"
            "      \"question_reading\": \"...\",\n"
            "      \"question_ruby\": [{\"base\": \"...\", \"reading\": \"...\"}],\n"
            "      \"answer\": \"...\",\n"
            "      \"image_prompt\": \"...\",\n"
            "      \"audio_text\": \"...\"\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "\n"
            "Constraints:\n"
            "- Keep questions and answers concise.\n"
            "- Provide vivid image prompts grounded in the topic.\n"
            "- Image prompts must depict the term directly and unambiguously.\n"
            "- Image prompts must not include any text, labels, letters, numbers, or watermarks.\n"
            "- Provide question_ruby segments aligned to the question text.\n"
            "- question_reading must be the full reading string.\n"
            "- Include a top-level \"skill\" field with the chosen skill category.\n"
            "\n"
            "- Audio text must match the question term exactly.\n"
            "- Write questions only in Japanese.\n"
            "- Write answers only in English.\n"
            "- Do not mix languages or include translations in the same field.\n"
            "\n"
            "- Avoid repeating or paraphrasing existing cards; cover new examples or subtopics.\n"
            "\n");
        // The Japanese profile belongs to the question side and the answer side has none, so the
        // shape asks for question_reading and question_ruby but no answer counterparts.
        QCOMPARE(DeckPromptBuilder::buildFlashcardPrompt(request, existing, kJapanese, std::nullopt), expected);
    }

    // Pairs a question profile that has full hints with an answer profile that has none, so
    // specific and generic wording appear in the same prompt.
    void readingsOnBothSidesWithoutHints() {
        DeckRequest request = plainRequest();
        request.language = QStringLiteral("Chinese");
        request.answerLanguage = QStringLiteral("Japanese");
        request.autoSkillCategory = true;  // not mirrored: the generic skill line
        // Enabled and in ruby mode, but with an empty reading system and no segment hint. Both
        // gaps have to yield a general instruction rather than a sentence with a hole in it.
        const LanguageDisplayProfile bare{QStringLiteral("ruby"), QString(), std::nullopt, true};
        // The built-in Chinese profile supplies "pinyin" and "per_char" for the question lines
        // checked below.
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(
            request, {}, LanguageDisplayProfileService::fallbackProfile("chinese"), bare);

        // Searched for as one run, so the order matters as well as the wording: skill line,
        // question readings, answer readings, then the closing rule and a blank line.
        QVERIFY(prompt.contains(
            "Skill: Choose a single category label for the topic and return it as \"skill\".\n"
            "Reading annotations:\n"
            "- If a language uses ruby readings, include a full reading string and per-segment readings.\n"
            "- Question language uses ruby readings. Provide \"question_reading\" and \"question_ruby\".\n"
            "- Use pinyin readings for the question.\n"
            "- Segment readings per_char for the question.\n"
            "- Answer language uses ruby readings. Provide \"answer_reading\" and \"answer_ruby\".\n"
            "- Use the correct reading system for the answer language.\n"
            "- Segment readings by character or morpheme, keeping alignment clear.\n"
            "- Only include ruby fields for the language that requires readings.\n\n"));
        // The reading fields follow the text they annotate: answer_reading and answer_ruby come
        // after the answer and before the image prompt.
        QVERIFY(prompt.contains(
            "      \"question_ruby\": [{\"base\": \"...\", \"reading\": \"...\"}],\n"
            "      \"answer\": \"...\",\n"
            "      \"answer_reading\": \"...\",\n"
            "      \"answer_ruby\": [{\"base\": \"...\", \"reading\": \"...\"}],\n"
            "      \"image_prompt\""));
        // The ruby constraints sit between the image rules and the skill constraint, question
        // before answer.
        QVERIFY(prompt.contains(
            "watermarks.\n"
            "- Provide question_ruby segments aligned to the question text.\n"
            "- question_reading must be the full reading string.\n"
            "- Provide answer_ruby segments aligned to the answer text.\n"
            "- answer_reading must be the full reading string.\n"
            "- Include a top-level"));
    }

    // One language serves both sides, and just the question gets reading fields. The rule limiting
    // ruby fields to the language that needs them has no purpose here and must be absent.
    void singleLanguageRubyDeck() {
        DeckRequest request = plainRequest();
        request.language = QStringLiteral("Japanese");
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(request, {}, kJapanese);
        QVERIFY(prompt.contains("Language: Japanese (use this for question, answer, and audio_text)\n"));
        // The segment line is the last of the reading block, with a single blank line before the
        // JSON shape.
        QVERIFY(prompt.contains("- Segment readings per_char for the question.\n\nReturn JSON"));
        QVERIFY(prompt.contains("\"question_reading\": \"...\",\n"));
        QVERIFY(!prompt.contains("answer_reading"));
        QVERIFY(!prompt.contains("Only include ruby fields"));
    }

    // A profile that asks for no readings must leave no trace, so the prompts are compared in full
    // with one built without a profile.
    void disabledOrPlainProfilesAskForNoReadings() {
        const QString plain = DeckPromptBuilder::buildFlashcardPrompt(plainRequest());
        LanguageDisplayProfile disabled = kJapanese;
        disabled.enabled = false;
        LanguageDisplayProfile upperCaseMode = kJapanese;
        // The mode is matched by case: "Ruby" is not "ruby", and the profile then counts as plain
        // even though it is enabled.
        upperCaseMode.displayMode = QStringLiteral("Ruby");
        QCOMPARE(DeckPromptBuilder::buildFlashcardPrompt(plainRequest(), {}, disabled, disabled), plain);
        QCOMPARE(DeckPromptBuilder::buildFlashcardPrompt(plainRequest(), {}, upperCaseMode), plain);
    }

    // One card more than the list shows: of 41 cards, 40 are written out and the last line reports
    // the remaining 1.
    void existingCardsBeyondFortyAreSummarised() {
        QList<FlashcardDraft> existing;
        // Counting from 1 makes each card's number equal its position in the prompt's list, so
        // "40. Q: q40" can be checked directly.
        for (int i = 1; i <= 41; ++i) existing << promptBuilderCard(QStringLiteral("q%1").arg(i), QStringLiteral("a%1").arg(i));
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(plainRequest(), existing);
        QVERIFY(prompt.contains("\n\nExisting cards (do not repeat):\n1. Q: q1 | A: a1\n2. Q: q2 | A: a2\n"));
        QVERIFY(prompt.contains("\n40. Q: q40 | A: a40\n...and 1 more cards not shown.\n\n"));
        // The card past the limit is counted but its text must not leak into the prompt.
        QVERIFY(!prompt.contains("q41"));
    }

    // Each row gives the raw rules and the exact text they become. A result of one line break
    // means no heading, just the blank line that an absent piece leaves.
    void formatRulesNormalised_data() {
        QTest::addColumn<std::optional<QString>>("rules");
        QTest::addColumn<QString>("piece");  // between the skill line's predecessor and the skill line
        QTest::addRow("mixed lines") << std::optional<QString>("Front only\n\n- Back short\n  Avoid lists ")
                                     << "Format rules:\n- Front only\n- Back short\n- Avoid lists\n";
        // The carriage returns must go, and the empty line after the last break adds no bullet.
        // "-Two" already starts with a dash, so it is kept as written, without a blank being put
        // in.
        QTest::addRow("windows line breaks") << std::optional<QString>("One\r\n-Two\r\n")
                                             << "Format rules:\n- One\n-Two\n";
        // Rules that are present but blank come out just as absent ones do.
        QTest::addRow("only blank lines") << std::optional<QString>(" \n\n  ") << "\n";
        QTest::addRow("none") << std::optional<QString>() << "\n";
    }
    void formatRulesNormalised() {
        QFETCH(std::optional<QString>, rules);
        QFETCH(QString, piece);
        DeckRequest request = plainRequest();
        request.formatRules = rules;
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(request);
        // Three blank lines before the piece and three after it frame the search. With the
        // one-line-break piece that makes 3 + 1 + 3 = 7, the same seven as in the plain prompt. On
        // failure the whole prompt is printed.
        QVERIFY2(prompt.contains("prompts.\n\n\n\n" + piece + "\n\n\nReturn JSON"), qPrintable(prompt));
    }

    // Covers a complete row and one with nulls and a wrong type. A null display mode becomes
    // "plain", null hints stay unset, and "enabled" given as the text "true" is not a boolean and
    // so reads as false.
    void profileRowReading() {
        const auto full = LanguageDisplayProfile::fromJson(Json::parse(
            R"({"language_key":"korean","language_label":"Korean","display_mode":"ruby","reading_system":"hangul",)"
            R"("ruby_segment_hint":"per_word","enabled":true})"));
        // The language key and label are in the row but not in the expected profile, which holds
        // the mode, reading system, segment hint and enabled flag.
        QCOMPARE(full, (LanguageDisplayProfile{"ruby", QString("hangul"), QString("per_word"), true}));
        QVERIFY(full.usesRuby());

        const auto sparse = LanguageDisplayProfile::fromJson(
            Json::parse(R"({"display_mode":null,"reading_system":null,"enabled":"true"})"));
        QCOMPARE(sparse, (LanguageDisplayProfile{"plain", std::nullopt, std::nullopt, false}));
        QVERIFY(!sparse.usesRuby());
    }

    // init() has cleared the configuration, so a source that is set must still not be asked;
    // answers come from the built-in profiles alone.
    void builtInProfilesWithoutBackend() {
        auto source = std::make_shared<FakeProfileSource>();
        LanguageDisplayProfileService::instance().setSource(source);
        const auto mandarin = resolve(QStringLiteral("Mandarin Chinese "));
        QVERIFY(mandarin && mandarin->usesRuby());
        QCOMPARE(mandarin->readingSystem, std::optional<QString>("pinyin"));
        QCOMPARE(resolve(QStringLiteral("  JAPANESE"))->readingSystem, std::optional<QString>("furigana"));
        // A language with no built-in profile and a blank name both give an empty result, not a
        // plain profile.
        QVERIFY(!resolve(QStringLiteral("French")));
        QVERIFY(!resolve(QStringLiteral("   ")));
        QCOMPARE(source->queries, 0);  // the backend is not configured
    }

    // Follows one service through a row found, a row missing for a known language, and a row
    // missing for an unknown one. The running query count shows which of these answers are kept.
    void tableRowWinsAndIsKept() {
        // A URL and a key make the backend count as configured. The query itself goes to the fake
        // source, and the table name given here has to reach it.
        ApiConfig::setValues({{"SUPABASE_URL", "http://127.0.0.1:1"}, {"SUPABASE_ANON_KEY", "anon"},
                              {"SUPABASE_LANGUAGE_DISPLAY_PROFILES_TABLE", "display_profiles"}});
        auto source = std::make_shared<FakeProfileSource>();
        // The row contradicts the built-in Japanese profile, which does use ruby, so the result
        // shows which of the two was taken.
        source->rows.insert("japanese", Json::parse(R"({"language_key":"japanese","display_mode":"ruby","enabled":false})"));
        LanguageDisplayProfileService::instance().setSource(source);

        const auto japanese = resolve(QStringLiteral("Japanese"));
        QVERIFY(japanese && !japanese->usesRuby());
        QCOMPARE(source->lastTable, QStringLiteral("display_profiles"));
        QCOMPARE(source->lastColumns,
                 QStringLiteral("language_key,language_label,display_mode,reading_system,ruby_segment_hint,enabled"));
        // The row stays in force even after the table changes.
        source->rows.clear();
        // A second query would now find no row and fall back to the built-in ruby profile. Getting
        // the disabled one again, under another spelling of the name, proves the first row was
        // kept.
        QVERIFY(!resolve(QStringLiteral("japanese "))->usesRuby());
        QCOMPARE(source->queries, 1);

        // No row: the built-in profile is kept; an unknown language is asked again next time.
        QVERIFY(resolve(QStringLiteral("Chinese"))->usesRuby());
        QVERIFY(resolve(QStringLiteral("chinese"))->usesRuby());
        // One query for Japanese and one for Chinese: the built-in profile taken when no row
        // exists is kept as well.
        QCOMPARE(source->queries, 2);
        QVERIFY(!resolve(QStringLiteral("Klingon")));
        QVERIFY(!resolve(QStringLiteral("klingon")));
        // The two lookups of the unknown language each asked the source, 2 + 2 = 4, so a row added
        // later can still be found.
        QCOMPARE(source->queries, 4);
    }

    // An exception from the source must not reach the caller: a known language gets its built-in
    // profile and an unknown one gets none.
    void failedQueryFallsBack() {
        ApiConfig::setValues({{"SUPABASE_URL", "http://127.0.0.1:1"}, {"SUPABASE_ANON_KEY", "anon"}});
        auto source = std::make_shared<FakeProfileSource>();
        source->fail = true;
        LanguageDisplayProfileService::instance().setSource(source);
        const auto mandarin = resolve(QStringLiteral("mandarin chinese"));
        QVERIFY(mandarin && mandarin->usesRuby());
        QVERIFY(!resolve(QStringLiteral("german")));
        // No table name is configured in this test, so the query has to use the default one.
        QCOMPARE(source->lastTable, QStringLiteral("language_display_profiles"));
    }
};

// The test class is declared in a .cpp file, so its generated moc code has to be included here,
// after the class is complete.
TIVORN_TEST_GUILESS_MAIN(TestPromptBuilder)
#include "test_prompt_builder.moc"
