#include <cmath>
// The Studio tab over scripted services and the real AuthController: the form's error line, the
// deck-type switch, the local run (progress, library, upload, failure, tokens kept spent), the
// backend job it queues instead (request body, tracking, worker start), a second press refused
// while the first is prepared, a run that outlives its screen, and the panel's texts and layout.

#include "auth_test_backend.h"
#include "fake_job_source.h"
#include "fake_provider_server.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "studio_expected.h"
#include "test_checks.h"
#include "wait_task.h"
#include "screens/studio/studio_panel.h"
#include "screens/studio/studio_services.h"
#include "screens/studio/studio_screen.h"
#include "services/api_config.h"
#include "services/studio_deck_type.h"
#include "services/supabase_worker_service.h"
#include "uikit/tone_label.h"
#include "state/app_state.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"
#include "uikit/toggle_switch.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString kStudioScreenUser = QStringLiteral("7a1c2d3e-8a4b-4c1e-9d2f-3b6a7c8d9e02");

DeckDraft draftFor(const DeckRequest& request) {
    DeckDraft deck;
    deck.topic = request.topic;
    deck.difficulty = request.difficulty;
    deck.language = request.language;
    deck.category = request.category;
    deck.generationSettings = request.toGenerationSettings();
    for (int i = 0; i < 4; ++i) {
        FlashcardDraft card;
        card.id = QStringLiteral("card-%1").arg(i);
        card.question = QStringLiteral("q%1").arg(i);
        card.answer = QStringLiteral("a%1").arg(i);
        deck.cards << card;
    }
    deck.generatedAt = Timestamp::fromMicros(1'700'000'000'000'000, true);
    return deck;
}

// Answers like the application's services, with gates a test opens and failures it arms.
class FakeStudioServices final : public StudioServices {
public:
    bool configured = false;
    BackendSettings settings;
    QStringList missing;
    std::shared_ptr<Promise<bool>> settingsGate, generateGate;
    std::optional<QString> generateFailure, enqueueFailure, syncFailure;
    QStringList warnings;
    QList<DeckRequest> generated;
    QList<std::pair<Json, QString>> enqueued;
    QList<DeckDraft> synced;
    int settingsLoads = 0;
    int workerStarts = 0;

    bool backendConfigured() const override { return configured; }
    BackendSettings currentSettings() const override { return settings; }
    QCoro::Task<BackendSettings> loadSettings() override {
        ++settingsLoads;
        if (auto gate = settingsGate) co_await gate->future();
        co_return BackendSettings(settings);
    }
    QStringList missingProviders(const DeckRequest&) const override { return missing; }
    QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress) override {
        generated << request;
        GenerationProgress drafting;
        drafting.completed = 1;
        drafting.total = 12;
        drafting.message = QStringLiteral("Drafting cards");
        drafting.stepIndex = 1;
        drafting.stepTotal = 2;
        drafting.cardIndex = 1;
        drafting.cardTotal = 12;
        onProgress(drafting);
        if (auto gate = generateGate) co_await gate->future();
        if (generateFailure) throw std::runtime_error(generateFailure->toStdString());
        DeckGenerationResult result;
        result.deck = draftFor(request);
        result.warnings = warnings;
        co_return result;
    }
    QCoro::Task<QString> enqueueJob(Json payload, QString userId) override {
        enqueued.append({payload, userId});
        if (enqueueFailure) throw std::runtime_error(enqueueFailure->toStdString());
        co_return QStringLiteral("job-%1").arg(enqueued.size());
    }
    QCoro::Task<> startWorker() override {
        ++workerStarts;
        co_return;
    }
    QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) override {
        synced << deck;
        if (syncFailure) throw std::runtime_error(syncFailure->toStdString());
        DeckSyncResult result;
        result.remoteId = QStringLiteral("remote-1");
        result.ownerId = kStudioScreenUser;
        result.visibility = DeckVisibility::Public;
        result.cardCount = deck.displayCardCount();
        co_return result;
    }
};

