// The constants the screens draw, read back from the built widgets by object name: the icon each
// button, tile and row asks for (by its font name), and the gaps, sizes, inner margins, corner
// shapes and corner radii given in pixels. One row per constant; each screen and console tab (and
// each sheet or dialog opened over one) is built once per width class (compact 420 px, wide
// 1280 px) over fakes that give it the data its widgets need, and shared by its rows.

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "browse_fake_backend.h"
#include "test_app_state.h"
#include "wait_task.h"
#include "fake_provider_server.h"
#include "fake_job_source.h"
#include "models/study_goal.h"
#include "platform/async.h"
#include "platform/json.h"
#include "screens/account_screen.h"
#include "screens/admin/admin_ai_panel.h"
#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/admin_ai_section.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/category_intelligence_section.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/grammar_coverage_section.h"
#include "screens/admin/language_masters_section.h"
#include "screens/admin/topic_policy_section.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/admin/topic_coverage_section.h"
#include "screens/admin/users_reports_section.h"
#include "models/admin_user.h"
#include "models/deck_feedback.h"
#include "screens/browse/browse_screen.h"
#include "screens/deck_detail/access_panel.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "screens/home/goal_card.h"
#include "screens/home/home_screen.h"
#include "screens/library/deck_card.h"
#include "screens/library/expansion_dialog.h"
#include "screens/library/library_screen.h"
#include "screens/review_screen.h"
#include "screens/sign_in_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/studio/studio_screen.h"
#include "services/api_config.h"
#include "shell/home_shell.h"
#include "shell/how_to_use_screen.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "theme/theme_controller.h"
#include "theme/app_theme.h"
#include "uikit/bottom_sheet.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/page.h"
#include "uikit/theme_applier.h"
#include "widgets/category_cover_tile.h"
#include "widgets/category_path_editor.h"
#include "widgets/flashcard/flashcard_stage.h"
#include "widgets/generation_progress_card.h"

#include <QAbstractButton>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QPointer>
#include <QTreeView>
#include <QTreeWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QAbstractTextDocumentLayout>
#include <QTest>
#include "test_main.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

constexpr int kCompactWidth = 420;
constexpr int kWideWidth = 1280;

// What every screen is built over: a signed-in owner, a temporary app state, the settings, the
// theme and the window's navigator.
struct SceneBase {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    AppSettings settings;
    ThemeController theme;
    Navigator navigator;

    SceneBase() { auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner")); }
    virtual ~SceneBase() = default;

    // The window a scene's widgets are found in and measured against.
    virtual QWidget* root() { return &navigator; }

    void showRoot(QWidget* page, int width, int height = 1400) {
        navigator.setRoot(page);
        navigator.resize(width, height);
        navigator.show();
        settle();
    }
    // Lets pending refreshes, layouts and entrances run.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(10);
        }
    }
};

DeckDraft sceneDeck(const QString& topic, std::optional<QString> category = std::nullopt, bool mirrored = false, bool audio = false) {
    DeckDraft d = oneCardDeck(topic);
    d.category = std::move(category);
    if (mirrored) {
        d.generationSettings = DeckGenerationSettings{};
        d.generationSettings->mirrorCards = true;
    }
    if (audio) d.cards[0].audioBytes = QByteArray("ID3-fake-audio");
    return d;
}

// ---- the scenes ---------------------------------------------------------------------------------

struct ShellScene : SceneBase {
    std::unique_ptr<HomeShell> shell;
    explicit ShellScene(int width) {
        appState = makeTestAppState(dir, clock, timers, std::make_unique<FakeJobSource>());
        shell = std::make_unique<HomeShell>(&auth.auth(), appState.get());
        shell->setScreenFactory([](HomeDestination, std::function<void(HomeDestination)>, QWidget* parent) -> QWidget* { return new QWidget(parent); });
        // A local generation in progress and a backend job: the chip row and the local one's card.
        GenerationProgress progress;
        progress.message = QStringLiteral("Writing cards");
        progress.completed = 1;
        progress.total = 4;
        appState->startGeneration(progress, QStringLiteral("Spanish food"));
        appState->trackRemoteJob(QStringLiteral("job-1"), QStringLiteral("French travel"));
        shell->resize(width, 900);
        shell->show();
        shell->flushRefresh();
        settle();
    }
    QWidget* root() override { return shell.get(); }
};

// The progress card of a backend job.
struct RemoteProgressScene : SceneBase {
    explicit RemoteProgressScene(int width) {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto* card = new GenerationSliver;
        GenerationProgress progress;
        progress.message = QStringLiteral("Writing cards");
        progress.completed = 1;
        progress.total = 4;
        card->setTask(progress, QStringLiteral("French travel"), true, [] {}, false);
        v->addWidget(card);
        v->addStretch(1);
        showRoot(page, width, 400);
    }
};

struct SignInScene : SceneBase {
    explicit SignInScene(int width) { showRoot(new AuthScreen(&auth.auth(), true), width, 1400); }
};

struct AccountScene : SceneBase {
    explicit AccountScene(int width) {
        showRoot(new QWidget, width);
        auto* page = new AccountScreen(&auth.auth(), appState.get());
        navigator.push(page);
        page->flushRefresh();
        settle();
    }
};

struct SettingsScene : SceneBase {
    explicit SettingsScene(int width) {
        auto* screen = new SettingsScreen(&auth.auth(), &settings, &theme, appState.get());
        showRoot(screen, width, 2600);
        screen->flushRefresh();
        settle();
    }
};

struct HowToScene : SceneBase {
    explicit HowToScene(int width) { showRoot(new HowToUseScreen(HowToFlow::builtIn(), 0), width, 900); }
};

StudyGoal sceneGoal(const QString& id) {
    StudyGoal g;
    g.id = id;
    g.userId = OwnerConsole::kUserId;
    g.goalText = QStringLiteral("French travel");
    g.categoryPath = QStringLiteral("Languages > French");
    return g;
}

DeckSummary sceneSummary(const QString& id, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    return d;
}

// The Home tab (no backend: its header and add-goal panel), with two goal cards beside it: one with
// a deck to review and one without.
struct HomeScene : SceneBase {
    explicit HomeScene(int width) {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto* home = new HomeScreen(&auth.auth(), appState.get(), [](HomeDestination) {});
        home->setMinimumHeight(700);
        v->addWidget(home);
        const DeckLibraryItem item = appState->addGeneratedDeck(sceneDeck(QStringLiteral("Travel words")));
        GoalRecommendationsView recommendations;
        recommendations.recommendations = {sceneSummary(QStringLiteral("r1"), QStringLiteral("Menus")),
                                           sceneSummary(QStringLiteral("r2"), QStringLiteral("Markets"))};
        TopicAdvisorResult suggestions;
        suggestions.topics = {{QStringLiteral("Ordering food"), QString(), {}}, {QStringLiteral("Tipping"), QString(), {}}};
        recommendations.suggestions = suggestions;
        auto* ready = new GoalCard(sceneGoal(QStringLiteral("g1")),
                                   {sceneSummary(QStringLiteral("d1"), QStringLiteral("Tapas")), sceneSummary(QStringLiteral("d2"), QStringLiteral("Paella"))},
                                   5, item, recommendations);
        ready->setObjectName(QStringLiteral("home.goalCard.ready"));
        auto* waiting = new GoalCard(sceneGoal(QStringLiteral("g2")), {}, 5, std::nullopt);
        waiting->setObjectName(QStringLiteral("home.goalCard.waiting"));
        v->addWidget(ready);
        v->addWidget(waiting);
        showRoot(page, width, 1800);
    }
};

// The category path editor alone: empty (no chips) or holding a two-segment path.
struct PathEditorScene : SceneBase {
    explicit PathEditorScene(int width, bool withPath) {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto* editor = new CategoryPathEditor(QStringLiteral("Category path"), QStringLiteral("Languages > French"));
        if (withPath) editor->setPath(QStringLiteral("Languages > French"));
        v->addWidget(editor);
        v->addStretch(1);
        showRoot(page, width, 600);
    }
};

// The library with one mirrored deck, its actions sheet open; or with decks in seven categories;
// or (`decks`) with three decks without a category, listed under "Uncategorized".
struct LibraryScene : SceneBase {
    explicit LibraryScene(int width, bool categories, bool decks = false) {
        if (decks) {
            for (const char* topic : {"Spanish food", "Spanish travel", "Spanish numbers"})
                appState->addGeneratedDeck(sceneDeck(QString::fromLatin1(topic)));
        } else if (categories) {
            for (const char* category : {"Languages > French", "Science > Biology", "History > Rome", "Music > Jazz", "Art > Painting",
                                     "Cooking > Bread", "Travel > Japan"})
                appState->addGeneratedDeck(sceneDeck(QStringLiteral("Deck of %1").arg(QLatin1String(category)), QString::fromLatin1(category)));
        } else {
            appState->addGeneratedDeck(sceneDeck(QStringLiteral("Numbers"), std::nullopt, true));
        }
        auto* screen = new LibraryScreen(&auth.auth(), appState.get());
        showRoot(screen, width, 1600);
        screen->flushRefresh();
        settle();
        if (!categories) {
            // The deck without a category is listed under "Uncategorized".
            for (auto* tile : screen->findChildren<CategoryCoverTile*>()) {
                if (tile->config().onTap) {
                    tile->config().onTap();
                    break;
                }
            }
            screen->flushRefresh();
            settle();
            if (!decks && !screen->deckCards().isEmpty()) screen->deckCards().first()->openActions();
            settle();
        }
    }
};

// The "Add cards" dialog of an owner's deck, open over a page.
struct ExpansionScene : SceneBase {
    explicit ExpansionScene(int width) {
        auto* page = new QWidget;
        Page::mark(page);
        showRoot(page, width, 1400);
        const DeckDraft deck = sceneDeck(QStringLiteral("Greetings"));
        DeckLibraryItem item;
        item.title = deck.topic;
        auto* dialog = new DeckExpansionDialog(item, deck, true, &auth.auth());
        dialog->setObjectName(QStringLiteral("expansionDialog"));
        dialog->open(page);
        settle();
    }
    ~ExpansionScene() override {
        if (auto* dialog = navigator.findChild<Overlay*>(QStringLiteral("expansionDialog"))) dialog->dismiss();
    }
};

struct EmptyLibraryScene : SceneBase {
    explicit EmptyLibraryScene(int width) {
        auto* screen = new LibraryScreen(&auth.auth(), appState.get());
        showRoot(screen, width, 1200);
        screen->flushRefresh();
        settle();
    }
};

// A review of a deck with audio, the card turned to its answer and the rating bar shown.
struct ReviewScene : SceneBase {
    explicit ReviewScene(int width) {
        const DeckLibraryItem item = appState->addGeneratedDeck(sceneDeck(QStringLiteral("Greetings"), std::nullopt, false, true));
        auto* screen = new ReviewScreen(item, appState.get(), &settings, nullptr, nullptr, &clock);
        showRoot(screen, width, 1200);
        screen->toggleAnswer();
        settle();
    }
};

// The deck page of a deck with audio and a prompt log, in the owner's view; with its export sheet
// open, the document's preview page over it, or the prompt log viewer open.
enum class DetailView { page, pdfSheet, pdfPreview, promptLog };

