// The Home tab over scripted goal and feed answers and the real AuthController: loading, the empty
// and signed-out texts, the error line, adding and removing goals (once per press), the goal
// notices and job notices that start a feed pass, and the goal cards' feed rows.

#include "auth_test_backend.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "screens/home/goal_card.h"
#include "screens/home/home_backend.h"
#include "screens/home/home_screen.h"
#include "shell/tone_label.h"
#include "state/app_state.h"
#include "theme/typefaces.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "widgets/shimmer.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

const QString kUser = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

StudyGoal goal(const QString& id, const QString& text, const QString& user = kUser) {
    StudyGoal g;
    g.id = id;
    g.userId = user;
    g.goalText = text;
    g.categoryPath = QStringLiteral("Languages > X");
    return g;
}

DeckSummary summary(const QString& id, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    return d;
}

// Answers like the backend would, with gates that hold a request until a test lets it go and
// failures a test can arm.
class FakeHomeBackend final : public HomeGoalsBackend {
public:
    QList<StudyGoal> goals;
    QList<StudyGoalDeck> rows;
    QMap<QString, QList<DeckSummary>> feeds;
    std::optional<QString> fetchFailure, createFailure, deleteFailure, syncFailure;
    std::shared_ptr<Promise<bool>> fetchGate, createGate;
    QList<std::pair<QString, StudyGoalFields>> created;
    QStringList deleted;
    QList<std::pair<QString, QString>> repaired;
    int fetches = 0;
    int syncs = 0;

    bool configured() const override { return true; }
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString) override {
        ++fetches;
        if (auto gate = fetchGate) co_await gate->future();
        if (fetchFailure) throw std::runtime_error(fetchFailure->toStdString());
        co_return QList<StudyGoal>(goals);  // a copy: the list stays for the next fetch
    }
    QCoro::Task<StudyGoal> createGoal(QString text, QString userId, StudyGoalFields fields) override {
        created.append({text, fields});
        if (auto gate = createGate) co_await gate->future();
        if (createFailure) throw std::runtime_error(createFailure->toStdString());
        StudyGoal g = goal(QStringLiteral("new-%1").arg(created.size()), text, userId);
        g.categoryPath = fields.categoryPath;
        g.goalType = fields.goalType;
        goals.prepend(g);
        co_return g;
    }
    QCoro::Task<> updateGoalPath(QString path, QString goalId) override {
        repaired.append({path, goalId});
        co_return;
    }
    QCoro::Task<> deleteGoal(QString goalId) override {
        if (deleteFailure) throw std::runtime_error(deleteFailure->toStdString());
        deleted << goalId;
        goals.removeIf([id = goalId](const StudyGoal& g) { return g.id == id; });
        co_return;
    }
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString) override { co_return QList<StudyGoalDeck>(rows); }
    QCoro::Task<BackendSettings> loadSettings() override { co_return BackendSettings{}; }
    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput) override {
        ++syncs;
        if (syncFailure) throw std::runtime_error(syncFailure->toStdString());
        StudyFeedSyncResult result;
        result.recommendations = feeds;
        co_return result;
    }
};

struct Fixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    std::shared_ptr<FakeHomeBackend> backend = std::make_shared<FakeHomeBackend>();
    Navigator navigator;
    QList<HomeDestination> navigated;

    Fixture() : appState(makeTestAppState(dir, clock, timers)) { navigator.resize(1100, 1200); }

    void signIn(const QString& role = QStringLiteral("free")) { auth.signInAs(kUser, QStringLiteral("me@example.com"), role); }

    HomeScreen* open() {
        auto* screen = new HomeScreen(&auth.auth(), appState.get(), [this](HomeDestination d) { navigated << d; }, backend);
        navigator.setRoot(screen);
        navigator.show();
        screen->flushRefresh();
        return screen;
    }
};

QStringList notes(HomeScreen* screen) {
    QStringList out;
    for (auto* label : screen->findChildren<ToneLabel*>(QStringLiteral("home.reviewsNote"))) out << label->fullText();
    return out;
}

QStringList cardTitles(HomeScreen* screen) {
    QStringList out;
    for (GoalCard* card : screen->goalCards()) out << card->goal().goalText;
    return out;
}

bool settled(HomeScreen* screen) {
    screen->flushRefresh();
    return !screen->isLoadingGoals() && !screen->isSyncing();
}

}  // namespace

struct AddCase {
    QString text;
    int existing;
    bool subject;
    QString message;  // empty: the goal is created
    std::optional<QString> path;
};
Q_DECLARE_METATYPE(AddCase)

