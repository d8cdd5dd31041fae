// The studio's decisions without its widgets: the form's validation, the deck-type switch, the
// effective generator switches, the request and the backend job's request object key for key and
// in order, where a deck is generated, and the texts of the token chip.

#include "studio_expected.h"
#include "test_checks.h"
#include "screens/studio/studio_rules.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"

#include <QTest>
#include "test_main.h"

using testsupport::keysOf;

namespace {

// One row of the validation table. An empty `expected` means the form passes; otherwise it is the
// exact error line, so a wrong message fails just as a missing one does.
struct ValidationCase {
    studio::Form form;
    std::optional<QString> expected;
};

// `learning` and `native` are the field texts before the switch to `to`. An empty `expected` means
// the learning field keeps its text; a value is what replaces it.
struct TypeChangeCase {
    StudioDeckType to;
    QString learning;
    QString native;
    std::optional<QString> expected;
};

// Rows fill this by position. In `choice` the flags are owner, text, images, audio; in `expected`
// they are text, images, audio, grid mode, then the grid size. Reordering fields in either type
// would silently change what a row means, since nearly all of them are bools.
struct SwitchCase {
    studio::SwitchChoice choice;
    bool audioDisabled = false;
    bool batchModeDefault = false;
    studio::Switches expected;
};

// Also filled by position: configured, role, role override, preference, own permission, settings,
// expected. A `{}` in the third place means no override.
struct BackendCase {
    bool configured = true;
    std::optional<UserRole> role = UserRole::Free;  // none: nobody signed in
    std::optional<UserRole> roleOverride;
    bool prefers = false;
    bool allowed = false;
    BackendSettings settings;
    bool expected = false;
};

// Varies only what the backend rule's rows are about; the id, email and balance are the same for
// every user built here.
AuthUser userWith(UserRole role, bool prefers, bool allowed) {
    AuthUser user;
    user.id = QStringLiteral("u-1");
    user.email = QStringLiteral("u@example.com");
    user.role = role;
    user.tokenBalance = 40;
    user.prefersBackendGeneration = prefers;
    user.allowBackendGeneration = allowed;
    return user;
}

// The blanks around the texts matter: `requestOfEachDeckType` expects the topic "Birds" and the
// answer language "English" from this form, so it also covers the trimming in `buildRequest`.
const studio::Form kBilingual{StudioDeckType::bilingual, QStringLiteral("  Birds "), QStringLiteral(" French"), QStringLiteral("English ")};
// The native language is a null string. Validation accepts that for a term deck, and the request
// built from it has no answer language.
const studio::Form kTerm{StudioDeckType::termDefinition, QStringLiteral("Cell membranes"), QStringLiteral("English"), QString()};

}  // namespace

// The macro specialises a Qt template, so these lines have to stand at global scope, outside the
// unnamed namespace and after the complete types. They let the structs travel through `addColumn`
// and `QFETCH`.
Q_DECLARE_METATYPE(ValidationCase)
Q_DECLARE_METATYPE(TypeChangeCase)
Q_DECLARE_METATYPE(SwitchCase)
Q_DECLARE_METATYPE(BackendCase)