DeckPromptLog scenePromptLog() {
    DeckPromptLog log;
    OpenAiTextPromptLog text;
    text.systemPrompt = QStringLiteral("You write flashcards.");
    text.userPrompt = QStringLiteral("Greetings in Spanish");
    text.model = QStringLiteral("gpt-test");
    text.temperature = 0.7;
    log.textRequests = {text, text};
    return log;
}

struct DeckDetailScene : SceneBase {
    explicit DeckDetailScene(int width, DetailView view) {
        DeckDraft deck = sceneDeck(QStringLiteral("Greetings"), std::nullopt, false, true);
        deck.promptLog = scenePromptLog();
        const DeckLibraryItem item = appState->addGeneratedDeck(deck);
        showRoot(new DeckDetailScreen(item, appState.get(), &settings, &auth.auth(), nullptr, nullptr, &clock), width, 1600);
        if (view == DetailView::pdfSheet || view == DetailView::pdfPreview) {
            if (auto* exportButton = navigator.findChild<QPushButton*>(QStringLiteral("detail.exportPdf"))) exportButton->click();
            QTRY_VERIFY(navigator.findChild<QWidget*>(QStringLiteral("pdfSheet.layout")));
            settle();
        }
        if (view == DetailView::pdfPreview) {
            navigator.findChild<QPushButton*>(QStringLiteral("pdfSheet.preview"))->click();
            // The pages are shown once the document is built.
            QTRY_VERIFY(navigator.findChild<QWidget*>(QStringLiteral("pdfPreview.view")) &&
                        navigator.findChild<QWidget*>(QStringLiteral("pdfPreview.view"))->isVisible());
            settle();
        }
        if (view == DetailView::promptLog) {
            if (auto* log = navigator.findChild<QPushButton*>(QStringLiteral("detail.promptLog"))) log->click();
            QTRY_VERIFY(navigator.findChild<QWidget*>(QStringLiteral("promptLog.item")));
            settle();
        }
    }
};

DeckSummary sceneCatalogueDeck(const QString& id, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    d.cardCount = 12;
    d.visibility = DeckVisibility::Public;
    return d;
}

// Browse at the goal level with seven goals shown. An owner's sheet may be open over it: a goal's
// (its category actions), or, in a goal's deck grid (three decks, the second one in the library),
// the first deck's actions or its visibility choice.
enum class BrowseView { goals, categorySheet, deckSheet, visibilitySheet };

struct BrowseScene : SceneBase {
    std::shared_ptr<FakeBrowseBackend> backend = std::make_shared<FakeBrowseBackend>();
    explicit BrowseScene(int width, BrowseView view = BrowseView::goals) {
        auto* screen = new BrowseScreen(&auth.auth(), appState.get(), nullptr, backend);
        showRoot(screen, width, 1400);
        screen->flushRefresh();
        if (!backend->goalPages.isEmpty()) {
            backend->goalPages.last().pending->answer({browseScreenGoal(QStringLiteral("Languages > French"), 3),
                                                       browseScreenGoal(QStringLiteral("Languages > Spanish"), 2),
                                                       browseScreenGoal(QStringLiteral("Science > Biology"), 4),
                                                       browseScreenGoal(QStringLiteral("History > Rome"), 1),
                                                       browseScreenGoal(QStringLiteral("Music > Jazz"), 1),
                                                       browseScreenGoal(QStringLiteral("Art > Painting"), 1),
                                                       browseScreenGoal(QStringLiteral("Cooking > Bread"), 1)});
        }
        QTRY_VERIFY(!screen->isLoadingCategories());
        screen->flushRefresh();
        settle();
        if (view == BrowseView::categorySheet) {
            detach(screen->showOwnerCategoryActions(browseScreenGoal(QStringLiteral("Languages > French"), 3)), "category sheet");
        } else if (view != BrowseView::goals) {
            // The second deck is in the library, copied from the catalogue.
            const DeckLibraryItem copy = appState->addGeneratedDeck(sceneDeck(QStringLiteral("Numbers")));
            appState->markDeckUploaded(copy, QStringLiteral("own-copy"), std::nullopt, QStringLiteral("d-2"), DeckVisibility::Private);
            screen->handleGoalTap(browseScreenGoal(QStringLiteral("Languages > French"), 3));
            screen->flushRefresh();
            QTRY_VERIFY(!backend->deckPages.isEmpty());
            const QList<DeckSummary> decks{sceneCatalogueDeck(QStringLiteral("d-1"), QStringLiteral("Food")),
                                           sceneCatalogueDeck(QStringLiteral("d-2"), QStringLiteral("Numbers")),
                                           sceneCatalogueDeck(QStringLiteral("d-3"), QStringLiteral("Travel"))};
            backend->deckPages.last().pending->answer(decks);
            QTRY_VERIFY(!screen->isLoadingDecks());
            screen->flushRefresh();
            settle();
            if (view == BrowseView::deckSheet) detach(screen->showOwnerDeckActions(decks.first()), "deck sheet");
            else detach(screen->runOwnerDeckAction(BrowseScreen::DeckOwnerAction::visibility, decks.first()), "visibility sheet");
        }
        settle();
    }
    ~BrowseScene() override { backend->abandonOpenRequests(); }
};

struct StudioScene : SceneBase {
    explicit StudioScene(int width) { showRoot(new StudioScreen(&auth.auth(), appState.get(), nullptr), width, 2400); }
};

// The console's catalogue as a scripted backend answers it.
class SceneCatalogBackend final : public DeckCatalogBackend {
public:
    QList<DeckSummary> decks;
    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter, qint64 offset) override {
        co_return decks.mid(offset, DeckCatalog::kPageSize);
    }
    QCoro::Task<> deleteDeck(QString) override { co_return; }
    QCoro::Task<> updateCategory(QString, QString) override { co_return; }
};

std::shared_ptr<SceneCatalogBackend> sceneCatalogue() {
    auto backend = std::make_shared<SceneCatalogBackend>();
    DeckSummary food = sceneCatalogueDeck(QStringLiteral("c1"), QStringLiteral("Food"));
    food.category = QStringLiteral("Languages > French");
    DeckSummary verbs = sceneCatalogueDeck(QStringLiteral("c2"), QStringLiteral("Verbs"));
    verbs.category = QStringLiteral("Languages > French");
    DeckSummary cells = sceneCatalogueDeck(QStringLiteral("c3"), QStringLiteral("Cells"));
    cells.category = QStringLiteral("Science");
    backend->decks = {food, verbs, cells};
    return backend;
}

// The console on one tab, every card of it opened.
struct ConsoleScene : SceneBase {
    explicit ConsoleScene(int width, AdminTab tab, AdminContext::Options options = {}) {
        auto* screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, options);
        showRoot(screen, width, 3000);
        screen->selectTab(tab);
        settle();
        for (auto* card : screen->findChildren<AdminSectionCard*>()) {
            if (card->isVisibleTo(screen)) card->setExpanded(true);
        }
        settle();
    }
};

// The content tab, every card opened, over a catalogue of three decks with every category of its
// tree opened.
struct CatalogueScene : ConsoleScene {
    explicit CatalogueScene(int width) : ConsoleScene(width, AdminTab::content, options()) {
        auto* screen = navigator.findChild<AdminScreen*>();
        QTRY_VERIFY(!screen->context()->catalog().isLoading() && !screen->context()->catalog().decks().isEmpty());
        settle();
        auto* tree = navigator.findChild<QTreeWidget*>(QStringLiteral("admin.catalog.tree"));
        tree->expandAll();
        settle();
    }
    static AdminContext::Options options() {
        AdminContext::Options o;
        o.catalogBackend = sceneCatalogue();
        return o;
    }
};

// The overview tab with an audit plan drawn up and a second planning under way ("Working...").
struct AdminAiScene : ConsoleScene {
    explicit AdminAiScene(int width) : ConsoleScene(width, AdminTab::overview) {
        auto* screen = navigator.findChild<AdminScreen*>();
        auto* section = qobject_cast<AdminAiSection*>(screen->section(AdminSlot::adminAi));
        const Json command = json::parse(QByteArray(R"({"requires_approval":true,"command":{"action":"delete_category","category":"Science"}})"));
        DeckSummary cells = sceneCatalogueDeck(QStringLiteral("c3"), QStringLiteral("Cells"));
        cells.category = QStringLiteral("Science");
        section->state().plan = adminplanner::buildPlan(AdminAiCommand::fromJson(command), {cells}, {}, std::nullopt);
        section->state().loading = true;
        section->panel().refresh();
        settle();
    }
};

// The category advice panel over a scripted advisor, after an assessment and a suggestion with one
// new category and one expansion.
struct CategoryAdviceScene : SceneBase {
    AdminContext context;
    std::unique_ptr<CategoryIntelligenceSection> section;
    explicit CategoryAdviceScene(int width) : context(&auth.auth(), appState.get(), nullptr, CatalogueScene::options()) {
        auto* page = new QWidget;
        Page::mark(page);
        context.setHost(page);
        CategoryIntelligenceSection::Advisor advisor;
        advisor.hasKey = [] { return true; };
        advisor.suggest = [](int, QString, std::optional<QString>) -> QCoro::Task<CategorySuggestionResult> {
            CategorySuggestionResult r;
            r.newCategories = {{QStringLiteral("Science > Astronomy"), QStringLiteral("No space decks yet.")}};
            r.expansions = {{QStringLiteral("Languages > French"), {QStringLiteral("Travel")}, QStringLiteral("One topic only.")}};
            co_return r;
        };
        advisor.assess = [](QString, std::optional<QString>) -> QCoro::Task<CategoryAssessmentResult> {
            co_return CategoryAssessmentResult{QStringLiteral("Language-heavy.")};
        };
        section = std::make_unique<CategoryIntelligenceSection>(context, advisor, page);
        auto* v = new QVBoxLayout(page);
        v->addWidget(section.get());
        v->addStretch(1);
        showRoot(page, width, 1600);
        testsupport::waitTask(context.catalog().load());
        testsupport::waitTask(section->assessHierarchy());
        testsupport::waitTask(section->suggestHierarchy());
        settle();
    }
    ~CategoryAdviceScene() override {
        // The section and its page go before the context they work for.
        QWidget* page = section->parentWidget();
        section.reset();
        delete page;
    }
};