struct StudioScreenFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    FakeJobSource* jobs = nullptr;
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    std::shared_ptr<FakeStudioServices> services = std::make_shared<FakeStudioServices>();
    Navigator navigator;
    QPointer<StudioScreen> screen;

    StudioScreenFixture() {
        auto source = std::make_unique<FakeJobSource>();
        jobs = source.get();
        appState = makeTestAppState(dir, clock, timers, std::move(source));
        navigator.resize(1280, 1400);
        // Token reservations are charged by the server.
        auth.server().serve(QStringLiteral("/rest/v1/rpc/spend_generation_tokens"),
                            AuthTestBackend::jsonReply(Json{{"charged", true}, {"balance_tokens", 28}, {"total_spend_usd", 0.2},
                                                           {"tokens_deducted", 12}, {"reservation_id", "reservation-1"}}));
    }
    ~StudioScreenFixture() {
        // A run still waiting at a gate must end before the fixture goes.
        if (services) {
            for (auto gate : {services->settingsGate, services->generateGate}) {
                if (gate) gate->resolve(true);
            }
        }
        QTRY_VERIFY(!screen || !screen->isBusy());
    }

    void signIn(const QString& role) { auth.signInAs(kStudioScreenUser, QStringLiteral("me@example.com"), role); }

    StudioScreen* open(int width = 1280) {
        navigator.resize(width, 1400);
        screen = new StudioScreen(&auth.auth(), appState.get(), nullptr, services);
        navigator.setRoot(screen);
        navigator.show();
        screen->flushRefresh();
        return screen;
    }

    void setTopic(const QString& topic) { screen->panel()->topicField()->setText(topic); }
    void press() {
        screen->panel()->generateButton()->click();
        screen->flushRefresh();
    }
    int reservations() { return int(auth.server().requestsTo(QStringLiteral("/rest/v1/rpc/spend_generation_tokens")).size()); }
    QString errorLine() {
        screen->flushRefresh();
        return screen->panel()->errorText();
    }
    QStringList messages() {
        QStringList out;
        if (auto* host = SnackbarHost::of(screen)) out = host->shownMessages();
        return out;
    }
};

QStringList visibleButtons(QWidget* header) {
    QStringList out;
    for (auto* b : header->findChildren<QPushButton*>()) {
        if (b->isVisibleTo(header)) out << b->text();
    }
    return out;
}

}  // namespace