class TestStudioRules final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this before each test function and each data row. Setting the values anew drops
    // what the last one configured: the final `switches` row turns grid mode on, and the 12 token
    // batches expected of the bilingual deck hold only with it off.
    void init() {
        ApiConfig::setOverrides(std::nullopt);
        // The bilingual form learns French, so this gives its deck a resolvable voice. English has
        // none here.
        ApiConfig::setValues({{QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH"), QStringLiteral("voice-fr")}});
    }
    void cleanupTestCase() { ApiConfig::setValues({}); }

    void validation_data() {
        QTest::addColumn<ValidationCase>("c");
        const auto bi = StudioDeckType::bilingual;
        const auto term = StudioDeckType::termDefinition;
        QTest::addRow("complete bilingual form") << ValidationCase{kBilingual, std::nullopt};
        QTest::addRow("complete term form without a native language") << ValidationCase{kTerm, std::nullopt};
        QTest::addRow("topic of blanks only")
            << ValidationCase{{bi, QStringLiteral("   "), QStringLiteral("French"), QStringLiteral("English")},
                              QStringLiteral("Add a topic to generate a deck.")};
        // All three fields are empty, so each check would fail; the message that comes out shows
        // which runs first.
        QTest::addRow("topic is checked before the languages")
            << ValidationCase{{bi, QString(), QString(), QString()}, QStringLiteral("Add a topic to generate a deck.")};
        QTest::addRow("bilingual without learning language")
            << ValidationCase{{bi, QStringLiteral("Birds"), QStringLiteral(" "), QStringLiteral("English")},
                              QStringLiteral("Add a learning language for this deck.")};
        // The filled native language does not stand in for the missing one, and the wording
        // differs from the bilingual "learning language" message.
        QTest::addRow("term deck without language")
            << ValidationCase{{term, QStringLiteral("Cells"), QString(), QStringLiteral("English")},
                              QStringLiteral("Add a language for this deck.")};
        QTest::addRow("bilingual without native language")
            << ValidationCase{{bi, QStringLiteral("Birds"), QStringLiteral("French"), QStringLiteral("  ")},
                              QStringLiteral("Add a native language for this deck.")};
    }
    void validation() {
        QFETCH(ValidationCase, c);
        QCOMPARE(studio::validationError(c.form), c.expected);
    }

    void deckTypeChange_data() {
        QTest::addColumn<TypeChangeCase>("c");
        // The native text is trimmed and replaces "French", which is not remembered.
        QTest::addRow("to term: the native language becomes the language")
            << TypeChangeCase{StudioDeckType::termDefinition, QStringLiteral("French"), QStringLiteral(" English "), QStringLiteral("English")};
        QTest::addRow("to term without a native language: kept")
            << TypeChangeCase{StudioDeckType::termDefinition, QStringLiteral("French"), QStringLiteral(" "), std::nullopt};
        // This is the state the first row leaves behind: after a switch to term both fields read
        // "English". Going back would pair a language with itself, so "French" is put in.
        QTest::addRow("back to bilingual with both equal: French")
            << TypeChangeCase{StudioDeckType::bilingual, QStringLiteral("English"), QStringLiteral("English"), QStringLiteral("French")};
        QTest::addRow("equal ignoring case: French")
            << TypeChangeCase{StudioDeckType::bilingual, QStringLiteral("english"), QStringLiteral("English"), QStringLiteral("French")};
        QTest::addRow("empty learning language: French")
            << TypeChangeCase{StudioDeckType::bilingual, QStringLiteral("  "), QStringLiteral("English"), QStringLiteral("French")};
        QTest::addRow("different languages: kept")
            << TypeChangeCase{StudioDeckType::bilingual, QStringLiteral("Spanish"), QStringLiteral("English"), std::nullopt};
    }
    void deckTypeChange() {
        QFETCH(TypeChangeCase, c);
        QCOMPARE(studio::learningLanguageAfterTypeChange(c.to, c.learning, c.native), c.expected);
    }

    // The grid size is 5 in every row because no row configures `GENERATOR_BATCH_GRID_DEFAULT`.
    void switches_data() {
        QTest::addColumn<SwitchCase>("c");
        QTest::addRow("owner's own choices") << SwitchCase{{true, true, false, true}, false, false, {true, false, true, false, 5}};
        // The choice has every switch off, yet text, images and audio come out on: for anyone but
        // the owner the choice is ignored.
        QTest::addRow("not the owner: the configured defaults")
            << SwitchCase{{false, false, false, false}, false, false, {true, true, true, false, 5}};
        QTest::addRow("backend audio switch wins over the owner")
            << SwitchCase{{true, true, true, true}, true, false, {true, true, false, false, 5}};
        QTest::addRow("grid mode follows the default when images are on")
            << SwitchCase{{true, true, true, false}, false, true, {true, true, false, true, 5}};
        // Grid mode needs images, so a configured default of true has no effect once they are off.
        QTest::addRow("no grid mode without images") << SwitchCase{{true, true, false, false}, false, true, {true, false, false, false, 5}};
    }
    void switches() {
        QFETCH(SwitchCase, c);
        ApiConfig::setValues({{QStringLiteral("GENERATOR_BATCH_MODE_DEFAULT"), c.batchModeDefault ? QStringLiteral("true") : QStringLiteral("false")}});
        BackendSettings settings;
        settings.audioGenerationDisabled = c.audioDisabled;
        const studio::Switches s = studio::effectiveSwitches(c.choice, settings);
        QCOMPARE(s.text, c.expected.text);
        QCOMPARE(s.images, c.expected.images);
        QCOMPARE(s.audio, c.expected.audio);
        QCOMPARE(s.gridMode, c.expected.gridMode);
        QCOMPARE(s.gridSize, c.expected.gridSize);
    }

    // The grid size is held within 2 to 10: 14 becomes 10 and 1 becomes 2. The second value takes
    // effect within the same test, so `switchesFor` has to read the configuration on each call.
    void gridSizeIsClamped() {
        ApiConfig::setValues({{QStringLiteral("GENERATOR_BATCH_GRID_DEFAULT"), QStringLiteral("14")}});
        QCOMPARE(studio::switchesFor(true, true, true).gridSize, 10);
        ApiConfig::setValues({{QStringLiteral("GENERATOR_BATCH_GRID_DEFAULT"), QStringLiteral("1")}});
        QCOMPARE(studio::switchesFor(true, true, true).gridSize, 2);
    }

    // The whole job request of a bilingual deck with images and audio, key for key and in order.
    void backendPayloadOfABilingualDeck() {
        const DeckRequest request = studio::buildRequest(kBilingual, studio::switchesFor(true, true, true));
        OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request);
        // With images on and grid mode off, the estimate counts one batch for each of the 12
        // cards.
        QCOMPARE(estimate.tokenBatches, 12);
        // Fixed costs keep the expected payload independent of the estimator's prices. Their sum
        // is 0.501234, which the payload carries rounded to four decimals as 0.5012.
        estimate.textCostUsd = 0.001234;
        estimate.imageCostUsd = 0.5;

        const Json expected = birdsBackendPayload(0.5012);

        const Json payload = studio::backendPayload(request, estimate);
        // Comparing the key lists first makes the order count and shows a missing or extra key by
        // name.
        QCOMPARE(keysOf(payload), keysOf(expected));
        COMPARE_JSON(payload, expected);
        // The request does have text generation on, but the job request does not carry that
        // switch.
        QVERIFY(!payload.contains("generate_text"));
    }

    // A term deck without images or a resolvable voice leaves those keys out; grid mode counts
    // one token batch per grid.
    void backendPayloadOfATermDeck() {
        ApiConfig::setValues({{QStringLiteral("GENERATOR_BATCH_MODE_DEFAULT"), QStringLiteral("true")}});
        DeckRequest request = studio::buildRequest(kTerm, studio::switchesFor(true, false, false));
        const Json payload = studio::backendPayload(request, OpenAiCostEstimator().estimateDeck(request));
        // The two batch keys are present even though images are off; only the image style, the
        // voice and the answer language drop out.
        QCOMPARE(keysOf(payload), (QStringList{"topic", "difficulty", "category", "focus", "format_rules", "language", "card_count",
                                               "generate_images", "generate_audio", "batch_image_mode", "batch_grid_size",
                                               "mirror_cards", "auto_skill_category", "visibility", "token_batches",
                                               "estimated_cost_usd"}));
        // The topic was typed as "Cell membranes"; the category path capitalises each word.
        COMPARE_JSON(payload["category"], Json("Study > Cell Membranes"));
        COMPARE_JSON(payload["mirror_cards"], Json(false));
        COMPARE_JSON(payload["token_batches"], Json(1));

        // Images have to be on for the configured grid mode to apply, hence a second request. Its
        // 12 cards fit in one grid of the default size, so the estimate is 1 batch instead of 12.
        request = studio::buildRequest(kTerm, studio::switchesFor(true, true, false));
        QVERIFY(request.batchImageMode);
        QCOMPARE(OpenAiCostEstimator().estimateDeck(request).tokenBatches, 1);
    }

    void requestOfEachDeckType() {
        const DeckRequest bi = studio::buildRequest(kBilingual, studio::switchesFor(true, false, true));
        QCOMPARE(bi.topic, QStringLiteral("Birds"));
        QCOMPARE(bi.answerLanguage, std::optional<QString>(QStringLiteral("English")));
        // The image style follows the image switch: none here, `kImageStyle` for the term request
        // below, which has images on.
        QCOMPARE(bi.imageStyle, std::optional<QString>());
        QVERIFY(bi.mirrorCards && bi.autoSkillCategory && bi.generateText && !bi.generateImages && bi.generateAudio);
        QCOMPARE(bi.cardCount, 12);
        QCOMPARE(bi.difficulty, QStringLiteral("Beginner"));

        // The final `false` leaves the category out of the request, while `autoSkillCategory`
        // stays on.
        const DeckRequest term = studio::buildRequest(kTerm, studio::switchesFor(true, true, true), false);
        QCOMPARE(term.category, std::optional<QString>());
        QCOMPARE(term.answerLanguage, std::optional<QString>());
        QCOMPARE(term.imageStyle, std::optional<QString>(studio::kImageStyle));
        QVERIFY(!term.mirrorCards && term.autoSkillCategory);
    }

    // Two steps are always there, and images and audio add one each, giving 2, 3 and 4.
    void progressSteps() {
        const auto steps = [](bool images, bool audio) {
            return studio::startingProgress(studio::buildRequest(kBilingual, studio::switchesFor(true, images, audio))).stepTotal;
        };
        QCOMPARE(steps(false, false), 2);
        QCOMPARE(steps(true, false), 3);
        QCOMPARE(steps(true, true), 4);
        const GenerationProgress first = studio::startingProgress(studio::buildRequest(kBilingual, studio::switchesFor(true, true, true)));
        QCOMPARE(first.message, QStringLiteral("Drafting cards"));
        QCOMPARE(first.stepLabel(), QStringLiteral("Step 1 of 4"));
        // No card has been started yet, so there is no card line, and the total is 1 rather than
        // the 12 cards.
        QCOMPARE(first.cardLabel(), std::optional<QString>());
        QCOMPARE(first.total, 1);
    }

    void backendChoice_data() {
        QTest::addColumn<BackendCase>("c");
        BackendSettings none;
        BackendSettings disabled;
        // Both flags are set, so the row using this settings object shows that disabling wins over
        // forcing.
        disabled.backendGenerationDisabled = true;
        disabled.forceBackendGeneration = true;
        BackendSettings forced;
        forced.forceBackendGeneration = true;
        BackendSettings allowAll;
        allowAll.allowUserBackendGeneration = true;
        // Role, preference, permission and settings all speak for the backend here; a missing
        // configuration alone decides against it.
        QTest::addRow("no backend") << BackendCase{false, UserRole::Owner, {}, true, true, forced, false};
        QTest::addRow("nobody signed in, even when forced") << BackendCase{true, std::nullopt, {}, false, false, forced, false};
        QTest::addRow("disabled keeps owners local") << BackendCase{true, UserRole::Owner, {}, true, true, disabled, false};
        QTest::addRow("forced sends a free user") << BackendCase{true, UserRole::Free, {}, false, false, forced, true};
        QTest::addRow("owner, whatever the preference") << BackendCase{true, UserRole::Owner, {}, false, false, none, true};
        // The override takes the place of the account's role, so an owner viewing as another role
        // loses the automatic yes of the row above.
        QTest::addRow("owner in undercover view is not the owner")
            << BackendCase{true, UserRole::Owner, UserRole::UndercoverBoss, false, false, none, false};
        // Permission comes from both the user and the settings, but without the user's preference
        // it is not enough.
        QTest::addRow("no preference stays local") << BackendCase{true, UserRole::Free, {}, false, true, allowAll, false};
        QTest::addRow("preference with own permission") << BackendCase{true, UserRole::Free, {}, true, true, none, true};
        // This row and the next differ only in the settings: a preference needs permission either
        // from the user's own flag or from `allowUserBackendGeneration`.
        QTest::addRow("subscriber prefers, no permission, setting off")
            << BackendCase{true, UserRole::Subscriber, {}, true, false, none, false};
        QTest::addRow("subscriber prefers, no permission, setting on")
            << BackendCase{true, UserRole::Subscriber, {}, true, false, allowAll, true};
    }
    void backendChoice() {
        QFETCH(BackendCase, c);
        studio::BackendChoice choice;
        choice.backendConfigured = c.configured;
        // Without a role the user stays unset, which stands for nobody signed in; the row's
        // preference and permission then go unused.
        if (c.role) choice.user = userWith(*c.role, c.prefers, c.allowed);
        choice.roleOverride = c.roleOverride;
        choice.settings = c.settings;
        QCOMPARE(studio::usesBackend(choice), c.expected);
    }

    void texts() {
        // The unlimited flag wins over the balance of 3. Without it, an unknown balance shows a
        // dash, while a balance of zero shows "0".
        QCOMPARE(studio::tokenChipText(QStringLiteral("1"), studio::availableText(true, 3)), QStringLiteral("Est 1 \u00B7 Avail \u221E"));
        QCOMPARE(studio::availableText(false, std::nullopt), QStringLiteral("\u2014"));
        QCOMPARE(studio::availableText(false, 0), QStringLiteral("0"));
        QCOMPARE(studio::insufficientTokensText(0, 1), QStringLiteral("Insufficient tokens. Available 0 for an estimated 1."));
        QCOMPARE(studio::missingProvidersText({QStringLiteral("OpenAI API key"), QStringLiteral("ElevenLabs API key")}),
                 QStringLiteral("Missing OpenAI API key, ElevenLabs API key."));
    }

    void analyticsProperties() {
        const DeckRequest request = studio::buildRequest(kTerm, studio::switchesFor(true, false, true));
        const Json started = studio::startedProperties(request, StudioDeckType::termDefinition);
        QCOMPARE(keysOf(started), (QStringList{"topic", "card_count", "deck_type", "style_id", "category", "generate_images",
                                               "generate_audio", "batch_mode"}));
        COMPARE_JSON(started["deck_type"], Json("Term to Definition"));
        // Images are off, so the request has no image style; the style id is reported all the
        // same.
        COMPARE_JSON(started["style_id"], Json("flat-sticker"));
        const Json failed = studio::failedProperties(studio::buildRequest(kTerm, studio::switchesFor(true, false, true), false),
                                                     StudioDeckType::termDefinition, QStringLiteral("Exception: boom"));
        QCOMPARE(keysOf(failed), (QStringList{"topic", "error", "deck_type", "style_id", "category"}));
        // A missing category stays in the properties as a JSON null, unlike the job request, which
        // leaves absent values out.
        COMPARE_JSON(failed["category"], Json(nullptr));
        // The error is reported as given, "Exception: " included, whereas the screen's error line
        // drops that prefix.
        COMPARE_JSON(failed["error"], Json("Exception: boom"));
        COMPARE_JSON(studio::completedProperties(request, StudioDeckType::bilingual, 12)["card_count"], Json(12));
    }
};

TIVORN_TEST_MAIN(TestStudioRules)
#include "test_studio_rules.moc"