// The topic policy and grammar coverage blocks over the scripted backend: two rules, one decision,
// a coverage entry with audit results, an issue of each kind, and the entry's results sheet open.
struct PolicyGrammarScene : SceneBase {
    std::unique_ptr<AdminContext> context;
    QPointer<TopicPolicySection> policy;
    QPointer<GrammarCoverageSection> grammar;
    explicit PolicyGrammarScene(int width) {
        FakeProviderServer& server = auth.server();
        const auto rows = [&](const QString& table, Json value) { server.serve(QStringLiteral("/rest/v1/") + table, AuthTestBackend::jsonReply(value)); };
        rows(QStringLiteral("topic_policy_prompts"), Json::array());
        rows(QStringLiteral("topic_policy_rules"),
             Json::array({Json{{"id", "r1"}, {"scope_type", "global"}, {"scope_value", ""}, {"rule_type", "block"}, {"match_type", "contains"},
                               {"pattern", "gambling"}, {"priority", 10}, {"enabled", true}},
                          Json{{"id", "r2"}, {"scope_type", "language"}, {"scope_value", "French"}, {"rule_type", "warn"},
                               {"match_type", "exact"}, {"pattern", "slang"}, {"priority", 20}, {"enabled", false}}}));
        rows(QStringLiteral("topic_policy_decisions"),
             Json::array({Json{{"id", "p1"}, {"topic", "Casino words"}, {"language", "French"}, {"category", "Leisure"},
                               {"decision", "block"}, {"source", "rule"}}}));
        rows(QStringLiteral("language_grammar_domains"),
             Json::array({Json{{"id", "e1"}, {"language", "French"}, {"domain", "Verbs"}, {"supported", true}},
                          Json{{"id", "e2"}, {"language", "French"}, {"domain", "Cases"}, {"supported", false}}}));
        rows(QStringLiteral("grammar_audit_issues"),
             Json::array({Json{{"id", "i1"}, {"language", "French"}, {"domain", "Cases"}, {"issue_type", "unsupported_domain"}},
                          Json{{"id", "i2"}, {"language", "French"}, {"domain", "Verbs"}, {"issue_type", "missing_topic"}}}));
        rows(QStringLiteral("grammar_audit_results"),
             Json::array({Json{{"deck_id", "g1"}, {"language", "French"}, {"domain", "Verbs"}, {"topic", "Past tense"}, {"supported", false}}}));
        AdminContext::Options options;
        options.backend = &auth.client();
        context = std::make_unique<AdminContext>(&auth.auth(), appState.get(), nullptr, options);
        auto* page = new QWidget;
        Page::mark(page);
        context->setHost(page);
        policy = new TopicPolicySection(*context, page);
        grammar = new GrammarCoverageSection(*context, page);
        auto* v = new QVBoxLayout(page);
        v->addWidget(policy);
        v->addWidget(grammar);
        v->addStretch(1);
        showRoot(page, width, 2400);
        testsupport::waitTask(policy->load());
        testsupport::waitTask(grammar->loadResults());
        testsupport::waitTask(grammar->loadEntries());
        testsupport::waitTask(grammar->loadIssues());
        settle();
        grammar->showResults(grammar->entries().constLast());
        settle();
    }
    ~PolicyGrammarScene() override {
        // The sections go before the context they work for.
        delete policy->parentWidget();
    }
};

// The users tab with two users and two reports listed; with `actions` the first user's actions
// sheet is open.
struct UsersScene : ConsoleScene {
    UsersScene(int width, bool actions) : ConsoleScene(width, AdminTab::users) {
        auto* screen = navigator.findChild<AdminScreen*>();
        auto* section = qobject_cast<UsersReportsSection*>(screen->section(AdminSlot::usersReports));
        QList<AdminUserSummary> users;
        for (int i = 0; i < 2; ++i) {
            AdminUserSummary u;
            u.id = QStringLiteral("u%1").arg(i);
            u.email = QStringLiteral("learner%1@example.com").arg(i);
            u.role = QStringLiteral("free");
            users << u;
        }
        section->applyUsers(users);
        QList<DeckReportEntry> reports;
        for (int i = 0; i < 2; ++i) {
            DeckReportEntry r;
            r.deckId = QStringLiteral("deck-%1").arg(i);
            r.topic = QStringLiteral("Reported topic %1").arg(i);
            r.reason = QStringLiteral("Wrong translation");
            reports << r;
        }
        section->applyReports(reports);
        settle();
        if (actions) {
            navigator.findChild<QToolButton*>(QStringLiteral("admin.users.manage"))->click();
            QTRY_VERIFY(navigator.findChild<QWidget*>(QStringLiteral("admin.userActions")));
            settle();
        }
    }
};

// The topic coverage advisor over a scripted console, after an analysis and one dismissal: its
// suggestion cards and the "Clear dismissed" button are shown.
struct TopicAdvisorScene : SceneBase {
    AdminContext context{&auth.auth(), appState.get(), nullptr, {}};
    std::unique_ptr<TopicCoverageSection> section;
    AppConfigOverrides stored;
    explicit TopicAdvisorScene(int width) {
        auto* page = new QWidget;
        Page::mark(page);
        context.setHost(page);
        TopicCoverageSection::Console console;
        console.hasKey = [] { return true; };
        console.hasBackend = [] { return true; };
        console.existingTopics = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("Numbers")}; };
        console.suggest = [](int, QStringList, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
            TopicAdvisorResult result;
            result.topics = {{QStringLiteral("Travel"), QStringLiteral("Broadens the goal"), {}},
                             {QStringLiteral("Weather"), QString(), {}},
                             {QStringLiteral("Food"), QString(), {}}};
            co_return result;
        };
        console.overrides = [this] { return stored; };
        console.saveOverrides = [this](AppConfigOverrides next) -> QCoro::Task<AppConfigOverrides> {
            stored = next;
            co_return next;
        };
        console.reloading = [] { return false; };
        console.queueJob = [](QString, QString) -> QCoro::Task<QString> { co_return QStringLiteral("job-1"); };
        section = std::make_unique<TopicCoverageSection>(context, console, page);
        auto* v = new QVBoxLayout(page);
        v->addWidget(section.get());
        showRoot(page, width, 1600);
        testsupport::waitTask(section->runAdvisor());
        testsupport::waitTask(section->dismissSuggestion({QStringLiteral("Food"), QString(), {}}));
        settle();
    }
    ~TopicAdvisorScene() override { section.reset(); }
};

// The content tab with a domain clean-up analysed: its panel with two canonical domains.
struct MastersNormalizationScene : ConsoleScene {
    explicit MastersNormalizationScene(int width) : ConsoleScene(width, AdminTab::content) {
        auto* screen = navigator.findChild<AdminScreen*>();
        LanguageMasters& masters = LanguageMasters::of(*screen->context());
        MasterDomainNormalization n;
        n.summary = QStringLiteral("Two domains cover the catalogue.");
        n.canonicalDomains = {QStringLiteral("Food & Drink"), QStringLiteral("Travel")};
        masters.domainNormalization = n;
        masters.notify();
        settle();
    }
};

// A deck's access panel as a learner sees it on a shared deck: every action shown.
struct AccessPanelScene : SceneBase {
    explicit AccessPanelScene(int width) {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        auto* panel = new DeckAccessPanel(page);
        DeckAccessView view;
        view.showShare = true;
        view.showRate = true;
        view.showReport = true;
        panel->apply(view);
        v->addWidget(panel);
        v->addStretch(1);
        showRoot(page, width, 600);
    }
};

// ---- reading the widgets ------------------------------------------------------------------------