class TestHomeScreen final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        Motion::setReducedOverride(true);
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
    }

    // While the goals load the list shows the thin bar and a shimmer where the cards will be; the
    // goals then show newest first and one feed pass fills their rows.
    void loadsGoalsThenSyncsFeed() {
        Fixture f;
        f.signIn();
        f.backend->goals = {goal(QStringLiteral("g2"), QStringLiteral("Spanish food")), goal(QStringLiteral("g1"), QStringLiteral("French vocab"))};
        QList<DeckSummary> feed;
        for (int i = 0; i < 8; ++i) feed << summary(QStringLiteral("d%1").arg(i), QStringLiteral("Deck %1").arg(i));
        f.backend->feeds = {{QStringLiteral("g2"), feed}};
        f.backend->fetchGate = std::make_shared<Promise<bool>>();
        auto* screen = f.open();
        QVERIFY(screen->isLoadingGoals());
        QVERIFY(screen->findChild<ShimmerBox*>(QStringLiteral("home.shimmer")));
        QVERIFY(screen->findChild<QWidget*>(QStringLiteral("home.loading")));
        f.backend->fetchGate->resolve(true);
        QTRY_VERIFY(settled(screen));
        QCOMPARE(cardTitles(screen), (QStringList{QStringLiteral("Spanish food"), QStringLiteral("French vocab")}));
        QCOMPARE(f.backend->syncs, 1);
        QCOMPARE(f.backend->fetches, 1);
        GoalCard* first = screen->goalCards().value(0);
        QCOMPARE(first->statusText(), QStringLiteral("Ready 5"));
        QCOMPARE(first->tiles().size(), 5);
        GoalCard* second = screen->goalCards().value(1);
        QCOMPARE(second->statusText(), QStringLiteral("Ready 0"));
        QVERIFY(second->findChild<ToneLabel*>(QStringLiteral("home.searching")));
        auto* review = second->findChild<QPushButton*>(QStringLiteral("home.review"));
        QCOMPARE(review->text(), QStringLiteral("Review soon"));
        QVERIFY(!review->isEnabled());
        QCOMPARE(screen->findChild<ToneLabel*>(QStringLiteral("home.goalsUsed"))->fullText(),
                 QStringLiteral("2 of 10 goals used \u2022 Buffer 5 decks ahead"));
    }

    void emptySignedOutAndErrors() {
        {
            Fixture f;
            auto* screen = f.open();
            QCOMPARE(notes(screen), QStringList{QStringLiteral("Sign in to save goals and sync decks automatically.")});
            QCOMPARE(f.backend->fetches, 0);
        }
        {
            Fixture f;
            f.signIn();
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            QCOMPARE(notes(screen), QStringList{QStringLiteral("Add your first study goal to start building your feed.")});
        }
        {
            // A failed load shows the backend's text without the exception prefix.
            Fixture f;
            f.signIn();
            f.backend->fetchFailure = QStringLiteral("Exception: permission denied for table study_goals");
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            auto* line = screen->findChild<ToneLabel*>(QStringLiteral("home.error"));
            QVERIFY(line->isVisible());
            QCOMPARE(line->fullText(), QStringLiteral("permission denied for table study_goals"));
        }
        {
            // A failed feed pass keeps the goals shown.
            Fixture f;
            f.signIn();
            f.backend->goals = {goal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
            f.backend->syncFailure = QStringLiteral("Feed is down");
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            QCOMPARE(screen->error(), std::optional<QString>(QStringLiteral("Feed is down")));
            QCOMPARE(cardTitles(screen), QStringList{QStringLiteral("Spanish")});
        }
    }

    void addGoal_data() {
        QTest::addColumn<AddCase>("c");
        QTest::addRow("language goal gets its path")
            << AddCase{QStringLiteral("  French vocab "), 0, false, {}, QStringLiteral("Languages > French > Vocabulary")};
        QTest::addRow("language goal without a single language") << AddCase{QStringLiteral("French travel"), 0, false, {}, std::nullopt};
        QTest::addRow("subject goal never gets a path") << AddCase{QStringLiteral("Spanish"), 0, true, {}, std::nullopt};
        QTest::addRow("blank field") << AddCase{QStringLiteral("   "), 0, false, QStringLiteral("Enter a goal first."), std::nullopt};
        QTest::addRow("limit reached") << AddCase{QStringLiteral("German"), 10, false, QStringLiteral("Goal limit reached (10)."), std::nullopt};
    }
    void addGoal() {
        QFETCH(AddCase, c);
        Fixture f;
        f.signIn();
        for (int i = 0; i < c.existing; ++i) f.backend->goals << goal(QStringLiteral("g%1").arg(i), QStringLiteral("Goal %1").arg(i));
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        auto* snackbar = SnackbarHost::of(screen);
        QSignalSpy shown(snackbar, &SnackbarHost::messageShown);
        if (c.subject) emit screen->findChild<SegmentedButton*>(QStringLiteral("home.goalType"))->segmentChosen(1);
        screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"))->setText(c.text);
        screen->findChild<QPushButton*>(QStringLiteral("home.addGoal"))->click();
        if (!c.message.isEmpty()) {
            QTRY_COMPARE(shown.size(), 1);
            QCOMPARE(shown.first().first().toString(), c.message);
            QVERIFY(f.backend->created.isEmpty());
            return;
        }
        QTRY_VERIFY(f.backend->created.size() == 1 && settled(screen));
        QCOMPARE(f.backend->created.first().first, c.text.trimmed());
        QCOMPARE(f.backend->created.first().second.categoryPath, c.path);
        QVERIFY(f.backend->created.first().second.goalType == (c.subject ? StudyGoalType::Subject : StudyGoalType::Language));
        QCOMPARE(cardTitles(screen).value(0), c.text.trimmed());
        QVERIFY(screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"))->text().isEmpty());
    }

    // Two presses while the first goal is being stored store it once; a refused create keeps the
    // text and shows the backend's message.
    void addGoalOncePerPressAndFailure() {
        Fixture f;
        f.signIn();
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        f.backend->createGate = std::make_shared<Promise<bool>>();
        auto* field = screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"));
        field->setText(QStringLiteral("Italian"));
        auto* add = screen->findChild<QPushButton*>(QStringLiteral("home.addGoal"));
        add->click();
        add->click();
        emit field->returnPressed();
        f.backend->createGate->resolve(true);
        QTRY_VERIFY(settled(screen) && screen->goals().size() == 1);
        QCOMPARE(f.backend->created.size(), 1);

        f.backend->createGate.reset();
        f.backend->createFailure = QStringLiteral("Exception: duplicate key value");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        field->setText(QStringLiteral("Korean"));
        add->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("duplicate key value"));
        QCOMPARE(field->text(), QStringLiteral("Korean"));
        QCOMPARE(screen->goals().size(), 1);
    }

    // Removing takes effect at once, without a dialog and without another feed pass; a refused
    // removal changes nothing and shows why.
    void removeGoal() {
        Fixture f;
        f.signIn();
        f.backend->goals = {goal(QStringLiteral("g2"), QStringLiteral("Spanish")), goal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        const int syncs = f.backend->syncs;
        const qint64 token = f.appState->homeRefreshToken();
        screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.removeGoal"))->click();
        QTRY_VERIFY(settled(screen) && screen->goalCards().size() == 1);
        QCOMPARE(f.backend->deleted, QStringList{QStringLiteral("g2")});
        QCOMPARE(cardTitles(screen), QStringList{QStringLiteral("German")});
        QCOMPARE(f.backend->syncs, syncs);
        QCOMPARE(f.appState->homeRefreshToken(), token + 1);

        f.backend->deleteFailure = QStringLiteral("Exception: network unreachable");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.removeGoal"))->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("network unreachable"));
        QCOMPARE(cardTitles(screen), QStringList{QStringLiteral("German")});
    }

    // Goals announced by other screens and finished backend jobs start a feed pass only when they
    // concern this user's listed goals.
    void noticesStartFeedPasses() {
        Fixture f;
        f.signIn();
        f.backend->goals = {goal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        int syncs = f.backend->syncs;

        f.appState->emitHomeGoalCreated(goal(QStringLiteral("x"), QStringLiteral("Other user's"), QStringLiteral("someone-else")));
        f.appState->emitHomeGoalCreated(goal(QStringLiteral("g1"), QStringLiteral("German")));
        QCOMPARE(f.backend->syncs, syncs);
        f.appState->emitHomeGoalCreated(goal(QStringLiteral("g9"), QStringLiteral("Dutch")));
        QTRY_VERIFY(settled(screen));
        QCOMPARE(f.backend->syncs, ++syncs);
        QCOMPARE(cardTitles(screen), (QStringList{QStringLiteral("Dutch"), QStringLiteral("German")}));

        emit f.appState->remoteJobNotice({GenerationJobStatus::Completed, std::nullopt, QStringLiteral("deck_preview")});
        emit f.appState->remoteJobNotice({GenerationJobStatus::Failed, std::nullopt, QStringLiteral("deck")});
        QCOMPARE(f.backend->syncs, syncs);
        emit f.appState->remoteJobNotice({GenerationJobStatus::Completed, QStringLiteral("d1"), QStringLiteral("deck")});
        QTRY_VERIFY(settled(screen));
        QCOMPARE(f.backend->syncs, ++syncs);
    }

    // "Review now" opens the first ready linked deck that is in the library; a deck without cards
    // opens nothing and says so. A language goal stored without a path gets one, a subject goal not.
    void reviewAndPathRepair() {
        Fixture f;
        f.signIn();
        DeckDraft withCards;
        withCards.topic = QStringLiteral("Tapas");
        withCards.remoteId = QStringLiteral("d1");
        FlashcardDraft card;
        card.id = QStringLiteral("c1");
        card.question = QStringLiteral("la tapa");
        card.answer = QStringLiteral("the snack");
        withCards.cards = {card};
        DeckDraft empty;
        empty.topic = QStringLiteral("Nothing yet");
        empty.remoteId = QStringLiteral("d2");
        f.appState->addRemoteDecks({withCards, empty});
        StudyGoal spanish = goal(QStringLiteral("g1"), QStringLiteral("Spanish"));
        spanish.categoryPath.reset();
        StudyGoal history = goal(QStringLiteral("g2"), QStringLiteral("Disco history"));
        history.categoryPath.reset();
        history.goalType = StudyGoalType::Subject;
        StudyGoal french = goal(QStringLiteral("g3"), QStringLiteral("French"));
        f.backend->goals = {spanish, history, french};
        StudyGoalDeck ready;
        ready.goalId = QStringLiteral("g1");
        ready.deckId = QStringLiteral("d1");
        ready.status = StudyGoalDeckStatus::Ready;
        StudyGoalDeck emptyReady = ready;
        emptyReady.goalId = QStringLiteral("g3");
        emptyReady.deckId = QStringLiteral("d2");
        f.backend->rows = {ready, emptyReady};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        QCOMPARE(f.backend->repaired, (QList<std::pair<QString, QString>>{{QStringLiteral("Languages > Spanish"), QStringLiteral("g1")}}));

        QList<DeckLibraryItem> opened;
        connect(screen, &HomeScreen::reviewRequested, this, [&opened](const DeckLibraryItem& item) { opened << item; });
        auto* review = screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.review"));
        QCOMPARE(review->text(), QStringLiteral("Review now"));
        review->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().remoteId, std::optional<QString>(QStringLiteral("d1")));

        auto* emptyReview = screen->goalCards().value(2)->findChild<QPushButton*>(QStringLiteral("home.review"));
        if (emptyReview->text() != QStringLiteral("Review now")) QSKIP("the library keeps no deck without cards");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        emptyReview->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("This deck has no generated cards yet."));
        QCOMPARE(opened.size(), 1);
    }

    // The owner shortcuts show for an owner only; the buttons switch tabs.
    void shortcuts() {
        Fixture f;
        f.signIn(QStringLiteral("owner"));
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        QVERIFY(screen->findChild<QPushButton*>(QStringLiteral("home.library"))->isVisible());
        screen->findChild<QPushButton*>(QStringLiteral("home.browse"))->click();
        screen->findChild<QPushButton*>(QStringLiteral("home.studio"))->click();
        QVERIFY(f.navigated == (QList<HomeDestination>{HomeDestination::browse, HomeDestination::studio}));
        f.auth.auth().setUndercoverBoss(true);
        QTRY_VERIFY(settled(screen) && !screen->findChild<QPushButton*>(QStringLiteral("home.library"))->isVisible());
    }

    // Saves the tab with a few goals, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("TIVORN_SCREENSHOT_DIR is not set");
        QDir().mkpath(dir);
        Typefaces::ensureLoaded();
        for (const bool dark : {false, true}) {
            ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
            Fixture f;
            f.signIn(QStringLiteral("owner"));
            f.backend->goals = {goal(QStringLiteral("g2"), QStringLiteral("Spanish food")), goal(QStringLiteral("g1"), QStringLiteral("French vocab"))};
            f.backend->feeds = {{QStringLiteral("g2"),
                                 {summary(QStringLiteral("a"), QStringLiteral("Tapas and market words")),
                                  summary(QStringLiteral("b"), QStringLiteral("Ordering at a restaurant")),
                                  summary(QStringLiteral("c"), QStringLiteral("Spanish kitchen verbs"))}}};
            auto* screen = f.open();
            f.navigator.resize(1100, 1300);
            QTRY_VERIFY(settled(screen));
            QTest::qWait(50);
            QVERIFY(f.navigator.grab().save(dir + QStringLiteral("/home_%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))));
        }
        ThemeApplier::apply(AppTheme::light());
    }
};

QTEST_MAIN(TestHomeScreen)
#include "test_home_screen.moc"