class TestStudioScreen final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        ApiConfig::setOverrides(std::nullopt);
        ApiConfig::setValues({});
        SupabaseWorkerService::resetCooldown();
    }
    void cleanup() {
        SupabaseWorkerService::setCooldownClock(nullptr);
        SupabaseWorkerService::setCooldownTimers(nullptr);
        SupabaseWorkerService::resetCooldown();
    }

    // The form's rules reach the error line; nothing is reserved or generated for a bad form.
    void invalidFormsShowTheirError() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        f.setTopic(QStringLiteral("   "));
        f.press();
        QCOMPARE(f.errorLine(), QStringLiteral("Add a topic to generate a deck."));
        f.setTopic(QStringLiteral("Birds"));
        f.screen->panel()->nativeLanguageField()->setText(QString());
        f.press();
        QCOMPARE(f.errorLine(), QStringLiteral("Add a native language for this deck."));
        QCOMPARE(f.services->settingsLoads, 1);  // the load started with the screen only
        QVERIFY(f.services->generated.isEmpty());
        QCOMPARE(f.reservations(), 0);

        // Editing the topic keeps the line; editing a language clears it.
        QTest::keyClick(f.screen->panel()->topicField(), Qt::Key_S);
        QCOMPARE(f.errorLine(), QStringLiteral("Add a native language for this deck."));
        QTest::keyClicks(f.screen->panel()->nativeLanguageField(), QStringLiteral("English"));
        QCOMPARE(f.errorLine(), QString());
    }

    // Each keystroke in a language field is a state change: the panel is rebuilt at once and the
    // category line follows the language being typed, with no error line to clear.
    void categoryLineFollowsTheTypedLanguage() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        BuildDeckPanel* panel = f.screen->panel();
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: Languages > French"));
        QLineEdit* learning = panel->learningLanguageField();
        learning->selectAll();
        QTest::keyClicks(learning, QStringLiteral("Sp"));
        f.screen->flushRefresh();
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: Languages > Sp"));
        QTest::keyClicks(learning, QStringLiteral("anish"));
        f.screen->flushRefresh();
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: Languages > Spanish"));
    }

    // A long topic stays within the page at every width: the category line is one line cut with
    // an ellipsis, nothing reaches past the page's right edge (the page does not scroll sideways),
    // the two wide columns stay equal, and the line follows the topic as soon as it changes.
    void longTopicStaysWithinThePage_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("topic");
        const QString words = QStringLiteral("Migratory birds of the northern wetlands ").repeated(13).left(500);
        const QString oneWord = QString(500, QLatin1Char('w'));
        for (int width : {360, 700, 980, 1400}) {
            QTest::addRow("%d, words", width) << width << words;
            QTest::addRow("%d, one long word", width) << width << oneWord;
        }
    }
    void longTopicStaysWithinThePage() {
        QFETCH(int, width);
        QFETCH(QString, topic);
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open(width);
        f.navigator.resize(width, 900);
        BuildDeckPanel* panel = f.screen->panel();
        QTest::keyClicks(panel->topicField(), QStringLiteral("Owls"));
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: ") +
                                            studioResolveCategoryPath(StudioDeckType::bilingual, QStringLiteral("French"), QStringLiteral("Owls"), QString()));
        f.setTopic(topic);
        f.screen->handleDeckTypeChanged(StudioDeckType::bilingual);  // a refresh, as a language edit makes
        f.screen->flushRefresh();
        auto* line = panel->findChild<ToneLabel*>(QStringLiteral("studio.category"));
        QVERIFY(line);
        QVERIFY(panel->categoryLine().endsWith(topic.trimmed().right(20), Qt::CaseInsensitive));
        const auto rightEdge = [&f](QWidget* w) { return w->mapTo(f.screen, QPoint(w->width(), 0)).x(); };
        const QList<QWidget*> parts{panel, line, panel->topicField(), panel->generateButton(), panel->generateLabel()->chip(),
                                    panel->toggles().at(2), f.screen->findChild<QWidget*>(QStringLiteral("studio.heroText"))};
        QTRY_VERIFY2(std::all_of(parts.begin(), parts.end(), [&](QWidget* w) { return rightEdge(w) <= f.screen->width(); }),
                     qPrintable(QStringLiteral("panel ends at %1 of %2").arg(rightEdge(panel)).arg(f.screen->width())));
        QVERIFY(line->isCut());
        QVERIFY(line->height() < 2 * line->fontMetrics().lineSpacing());
        if (!f.screen->isCompact()) {
            QWidget* hero = f.screen->findChild<QWidget*>(QStringLiteral("studio.hero"));
            QVERIFY(std::abs(hero->width() - panel->width()) <= 1);
        }

        // Back to a short topic: the line names it at once, whole.
        panel->topicField()->clear();
        QTest::keyClicks(panel->topicField(), QStringLiteral("Owls"));
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: ") +
                                            studioResolveCategoryPath(StudioDeckType::bilingual, QStringLiteral("French"), QStringLiteral("Owls"), QString()));
        QTRY_VERIFY(!line->isCut());
    }

    void textSwitchOffRefuses() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        BuildDeckPanel* panel = f.screen->panel();
        panel->toggles().at(0)->toggle()->click();
        f.press();
        QTRY_COMPARE(f.errorLine(), QStringLiteral("Text generation must be enabled to build a deck."));
        QVERIFY(!f.screen->isBusy());
        QVERIFY(f.services->generated.isEmpty());
    }

    // A deck type's description shows on two lines (the second cut with an ellipsis when the text
    // is longer), on short cards of the wide grid as on tall ones; the tag never covers the icon.
    void deckTypeDescriptionTakesTwoLines_data() {
        QTest::addColumn<QSize>("size");
        QTest::addRow("short card of a narrow wide grid") << QSize(200, 138);
        QTest::addRow("wide grid card") << QSize(240, 166);
        QTest::addRow("compact card") << QSize(220, 190);
    }
    void deckTypeDescriptionTakesTwoLines() {
        QFETCH(QSize, size);
        for (const StudioDeckTypeSpec& spec : studioDeckTypeSpecs()) {
            DeckTypeCard card(spec);
            card.resize(size);
            card.show();
            auto* description = card.findChild<ToneLabel*>(QStringLiteral("studio.deckTypeDescription"));
            QVERIFY(description);
            const QStringList lines = description->fullText().split(QLatin1Char('\n'));
            QCOMPARE(lines.size(), 2);
            QVERIFY2(spec.description.startsWith(lines[0] + QLatin1Char(' ')) && !lines[1].isEmpty(),
                     qPrintable(description->fullText()));
            QVERIFY(description->mapTo(&card, QPoint(0, description->height())).y() <= card.height());
        }
    }

    void deckTypeSwitchMovesTheLanguages() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        BuildDeckPanel* panel = f.screen->panel();
        f.press();  // an error to clear
        QVERIFY(!f.errorLine().isEmpty());
        panel->gallery()->cards().at(1)->click();
        f.screen->flushRefresh();
        QVERIFY(f.screen->deckType() == StudioDeckType::termDefinition);
        QCOMPARE(panel->learningLanguageField()->text(), QStringLiteral("English"));
        QVERIFY(!panel->nativeLanguageField()->isVisibleTo(panel));
        QCOMPARE(panel->topicField()->placeholderText(), QStringLiteral("e.g., Cell membranes"));
        QCOMPARE(f.errorLine(), QString());
        QVERIFY(panel->gallery()->cards().at(1)->isSelected());

        panel->gallery()->cards().at(0)->click();
        f.screen->flushRefresh();
        QCOMPARE(panel->learningLanguageField()->text(), QStringLiteral("French"));
        QVERIFY(panel->nativeLanguageField()->isVisibleTo(panel));
        QCOMPARE(panel->topicField()->placeholderText(), QStringLiteral("e.g., Birds"));
    }

    // Without a backend the owner's deck is generated here: progress in the panel and in the
    // application state, the deck at the top of the library, then uploaded and marked.
    void localRunAddsAndUploadsTheDeck() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->generateGate = std::make_shared<Promise<bool>>();
        f.services->warnings = {QStringLiteral("Audio generation failed;"), QStringLiteral("deck saved without audio.")};
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->generated.size(), 1);
        QCOMPARE(f.reservations(), 1);
        QVERIFY(f.screen->isGenerating());
        QVERIFY(f.appState->generationProgress().has_value());
        QCOMPARE(f.appState->generationTopic(), std::optional<QString>(QStringLiteral("Birds")));
        f.screen->flushRefresh();
        QVERIFY(!f.screen->panel()->generateButton()->isEnabled());
        QCOMPARE(f.screen->panel()->findChild<ToneLabel*>(QStringLiteral("studio.cardLine"))->fullText(), QStringLiteral("Card 1 of 12"));
        {
            // A small white spinner and "Generating" in white, on a ground dark enough to read them.
            auto* loading = f.screen->panel()->findChild<LoadingLabel*>(QStringLiteral("studio.loadingLabel"));
            QVERIFY(loading && loading->isVisibleTo(f.screen));
            QCOMPARE(loading->spinnerColor(), QColor(Qt::white));
            // White in the dark theme too, where the filled button's own text is the light ink.
            QWidget darkHost;
            AppPaletteContext::setPalette(&darkHost, AppPalette::dark());
            LoadingLabel darkLoading(&darkHost);
            QCOMPARE(darkLoading.spinnerColor(), QColor(Qt::white));
            QPushButton* button = f.screen->panel()->generateButton();
            const QColor ground = button->grab().toImage().pixelColor(button->width() / 8, button->height() / 2);
            const auto luminance = [](const QColor& c) {
                const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
                return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
            };
            QVERIFY2((1.05) / (luminance(ground) + 0.05) >= 4.5, qPrintable(ground.name()));
        }

        const DeckRequest& request = f.services->generated.first();
        QCOMPARE(request.category, std::optional<QString>(QStringLiteral("Languages > French > Birds")));
        QVERIFY(request.generateImages && request.generateAudio && request.mirrorCards);

        f.services->generateGate->resolve(true);
        QTRY_VERIFY(!f.screen->isGenerating());
        QVERIFY(!f.appState->generationProgress());
        QCOMPARE(f.appState->decks().first().title, QStringLiteral("Birds"));
        QCOMPARE(f.services->synced.size(), 0);  // no backend: the deck stays local
        QTRY_COMPARE(f.messages(), QStringList{QStringLiteral("Audio generation failed; deck saved without audio.")});
        QCOMPARE(f.errorLine(), QString());

        // With a backend configured but the rule keeping the deck local, it is uploaded.
        f.services->configured = true;
        f.services->settings.backendGenerationDisabled = true;
        f.services->warnings.clear();
        f.setTopic(QStringLiteral("Trees"));
        f.press();
        QTRY_COMPARE(f.services->synced.size(), 1);
        QTRY_COMPARE(f.appState->decks().first().remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QCOMPARE(f.appState->decks().first().tags.value(0), QStringLiteral("Cloud"));
    }

    // A failing local run shows the provider's own words and clears the progress everywhere; the
    // reserved tokens stay spent (nothing asks the server for them back).
    void failingLocalRunShowsTheError() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->generateFailure = QStringLiteral("Exception: OpenAI text error: Incorrect API key provided");
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.errorLine(), QStringLiteral("OpenAI text error: Incorrect API key provided"));
        QVERIFY(!f.appState->generationProgress());
        QVERIFY(!f.screen->progress());
        QVERIFY(f.appState->decks().isEmpty());
        QCOMPARE(f.auth.server().requestsTo(QStringLiteral("/rest/v1/rpc/spend_generation_tokens")).size(), 1);
        QCOMPARE(f.auth.server().requestsTo(QStringLiteral("/rest/v1/rpc/refund_generation_reservation")).size(), 0);
        QCOMPARE(f.auth.auth().user()->tokenBalance, std::optional<qint64>(28));
        // The form is kept for another try.
        QCOMPARE(f.screen->panel()->topicField()->text(), QStringLiteral("Birds"));
    }

    // The application's own services generate here: without keys the studio names what is
    // missing; with a key the provider's refusal reaches the error line in its own words.
    void providerRefusalThroughTheRealPipeline() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services.reset();
        f.screen = new StudioScreen(&f.auth.auth(), f.appState.get(), nullptr, StudioServices::make(&f.auth.client()));
        f.navigator.setRoot(f.screen);
        f.navigator.show();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.errorLine(), QStringLiteral("Missing OpenAI API key, ElevenLabs API key, ElevenLabs voice ID for French."));
        QTRY_VERIFY(!f.screen->isBusy());

        FakeProviderServer& server = f.auth.server();
        ApiConfig::setValues({{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-studio")},
                              {QStringLiteral("OPENAI_BASE_URL"), server.baseUrl()}});
        server.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::openAiError(401, QStringLiteral("Incorrect API key provided")));
        f.screen->panel()->toggles().at(2)->toggle()->click();  // no voice: no ElevenLabs settings needed
        f.press();
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.errorLine(), QStringLiteral("OpenAI text error: Incorrect API key provided"));
        QCOMPARE(server.requestsTo(QStringLiteral("/chat/completions")).size(), 1);
        QCOMPARE(f.reservations(), 1);
        QVERIFY(!f.appState->generationProgress());
    }

    // With the backend configured, the studio's generator files each deck under a category
    // domain found through the backend's shared domain table.
    void generatorResolvesTheDomainOnTheBackend() {
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-studio")},
                              {QStringLiteral("OPENAI_BASE_URL"), server.baseUrl()}});
        const auto services = StudioServices::make(&backend.client());
        server.enqueueChatJson(Json{{"cards", Json::array({Json{{"question", "la cuchara"}, {"answer", "the spoon"}}})},
                                    {"skill", "Vocabulary"}});
        server.enqueueEmbedding(Json::array({1, 0}));
        server.enqueue(QStringLiteral("/rest/v1/rpc/match_category_domains"),
                       FakeReply{.body = QByteArrayLiteral(R"([{"domain": "Meals", "similarity": 0.9}])")});
        DeckRequest request;
        request.topic = QStringLiteral("Kitchen");
        request.language = QStringLiteral("Spanish");
        request.answerLanguage = QStringLiteral("English");
        request.difficulty = QStringLiteral("Beginner");
        request.cardCount = 1;
        request.generateText = true;
        request.autoSkillCategory = true;
        const DeckGenerationResult result = testsupport::waitTask(services->generateDeck(request, {}));
        QCOMPARE(server.requestsTo(QStringLiteral("/rest/v1/rpc/match_category_domains")).size(), 1);
        QVERIFY2(result.deck.category.value_or(QString()).endsWith(QStringLiteral(" > Meals")),
                 qPrintable(result.deck.category.value_or(QStringLiteral("<none>"))));
        ApiConfig::setValues({});
    }

    void missingProvidersStopBeforeReserving() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->missing = {QStringLiteral("OpenAI API key"), QStringLiteral("ElevenLabs voice ID for French")};
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.errorLine(), QStringLiteral("Missing OpenAI API key, ElevenLabs voice ID for French."));
        QCOMPARE(f.reservations(), 0);
        QVERIFY(!f.screen->isBusy());
    }

    // Another local generation under way elsewhere (its screen may be gone) does not hold the
    // studio back: its run starts and its progress takes the published place.
    void localRunReplacesTheOneUnderWay() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->generateGate = std::make_shared<Promise<bool>>();
        f.open();
        GenerationProgress other;
        other.total = 1;
        f.appState->startGeneration(other, QStringLiteral("Trees"));
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->generated.size(), 1);
        QCOMPARE(f.reservations(), 1);
        QCOMPARE(f.appState->generationTopic(), std::optional<QString>(QStringLiteral("Birds")));
        QCOMPARE(f.errorLine(), QString());
        f.services->generateGate->resolve(true);
        QTRY_VERIFY(!f.screen->isGenerating());
        QCOMPARE(f.appState->decks().first().title, QStringLiteral("Birds"));
    }

    // What the upload after a local run tells: nobody signed in any more, or a failed upload;
    // either way the deck stays in the library as it was made.
    void uploadOutcomes_data() {
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("uploads");
        QTest::addRow("signed out meanwhile") << true << QStringLiteral("Sign in to sync this deck to Browse.") << 0;
        QTest::addRow("upload fails") << false << QStringLiteral("Cloud sync failed. Deck saved locally.") << 1;
    }
    void uploadOutcomes() {
        QFETCH(bool, signOut);
        QFETCH(QString, message);
        QFETCH(int, uploads);
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->configured = true;
        f.services->settings.backendGenerationDisabled = true;  // generated here, then uploaded
        f.services->generateGate = std::make_shared<Promise<bool>>();
        f.services->syncFailure = QStringLiteral("Exception: storage is full");
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->generated.size(), 1);
        if (signOut) {
            f.auth.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, QByteArray()));
            testsupport::waitTask(f.auth.auth().signOut());
            QVERIFY(!f.auth.auth().user());
        }
        f.services->generateGate->resolve(true);
        QTRY_COMPARE(f.messages(), QStringList{message});
        QCOMPARE(f.services->synced.size(), uploads);
        QCOMPARE(f.appState->decks().size(), 1);
        QCOMPARE(f.appState->decks().first().title, QStringLiteral("Birds"));
        QCOMPARE(f.appState->decks().first().remoteId, std::nullopt);
        QVERIFY(!f.appState->decks().first().tags.contains(QStringLiteral("Cloud")));
    }

    // A second press while the first is still waiting for the settings starts nothing.
    void secondPressIsRefused() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        f.services->settingsGate = std::make_shared<Promise<bool>>();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QVERIFY(f.screen->isBusy());
        f.press();
        f.press();
        QCOMPARE(f.services->settingsLoads, 2);  // the screen's own load and the first press
        f.services->settingsGate->resolve(true);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.services->generated.size(), 1);
        QCOMPARE(f.reservations(), 1);
    }

    // A run whose screen closes goes on: the deck still reaches the library and the progress card
    // is cleared.
    void runOutlivesItsScreen() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->generateGate = std::make_shared<Promise<bool>>();
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->generated.size(), 1);
        QCOMPARE(f.appState->activeGenerationTasks().size(), 1);
        delete f.screen.data();
        QVERIFY(!f.screen);
        QVERIFY(f.appState->generationProgress().has_value());
        f.services->generateGate->resolve(true);
        QTRY_COMPARE(f.appState->decks().size(), 1);
        QVERIFY(!f.appState->generationProgress());
    }

    // The owner's deck goes to the backend: the job's request key for key, tracked in the
    // application state, and the message once queued. No tokens are taken here.
    void ownerQueuesOnTheBackend() {
        StudioScreenFixture f;
        ApiConfig::setValues({{QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH"), QStringLiteral("voice-fr")}});
        f.signIn(QStringLiteral("owner"));
        f.services->configured = true;
        f.open();
        f.setTopic(QStringLiteral(" Birds "));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 1);
        QTRY_VERIFY(!f.screen->isBusy());
        const auto& [payload, userId] = f.services->enqueued.first();
        QCOMPARE(userId, kStudioScreenUser);
        const Json expected = birdsBackendPayload(payload["estimated_cost_usd"]);
        QCOMPARE(testsupport::keysOf(payload), testsupport::keysOf(expected));
        COMPARE_JSON(payload, expected);
        QVERIFY(payload["estimated_cost_usd"].is_number());

        const auto tasks = f.appState->activeGenerationTasks();
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(tasks.first().id, QStringLiteral("job-1"));
        QVERIFY(tasks.first().isRemote);
        QTRY_COMPARE(f.messages(), QStringList{QStringLiteral("Queued on the cloud backend.")});
        QCOMPARE(f.reservations(), 0);
        QVERIFY(f.services->generated.isEmpty());
        QCOMPARE(f.services->workerStarts, 0);  // built-in settings leave the worker alone
    }

    void failedQueueingShowsTheError() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->configured = true;
        f.services->enqueueFailure = QStringLiteral("Exception: Failed to enqueue generation job.");
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.errorLine(), QStringLiteral("Failed to enqueue generation job."));
        QVERIFY(f.appState->activeGenerationTasks().isEmpty());
    }

    // A free user the settings send to the backend is checked against the balance (40 here).
    void cloudBalanceIsOnlyCompared() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("free"));
        f.services->configured = true;
        f.services->settings.forceBackendGeneration = true;
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 1);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.reservations(), 0);
        // Not the owner: the configured generator defaults, no switches shown.
        QVERIFY(!f.screen->panel()->findChild<QWidget*>(QStringLiteral("studio.generators"))->isVisibleTo(f.screen->panel()));
    }

    // Automatic starts keep the cooldown. After a start that went through, a deck queued inside
    // it sends no start, then or later (the worker is running). After a stop, a deck queued
    // inside it starts no worker at once, its card says that it waits for the worker, and the
    // start is made when the cooldown has run out.
    void workerStartFollowsTheSettings() {
        StudioScreenFixture f;
        SupabaseWorkerService::setCooldownClock(&f.clock);
        SupabaseWorkerService::setCooldownTimers(&f.timers);
        f.signIn(QStringLiteral("owner"));
        f.services->configured = true;
        f.services->settings.autoManageWorker = true;
        f.open();
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 1);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.services->workerStarts, 1);
        const auto cards = [&f] {
            QStringList shown;
            for (const GenerationTaskSnapshot& task : f.appState->activeGenerationTasks())
                shown << task.topic.value_or(QString()) + QStringLiteral(": ") + task.progress.message;
            return shown;
        };

        f.timers.advance(std::chrono::seconds(30));  // inside the 60 s cooldown of the start
        f.setTopic(QStringLiteral("Fish"));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 2);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(cards(), (QStringList{QStringLiteral("Backend • Birds: Queued"), QStringLiteral("Backend • Fish: Queued")}));
        f.timers.advance(std::chrono::seconds(120));
        QTest::qWait(50);
        QCOMPARE(f.services->workerStarts, 1);

        SupabaseWorkerService::recordAction();  // a stop, as the shell's idle stop stamps it
        f.timers.advance(std::chrono::seconds(30));
        f.setTopic(QStringLiteral("Owls"));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 3);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.services->workerStarts, 1);
        QVERIFY2(cards().contains(QStringLiteral("Backend • Owls: Queued")), qPrintable(cards().join(u'|')));
        f.timers.advance(std::chrono::seconds(29));
        QCOMPARE(f.services->workerStarts, 1);
        f.timers.advance(std::chrono::seconds(1));  // the cooldown has run out
        QTRY_COMPARE(f.services->workerStarts, 2);

        f.services->settings.workerMinInstances = 1;
        f.timers.advance(std::chrono::seconds(120));
        f.press();
        QTRY_COMPARE(f.services->enqueued.size(), 4);
        QTRY_VERIFY(!f.screen->isBusy());
        QCOMPARE(f.services->workerStarts, 2);
    }

    // The backend's audio switch: no audio in the request, the voice switch off and disabled,
    // one progress step fewer.
    void audioDisabledByTheBackend() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.services->settings.audioGenerationDisabled = true;
        f.services->generateGate = std::make_shared<Promise<bool>>();
        f.open();
        GeneratorToggle* voice = f.screen->panel()->toggles().at(2);
        QVERIFY(!voice->toggle()->isEnabled());
        QVERIFY(!voice->toggle()->isChecked());
        f.setTopic(QStringLiteral("Birds"));
        f.press();
        QTRY_COMPARE(f.services->generated.size(), 1);
        QVERIFY(!f.services->generated.first().generateAudio);
        QCOMPARE(f.appState->activeGenerationTasks().first().progress.stepTotal, 2);  // the fake's own report
        f.services->generateGate->resolve(true);
        QTRY_VERIFY(!f.screen->isBusy());
    }

    void headerAndPanelFollowTheWidth() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open(700);
        QVERIFY(f.screen->isCompact());
        QCOMPARE(visibleButtons(f.screen->header()), QStringList{QStringLiteral("How to use")});
        QCOMPARE(f.screen->panel()->gallery()->cards().first()->height(), DeckTypeGallery::kCompactHeight);

        f.navigator.resize(1280, 1400);
        QTRY_VERIFY(!f.screen->isCompact());
        f.screen->flushRefresh();
        QCOMPARE(visibleButtons(f.screen->header()),
                 (QStringList{QStringLiteral("How to use"), QStringLiteral("Examples"), QStringLiteral("Import notes")}));
        // "Import notes" does nothing.
        const auto decksBefore = f.appState->decks().size();
        f.screen->header()->findChild<QPushButton*>(QStringLiteral("studio.importNotes"))->click();
        QCOMPARE(f.appState->decks().size(), decksBefore);
        QCOMPARE(f.navigator.depth(), 1);
        // "Examples" opens the guide at its second step.
        f.screen->header()->findChild<QPushButton*>(QStringLiteral("studio.examples"))->click();
        QTRY_COMPARE(f.navigator.depth(), 2);
    }

    void tokenChipTexts() {
        StudioScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        f.open();
        BuildDeckPanel* panel = f.screen->panel();
        panel->toggles().at(1)->toggle()->click();  // images off: one token batch
        f.screen->flushRefresh();
        QCOMPARE(panel->generateLabel()->chip()->text(), QStringLiteral("Est 1 \u00B7 Avail \u221E"));
        panel->toggles().at(1)->toggle()->click();
        f.screen->flushRefresh();
        QCOMPARE(panel->generateLabel()->chip()->text(), QStringLiteral("Est 12 \u00B7 Avail \u221E"));
        // The category line drops empty segments.
        QCOMPARE(panel->categoryLine(), QStringLiteral("Auto-category: Languages > French"));
    }

    // Saves the studio's form and a run in progress, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        Motion::setReducedOverride(true);
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            const bool compact = !shot.wide;
            const QSize size = shot.size(QSize(420, 1500), QSize(1280, 1160));
            {
                StudioScreenFixture f;
                f.signIn(QStringLiteral("owner"));
                f.open(size.width());
                f.navigator.resize(size);
                QTRY_COMPARE(f.screen->isCompact(), compact);
                f.setTopic(QStringLiteral("Birds"));
                f.screen->handleDeckTypeChanged(StudioDeckType::bilingual);  // a refresh, as a language edit makes
                f.screen->flushRefresh();
                QTest::qWait(50);
                QVERIFY(shot.save(f.navigator, QStringLiteral("studio_form")));
            }
            {
                StudioScreenFixture f;
                f.signIn(QStringLiteral("owner"));
                f.services->generateGate = std::make_shared<Promise<bool>>();
                f.open(size.width());
                f.navigator.resize(size);
                QTRY_COMPARE(f.screen->isCompact(), compact);
                f.screen->panel()->gallery()->cards().at(1)->click();
                f.setTopic(QStringLiteral("Cell membranes"));
                f.press();
                QTRY_VERIFY(f.screen->isGenerating());
                f.screen->flushRefresh();
                QTest::qWait(50);
                QVERIFY(shot.save(f.navigator, QStringLiteral("studio_generating")));
            }
            {
                // A 500-character topic, at the width where the deck types' captions are widest.
                StudioScreenFixture f;
                f.signIn(QStringLiteral("owner"));
                const QSize longSize = shot.size(QSize(420, 1500), QSize(1400, 1160));
                f.open(longSize.width());
                f.navigator.resize(longSize);
                QTRY_COMPARE(f.screen->isCompact(), compact);
                f.setTopic(QStringLiteral("Migratory birds of the northern wetlands ").repeated(13).left(500));
                f.screen->handleDeckTypeChanged(StudioDeckType::bilingual);
                f.screen->flushRefresh();
                QTest::qWait(50);
                QVERIFY(shot.save(f.navigator, QStringLiteral("studio_long_topic")));
            }
        });
        Motion::setReducedOverride(std::nullopt);
    }

    void narrowGenerateButtonStacksItsLabel() {
        GenerateDeckLabel label;
        label.resize(260, 60);
        label.show();
        QTRY_VERIFY(label.isStacked());
        label.resize(320, 40);
        QTRY_VERIFY(!label.isStacked());
    }
};

TIVORN_TEST_MAIN(TestStudioScreen)
#include "test_studio_screen.moc"