// The object at `path`: object names separated by "/", each looked for inside the one before; a
// name ending in "#n" takes the n-th shown widget of that name (from 1, in the order made).
QObject* findObject(QWidget* root, const QString& path) {
    QObject* at = root;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        const QString name = part.section(QLatin1Char('#'), 0, 0);
        QObject* next = nullptr;
        if (part.contains(QLatin1Char('#'))) {
            const int n = part.section(QLatin1Char('#'), 1).toInt();
            int seen = 0;
            for (QWidget* each : at->findChildren<QWidget*>(name)) {
                if (each->isVisibleTo(root) && ++seen == n) {
                    next = each;
                    break;
                }
            }
        } else {
            next = at->findChild<QWidget*>(name);
            if (!next) next = at->findChild<QObject*>(name);
        }
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

QWidget* findWidget(QWidget* root, const QString& path) { return qobject_cast<QWidget*>(findObject(root, path)); }

QRect inRoot(QWidget* w, QWidget* root) { return QRect(w->mapTo(root, QPoint(0, 0)), w->size()); }

struct Shape {
    QImage image;
    int fill = 0;
    QRect box;
};
Shape shapeOf(QWidget* w, bool withChildren);

// The drawn box of a widget, in the root's coordinates: a flip card's face, a goal tile's surface,
// the shape a surface fills by itself (so room kept inside it for a shadow, or anything else it
// leaves unpainted at its edges, is not counted as the surface), else its whole rectangle.
QRect drawnBox(QWidget* w, QWidget* root) {
    const QRect whole = inRoot(w, root);
    if (auto* stage = dynamic_cast<FlashcardStage*>(w)) return stage->faceRect().translated(whole.topLeft());
    if (auto* tile = qobject_cast<GoalDeckTile*>(w)) return tile->surfaceRect().toAlignedRect().translated(whole.topLeft());
    if (const Shape shape = shapeOf(w, false); shape.fill > 0 && !shape.box.isEmpty()) return shape.box.translated(whole.topLeft());
    return whole;
}

// What a widget draws (with its children) over a transparent background, one pixel per unit.
QImage drawn(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->pixmap().isNull()) return label->pixmap().toImage();
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Whether each corner of a widget is rounded. A widget with a mask: a corner outside the mask, or
// one it leaves unpainted, is round. Else by its drawn pixels: a rounded corner's outermost pixel
// differs from the middle of its top or bottom edge.
QString cornerShapes(QWidget* w) {
    const QRect r = w->rect();
    const QList<QPoint> corners{r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
    QStringList shapes;
    const QImage image = drawn(w);
    if (!w->mask().isEmpty()) {
        for (const QPoint& c : corners) {
            const bool round = !w->mask().contains(c) || qAlpha(image.pixel(c)) < 128;
            shapes << (round ? QStringLiteral("round") : QStringLiteral("square"));
        }
        return shapes.join(QLatin1Char(','));
    }
    for (const QPoint& c : corners) {
        const QPoint edge(r.center().x(), c.y());
        shapes << (image.pixel(c) == image.pixel(edge) ? QStringLiteral("square") : QStringLiteral("round"));
    }
    return shapes.join(QLatin1Char(','));
}

// The buttons directly inside `w`, described as "<count> in one row, <height> high" (or how they
// differ from that).
QString segmentRow(QWidget* w) {
    const QList<QAbstractButton*> buttons = w->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
    if (buttons.isEmpty()) return QStringLiteral("no segments");
    QSet<int> tops, heights;
    int narrowest = INT_MAX, widest = 0;
    for (auto* b : buttons) {
        tops << b->y();
        heights << b->height();
        narrowest = std::min(narrowest, b->width());
        widest = std::max(widest, b->width());
    }
    return QStringLiteral("%1 in %2 row(s), %3 high, %4")
        .arg(buttons.size())
        .arg(tops.size())
        .arg(heights.size() == 1 ? QString::number(*heights.begin()) : QStringLiteral("mixed"))
        .arg(widest - narrowest <= 1 ? QStringLiteral("equal widths") : QStringLiteral("widths %1 to %2").arg(narrowest).arg(widest));
}

// The icon a widget shows: its own, else that of the first widget inside it that shows one (a row
// whose glyph is a label of its own).
QString shownIcon(const QObject* w) {
    if (const QString own = Icons::nameOf(w); !own.isEmpty()) return own;
    for (const QObject* child : w->findChildren<QObject*>()) {
        if (const QString name = Icons::nameOf(child); !name.isEmpty()) return name;
    }
    return {};
}

// The widgets named as the last part of `path`, inside the object the parts before it name (the
// root for a plain name), shown ones only, in the order made.
QList<QWidget*> namedWidgets(QWidget* root, const QString& path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    QObject* holder = path.contains(QLatin1Char('/')) ? findObject(root, path.section(QLatin1Char('/'), 0, -2)) : root;
    QList<QWidget*> found;
    if (!holder) return found;
    for (QWidget* each : holder->findChildren<QWidget*>(name)) {
        if (each->isVisibleTo(root)) found << each;
    }
    return found;
}

// The box of the shape a widget draws (by itself, or with its children), in its own coordinates:
// the pixels at least half as opaque as its fill, so a shadow, or the room kept for one, is left
// out. The fill's opacity is the least one over a grid well inside the widget (what is drawn over
// the fill only adds to it). Empty when the widget draws no fill.
Shape shapeOf(QWidget* w, bool withChildren) {
    Shape shape;
    if (withChildren) {
        shape.image = drawn(w).convertToFormat(QImage::Format_ARGB32);
    } else {
        shape.image = QImage(w->size(), QImage::Format_ARGB32);
        shape.image.fill(Qt::transparent);
        w->render(&shape.image, QPoint(), QRegion(), QWidget::RenderFlags());
    }
    const QImage& image = shape.image;
    const int width = image.width(), height = image.height();
    if (width < 8 || height < 8) return shape;
    const auto solid = [&](int x, int y) { return qAlpha(image.pixel(x, y)) * 2 >= shape.fill; };
    shape.fill = 255;
    for (int y = height / 4; y <= 3 * height / 4; y += std::max(1, height / 16))
        for (int x = width / 4; x <= 3 * width / 4; x += std::max(1, width / 16)) shape.fill = std::min(shape.fill, qAlpha(image.pixel(x, y)));
    if (shape.fill == 0) return shape;
    const auto rowHas = [&](int y) {
        for (int x = 0; x < width; ++x)
            if (solid(x, y)) return true;
        return false;
    };
    const auto columnHas = [&](int x) {
        for (int y = 0; y < height; ++y)
            if (solid(x, y)) return true;
        return false;
    };
    int top = 0, bottom = height - 1, left = 0, right = width - 1;
    while (top < bottom && !rowHas(top)) ++top;
    while (bottom > top && !rowHas(bottom)) --bottom;
    while (left < right && !columnHas(left)) ++left;
    while (right > left && !columnHas(right)) --right;
    shape.box = QRect(QPoint(left, top), QPoint(right, bottom));
    return shape;
}

// The radius of the top left corner of the shape a widget draws. A rounded corner leaves
// r² (1 - π/4) of its square unpainted, counted with the anti-aliased pixels' partial coverage;
// good to the pixel for radii up to 48.
int cornerRadius(QWidget* w) {
    Shape shape = shapeOf(w, false);
    if (shape.box.isEmpty() || shape.fill == 0) shape = shapeOf(w, true);
    if (shape.box.isEmpty() || shape.fill == 0) return 0;
    const int top = shape.box.top(), left = shape.box.left();
    const int side = std::min({48, shape.box.width() / 2, shape.box.height() / 2});
    const auto gap = [&](int x, int y) { return 1.0 - std::min(1.0, double(qAlpha(shape.image.pixel(x, y))) / shape.fill); };
    double missing = 0;
    for (int y = top; y < top + side; ++y)
        for (int x = left; x < left + side; ++x) missing += gap(x, y);
    return int(std::lround(std::sqrt(missing / (1.0 - M_PI / 4.0))));
}

// A colour as "<palette slot>@<opacity>%" when it is one, else its hex name.
QString describeColour(QColor c, const AppPalette& pal) {
    const QList<std::pair<const char*, QColor>> named{{"shadow", pal.shadow}, {"surface", pal.surface}, {"canvas", pal.canvas},
                                                      {"ink", pal.ink},       {"line", pal.line},       {"teal", pal.teal}};
    if (c.alpha() == 0) return QStringLiteral("nothing");
    for (const auto& [name, slot] : named) {
        // A premultiplied pixel comes back within a level of the colour it was drawn with.
        const QColor opaque = QColor(c.red(), c.green(), c.blue());
        const auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
        if (close(opaque.red(), slot.red()) && close(opaque.green(), slot.green()) && close(opaque.blue(), slot.blue()))
            return QStringLiteral("%1@%2%").arg(QLatin1String(name)).arg(std::lround(c.alphaF() * 100));
    }
    return c.name(QColor::HexArgb);
}

struct Reading {
    QString found;
    QString error;  // a widget that was not there
};

// The palette slot a colour is, or its name.
QString slotName(const QColor& colour, const QWidget* w) {
    const AppPalette pal = AppPaletteContext::palette(w);
    const QList<std::pair<const char*, QColor>> paletteSlots{{"ink", pal.ink},   {"teal", pal.teal},       {"coral", pal.coral},
                                                             {"gold", pal.gold}, {"canvas", pal.canvas},   {"surface", pal.surface},
                                                             {"line", pal.line}};
    if (colour.isValid() && colour.alpha() == 0) return QStringLiteral("nothing");
    for (const auto& [name, slot] : paletteSlots) {
        if (colour.isValid() && colour.rgb() == slot.rgb()) return QString::fromLatin1(name);
    }
    return colour.isValid() ? colour.name(QColor::HexArgb) : QStringLiteral("nothing");
}

// The most opaque pixel of an image.
QColor strongestPixel(const QImage& image) {
    QColor strongest;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); !strongest.isValid() || c.alpha() > strongest.alpha()) strongest = c;
    return strongest;
}

