/*
 * Exercises how settings are resolved and how a row of overrides is read and written back. The
 * first half puts key and value text into ApiConfig, through setValues or a file given to load,
 * sometimes lays an AppConfigOverrides on top with setOverrides, and then reads the typed getters.
 * The second half passes JSON through AppConfigOverrides::fromRow, toPayload and copyWith without
 * going through ApiConfig. The values and overrides belong to ApiConfig as a whole and not to an
 * object, so they outlive a test, and init has to empty both. Slots ending in _data fill the table
 * that the slot of the same name runs through.
 */
#include "models/app_config_overrides.h"
#include "platform/json.h"
#include "services/api_config.h"

#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <functional>
#include <limits>
#include <stdexcept>

namespace {

// The JSON text of a JSON string holding `text`.
QString asJsonString(const char* text) { return QString::fromStdString(Json(text).dump()); }

}  // namespace

class TestApiConfig final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each row of a data-driven one.
    // Without it the row "override without file" in integerReader, which sets no file value, would
    // run on top of the text left by the row before.
    void init() {
        // setValues replaces the whole set of values and does not merge, so an empty map removes
        // what an earlier test or load put there.
        ApiConfig::setValues({});
        // nullopt removes the overrides object itself, which leaves the configured values and the
        // defaults to decide.
        ApiConfig::setOverrides(std::nullopt);
    }

    // Pins the built-in answer of the getters when neither a file nor an override says anything. A
    // changed default has to be changed here too, and other tests lean on some of them, such as 10
    // for the goal limit in integerReader.
    void defaultsWithoutConfiguration() {
        QTemporaryDir dir;
        // The temporary folder is empty, so the file does not exist. load reports that by
        // answering false and does not throw, and the getters below still work.
        QVERIFY(!ApiConfig::load(dir.filePath(QStringLiteral("missing.env"))));
        QVERIFY(!ApiConfig::hasSupabase());
        QVERIFY(!ApiConfig::hasOpenAiKey());
        QVERIFY(!ApiConfig::hasElevenLabsKey());
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-4o-mini"));
        QCOMPARE(ApiConfig::openAiVisionModel(), QStringLiteral("gpt-4o-mini"));
        QCOMPARE(ApiConfig::openAiImageModel(), QStringLiteral("gpt-image-1"));
        QCOMPARE(ApiConfig::openAiEmbeddingModel(), QStringLiteral("text-embedding-3-small"));
        QCOMPARE(ApiConfig::openAiBaseUrl(), QStringLiteral("https://api.openai.com/v1"));
        QCOMPARE(ApiConfig::elevenLabsBaseUrl(), QStringLiteral("https://api.elevenlabs.io/v1"));
        QCOMPARE(ApiConfig::elevenLabsModelId(), QStringLiteral("eleven_multilingual_v2"));
        QCOMPARE(ApiConfig::generatorCardCountDefault(), 12);
        QCOMPARE(ApiConfig::generatorBatchGridDefault(), 5);
        QCOMPARE(ApiConfig::generatorBatchCountDefault(), 1);
        // The three content switches start on, while batch mode and the studio switch below start
        // off. booleanReader uses one default of each kind to tell a recognised word from a
        // fallback.
        QVERIFY(ApiConfig::generatorTextDefault() && ApiConfig::generatorImageDefault() &&
                ApiConfig::generatorAudioDefault());
        QVERIFY(!ApiConfig::generatorBatchModeDefault() && !ApiConfig::studioGenerationDisabled());
        QCOMPARE(ApiConfig::homeGoalLimit(), 10);
        QCOMPARE(ApiConfig::homeFeedBuffer(), 5);
        QCOMPARE(ApiConfig::topicAdvisorLimit(), 12);
        QCOMPARE(ApiConfig::topicAdvisorDismissed(), QStringList{});
        QCOMPARE(ApiConfig::supabaseDecksTable(), QStringLiteral("decks"));
        QCOMPARE(ApiConfig::supabaseGrammarDomainsTable(), QStringLiteral("language_grammar_domains"));
        QCOMPARE(ApiConfig::supabaseImagesBucket(), QStringLiteral("varnoquill-images"));
        QCOMPARE(ApiConfig::freeSignupBalanceUsd(), 5.0);
        QCOMPARE(ApiConfig::categoryCoverStylePrompt(),
                 QStringLiteral("modern, vibrant, minimal vector illustration with soft shading and warm gradients."));
        // Prices, voices and the demo address have no default. nullopt keeps "not configured"
        // apart from a real value such as a price of 0.
        QCOMPARE(ApiConfig::openAiTextInputPerMillion(), std::nullopt);
        QCOMPARE(ApiConfig::openAiImage1024Cost(), std::nullopt);
        QCOMPARE(ApiConfig::openAiTextPricingJson(), std::nullopt);
        QCOMPARE(ApiConfig::elevenLabsVoiceId(), std::nullopt);
        QCOMPARE(ApiConfig::elevenLabsVoiceIdEnglish(), std::nullopt);
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("en")), std::nullopt);
        QCOMPARE(ApiConfig::demoEmail(), std::nullopt);
    }

    // One line that is not a pair rejects the whole file. The first line here is well formed, yet
    // its address must not be taken either.
    void unparsableFileLeavesEveryKeyAbsent() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("SUPABASE_URL=https://x.example\nthis line is not a pair\n");
        // QFile buffers what is written. Closing it puts the bytes on disk before load opens the
        // same path by itself.
        f.close();
        // Seeds an older value so that the check below covers two things at once: a failed load
        // drops what was set before, and it takes nothing from the good line of the bad file.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("kept?")}});
        QVERIFY(!ApiConfig::load(path));
        QCOMPARE(ApiConfig::supabaseUrl(), std::nullopt);
    }

    // The successful path of load, with a comment line, two plain pairs and a number with blanks
    // around it.
    void loadsFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The line starting with # is skipped instead of making the file unparsable, and " 7 " is
        // read as 7, so blanks after the equals sign and at the end of the line do no harm.
        f.write("# backend\nSUPABASE_URL=http://127.0.0.1:54321\nSUPABASE_ANON_KEY=anon-test\nHOME_GOAL_LIMIT= 7 \n");
        f.close();
        QVERIFY(ApiConfig::load(path));
        QVERIFY(ApiConfig::hasSupabase());
        QCOMPARE(ApiConfig::homeGoalLimit(), 7);
    }

    // Whole numbers are 64-bit and answered unchanged, however large; only what is no 64-bit
    // whole number falls back to the default.
    void integerReader_data() {
        QTest::addColumn<QString>("fileValue");  // null: key missing
        QTest::addColumn<std::optional<qint64>>("override");
        QTest::addColumn<qint64>("expected");
        const std::optional<qint64> none;
        // The getter under test has the default 10, so a row expecting 10 is one whose text was
        // rejected. "ten" has no digits and ends there.
        QTest::addRow("letters") << QString("ten") << none << qint64(10);
        QTest::addRow("blanks around") << QString("  3 ") << none << qint64(3);
        QTest::addRow("blank") << QString("  ") << none << qint64(10);
        // A fraction in the file is rejected as a whole and not cut to 3. The JSON numbers in
        // rowInteger behave differently: there -4.9 becomes -4.
        QTest::addRow("decimal text") << QString("3.5") << none << qint64(10);
        QTest::addRow("digits then letters") << QString("12abc") << none << qint64(10);
        QTest::addRow("negative") << QString("-2") << none << qint64(-2);
        // 3000000000 is larger than 2147483647, the top of a 32-bit integer, so a reader or a
        // field narrowed to int would fail this row.
        QTest::addRow("past 2^31") << QString("3000000000") << none << qint64(3000000000LL);
        QTest::addRow("below -2^31") << QString(" -3000000000 ") << none << qint64(-3000000000LL);
        // A double cannot hold 9007199254740993 and would give 9007199254740992, so this row fails
        // as soon as the text is read by way of a double.
        QTest::addRow("2^53 + 1") << QString("9007199254740993") << none << qint64(9007199254740993LL);
        // The largest 64-bit value, written with a leading plus sign, which is accepted.
        QTest::addRow("2^63 - 1") << QString("+9223372036854775807") << none << std::numeric_limits<qint64>::max();
        QTest::addRow("-2^63") << QString("-9223372036854775808") << none << std::numeric_limits<qint64>::min();
        // One more than the largest value. The result is the default 10 and not the nearest value
        // that fits.
        QTest::addRow("2^63 is past the range") << QString("9223372036854775808") << none << qint64(10);
        QTest::addRow("twenty digits") << QString("99999999999999999999") << none << qint64(10);
        // Zero is a value like the others. Whether the optional is filled decides, not whether its
        // number is nonzero, so 0 beats the 3 from the file.
        QTest::addRow("override zero wins") << QString("3") << std::optional<qint64>(0) << qint64(0);
        QTest::addRow("override without file") << QString() << std::optional<qint64>(-4) << qint64(-4);
        QTest::addRow("override past 2^31") << QString("3") << std::optional<qint64>(1LL << 40) << qint64(1LL << 40);
    }
    // Puts the file text and the override in place and reads the one getter that combines them: a
    // filled override comes first, then a parsable file value, then the default.
    void integerReader() {
        QFETCH(QString, fileValue);
        QFETCH(std::optional<qint64>, override);
        QFETCH(qint64, expected);
        // Only a null QString means that the key is missing. The row "blank" holds two spaces, is
        // not null, and so does reach setValues.
        if (!fileValue.isNull()) ApiConfig::setValues({{QStringLiteral("HOME_GOAL_LIMIT"), fileValue}});
        AppConfigOverrides o;
        // When the row has no override this assigns an empty optional. The overrides object is
        // still installed, which checks that an unset field lets the file value through.
        o.homeGoalLimit = override;
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::homeGoalLimit(), expected);
    }

    void booleanReader_data() {
        QTest::addColumn<QString>("fileValue");
        QTest::addColumn<bool>("expected");  // GENERATOR_AUDIO_DEFAULT, default true
        QTest::addRow("OFF with blanks") << QString("  OFF ") << false;
        QTest::addRow("n") << QString("n") << false;
        QTest::addRow("0") << QString("0") << false;
        QTest::addRow("No") << QString("No") << false;
        // "nope" begins with "no" but is not in the word list. The whole word has to match, so the
        // default true stays.
        QTest::addRow("other word") << QString("nope") << true;
        QTest::addRow("blank") << QString(" ") << true;
        // With a default of true this row could pass even if "Yes" were not understood. The second
        // key read in booleanReader, whose default is false, is what shows that the word was
        // recognised.
        QTest::addRow("yes") << QString("Yes") << true;
    }
    // Feeds one word to two switches with opposite defaults. An unknown word must leave them
    // different, a known word must make them equal.
    void booleanReader() {
        QFETCH(QString, fileValue);
        QFETCH(bool, expected);
        // Both keys go into one call, because a second setValues would drop the first key.
        ApiConfig::setValues({{QStringLiteral("GENERATOR_AUDIO_DEFAULT"), fileValue},
                              {QStringLiteral("GENERATOR_BATCH_MODE_DEFAULT"), fileValue}});
        QCOMPARE(ApiConfig::generatorAudioDefault(), expected);
        // Same word, default false: only the list words change it.
        const auto word = ApiConfig::parseBool(fileValue);
        // parseBool answers no value for an unknown word, and value_or then supplies this switch's
        // default. "nope" therefore gives false here and true above, while "Yes" gives true in
        // both.
        QCOMPARE(ApiConfig::generatorBatchModeDefault(), word.value_or(false));
    }

    // The override is false and the file says true. Code that tested the override's value instead
    // of its presence would let the file win.
    void booleanOverrideWins() {
        ApiConfig::setValues({{QStringLiteral("GENERATOR_TEXT_DEFAULT"), QStringLiteral("true")}});
        AppConfigOverrides o;
        o.generatorTextDefault = false;
        ApiConfig::setOverrides(o);
        QVERIFY(!ApiConfig::generatorTextDefault());
    }

    // Shows which text settings are trimmed and which are taken as written. Model names are
    // trimmed and a blank one counts as missing; keys, table names and bucket names keep their
    // blanks and may even be empty.
    void textReaders() {
        ApiConfig::setValues({{QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("  file-model ")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral(" ")},
                              {QStringLiteral("OPENAI_IMAGE_MODEL"), QStringLiteral("   ")},
                              {QStringLiteral("SUPABASE_DECKS_TABLE"), QString("")},
                              {QStringLiteral("SUPABASE_AUDIO_BUCKET"), QStringLiteral(" audio ")}});
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("file-model"));
        // No vision model is configured, so the getter follows the text model instead of answering
        // its own default.
        QCOMPARE(ApiConfig::openAiVisionModel(), QStringLiteral("file-model"));
        QCOMPARE(ApiConfig::openAiImageModel(), QStringLiteral("gpt-image-1"));
        // Keys are taken as written: a blank key still counts as present.
        QCOMPARE(ApiConfig::openAiKey(), std::optional<QString>(" "));
        QVERIFY(ApiConfig::hasOpenAiKey());
        // An empty table name is present and is answered as it stands. The default "decks" is for
        // a missing key only.
        QCOMPARE(ApiConfig::supabaseDecksTable(), QString(""));
        QCOMPARE(ApiConfig::supabaseAudioBucket(), QStringLiteral(" audio "));

        AppConfigOverrides o;
        o.openAiTextModel = QStringLiteral(" override-model ");
        // A blank override counts as unset, and the blank file value behind it does too, so the
        // image model falls through both to its default.
        o.openAiImageModel = QStringLiteral("   ");
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("override-model"));
        // The vision model follows the text model after overrides are applied, so it changes from
        // "file-model" to "override-model" along with it.
        QCOMPARE(ApiConfig::openAiVisionModel(), QStringLiteral("override-model"));
        QCOMPARE(ApiConfig::openAiImageModel(), QStringLiteral("gpt-image-1"));
    }

    // Goes from the address alone, to the address with an empty key, to both filled. An empty
    // string counts as missing for this check, so only the last step reports a usable backend.
    void supabaseNeedsBothValues() {
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("https://x.example")}});
        QVERIFY(!ApiConfig::hasSupabase());
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("https://x.example")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QString("")}});
        QVERIFY(!ApiConfig::hasSupabase());
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("https://x.example")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("k")}});
        QVERIFY(ApiConfig::hasSupabase());
    }

    // Decimal settings are trimmed and parsed. Text that gives no usable number reads as absent
    // instead of as 0, which would look like a real price.
    void decimals() {
        ApiConfig::setValues({{QStringLiteral("FREE_SIGNUP_BALANCE_USD"), QStringLiteral(" 2.5 ")},
                              {QStringLiteral("OPENAI_TEXT_INPUT_PER_MILLION"), QStringLiteral("0.15")},
                              {QStringLiteral("OPENAI_TEXT_OUTPUT_PER_MILLION"), QStringLiteral("cheap")},
                              {QStringLiteral("OPENAI_IMAGE_1024_COST"), QStringLiteral("inf")}});
        QCOMPARE(ApiConfig::freeSignupBalanceUsd(), 2.5);
        QCOMPARE(ApiConfig::openAiTextInputPerMillion(), std::optional<double>(0.15));
        QCOMPARE(ApiConfig::openAiTextOutputPerMillion(), std::nullopt);
        // "inf" can be parsed as an infinite floating-point number, so the reader has to turn it
        // away separately from plain words such as "cheap".
        QCOMPARE(ApiConfig::openAiImage1024Cost(), std::nullopt);
        AppConfigOverrides o;
        o.openAiTextInputPerMillion = 0.3;
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::openAiTextInputPerMillion(), std::optional<double>(0.3));
    }

    // The column "accepted" tells whether a request address may be built on the base address:
    // https to a named host, or plain http when the host is this machine.
    void baseUrlSafety_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("https") << QString("https://proxy.example/v1") << true;
        QTest::addRow("http loopback v4") << QString("http://127.0.0.1:8080/v1") << true;
        // Host names do not depend on case, so the capitals must not turn the local machine into a
        // remote one.
        QTest::addRow("http localhost") << QString("http://LOCALHOST:9/v1") << true;
        QTest::addRow("http loopback v6") << QString("http://[::1]:9/v1") << true;
        QTest::addRow("http remote") << QString("http://proxy.example/v1") << false;
        // The host begins with the loopback digits but is a different name. Comparing only the
        // start of the host would wrongly accept it.
        QTest::addRow("http look-alike host") << QString("http://127.0.0.1.example/v1") << false;
        QTest::addRow("file") << QString("file:///etc/passwd") << false;
        QTest::addRow("no scheme") << QString("proxy.example/v1") << false;
    }
    // The address is answered as configured, never replaced by the public one (the key would go
    // to a host the user did not name); a request to an address not allowed fails, naming the
    // setting and the address.
    void baseUrlSafety() {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        // Turns the outcome of building an address into text: an empty string when nothing was
        // thrown, otherwise the message. An exception that is not a runtime_error is not caught
        // here and fails the test.
        const auto requestFailure = [](const std::function<QUrl()>& request) {
            try {
                request();
            } catch (const std::runtime_error& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        };
        ApiConfig::setValues({{QStringLiteral("OPENAI_BASE_URL"), url}});
        QCOMPARE(ApiConfig::openAiBaseUrl(), url);
        const QString openAi = requestFailure([] { return ApiConfig::openAiRequestUrl(QStringLiteral("/chat/completions")); });
        if (accepted) {
            QVERIFY2(openAi.isEmpty(), qPrintable(openAi));
            // The path is appended to the base address as it stands, with no slash added or
            // removed, so the base carries its own version part.
            QCOMPARE(ApiConfig::openAiRequestUrl(QStringLiteral("/chat/completions")), QUrl(url + QStringLiteral("/chat/completions")));
        } else {
            QCOMPARE(openAi, QStringLiteral("The OpenAI base address \"%1\" (OPENAI_BASE_URL) is not an https address (http only "
                                            "to this machine), so nothing was sent.").arg(url));
        }
        // Empties the file values so that the second half depends on the override alone. The same
        // rule must hold whichever source the address came from.
        ApiConfig::setValues({});
        AppConfigOverrides o;
        o.elevenLabsBaseUrl = url;
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::elevenLabsBaseUrl(), url);
        const QString speech = requestFailure([] { return ApiConfig::elevenLabsRequestUrl(QStringLiteral("/text-to-speech/v")); });
        // An empty message means that the address was built, so it has to agree with the
        // "accepted" column.
        QCOMPARE(speech.isEmpty(), accepted);
        if (!accepted) QVERIFY2(speech.contains(QStringLiteral("(ELEVENLABS_BASE_URL)")) && speech.contains(url), qPrintable(speech));
    }

    // Follows the search for a voice: an override for the language, its short key, its long key,
    // then the general voice. Each setValues starts a new set, so the steps do not see one
    // another's voices.
    void voices() {
        ApiConfig::setValues({{QStringLiteral("ELEVENLABS_VOICE_ID_SPANISH"), QStringLiteral(" es-long ")}});
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("Spanish")), std::optional<QString>(" es-long "));
        // The language may be given in its own spelling and with blanks around it. Only the
        // language is cleaned up; the voice found keeps its blanks.
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral(" Español ")), std::optional<QString>(" es-long "));
        // No English voice and no general voice.
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("en-US")), std::nullopt);

        ApiConfig::setValues({{QStringLiteral("ELEVENLABS_VOICE_ID"), QStringLiteral("general")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID_FR"), QStringLiteral(" ")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH"), QStringLiteral("")}});
        // The Spanish voice went with the earlier set of values, so the general one is used.
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("Spanish")), std::optional<QString>("general"));
        // The second argument is a voice asked for by the caller. It is trimmed and comes before
        // the general voice.
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("German"), QStringLiteral("  mine  ")),
                 std::optional<QString>("mine"));
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(), std::optional<QString>("general"));
        // The long key is answered as written, even empty.
        QCOMPARE(ApiConfig::elevenLabsVoiceIdFrench(), std::optional<QString>(""));
        // The short French key is blank and is passed over, but the long key is present though
        // empty, and that ends the search before the general voice. The region in "fr-CA" does not
        // matter.
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("fr-CA")), std::optional<QString>(""));

        ApiConfig::setValues({{QStringLiteral("ELEVENLABS_VOICE_ID_EN"), QStringLiteral("en-short")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID_ENGLISH"), QStringLiteral("en-long")}});
        QCOMPARE(ApiConfig::elevenLabsVoiceIdEnglish(), std::optional<QString>("en-short"));
        AppConfigOverrides o;
        o.elevenLabsVoiceIdEnglish = QStringLiteral("en-override");
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("English")), std::optional<QString>("en-override"));
    }

    // These two settings come from the overrides alone. The file says 3 and the getter still
    // answers the default 12, until the override sets 4.
    void overrideOnlyValues() {
        ApiConfig::setValues({{QStringLiteral("TOPIC_ADVISOR_LIMIT"), QStringLiteral("3")}});
        QCOMPARE(ApiConfig::topicAdvisorLimit(), 12);
        AppConfigOverrides o;
        o.topicAdvisorLimit = 4;
        o.topicAdvisorDismissed = QStringList{"a", "b"};
        ApiConfig::setOverrides(o);
        QCOMPARE(ApiConfig::topicAdvisorLimit(), 4);
        QCOMPARE(ApiConfig::topicAdvisorDismissed(), (QStringList{"a", "b"}));
    }

    // Overrides row

    void overridesColumns() {
        // Adding or removing a column changes this count, so the number has to move together with
        // the column list.
        QCOMPARE(AppConfigOverrides::columns().size(), 29);
        QVERIFY(AppConfigOverrides::selectList().startsWith(
            QStringLiteral("openai_text_model, openai_image_model, openai_vision_model")));
        QVERIFY(AppConfigOverrides::selectList().endsWith(QStringLiteral("home_goal_limit, home_feed_buffer")));
        QVERIFY(AppConfigOverrides{}.isEmpty());
        // An object with nothing set still writes its columns, each as null. A cleared field is
        // therefore sent as null and not left out.
        const Json payload = AppConfigOverrides{}.toPayload();
        QStringList keys;
        for (const auto& [k, v] : payload.items()) {
            keys.append(QString::fromStdString(k));
            QVERIFY(v.is_null());
        }
        // The comparison of the two lists depends on order, so the payload must be built in column
        // order and the JSON object must keep the order of insertion.
        QCOMPARE(keys, AppConfigOverrides::columns());
    }

    void rowBoolean_data() {
        QTest::addColumn<QString>("valueJson");
        QTest::addColumn<std::optional<bool>>("expected");
        QTest::addRow("YES") << R"("YES")" << std::optional<bool>(true);
        // Text in a row is not trimmed before the words are compared. The file reader differs
        // here: in booleanReader "  OFF " is still understood.
        QTest::addRow("blank before yes") << R"(" yes")" << std::optional<bool>();
        QTest::addRow("Off") << R"("Off")" << std::optional<bool>(false);
        QTest::addRow("boolean") << "false" << std::optional<bool>(false);
        // A number counts as true when it is not zero, so 2 gives true and the 0 below gives
        // false.
        QTest::addRow("number") << "2" << std::optional<bool>(true);
        QTest::addRow("zero") << "0" << std::optional<bool>(false);
        QTest::addRow("other word") << R"("maybe")" << std::optional<bool>();
        QTest::addRow("null") << "null" << std::optional<bool>();
    }
    // The cell holds JSON text, so quotation marks inside it decide whether the column receives a
    // string or a bare number, boolean or null.
    void rowBoolean() {
        QFETCH(QString, valueJson);
        QFETCH(std::optional<bool>, expected);
        Json row = Json::object();
        row["generator_text_default"] = Json::parse(valueJson.toStdString());
        QCOMPARE(AppConfigOverrides::fromRow(row).generatorTextDefault, expected);
    }

    // The row's integer columns: an integer exactly (no trip through a double), a fraction
    // truncated toward zero, text trimmed and parsed; nothing past the 64-bit range.
    void rowInteger_data() {
        QTest::addColumn<QString>("valueJson");
        QTest::addColumn<std::optional<qint64>>("expected");
        const std::optional<qint64> none;
        QTest::addRow("past 2^31") << "3000000000" << std::optional<qint64>(3000000000LL);
        QTest::addRow("2^53 + 1") << "9007199254740993" << std::optional<qint64>(9007199254740993LL);
        QTest::addRow("2^63 - 1") << "9223372036854775807" << std::optional(std::numeric_limits<qint64>::max());
        QTest::addRow("-2^63") << "-9223372036854775808" << std::optional(std::numeric_limits<qint64>::min());
        // This number fits an unsigned 64-bit integer but not a signed one. Taking it over
        // unchecked would wrap it to a negative value.
        QTest::addRow("2^63") << "9223372036854775808" << none;
        QTest::addRow("2^64 - 1") << "18446744073709551615" << none;
        // Cutting toward zero gives -4, whereas rounding down would give -5.
        QTest::addRow("fraction") << "-4.9" << std::optional<qint64>(-4);
        QTest::addRow("large fraction") << "1e12" << std::optional<qint64>(1000000000000LL);
        // 1e19 lies above about 9.22e18, the top of the range. The range must be checked before
        // the conversion, because converting a double that does not fit is undefined in C++.
        QTest::addRow("fraction past the range") << "1e19" << none;
        QTest::addRow("text 2^53 + 1") << R"(" 9007199254740993 ")" << std::optional<qint64>(9007199254740993LL);
        QTest::addRow("text 2^63") << R"("9223372036854775808")" << none;
        QTest::addRow("text with letters") << R"("12abc")" << none;
        QTest::addRow("boolean") << "true" << none;
        QTest::addRow("null") << "null" << none;
    }
    void rowInteger() {
        QFETCH(QString, valueJson);
        QFETCH(std::optional<qint64>, expected);
        Json row = Json::object();
        row["home_feed_buffer"] = json::parse(valueJson);
        QCOMPARE(AppConfigOverrides::fromRow(row).homeFeedBuffer, expected);
    }

    void rowStringList_data() {
        QTest::addColumn<QString>("valueJson");
        QTest::addColumn<std::optional<QStringList>>("expected");
        // The column holds a string whose text is itself a JSON array. Its entries are trimmed and
        // the empty one is dropped, leaving "Verbs" and "Food".
        QTest::addRow("JSON array text") << asJsonString("[\"Verbs\", \"\", \" Food \"]") << std::optional(QStringList{"Verbs", "Food"});
        // Text that is not JSON is split at the commas. The trailing comma leaves an empty last
        // part, which is dropped.
        QTest::addRow("comma text") << R"(" Verbs , Food ,")" << std::optional(QStringList{"Verbs", "Food"});
        // This text is valid JSON but no array, so it gives no value instead of being split as
        // plain words. The text "42" below is refused for the same reason.
        QTest::addRow("JSON object text") << asJsonString("{\"a\":1}") << std::optional<QStringList>();
        QTest::addRow("number text") << R"("42")" << std::optional<QStringList>();
        QTest::addRow("plain word") << R"("Verbs")" << std::optional(QStringList{"Verbs"});
        // In a real array null and blank entries are dropped, and the number 3 is kept as the text
        // "3".
        QTest::addRow("array") << R"(["a", null, 3, " "])" << std::optional(QStringList{"a", "3"});
        QTest::addRow("blank text") << R"("  ")" << std::optional<QStringList>();
        QTest::addRow("number") << "42" << std::optional<QStringList>();
        QTest::addRow("object") << R"({"a":1})" << std::optional<QStringList>();
    }
    void rowStringList() {
        QFETCH(QString, valueJson);
        QFETCH(std::optional<QStringList>, expected);
        Json row = Json::object();
        row["topic_advisor_dismissed"] = Json::parse(valueJson.toStdString());
        QCOMPARE(AppConfigOverrides::fromRow(row).topicAdvisorDismissed, expected);
    }

    // Reads one row with mixed value types, then writes the result and reads it once more, to show
    // that nothing is lost on the way.
    void rowScalars() {
        const Json row = Json::parse(R"({
            "openai_text_model": "  m1 ", "openai_image_model": "   ", "openai_vision_model": 5,
            "openai_text_pricing_json": {"gpt-4o-mini": {"input": 0.15}},
            "openai_image_pricing_json": "  ",
            "openai_text_input_per_million": "0.25", "openai_text_output_per_million": 1,
            "openai_image_1024_cost": "n/a",
            "generator_batch_grid_default": 4.9, "generator_card_count_default": " 20 ",
            "generator_batch_count_default": "2.5", "home_goal_limit": -3, "home_feed_buffer": 1e12,
            "unrelated": true})");
        const auto o = AppConfigOverrides::fromRow(row);
        QCOMPARE(o.openAiTextModel, std::optional<QString>("m1"));
        QCOMPARE(o.openAiImageModel, std::nullopt);
        QCOMPARE(o.openAiVisionModel, std::optional<QString>("5"));
        // A pricing column may arrive as a JSON object. It is kept as compact text, without the
        // blanks of the source.
        QCOMPARE(o.openAiTextPricingJson, std::optional<QString>(R"({"gpt-4o-mini":{"input":0.15}})"));
        QCOMPARE(o.openAiImagePricingJson, std::nullopt);
        QCOMPARE(o.openAiTextInputPerMillion, std::optional<double>(0.25));
        QCOMPARE(o.openAiTextOutputPerMillion, std::optional<double>(1.0));
        QCOMPARE(o.openAiImage1024Cost, std::nullopt);
        QCOMPARE(o.generatorBatchGridDefault, std::optional<qint64>(4));
        QCOMPARE(o.generatorCardCountDefault, std::optional<qint64>(20));
        // The text "2.5" is refused, while the number 4.9 in the grid column is cut to 4. Only
        // real JSON numbers may carry a fraction.
        QCOMPARE(o.generatorBatchCountDefault, std::nullopt);
        QCOMPARE(o.homeGoalLimit, std::optional<qint64>(-3));
        QCOMPARE(o.homeFeedBuffer, std::optional<qint64>(1000000000000LL));
        QCOMPARE(o.elevenLabsModelId, std::nullopt);

        // The pricing text written back is the JSON object again.
        const Json payload = o.toPayload();
        QVERIFY(payload["openai_text_pricing_json"] == Json::parse(R"({"gpt-4o-mini":{"input":0.15}})"));
        QVERIFY(payload["openai_text_model"] == Json("m1"));
        QVERIFY(payload["generator_batch_grid_default"] == Json(4));
        // The full round trip: nulls in the payload come back as unset fields, and the pricing
        // object becomes the same compact text again.
        QCOMPARE(AppConfigOverrides::fromRow(payload), o);
    }

    // toPayload trims text, writes a blank one as null, and refuses a pricing text that does not
    // parse.
    void payloadCleansAndValidates() {
        AppConfigOverrides o;
        o.openAiBaseUrl = QStringLiteral("   ");
        o.categoryCoverStylePrompt = QStringLiteral(" flat ");
        o.topicAdvisorDismissed = QStringList{"a"};
        const Json payload = o.toPayload();
        QVERIFY(payload["openai_base_url"].is_null());
        QVERIFY(payload["category_cover_style_prompt"] == Json("flat"));
        QVERIFY(payload["topic_advisor_dismissed"] == Json::parse(R"(["a"])"));

        // The same object gave a good payload a moment ago, so this one field is what makes the
        // next call throw.
        o.openAiImagePricingJson = QStringLiteral("{not json");
        try {
            (void)o.toPayload();
            QFAIL("an unparsable pricing text must fail the payload");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid JSON"));
        }
    }

    void copyWithReplacesOnlyGivenFields() {
        AppConfigOverrides o;
        o.openAiTextModel = QStringLiteral("m");
        o.topicAdvisorLimit = 3;
        // nullopt for the middle argument means "keep", so the limit stays 3. A field therefore
        // cannot be cleared by passing nullopt here.
        const auto c = o.copyWith(QStringLiteral("style"), std::nullopt, QStringList{"x"});
        QCOMPARE(c.openAiTextModel, o.openAiTextModel);
        QCOMPARE(c.topicAdvisorLimit, std::optional<qint64>(3));
        QCOMPARE(c.categoryCoverStylePrompt, std::optional<QString>("style"));
        QCOMPARE(c.topicAdvisorDismissed, std::optional(QStringList{"x"}));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestApiConfig)
#include "test_api_config.moc"