// Reads one constant. Kinds:
//   icon          the icon name the widget asks for ("a,b,c" for a widget that shows several)
//   gapBelow      pixels from the bottom of the widget's drawn box to the top of `other`'s
//   gapRight      pixels from the right of the widget's drawn box to the left of `other`'s
//   edges         the left and right offsets of the widget's drawn box from `other`'s ("0,0": as wide)
//   corners       each corner rounded or square: top left, top right, bottom right, bottom left
//   segments      the buttons directly inside the widget (segmentRow)
//   width         the widget's width; height, size ("WxH") likewise
//   drawnSize     the size of the widget's drawn box ("WxH")
//   handle        a bottom sheet's grab handle: "WxH", its distance from the sheet's top, and the
//                 room from its bottom to the sheet's content
//   insetX        the room left and right of the widget's drawn box in the root
//   margins       the room around the widget's drawn box inside the shape `other` draws (shapeOf;
//                 "root": the window):
//                 left, top, right, bottom
//   radius        the radius of the widget's top left corner as drawn (cornerRadius), within 1
//   allIcons      the icon each shown widget of that name shows (its own or its first child's)
//   indentation   a tree's indentation per level
//   rowGap        pixels between the first two shown widgets of that name, top to bottom
//   tileGap       between the tiles of a grid: to the one on the right, to the one below
//   property      the Qt property named by `other` (a tooltip, an accessible name), on a widget or
//                 an action
//   fillAt        the palette slot of the pixel the widget draws at `other` ("x,y" in its own
//                 coordinates; "mid" for the middle, a negative value from the far edge)
//   vCentred      "yes" when the widget's middle and `other`'s are within a pixel of one height
//   font          the widget's font: pixel size, weight
//   text          a label's font and the opacity of its colour: pixel size, weight, opacity
//   iconInk       the palette slot of a button's icon
//   linePitch     a text box's distance from its first line of text to the second
//   sameWidth     "equal" when the widget is as wide as `other`
//   shadowColour  the colour of the shadow the widget casts ("shadow@5%": the palette's slot at 5%)
//   fill          the colour drawn just inside the widget's left edge ("surface@95%")
//   shadowBeside  whether the widget's shadow is seen just outside its left, right and bottom
//                 edges ("yes,yes,yes")
// An expected value may hold "*" for a part that is not checked ("*,*,10,8").
Reading readConstant(QWidget* root, const QString& object, const QString& kind, const QString& other) {
    if (kind == QLatin1String("icon")) {
        if (QObject* named = findObject(root, object); named && !named->isWidgetType()) return {Icons::nameOf(named), {}};
    }
    if (kind == QLatin1String("allIcons") || kind == QLatin1String("rowGap")) {
        const QList<QWidget*> all = namedWidgets(root, object);
        if (all.isEmpty()) return {{}, QStringLiteral("no shown widget %1").arg(object)};
        if (kind == QLatin1String("allIcons")) {
            // Every shown widget of that name, in the order made.
            QStringList names;
            for (QWidget* each : all) names << shownIcon(each);
            return {names.join(QLatin1Char(',')), {}};
        }
        // The gap between the first two of them, top to bottom.
        if (all.size() < 2) return {{}, QStringLiteral("only one %1").arg(object)};
        QList<QRect> boxes;
        for (QWidget* each : all) boxes << inRoot(each, root);
        std::ranges::sort(boxes, [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
        return {QString::number(boxes.at(1).top() - boxes.at(0).bottom() - 1), {}};
    }
    if (kind == QLatin1String("property")) {
        QObject* named = findObject(root, object);
        if (!named) return {{}, QStringLiteral("no object %1").arg(object)};
        const QVariant value = named->property(other.toLatin1().constData());
        return {value.typeId() == QMetaType::Bool ? (value.toBool() ? QStringLiteral("true") : QStringLiteral("false")) : value.toString(), {}};
    }
    QWidget* w = findWidget(root, object);
    if (w && kind == QLatin1String("fillAt")) {
        const QImage image = drawn(w);
        const auto coordinate = [](const QString& part, int size) {
            if (part == QLatin1String("mid")) return size / 2;
            const int n = part.toInt();
            return n < 0 ? size + n : n;
        };
        const QPoint at(coordinate(other.section(QLatin1Char(','), 0, 0), image.width()), coordinate(other.section(QLatin1Char(','), 1, 1), image.height()));
        if (!image.rect().contains(at)) return {{}, QStringLiteral("%1 is outside %2").arg(other, object)};
        return {slotName(image.pixelColor(at), w), {}};
    }
    if (!w) {
        // Names of that kind that are there, to tell a renamed widget from a missing one.
        const QString stem = object.section(QLatin1Char('/'), 0, 0).section(QLatin1Char('.'), 0, 0);
        QStringList near;
        for (QWidget* each : root->findChildren<QWidget*>()) {
            if (each->objectName().startsWith(stem) && !near.contains(each->objectName())) near << each->objectName();
        }
        return {{}, QStringLiteral("no widget %1 (there are: %2)").arg(object, near.mid(0, 30).join(QStringLiteral(", ")))};
    }
    QWidget* o = nullptr;
    if (!other.isEmpty()) {
        o = other == QLatin1String("root") ? root : findWidget(root, other);
        if (!o) return {{}, QStringLiteral("no widget %1").arg(other)};
    }
    if (kind == QLatin1String("icon")) return {Icons::nameOf(w), {}};
    if (kind == QLatin1String("gapBelow")) return {QString::number(drawnBox(o, root).top() - drawnBox(w, root).bottom() - 1), {}};
    if (kind == QLatin1String("gapRight")) return {QString::number(drawnBox(o, root).left() - drawnBox(w, root).right() - 1), {}};
    if (kind == QLatin1String("edges")) {
        const QRect a = drawnBox(w, root), b = drawnBox(o, root);
        return {QStringLiteral("%1,%2").arg(a.left() - b.left()).arg(b.right() - a.right()), {}};
    }
    if (kind == QLatin1String("corners")) return {cornerShapes(w), {}};
    if (kind == QLatin1String("ink")) {
        // The palette slot of the most opaque pixel the widget draws.
        return {slotName(strongestPixel(drawn(w)), w), {}};
    }
    if (kind == QLatin1String("vCentred")) {
        const QRect a = inRoot(w, root), b = inRoot(o, root);
        const int twice = (a.top() * 2 + a.height()) - (b.top() * 2 + b.height());
        return {std::abs(twice) <= 2 ? QStringLiteral("yes") : QStringLiteral("off by %1").arg(twice / 2.0), {}};
    }
    if (kind == QLatin1String("font")) return {QStringLiteral("%1,%2").arg(w->font().pixelSize()).arg(w->font().weight()), {}};
    if (kind == QLatin1String("text")) {
        const QColor c = w->palette().color(QPalette::WindowText);
        return {QStringLiteral("%1,%2,%3").arg(w->font().pixelSize()).arg(w->font().weight()).arg(c.alphaF(), 0, 'f', 2), {}};
    }
    if (kind == QLatin1String("iconInk")) {
        auto* button = qobject_cast<QAbstractButton*>(w);
        if (!button || button->icon().isNull()) return {{}, QStringLiteral("%1 shows no icon").arg(object)};
        return {slotName(strongestPixel(button->icon().pixmap(button->iconSize()).toImage()), w), {}};
    }
    if (kind == QLatin1String("linePitch")) {
        auto* edit = qobject_cast<QTextEdit*>(w);
        if (!edit || edit->document()->blockCount() < 2) return {{}, QStringLiteral("%1 is no text box of two lines").arg(object)};
        QAbstractTextDocumentLayout* layout = edit->document()->documentLayout();
        const QTextBlock first = edit->document()->firstBlock();
        const double pitch = layout->blockBoundingRect(first.next()).top() - layout->blockBoundingRect(first).top();
        return {QString::number(pitch, 'f', 1), {}};
    }
    if (kind == QLatin1String("segments")) return {segmentRow(w), {}};
    if (kind == QLatin1String("sameWidth")) {
        const int a = drawnBox(w, root).width(), b = drawnBox(o, root).width();
        return {a == b ? QStringLiteral("equal") : QStringLiteral("%1 and %2").arg(a).arg(b), {}};
    }
    if (kind == QLatin1String("shadowColour")) {
        // The colour of the shadow the widget casts, as a palette slot at an opacity.
        const QObject* cast = w->findChild<QObject*>(QStringLiteral("surfaceShadow"), Qt::FindDirectChildrenOnly);
        const QColor c = cast ? cast->property("color").value<QColor>() : QColor();
        if (!c.isValid()) return {QStringLiteral("no shadow"), {}};
        return {describeColour(c, AppPaletteContext::palette(w)), {}};
    }
    if (kind == QLatin1String("shadowBeside")) {
        // The window drawn with the widget and without it, 3 px outside the middle of its left,
        // right and bottom edges: where they differ, its shadow is seen.
        const QRect box = inRoot(w, root);
        const QImage with = drawn(root);
        w->hide();
        const QImage without = drawn(root);
        w->show();
        QStringList seen;
        for (const QPoint at : {QPoint(box.left() - 3, box.center().y()), QPoint(box.right() + 3, box.center().y()), QPoint(box.center().x(), box.bottom() + 3)})
            seen << (with.rect().contains(at) && with.pixel(at) != without.pixel(at) ? QStringLiteral("yes") : QStringLiteral("no"));
        return {seen.join(QLatin1Char(',')), {}};
    }
    if (kind == QLatin1String("fill")) {
        // The colour drawn 4 px in from the widget's left edge, half way down.
        const QImage image = drawn(w);
        return {describeColour(image.pixelColor(4, image.height() / 2), AppPaletteContext::palette(w)), {}};
    }
    if (kind == QLatin1String("width")) return {QString::number(w->width()), {}};
    if (kind == QLatin1String("height")) return {QString::number(w->height()), {}};
    if (kind == QLatin1String("indentation")) {
        auto* tree = qobject_cast<QTreeView*>(w);
        return tree ? Reading{QString::number(tree->indentation()), {}} : Reading{{}, QStringLiteral("%1 is no tree").arg(object)};
    }
    if (kind == QLatin1String("handle")) {
        auto* sheet = qobject_cast<BottomSheet*>(w);
        if (!sheet || !sheet->content()) return {{}, QStringLiteral("%1 is no sheet with content").arg(object)};
        const QRect h = sheet->handleRect();
        if (h.isNull()) return {QStringLiteral("none"), {}};
        const int below = sheet->content()->mapTo(sheet, QPoint(0, 0)).y() - h.bottom() - 1;
        return {QStringLiteral("%1x%2,%3,%4").arg(h.width()).arg(h.height()).arg(h.top()).arg(below), {}};
    }
    if (kind == QLatin1String("drawnSize")) {
        const QRect box = drawnBox(w, root);
        return {QStringLiteral("%1x%2").arg(box.width()).arg(box.height()), {}};
    }
    if (kind == QLatin1String("size")) return {QStringLiteral("%1x%2").arg(w->width()).arg(w->height()), {}};
    if (kind == QLatin1String("radius")) return {QString::number(cornerRadius(w)), {}};
    if (kind == QLatin1String("margins")) {
        // The room around the widget's drawn box inside the shape `other` draws itself (its whole
        // box when it draws none): left, top, right, bottom.
        const QRect a = drawnBox(w, root);
        const Shape shape = shapeOf(o, false);
        const QRect b = shape.box.isEmpty() || shape.fill == 0 ? drawnBox(o, root) : shape.box.translated(inRoot(o, root).topLeft());
        return {QStringLiteral("%1,%2,%3,%4").arg(a.left() - b.left()).arg(a.top() - b.top()).arg(b.right() - a.right()).arg(b.bottom() - a.bottom()), {}};
    }
    if (kind == QLatin1String("insetX")) {
        // From the root's left edge to the drawn box, and from the box to the root's right edge.
        const QRect box = drawnBox(w, root);
        return {QStringLiteral("%1,%2").arg(box.left()).arg(root->width() - 1 - box.right()), {}};
    }
    if (kind == QLatin1String("tileGap")) {
        // The drawn category tiles of a grid: the gap from the first to the one on its right, and
        // from the first to the one below it.
        QList<QRect> boxes;
        for (auto* tile : w->findChildren<CategoryCoverTile*>()) {
            if (tile->isVisible()) boxes << drawnBox(tile, root);
        }
        for (auto* tile : w->findChildren<DeckTile*>()) {
            if (tile->isVisible()) boxes << drawnBox(tile, root);
        }
        for (auto* tile : w->findChildren<GoalDeckTile*>()) {
            if (tile->isVisible()) boxes << drawnBox(tile, root);
        }
        for (auto* card : w->findChildren<LibraryDeckCard*>()) {
            if (card->isVisible()) boxes << drawnBox(card, root);
        }
        if (boxes.size() < 2) return {{}, QStringLiteral("%1 shows %2 tile(s)").arg(object).arg(boxes.size())};
        std::ranges::sort(boxes, [](const QRect& a, const QRect& b) { return std::pair(a.top(), a.left()) < std::pair(b.top(), b.left()); });
        const QRect first = boxes.first();
        QString right = QStringLiteral("-"), below = QStringLiteral("-");
        for (const QRect& b : boxes) {
            if (b.top() == first.top() && b.left() > first.right() && right == QLatin1String("-")) right = QString::number(b.left() - first.right() - 1);
            if (b.left() == first.left() && b.top() > first.bottom() && below == QLatin1String("-")) below = QString::number(b.top() - first.bottom() - 1);
        }
        return {right + QLatin1Char(',') + below, {}};
    }
    return {{}, QStringLiteral("unknown kind %1").arg(kind)};
}

// The found value against the expected one, whose "*" parts match anything.
bool matches(const QString& found, const QString& expected) {
    if (!expected.contains(QLatin1Char('*'))) return found == expected;
    const QStringList f = found.split(QLatin1Char(',')), e = expected.split(QLatin1Char(','));
    if (f.size() != e.size()) return false;
    for (qsizetype i = 0; i < e.size(); ++i) {
        if (e[i] != QLatin1String("*") && e[i] != f[i]) return false;
    }
    return true;
}

struct ConstantRow {
    const char* scene;
    const char* object;
    const char* kind;
    const char* other;
    const char* expected;
    int forms = 3;  // 1 compact, 2 wide, 3 both
};
constexpr int kCompact = 1, kWide = 2, kBoth = 3;

// The constants, by scene. Icons by their font names; gaps in pixels.
const QList<ConstantRow>& constantRows() {
    static const QList<ConstantRow> rows{
        // The signed-in shell's destinations (Home selected).
        {"shell", "shell.bottomBar.destinations", "icon", "",
         "home,storefront_outlined,dashboard_outlined,auto_awesome_outlined,admin_panel_settings_outlined,tune_outlined", kCompact},
        {"shell", "shell.rail.destinations", "icon", "",
         "home,storefront_outlined,dashboard_outlined,auto_awesome_outlined,admin_panel_settings_outlined,tune_outlined", kWide},

        // The progress card over the shell: a local generation; a backend job, with its cancel button.
        {"shell", "progressCard.icon", "icon", "", "auto_awesome_outlined"},
        {"progress.remote", "progressCard.icon", "icon", "", "cloud_sync"},
        {"progress.remote", "progressCard.cancelButton", "icon", "", "close"},
        {"shell", "progressCard", "radius", "", "16"},
        {"shell", "progressCard.icon", "margins", "progressCard", "16,*,*,*"},
        {"progress.remote", "progressCard.cancelButton", "size", "", "28x28"},
        // The card and the chip row stand on the page's side insets, their shadows seen beside
        // and below them.
        {"shell", "progressCard", "insetX", "", "16,16"},
        {"shell", "progressTabs", "insetX", "", "16,16"},
        {"shell", "progressTabs", "gapBelow", "progressCard", "8"},
        {"shell", "progressCard", "shadowBeside", "", "yes,yes,yes"},
        {"shell", "progressTabs", "shadowBeside", "", "yes,yes,yes"},
        // The wide shell's rail: a 220 px panel with 20 px around it.
        {"shell", "shell.rail", "width", "", "260", kWide},

        // Sign-in screen (a demo build).
        {"signIn", "signIn.demoButton", "icon", "", "bolt"},
        {"signIn", "signIn.togglePassword", "icon", "", "visibility"},
        {"signIn", "signIn.googleButton", "icon", "", "account_circle"},
        {"signIn", "signIn.appleButton", "icon", "", "apple"},
        {"signIn", "signIn.card", "radius", "", "24"},
        {"signIn", "signIn.demoButton", "margins", "signIn.card", "24,*,24,*"},

        // Account page.
        {"account", "account.back", "icon", "", "arrow_back"},
        {"account", "account.email", "icon", "", "mail"},
        {"account", "account.role", "icon", "", "verified"},
        {"account", "account.tokens", "icon", "", "account_balance_wallet"},
        {"account", "account.spend", "icon", "", "receipt"},
        {"account", "account.type", "icon", "", "shield"},
        {"account", "account.userId", "icon", "", "fingerprint"},
        {"account", "account.logOut", "icon", "", "logout"},
        {"account", "account.delete", "icon", "", "delete"},
        {"account", "account.details", "radius", "", "22"},
        {"account", "account.email", "margins", "account.details", "20,*,20,*"},

        // Settings tab.
        {"settings", "settings.save", "icon", "", "save"},
        {"settings", "settings.theme", "icon", "", "light_mode,dark_mode"},
        {"settings", "settings.ai.row.text", "icon", "", "auto_awesome_outlined"},
        {"settings", "settings.ai.row.images", "icon", "", "image"},
        {"settings", "settings.ai.row.voice", "icon", "", "graphic_eq"},
        {"settings", "settings.ai.row.difficulty", "icon", "", "stacked_bar_chart"},
        {"settings", "settings.study.row.goal", "icon", "", "flag"},
        {"settings", "settings.study.row.autoAdvance", "icon", "", "timer"},
        {"settings", "settings.account.row.user", "icon", "", "person"},
        {"settings", "settings.account.row.role", "icon", "", "verified"},
        {"settings", "settings.account.ownerId", "icon", "", "key"},
        {"settings", "settings.cloud.row", "icon", "", "cloud_queue"},
        {"settings", "settings.storage.row.clear", "icon", "", "delete_sweep"},
        {"settings", "settings.ownerMode.row.undercover", "icon", "", "visibility"},
        {"settings", "settings.updates.row.check", "icon", "", "system_update"},
        {"settings", "settings.updates.forceRow", "icon", "", "bolt"},
        {"settings", "settings.updates.diagnosticsRow", "icon", "", "monitor_heart"},
        {"settings", "settings.updates.row.changelog", "icon", "", "article"},
        {"settings", "settings.admin.row", "icon", "", "cloud"},
        {"settings", "settings.ai", "radius", "", "22"},
        // "Default difficulty": a drop-down without a fill, border or underline.
        {"settings", "settings.ai.difficulty", "fillAt", "mid,0", "nothing"},
        {"settings", "settings.ai.difficulty", "fillAt", "mid,-1", "nothing"},
        {"settings", "settings.ai.difficulty", "fillAt", "1,mid", "nothing"},
        {"settings", "settings.ai.row.text", "margins", "settings.ai", "20,*,20,*"},

        // How-to guide (first step: the Studio).
        {"howto", "howTo.close", "icon", "", "close"},
        {"howto", "howTo.stepCard", "radius", "", "24"},
        {"howto", "howTo.page.studio/howTo.stepIcon", "margins", "howTo.page.studio/howTo.stepCard", "24,24,*,*"},
        {"howto", "howTo.page.studio/howTo.stepIcon", "icon", "", "auto_awesome_outlined"},
        {"howto", "howTo.page.browse/howTo.stepIcon", "icon", "", "storefront_outlined"},
        {"howto", "howTo.page.library/howTo.stepIcon", "icon", "", "dashboard_outlined"},
        {"howto", "howTo.page.review/howTo.stepIcon", "icon", "", "style_outlined"},
        {"howto", "howTo.page.settings/howTo.stepIcon", "icon", "", "tune_outlined"},

        // Home: header, add-goal panel, goal cards.
        {"home", "home.refresh", "icon", "", "refresh"},
        {"home", "home.addGoal", "icon", "", ""},
        {"home", "home.goalCard.ready/home.removeGoal", "icon", "", "close"},
        {"home", "home.goalCard.ready/home.review", "icon", "", "play_arrow"},
        {"home", "home.goalCard.waiting/home.review", "icon", "", "schedule"},
        {"home", "home.goalCard.ready/home.deckArt", "corners", "", "round,round,square,square"},
        {"home", "home.goalCard.ready", "radius", "", "22"},
        {"home", "home.goalCard.ready/home.deckTile", "drawnSize", "", "168x168"},
        {"home", "home.goalCard.ready/home.deckTile", "radius", "", "20"},
        {"home", "home.goalCard.ready/home.feed", "tileGap", "", "12,-"},
        {"home", "home.goalCard.ready/home.removeGoal", "margins", "home.goalCard.ready", "*,*,18,*"},

        // Category path editor: 8 px after the path field and 8 px before the subcategory row,
        // chips or not.
        {"pathEditor.empty", "categoryPathEditor.pathBox", "gapBelow", "categoryPathEditor.subcategoryBox", "16"},
        {"pathEditor.path", "categoryPathEditor.pathBox", "gapBelow", "categoryPathEditor.chips", "8"},
        {"pathEditor.path", "categoryPathEditor.chips", "gapBelow", "categoryPathEditor.subcategoryBox", "8"},
        {"pathEditor.empty", "categoryPathEditor.add", "icon", "", "add"},

        // Library: counts, deck card, the actions sheet of a mirrored deck, the category tiles.
        {"library", "library.searchIcon", "icon", "", "search"},
        {"library", "library.stat.decks/stat.icon", "icon", "", "layers"},
        {"library", "library.stat.cards/stat.icon", "icon", "", "style"},
        {"library", "library.stat.ai/stat.icon", "icon", "", "auto_awesome"},
        {"library", "deck.review", "icon", "", "play_arrow"},
        {"library", "deck.delete", "icon", "", "delete"},
        {"library", "deck.actions", "icon", "", "settings"},
        {"library", "deckActions.addCards", "icon", "", "auto_awesome"},
        {"library", "deckActions.quickGenerate", "icon", "", "bolt"},
        {"library", "deckActions.sync", "icon", "", "cloud_upload"},
        {"library", "deckActions.open", "icon", "", "book"},
        {"library", "deckActions.bilingual.segments", "segments", "", "3 in 1 row(s), 36 high, equal widths"},
        {"library", "deckActions.bilingual.segments", "corners", "", "round,round,round,round"},
        {"library", "library.deck", "radius", "", "20"},
        {"library", "deckActions", "radius", "", "20"},
        {"library", "deckActions", "handle", "", "36x4,8,8"},
        {"library", "deckActions.bilingual.segments", "margins", "deckActions.bilingual", "16,8,16,8"},
        // Measured against the sheet: the toggle 16 from its sides and 8 below the handle's 8; the
        // body (whose last 8 are the room under the tiles) reaches the sheet's sides and bottom.
        {"library", "deckActions.bilingual.segments", "margins", "deckActions", "16,28,16,*"},
        {"library", "deckActions.body", "margins", "deckActions", "0,20,0,0"},
        {"library.categories", "library.categoryGrid", "tileGap", "", "12,12"},
        {"library.empty", "library.goToStudio", "icon", "", "auto_awesome"},

        // Review: the card as wide as the rows beside it.
        {"review", "review.audioOn", "icon", "", "equalizer"},
        {"review", "review.cardAudio", "icon", "", "equalizer"},
        {"review", "review.back", "icon", "", "arrow_back"},
        {"review", "review.cardStage", "edges", "review.header", "0,0"},
        {"review", "review.cardStage", "insetX", "", "20,20", kCompact},
        {"review", "review.cardStage", "insetX", "", "40,40", kWide},
        {"review", "review.cardStage", "edges", "review.ratingBar", "0,0"},
        // The rating bar under the answer: four equal segments 40 high in one row.
        {"review", "review.ratingBar", "segments", "", "4 in 1 row(s), 40 high, equal widths"},

        // Deck page, its access panel and the export sheet.
        {"detail", "detail.back", "icon", "", "arrow_back"},
        {"detail", "detail.exportPdf", "icon", "", "picture_as_pdf"},
        {"detail", "detail.promptLog", "icon", "", "receipt"},
        {"detail", "detail.reveal", "icon", "", "visibility"},
        {"detail", "detail.cardAudio", "icon", "", "graphic_eq"},
        {"detail", "detail.deleteCard", "icon", "", "delete"},
        {"detail", "detail.editCard", "icon", "", "edit"},
        {"detail", "detail.access.visibility", "icon", "", "visibility"},
        {"detail", "detail.access.rating", "icon", "", "star"},
        {"detail", "detail.access.userRating", "icon", "", "person"},
        {"detail", "detail.access.share", "icon", "", "person_add"},
        {"detail", "detail.access.rate", "icon", "", "star"},
        {"detail", "detail.access.report", "icon", "", "report"},
        {"detail", "detail.access", "radius", "", "20"},
        {"pdf", "pdfSheet.layout", "icon", "", "portrait,grid_view"},
        {"pdf", "pdfSheet.content", "icon", "", "description,translate"},
        {"pdf", "pdfSheet.preview", "icon", "", "visibility"},
        {"pdf", "pdfSheet.export", "icon", "", "picture_as_pdf"},
        {"pdf", "pdfSheet.close", "icon", "", "close"},
        {"pdf", "pdfSheet.preview", "gapRight", "pdfSheet.export", "12"},
        {"pdf", "pdfSheet", "radius", "", "24"},
        {"pdf", "pdfSheet", "handle", "", "none"},
        {"pdf", "pdfSheet", "margins", "root", "16,*,16,16", kCompact},
        // The preview page: a close button in its bar, the pages at most 900 wide.
        {"pdf.preview", "pdfPreview.close", "icon", "", "close"},
        {"pdf.preview", "pdfPreview.view", "width", "", "900", kWide},
        // The prompt log viewer: a 680 wide box rounded 24 with 24 inside; each request in a box
        // rounded 16 with 12 inside, 12 below it.
        {"promptLog", "promptLog.close", "icon", "", "close"},
        {"promptLog", "promptLog.copyAll", "icon", "", "content_copy"},
        {"promptLog", "promptLog/promptLog.copy", "allIcons", "", "content_copy,content_copy"},
        {"promptLog", "promptLog", "width", "", "680", kWide},
        {"promptLog", "promptLog", "radius", "", "24"},
        {"promptLog", "promptLog.title", "margins", "promptLog", "24,24,*,*"},
        {"promptLog", "promptLog.item", "radius", "", "16"},
        {"promptLog", "promptLog.itemTitle", "margins", "promptLog.item", "12,12,*,*"},
        {"promptLog", "promptLog.copy", "margins", "promptLog.item", "*,12,12,*"},
        {"promptLog", "promptLog/promptLog.item", "rowGap", "", "12"},

        // Browse: the header, the search row right under it, and the goal tiles 12 px apart.
        {"browse", "browse.refresh", "icon", "", "refresh"},
        {"browse", "browse.searchIcon", "icon", "", "search"},
        {"browse", "browse.tryAgain", "icon", "", "refresh"},
        {"browse", "browse.category:languages/categoryTile.badge", "icon", "", "add"},
        {"browse", "browse.header/browse.title", "gapRight", "browse.refresh", "8", kCompact},
        {"browse", "browse.header", "gapBelow", "browse.searchRow", "0"},
        {"browse", "browse.categoryGrid", "tileGap", "", "12,12"},
        {"browse", "browse.categoryGrid", "edges", "browse.header", "0,0"},

        // Browse, a goal's decks: study on a deck to fetch, a check on the one in the library, in
        // a 28 px button 10 from the tile's right and 8 from its bottom; tiles rounded 20, 12 apart.
        {"browse.deckSheet", "browse.deck:d-1/browse.deckStudy", "icon", "", "play_circle_outline"},
        {"browse.deckSheet", "browse.deck:d-2/browse.deckStudy", "icon", "", "check_circle"},
        {"browse.deckSheet", "browse.deck:d-1/browse.deckStudy", "size", "", "28x28"},
        {"browse.deckSheet", "browse.deck:d-1/browse.deckStudy", "margins", "browse.deck:d-1", "*,*,10,8"},
        {"browse.deckSheet", "browse.deck:d-1", "radius", "", "20"},
        {"browse.deckSheet", "browse.deckGrid", "tileGap", "", "12,12", kCompact},
        {"browse.deckSheet", "browse.deckGrid", "tileGap", "", "12,-", kWide},
        // The owner's deck sheet: twelve actions, the two deletions in coral; the visibility choice.
        {"browse.deckSheet", "browse.deckSheet/owner.row", "allIcons", "",
         "edit,tune,auto_fix_high,translate,school,visibility,palette,rule,notes,refresh,delete_outline,delete_forever"},
        {"browse.deckSheet", "browse.deckSheet/owner.rowIcon#1", "ink", "", "ink"},
        {"browse.deckSheet", "browse.deckSheet/owner.rowIcon#11", "ink", "", "coral"},
        {"browse.deckSheet", "browse.deckSheet/owner.rowIcon#12", "ink", "", "coral"},
        {"browse.visibilitySheet", "browse.visibilitySheet/owner.row", "allIcons", "", "lock,public"},
        // The owner's goal sheet: one deletion, in coral.
        {"browse.categorySheet", "browse.categorySheet/owner.row", "allIcons", "", "delete"},
        {"browse.categorySheet", "browse.categorySheet/owner.rowIcon", "ink", "", "coral"},

        // Surfaces placed by their own geometry: the gaps and sizes between them, their shadows
        // outside.
        {"signIn", "signIn.card", "insetX", "", "24,24", kCompact},
        {"signIn", "signIn.card", "insetX", "", "410,410", kWide},
        {"signIn", "signIn.magicLinkButton", "sameWidth", "signIn.resetButton", "equal"},
        {"account", "account.header", "gapBelow", "account.details", "24"},
        {"account", "account.details", "gapBelow", "account.session", "20"},
        {"account", "account.session", "gapBelow", "account.danger", "20"},
        {"account", "account.details", "insetX", "", "20,20", kCompact},
        {"settings", "settings.header", "gapBelow", "settings.appearance", "24"},
        {"settings", "settings.appearance", "gapBelow", "settings.ai", "20"},
        {"settings", "settings.appearance", "gapRight", "settings.study", "24", kWide},
        {"home", "home.goalCard.ready/home.feed", "height", "", "168"},
        {"home", "home.goalCard.ready/home.recommendations", "height", "", "132"},
        {"home", "home.goalCard.ready/home.suggestions", "height", "", "132"},
        {"home", "home.goalCard.ready/home.feed", "gapBelow", "home.goalCard.ready/home.recommendedHeading", "12"},
        {"home", "home.goalCard.ready/home.recommendations", "gapBelow", "home.goalCard.ready/home.suggestionsHeading", "12"},
        {"home", "home.goalCard.ready/home.deckTile", "shadowColour", "", "shadow@5%"},
        {"library.decks", "library.deckGrid", "tileGap", "", "12,12", kCompact},
        {"library.decks", "library.deckGrid", "tileGap", "", "12,-", kWide},
        {"library.categories", "library.categoryGrid", "tileGap", "", "12,12"},
        {"expansion", "expansion.summary", "margins", "expansionDialog", "24,*,24,*"},
        {"expansion", "expansion.generate", "margins", "expansionDialog", "*,*,24,24"},
        {"detail", "detail.access", "gapBelow", "detail.viewer", "24"},
        {"detail", "detail.cardStage", "edges", "detail.viewer", "0,0"},
        {"detail", "detail.cardStage", "gapBelow", "detail.hint", "12"},
        {"detail", "detail.viewer", "gapBelow", "detail.previous", "20"},
        {"detail", "detail.cardAudio", "fill", "", "surface@95%"},
        {"detail", "detail.cardAudio", "shadowColour", "", "shadow@20%"},

        // Studio.
        {"studio", "studio.deckType.bilingual", "icon", "", "translate"},
        {"studio", "studio.deckType.termDefinition", "icon", "", "menu_book"},
        {"studio", "studio.textSwitch", "icon", "", "auto_awesome"},
        {"studio", "studio.imageSwitch", "icon", "", "image"},
        {"studio", "studio.voiceSwitch", "icon", "", "graphic_eq"},
        {"studio", "studio.deckType.bilingual", "gapRight", "studio.deckType.termDefinition", "12"},
        {"studio", "studio.deckType.bilingual", "height", "", "190", kCompact},

        // Console: the cards' header actions, the planner, content tools, generation, backend.
        {"console.content", "admin.cardAction.deckCatalog", "icon", "", "refresh"},
        {"console.generation", "admin.cardAction.appConfiguration", "icon", "", "refresh"},
        {"console.analytics", "admin.cardAction.analytics", "icon", "", "refresh"},
        {"console.overview", "adminAi.backendRow", "icon", "", "cloud"},
        {"console.overview", "adminAi.draft", "icon", "", "auto_awesome"},
        {"console.content", "admin.previews.backfill", "icon", "", "auto_awesome"},
        {"console.content", "admin.covers.saveStyle", "icon", "", "save"},
        {"console.content", "admin.covers.generate", "icon", "", "auto_awesome"},
        {"console.content", "admin.covers.stop", "icon", "", "stop"},
        {"console.content", "admin.covers.load", "icon", "", "refresh"},
        {"console.content", "admin.topicAdvisor.save", "icon", "", "save"},
        {"console.content", "admin.topicAdvisor.analyze", "icon", "", "auto_awesome"},
        {"console.content", "admin.slot.masterLanguageBackfill/admin.masters.run", "icon", "", "translate"},
        {"console.content", "admin.slot.regenerateLanguageVariants/admin.masters.run", "icon", "", "autorenew"},
        {"console.content", "admin.slot.masterDomainCleanup/admin.masters.analyze", "icon", "", "auto_awesome"},
        {"console.content", "admin.slot.masterDomainCleanup/admin.masters.apply", "icon", "", "check_circle_outline"},
        {"console.content", "admin.slot.syncMasterCategories/admin.masters.run", "icon", "", "auto_fix_high"},
        {"console.content", "admin.slot.categoryDomains/admin.masters.run", "icon", "", "auto_fix_high_outlined"},
        {"console.content", "admin.slot.resetDomainCache/admin.masters.run", "icon", "", "refresh"},
        {"console.content", "admin.grammar.save", "icon", "", "save"},
        {"console.content", "admin.grammar.load", "icon", "", "refresh"},
        {"console.content", "admin.grammar.runAudit", "icon", "", "fact_check"},
        {"console.content", "admin.grammar.loadIssues", "icon", "", "refresh"},
        {"console.content", "admin.categoryAi.pills", "icon", "", "insights,auto_awesome"},
        {"console.content", "admin.policy.savePrompt", "icon", "", "save"},
        {"console.content", "admin.policy.load", "icon", "", "refresh"},
        {"console.content", "admin.policy.addRule", "icon", "", "add"},
        {"console.content", "admin.policyTest.test", "icon", "", "science"},
        {"console.generation", "admin.config.save", "icon", "", "save"},
        {"console.backend", "admin.worker.refresh", "icon", "", "refresh"},
        {"console.backend", "admin.worker.start", "icon", "", "play_arrow"},
        {"console.backend", "admin.worker.stop", "icon", "", "stop"},
        {"console.backend", "admin.worker.latency", "icon", "", "timer"},
        {"console.backend", "admin.queue.refresh", "icon", "", "refresh"},
        {"console.backend", "admin.backend.defaults", "icon", "", "refresh"},
        {"console.backend", "admin.backend.apply", "icon", "", "save"},
        // Users and reports: a person on each user row, a report in coral on each report row.
        {"console.users", "admin.users.row/admin.rowIcon", "icon", "", "person"},
        {"console.users", "admin.reports.row/admin.rowIcon", "icon", "", "report"},
        {"console.users", "admin.reports.row/admin.rowIcon", "ink", "", "coral"},
        {"console.userActions", "admin.userActions.entry", "allIcons", "",
         "visibility,manage_accounts,tune,restart_alt,cloud_off,lock,logout,password,delete"},

        // Console, Admin AI: the plan's approve button, and "Working..." while a task is planned.
        {"console.adminAi", "adminAi.approve", "icon", "", "play_arrow"},
        {"console.adminAi", "adminAi.draft", "icon", "", "sync"},
        // Console, deck catalogue: each deck row's edit and delete, in a box 220 high, categories
        // indented 12 per level.
        {"console.content", "admin.catalog.edit", "icon", "", "edit"},
        {"console.content", "admin.catalog.delete", "icon", "", "delete"},
        {"console.content", "admin.catalog.box", "height", "", "220"},
        {"console.content", "admin.catalog.tree", "indentation", "", "12"},
        // Console, category advice: a sparkle on a new category, a tree on an expansion, insights
        // on the assessment.
        {"categoryAdvice", "admin.categoryAi.newCategory", "allIcons", "", "auto_awesome"},
        {"categoryAdvice", "admin.categoryAi.expansion", "allIcons", "", "account_tree"},
        {"categoryAdvice", "admin.categoryAi.assessment", "allIcons", "", "insights"},
        // Console, topic policy: a rule row's edit and delete, a decision row's delete; rules in a
        // box 220 high and decisions in one 200 high, rows 8 apart.
        {"policyGrammar", "admin.policy.rule.edit", "icon", "", "edit"},
        {"policyGrammar", "admin.policy.rule.delete", "icon", "", "delete"},
        {"policyGrammar", "admin.policy.decision.delete", "icon", "", "delete"},
        {"policyGrammar", "admin.policy.rules", "height", "", "220"},
        {"policyGrammar", "admin.policy.decisions", "height", "", "200"},
        {"policyGrammar", "admin.policy.rules/admin.policy.row", "rowGap", "", "8"},
        // Console, grammar coverage: an entry's edit and delete, an issue's two marks, a result's
        // exclusion; entries in a box 240 high and issues in one 260 high, rows 10 apart.
        {"policyGrammar", "admin.grammar.entry.edit", "icon", "", "edit"},
        {"policyGrammar", "admin.grammar.entry.delete", "icon", "", "delete"},
        {"policyGrammar", "admin.grammar.markSupported", "icon", "", "check_circle"},
        {"policyGrammar", "admin.grammar.markUnsupported", "icon", "", "block"},
        {"policyGrammar", "admin.grammar.exclude", "icon", "", "remove_circle"},
        {"policyGrammar", "admin.grammar.entries", "height", "", "240"},
        {"policyGrammar", "admin.grammar.issues", "height", "", "260"},
        {"policyGrammar", "admin.grammar.entries/admin.grammar.entry", "rowGap", "", "10"},
        {"policyGrammar", "admin.grammar.issues/admin.grammar.issue", "rowGap", "", "10"},

        // Console: topic coverage.
        {"topicAdvisor", "admin.topicAdvisor.clear", "icon", "", "clear_all"},
        {"topicAdvisor", "admin.topicAdvisor.dismiss", "icon", "", "clear"},
        {"topicAdvisor", "admin.topicAdvisor.run", "icon", "", "play_arrow"},

        // Wrapping rows, fields, styles and names read strictly.
        // Console, grammar coverage: controls 12 apart and centred in their row; the error line bold.
        {"policyGrammar", "admin.grammar.language", "gapRight", "admin.grammar.domain", "12", kWide},
        {"policyGrammar", "admin.grammar.save", "gapRight", "admin.grammar.load", "12", kWide},
        {"policyGrammar", "admin.grammar.limit", "gapRight", "admin.grammar.auditLanguage", "12", kWide},
        {"policyGrammar", "admin.grammar.save", "vCentred", "admin.grammar.supported", "yes", kWide},
        {"policyGrammar", "admin.grammar.runAudit", "vCentred", "admin.grammar.forceAi", "yes", kWide},
        {"policyGrammar", "admin.grammar.error", "font", "", "12,700"},
        // Console, topic policy: the row buttons are named, without tooltips.
        {"policyGrammar", "admin.policy.rule.edit", "property", "toolTip", ""},
        {"policyGrammar", "admin.policy.rule.edit", "property", "accessibleName", "Edit"},
        {"policyGrammar", "admin.policy.rule.delete", "property", "toolTip", ""},
        {"policyGrammar", "admin.policy.rule.delete", "property", "accessibleName", "Delete"},
        // Console, language masters: controls 12 apart, canonical domains 8 apart, bold error lines.
        {"console.content", "admin.slot.resetDomainCache/admin.masters.language", "gapRight",
         "admin.slot.resetDomainCache/admin.masters.skill", "12", kWide},
        {"console.content", "admin.masters.error", "font", "", "12,700"},
        {"masters.normalization", "admin.masters.canonical#1", "gapRight", "admin.masters.canonical#2", "8"},
        // Console, deck catalogue: the search field at the labelled fields' 240, no clear button.
        {"console.content", "admin.catalog.search", "width", "", "240"},
        {"console.content", "admin.catalog.search", "property", "clearButtonEnabled", "false"},
        // Console: the two guidance fields at 240.
        {"topicAdvisor", "admin.topicAdvisor.guidance", "width", "", "240"},
        {"categoryAdvice", "admin.categoryAi.guidance", "width", "", "240"},
        // Console: the selected tab's capsule in canvas; the cards' expand button named, no tooltip.
        {"console.overview", "admin.tabs", "fillAt", "10,mid", "canvas"},
        {"console.overview", "admin.cardExpand", "property", "toolTip", ""},
        {"console.overview", "admin.cardExpand", "property", "accessibleName", "Collapse"},
        // Console, backend queue: filter chips 8 apart, the selected one in canvas with a line border.
        {"console.backend", "admin.queue.filter.Active", "gapRight", "admin.queue.filter.Queued", "8"},
        {"console.backend", "admin.queue.filter.Active", "fillAt", "6,mid", "canvas"},
        {"console.backend", "admin.queue.filter.Active", "fillAt", "mid,0", "line"},
        // Console, users and reports: two users in a box 2 × 56 high, two reports in one 2 × 64.
        {"console.users", "admin.users.box", "height", "", "112"},
        {"console.users", "admin.reports.box", "height", "", "128"},
        // How-to guide: the flow's subtitle small and pale, a step's tab label in the label style.
        {"howto", "howTo.subtitle", "text", "", "12,400,0.60"},
        {"howto", "howTo.tabLabel", "text", "", "14,500,1.00"},
        // Deck page: the Report text button's icon in its label's colour; prompt bodies 1.4 × 12.
        {"accessPanel", "detail.access.report", "iconInk", "", "ink"},
        {"promptLog", "promptLog.body", "linePitch", "", "16.8", kWide},
        // Home: the goal count under the right-aligned "Add goal".
        {"home", "home.addGoal", "gapBelow", "home.goalsUsed", "12"},
        {"home", "home.addGoal", "edges", "home.goalField", "*,0"},
        // Review: back and audio named, without tooltips.
        {"review", "review.back", "property", "toolTip", ""},
        {"review", "review.back", "property", "accessibleName", "Back"},
        {"review", "review.cardAudio", "property", "toolTip", ""},
        {"review", "review.cardAudio", "property", "accessibleName", "Play audio"},
        // Sign-in: the password toggle without a tooltip; "or" in the plain small text.
        {"signIn", "signIn.togglePassword", "property", "toolTip", ""},
        {"signIn", "signIn.or", "text", "", "12,400,1.00"},
    };
    return rows;
}

}  // namespace

class TestDrawnConstants final : public QObject {
    Q_OBJECT

    QHash<QString, std::shared_ptr<SceneBase>> m_scenes;

    std::shared_ptr<SceneBase> build(const QString& scene, int width) {
        if (scene == QLatin1String("shell")) return std::make_shared<ShellScene>(width);
        if (scene == QLatin1String("progress.remote")) return std::make_shared<RemoteProgressScene>(width);
        if (scene == QLatin1String("account")) return std::make_shared<AccountScene>(width);
        if (scene == QLatin1String("signIn")) return std::make_shared<SignInScene>(width);
        if (scene == QLatin1String("settings")) return std::make_shared<SettingsScene>(width);
        if (scene == QLatin1String("howto")) return std::make_shared<HowToScene>(width);
        if (scene == QLatin1String("home")) return std::make_shared<HomeScene>(width);
        if (scene == QLatin1String("pathEditor.empty")) return std::make_shared<PathEditorScene>(width, false);
        if (scene == QLatin1String("pathEditor.path")) return std::make_shared<PathEditorScene>(width, true);
        if (scene == QLatin1String("library")) return std::make_shared<LibraryScene>(width, false);
        if (scene == QLatin1String("library.categories")) return std::make_shared<LibraryScene>(width, true);
        if (scene == QLatin1String("library.decks")) return std::make_shared<LibraryScene>(width, false, true);
        if (scene == QLatin1String("expansion")) return std::make_shared<ExpansionScene>(width);
        if (scene == QLatin1String("library.empty")) return std::make_shared<EmptyLibraryScene>(width);
        if (scene == QLatin1String("review")) return std::make_shared<ReviewScene>(width);
        if (scene == QLatin1String("detail")) return std::make_shared<DeckDetailScene>(width, DetailView::page);
        if (scene == QLatin1String("pdf")) return std::make_shared<DeckDetailScene>(width, DetailView::pdfSheet);
        if (scene == QLatin1String("pdf.preview")) return std::make_shared<DeckDetailScene>(width, DetailView::pdfPreview);
        if (scene == QLatin1String("promptLog")) return std::make_shared<DeckDetailScene>(width, DetailView::promptLog);
        if (scene == QLatin1String("browse")) return std::make_shared<BrowseScene>(width);
        if (scene == QLatin1String("browse.deckSheet")) return std::make_shared<BrowseScene>(width, BrowseView::deckSheet);
        if (scene == QLatin1String("browse.visibilitySheet")) return std::make_shared<BrowseScene>(width, BrowseView::visibilitySheet);
        if (scene == QLatin1String("browse.categorySheet")) return std::make_shared<BrowseScene>(width, BrowseView::categorySheet);
        if (scene == QLatin1String("console.adminAi")) return std::make_shared<AdminAiScene>(width);
        if (scene == QLatin1String("console.content")) return std::make_shared<CatalogueScene>(width);
        if (scene == QLatin1String("categoryAdvice")) return std::make_shared<CategoryAdviceScene>(width);
        if (scene == QLatin1String("policyGrammar")) return std::make_shared<PolicyGrammarScene>(width);
        if (scene == QLatin1String("studio")) return std::make_shared<StudioScene>(width);
        if (scene == QLatin1String("topicAdvisor")) return std::make_shared<TopicAdvisorScene>(width);
        if (scene == QLatin1String("masters.normalization")) return std::make_shared<MastersNormalizationScene>(width);
        if (scene == QLatin1String("accessPanel")) return std::make_shared<AccessPanelScene>(width);
        if (scene == QLatin1String("console.users")) return std::make_shared<UsersScene>(width, false);
        if (scene == QLatin1String("console.userActions")) return std::make_shared<UsersScene>(width, true);
        const QHash<QString, AdminTab> tabs{{QStringLiteral("console.overview"), AdminTab::overview},
                                            {QStringLiteral("console.generation"), AdminTab::generation},
                                            {QStringLiteral("console.backend"), AdminTab::backend},
                                            {QStringLiteral("console.analytics"), AdminTab::analytics}};
        if (tabs.contains(scene)) return std::make_shared<ConsoleScene>(width, tabs.value(scene));
        return nullptr;
    }

    // Scenes are built once per width class and kept for the rows that follow; only one is kept
    // alive at a time beyond the current one, as rows come grouped by scene.
    SceneBase* scene(const QString& name, bool wide) {
        const QString key = name + (wide ? QStringLiteral("@wide") : QStringLiteral("@compact"));
        if (!m_scenes.contains(key)) {
            m_scenes.clear();
            m_scenes.insert(key, build(name, wide ? kWideWidth : kCompactWidth));
        }
        return m_scenes.value(key).get();
    }

private Q_SLOTS:
    void initTestCase() {
        Motion::setReducedOverride(true);
        // The widgets as the application draws them: its style sheet and typefaces.
        ThemeApplier::apply(AppTheme::light());
        ApiConfig::setValues({});
        if (!QFile::exists(Icons::installedFontPath())) QSKIP("the icon font is not installed (scripts/setup installs it)");
    }
    void cleanupTestCase() { m_scenes.clear(); }

    void constants_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("expected");
        // Rows grouped by width and scene (scenes in the order they first come in the table), so
        // that each scene is built once per width.
        QStringList sceneOrder;
        for (const ConstantRow& row : constantRows()) {
            if (!sceneOrder.contains(QLatin1String(row.scene))) sceneOrder << QString::fromLatin1(row.scene);
        }
        for (const bool wide : {false, true}) {
            for (const QString& sceneName : std::as_const(sceneOrder)) {
                for (const ConstantRow& row : constantRows()) {
                    if (sceneName != QLatin1String(row.scene) || !(row.forms & (wide ? kWide : kCompact))) continue;
                    QTest::addRow("%s %s %s %s%s%s", row.scene, wide ? "wide" : "compact", row.object, row.kind, *row.other ? " " : "",
                                  row.other)
                        << QString::fromLatin1(row.scene) << wide << QString::fromUtf8(row.object) << QString::fromLatin1(row.kind)
                        << QString::fromUtf8(row.other) << QString::fromLatin1(row.expected);
                }
            }
        }
    }

    void constants() {
        QFETCH(QString, scene);
        QFETCH(bool, wide);
        QFETCH(QString, object);
        QFETCH(QString, kind);
        QFETCH(QString, other);
        QFETCH(QString, expected);
        SceneBase* built = this->scene(scene, wide);
        QVERIFY2(built, qPrintable(QStringLiteral("no scene %1").arg(scene)));
        const Reading reading = readConstant(built->root(), object, kind, other);
        QVERIFY2(reading.error.isEmpty(), qPrintable(reading.error));
        // A drawn radius is read to within a pixel: an outline stroked half a pixel in from the
        // widget's edge rounds its outer corner half a pixel wider than the radius it was given.
        const bool near = kind == QLatin1String("radius") && std::abs(reading.found.toInt() - expected.toInt()) <= 1;
        QVERIFY2(near || matches(reading.found, expected),
                 qPrintable(QStringLiteral("%1 (%2%3): found \"%4\", expected \"%5\"")
                                .arg(object, kind, other.isEmpty() ? QString() : QStringLiteral(" to ") + other, reading.found, expected)));
        // A named icon is one the font has.
        if (kind == QLatin1String("icon") || kind == QLatin1String("allIcons")) {
            for (const QString& name : expected.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (name != QLatin1String("*")) QVERIFY2(Icons::has(name), qPrintable(QStringLiteral("the icon font has no %1").arg(name)));
            }
        }
    }
};

TIVORN_TEST_MAIN(TestDrawnConstants)
#include "test_drawn_constants.moc"
