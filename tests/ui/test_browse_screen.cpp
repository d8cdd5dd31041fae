// The Browse tab against a fake backend that answers when the test says so: the loading, empty,
// error, paged and missing-backend states, navigation through the tree, late answers that must
// land in their own cache entry only, one download per deck however often it is pressed, failures
// shown with the backend's text, and goals added from the badges.

#include "auth_test_backend.h"
#include "browse_fake_backend.h"
#include "test_app_state.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/category_grid.h"
#include "screens/browse/category_shimmer_grid.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/browse/empty_state_card.h"
#include "shell/tone_label.h"
#include "state/app_state.h"
#include "theme/typefaces.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

BrowseCategoryEntry goal(const QString& path, qint64 decks) {
    BrowseCategoryEntry e;
    e.categoryPath = path;
    e.displayName = path.section(QStringLiteral(" > "), -1);
    e.key = path.toLower();
    e.deckCount = decks;
    e.childCount = 0;
    return e;
}

QList<BrowseCategoryEntry> goalsPage(int count, int start = 0) {
    QList<BrowseCategoryEntry> page;
    for (int i = start; i < start + count; ++i) page.append(goal(QStringLiteral("Languages > Spanish > Topic %1").arg(i, 2, 10, QLatin1Char('0')), 1));
    return page;
}

QList<BrowseCategoryEntry> tree() {
    return {goal(QStringLiteral("Languages > Spanish > Vocabulary"), 12), goal(QStringLiteral("Languages > Spanish > Grammar"), 3),
            goal(QStringLiteral("Languages > French > Vocabulary"), 20), goal(QStringLiteral("Study > Science > Biology"), 4)};
}

DeckSummary summary(const QString& id, const QString& topic, const std::optional<QString>& owner = std::nullopt) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    d.cardCount = 1;
    d.ownerId = owner;
    d.visibility = DeckVisibility::Public;
    return d;
}

DeckDraft draft(const QString& topic) {
    DeckDraft d;
    d.topic = topic;
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("Spanish");
    FlashcardDraft card;
    card.id = topic + QStringLiteral("-1");
    card.question = QStringLiteral("hola");
    card.answer = QStringLiteral("hello");
    d.cards = {card};
    return d;
}

struct Fixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    std::shared_ptr<FakeBrowseBackend> backend = std::make_shared<FakeBrowseBackend>();
    Navigator navigator;
    BrowseScreen* screen = nullptr;

    explicit Fixture(bool withBackend = true, int width = 1100) : appState(makeTestAppState(dir, clock, timers)) {
        screen = new BrowseScreen(&auth.auth(), appState.get(), nullptr, withBackend ? backend : nullptr);
        navigator.setRoot(screen);
        navigator.resize(width, 900);
        navigator.show();
        screen->flushRefresh();
        SnackbarHost::of(screen)->setDuration(20);  // messages follow each other quickly
    }

    QString snack() const { return SnackbarHost::of(screen)->currentMessage(); }
    QStringList snacks() const { return SnackbarHost::of(screen)->shownMessages(); }

    // The goal index answered with `entries` and the screen at the deck level of `path`.
    void openGoal(const QList<BrowseCategoryEntry>& entries, const QString& path) {
        backend->goalPages.last().pending->answer(entries);
        QTRY_VERIFY(!screen->isLoadingCategories());
        screen->handleGoalTap(goal(path, 0));
        screen->flushRefresh();
    }
};

}  // namespace

class TestBrowseScreen : public QObject {
    Q_OBJECT

private slots:
    void init() { ThemeApplier::apply(AppTheme::light()); }

    void loadingThenPaged() {
        Fixture f;
        QCOMPARE(f.backend->goalPages.size(), 1);
        QCOMPARE(f.backend->goalPages.at(0).offset, 0);
        QVERIFY(!f.backend->goalPages.at(0).query);
        // Loading: the placeholder grid, the refresh button disabled.
        QVERIFY(f.screen->showsCategorySkeleton());
        QVERIFY(f.screen->categoryGrid()->isSkeletonShown());  // over the two fixed roots
        auto* refresh = f.screen->findChild<QToolButton*>(QStringLiteral("browse.refresh"));
        QVERIFY(!refresh->isEnabled());
        QCOMPARE(refresh->toolTip(), QStringLiteral("Refreshing..."));

        f.backend->goalPages.at(0).pending->answer(goalsPage(24));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QCOMPARE(f.screen->categories().size(), 24);
        QVERIFY(f.screen->hasMoreCategories());
        QVERIFY(refresh->isEnabled());
        QVERIFY(f.screen->categoryGrid()->isVisible());
        // Languages and Study always head the roots.
        QCOMPARE(f.screen->categoryGrid()->nodes().size(), 2);
        QCOMPARE(f.screen->categoryGrid()->nodes().at(0).childCount, 24);
        QCOMPARE(f.screen->headingText(), QStringLiteral("All goals"));

        // The next page goes on where the first ended; an empty page ends paging, list unchanged.
        f.screen->loadNextPage();
        QCOMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.backend->goalPages.at(1).offset, 24);
        f.screen->loadNextPage();  // dropped while a page loads
        QCOMPARE(f.backend->goalPages.size(), 2);
        f.backend->goalPages.at(1).pending->answer({});
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QCOMPARE(f.screen->categories().size(), 24);
        QVERIFY(!f.screen->hasMoreCategories());
        f.screen->loadNextPage();
        QCOMPARE(f.backend->goalPages.size(), 2);
    }

    void shortFirstPageEndsPaging() {
        Fixture f;
        f.backend->goalPages.at(0).pending->answer(goalsPage(23));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QVERIFY(!f.screen->hasMoreCategories());
        f.screen->loadNextPage();
        QCOMPARE(f.backend->goalPages.size(), 1);
    }

    void failureShowsTheBackendText() {
        Fixture f;
        f.backend->goalPages.at(0).pending->fail(QStringLiteral("Catalogue is down for maintenance."));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QVERIFY(f.screen->statusCard()->isVisible());
        QCOMPARE(f.screen->statusCard()->title(), QStringLiteral("Browse is unavailable"));
        QCOMPARE(f.screen->statusCard()->message(), QStringLiteral("Catalogue is down for maintenance."));
        QVERIFY(f.screen->statusCard()->retryButton()->isVisible());
        // Try again asks once more and a good answer clears the card.
        f.screen->statusCard()->retryButton()->click();
        QCOMPARE(f.backend->goalPages.size(), 2);
        f.backend->goalPages.at(1).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QVERIFY(!f.screen->statusCard()->isVisible());
        QVERIFY(!f.screen->errorText());
    }

    void emptySearchAndCaches() {
        Fixture f;
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->searchField()->setText(QStringLiteral("  zzz "));
        QCOMPARE(f.backend->goalPages.size(), 1);  // typing alone does nothing
        QTest::keyClick(f.screen->searchField(), Qt::Key_Return);
        QCOMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.backend->goalPages.at(1).query, std::optional<QString>(QStringLiteral("zzz")));
        f.backend->goalPages.at(1).pending->answer({});
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        auto* line = f.screen->findChild<ToneLabel*>(QStringLiteral("browse.emptyLine"));
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), QStringLiteral("No goals match this search."));
        QCOMPARE(f.screen->headingText(), QStringLiteral("Search results"));
        // Clearing the search restores the first query from the cache, without a request.
        f.screen->commitSearch(QStringLiteral("   "));
        QCOMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.screen->categories(), tree());
        QCOMPARE(f.screen->level(), browse::BrowseLevel::roots);
    }

    void withoutBackendNothingLoads() {
        Fixture f(false);
        QVERIFY(f.backend->goalPages.isEmpty());
        QVERIFY(f.screen->statusCard()->isVisible());
        QCOMPARE(f.screen->statusCard()->title(), QStringLiteral("Connect Supabase to browse decks."));
        QCOMPARE(f.screen->statusCard()->message(), QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to enable deck discovery."));
        QVERIFY(!f.screen->statusCard()->retryButton()->isVisible());
        f.screen->refreshBrowse({.force = true});
        QVERIFY(f.backend->goalPages.isEmpty());
        detach(f.screen->downloadDeck(summary(QStringLiteral("d"), QStringLiteral("x"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Add Supabase credentials to browse decks.")));
    }

    void treeNavigation() {
        Fixture f;
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        f.screen->categoryGrid()->tileFor(QStringLiteral("languages"))->config().onTap();
        f.screen->flushRefresh();
        QCOMPARE(f.screen->level(), browse::BrowseLevel::groups);
        QCOMPARE(f.screen->categoryGrid()->nodes().at(0).displayName, QStringLiteral("French"));
        QVERIFY(f.screen->findChild<QPushButton*>(QStringLiteral("browse.back"))->isVisible());
        f.screen->categoryGrid()->tileFor(QStringLiteral("languages > spanish"))->config().onTap();
        f.screen->flushRefresh();
        QCOMPARE(f.screen->level(), browse::BrowseLevel::goals);
        QCOMPARE(f.screen->headingText(), QStringLiteral("Spanish"));
        QCOMPARE(f.backend->goalPages.size(), 1);  // the levels come from what is loaded
        f.screen->categoryGrid()->tileFor(QStringLiteral("languages > spanish > grammar"))->config().onTap();
        f.screen->flushRefresh();
        QCOMPARE(f.screen->level(), browse::BrowseLevel::decks);
        QCOMPARE(f.screen->headingText(), QStringLiteral("Spanish • Grammar"));
        QCOMPARE(f.backend->deckPages.size(), 1);
        QCOMPARE(f.backend->deckPages.at(0).path, QStringLiteral("Languages > Spanish > Grammar"));
        QCOMPARE(f.backend->deckPages.at(0).limit, 24);
        QVERIFY(f.screen->showsDeckSkeleton());
        f.backend->deckPages.at(0).pending->answer({});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QCOMPARE(f.screen->findChild<ToneLabel*>(QStringLiteral("browse.emptyLine"))->text(), QStringLiteral("No decks for this goal."));
        f.screen->findChild<QPushButton*>(QStringLiteral("browse.back"))->click();
        QCOMPARE(f.screen->level(), browse::BrowseLevel::goals);
    }

    // A deck page that comes back after another goal was opened is cached under its own goal and
    // never shown under the other one; the goal opened meanwhile then loads its own page.
    void lateDeckPageKeepsItsPlace() {
        Fixture f;
        const QString a = QStringLiteral("Languages > Spanish > Vocabulary");
        const QString b = QStringLiteral("Languages > French > Vocabulary");
        f.openGoal(tree(), a);
        QCOMPARE(f.backend->deckPages.size(), 1);
        f.screen->handleCategoryBack();
        f.screen->handleGoalTap(goal(b, 0));
        QCOMPARE(f.backend->deckPages.size(), 1);  // one deck load at a time
        f.backend->deckPages.at(0).pending->answer({summary(QStringLiteral("a-1"), QStringLiteral("Spanish words"))});
        QTRY_COMPARE(f.backend->deckPages.size(), 2);
        QVERIFY(f.screen->decks().isEmpty());  // A's page is not shown under B
        QCOMPARE(f.backend->deckPages.at(1).path, b);
        f.backend->deckPages.at(1).pending->answer({summary(QStringLiteral("b-1"), QStringLiteral("French words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        QCOMPARE(f.screen->decks().size(), 1);
        QCOMPARE(f.screen->decks().at(0).deckId, QStringLiteral("b-1"));
        // A was cached under its own key: opening it again asks nothing.
        f.screen->handleCategoryBack();
        f.screen->handleGoalTap(goal(a, 0));
        QCOMPARE(f.backend->deckPages.size(), 2);
        QCOMPARE(f.screen->decks().at(0).deckId, QStringLiteral("a-1"));
        // The refresh button reloads only this goal's first page.
        f.screen->flushRefresh();
        f.screen->findChild<QToolButton*>(QStringLiteral("browse.refresh"))->click();
        QCOMPARE(f.backend->deckPages.size(), 3);
        QCOMPARE(f.backend->deckPages.at(2).path, a);
        QCOMPARE(f.backend->deckPages.at(2).offset, 0);
        QCOMPARE(f.backend->goalPages.size(), 1);
    }

    // A goal page asked for one search that comes back after another search was committed is
    // cached under its own search only.
    void lateGoalPageKeepsItsPlace() {
        Fixture f;
        f.screen->commitSearch(QStringLiteral("bio"));  // deferred: the first load runs
        QCOMPARE(f.backend->goalPages.size(), 1);
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_COMPARE(f.backend->goalPages.size(), 2);  // the pending refresh for "bio"
        QCOMPARE(f.backend->goalPages.at(1).query, std::optional<QString>(QStringLiteral("bio")));
        f.backend->goalPages.at(1).pending->answer({goal(QStringLiteral("Study > Science > Biology"), 4)});
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QCOMPARE(f.screen->categories().size(), 1);
        f.screen->commitSearch(QString());
        QCOMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.screen->categories(), tree());
    }

    void twoRefreshesDuringALoadMakeOne() {
        Fixture f;
        f.screen->refreshBrowse();
        f.screen->refreshBrowse({.force = true});
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        // The pending refresh is served from the cache the first load just filled.
        QCOMPARE(f.backend->goalPages.size(), 1);
        QCOMPARE(f.screen->categories(), tree());
    }

    void doublePressDownloadsOnce() {
        Fixture f;
        f.backend->holdDownloads = true;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        f.backend->deckPages.at(0).pending->answer({summary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        DeckTile* tile = f.screen->deckGrid()->tileFor(QStringLiteral("d-1"));
        QVERIFY(tile);
        QVERIFY(tile->canStudy());
        QCOMPARE(tile->studyButton()->toolTip(), QStringLiteral("Study"));
        tile->studyButton()->click();
        tile->studyButton()->click();
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_COMPARE(f.backend->downloadCalls.size(), 1);
        QVERIFY(f.screen->isDownloading(QStringLiteral("d-1")));
        f.screen->flushRefresh();
        QVERIFY(tile->isSpinnerShown());
        QVERIFY(!tile->isProgressShown());
        f.backend->lastProgress(DeckDownloadProgress{1, 4, 0, std::nullopt});
        f.screen->flushRefresh();
        QVERIFY(tile->isProgressShown());
        detach(f.screen->downloadDeck(summary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))));
        QCOMPARE(f.backend->downloadCalls.size(), 1);

        f.backend->downloads.at(0)->answer(draft(QStringLiteral("Spanish words")));
        QTRY_VERIFY(!f.screen->isDownloading(QStringLiteral("d-1")));
        // Signed out: downloaded as a copy, with the sign-in hint.
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Downloaded. Sign in to add it to Home.")));
        QCOMPARE(f.appState->decks().size(), 1);
        QCOMPARE(f.appState->decks().at(0).sourceDeckId, std::optional<QString>(QStringLiteral("d-1")));
        f.screen->flushRefresh();
        QVERIFY(!tile->isSpinnerShown());
        QCOMPARE(tile->studyButton()->toolTip(), QStringLiteral("In library"));
        QVERIFY(!tile->studyButton()->isEnabled());
        // Study of a deck already in the library fetches nothing.
        tile->studyButton()->click();
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Downloaded. Sign in to add it to Home.")));
        QCOMPARE(f.backend->downloadCalls.size(), 1);
    }

    void downloadFailureShowsItsText() {
        Fixture f;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        bool added = true;
        auto run = [&]() -> QCoro::Task<> { added = co_await f.screen->downloadDeck(summary(QStringLiteral("gone"), QStringLiteral("Gone"))); };
        run();
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Deck not found.")));
        QVERIFY(!added);
        QVERIFY(!f.screen->isDownloading(QStringLiteral("gone")));
        QVERIFY(f.appState->decks().isEmpty());
    }

    void ownDeckDownloadsAsItself() {
        Fixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        f.backend->deckData.insert(QStringLiteral("mine"), draft(QStringLiteral("Mine")));
        bool added = false;
        auto run = [&]() -> QCoro::Task<> { added = co_await f.screen->downloadDeck(summary(QStringLiteral("mine"), QStringLiteral("Mine"), QStringLiteral("u-1"))); };
        run();
        QTRY_VERIFY(added);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Downloaded \"Mine\".")));
        QCOMPARE(f.appState->decks().at(0).remoteId, std::optional<QString>(QStringLiteral("mine")));
        QVERIFY(!f.appState->decks().at(0).sourceDeckId || *f.appState->decks().at(0).sourceDeckId == QStringLiteral("mine"));
    }

    void addGoalsFromBadges() {
        Fixture f;
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        // Signed out.
        detach(f.screen->addGoalFromGroup(goal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Sign in to add goals.")));
        QVERIFY(f.backend->created.isEmpty());

        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(f.backend->goalPages.size(), 2);  // another user: the tree reloads
        f.backend->goalPages.at(1).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        detach(f.screen->addGoalFromGroup(goal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_COMPARE(f.backend->created.size(), 1);
        QCOMPARE(f.backend->created.at(0).goalText, QStringLiteral("Spanish"));
        QCOMPARE(toString(f.backend->created.at(0).goalType), QStringLiteral("language"));
        QCOMPARE(f.backend->created.at(0).categoryPath, std::optional<QString>(QStringLiteral("Languages > Spanish")));
        QCOMPARE(f.backend->created.at(0).language, std::optional<QString>(QStringLiteral("Spanish")));
        QVERIFY(f.screen->goalStatus(QStringLiteral("language|spanish")) == GoalTileStatus::ready);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Added to Home.")));

        // The same goal again: already there.
        detach(f.screen->addGoalFromGroup(goal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Already on Home.")));
        QCOMPARE(f.backend->created.size(), 1);

        // At the limit a new goal is refused and its badge goes back to "Add to Home".
        while (f.backend->goals.size() < 10) {
            StudyGoal g;
            g.id = QStringLiteral("x-%1").arg(f.backend->goals.size());
            g.goalText = QStringLiteral("Filler %1").arg(f.backend->goals.size());
            f.backend->goals.append(g);
        }
        detach(f.screen->addGoalFromGoal(goal(QStringLiteral("Study > Science > Biology"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Goal limit reached (10).")));
        QVERIFY(!f.screen->goalStatus(QStringLiteral("subject|biology")));
        QCOMPARE(f.backend->created.size(), 1);

        // A failing create shows the backend's text and clears the status.
        f.backend->goals.clear();
        f.backend->createError = QStringLiteral("Goals table is read-only.");
        detach(f.screen->addGoalFromGoal(goal(QStringLiteral("Study > Science > Biology"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Goals table is read-only.")));
        QVERIFY(!f.screen->goalStatus(QStringLiteral("subject|biology")));
    }

    void studyLinksTheDeckToAGoal() {
        Fixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        f.backend->deckData.insert(QStringLiteral("d-9"), draft(QStringLiteral("Biology")));
        detach(f.screen->studyDeck(summary(QStringLiteral("d-9"), QStringLiteral("Biology"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Added to Home.")));
        QCOMPARE(f.backend->created.size(), 1);
        QCOMPARE(f.backend->created.at(0).goalText, QStringLiteral("Biology"));
        QCOMPARE(f.backend->links.size(), 2);
        QCOMPARE(toString(f.backend->links.at(0).at(0).status), QStringLiteral("queued"));
        QCOMPARE(toString(f.backend->links.at(1).at(0).status), QStringLiteral("ready"));
        QVERIFY(f.backend->links.at(1).at(0).lastSyncedAt);
        QCOMPARE(f.appState->decks().size(), 1);
    }

    // Saves the tab compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("TIVORN_SCREENSHOT_DIR is not set");
        QDir().mkpath(dir);
        Typefaces::ensureLoaded();
        for (const bool dark : {false, true}) {
            ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
            const QString tone = dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const bool wide : {false, true}) {
                const QString form = wide ? QStringLiteral("wide") : QStringLiteral("compact");
                const QSize size = wide ? QSize(1280, 900) : QSize(420, 900);
                Fixture f(true, size.width());
                f.navigator.resize(size);
                QTest::qWait(30);
                f.screen->flushRefresh();
                QVERIFY(f.navigator.grab().save(dir + QStringLiteral("/browse_loading_%1_%2.png").arg(form, tone)));
                QList<BrowseCategoryEntry> entries = tree();
                entries << goal(QStringLiteral("History > Europe > Rome"), 7) << goal(QStringLiteral("Arts > Music > Theory"), 2);
                f.backend->goalPages.at(0).pending->answer(entries);
                QTRY_VERIFY(!f.screen->isLoadingCategories());
                f.screen->flushRefresh();
                QTest::qWait(30);
                QVERIFY(f.navigator.grab().save(dir + QStringLiteral("/browse_roots_%1_%2.png").arg(form, tone)));
                f.screen->handleGoalTap(goal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
                QList<DeckSummary> decks;
                for (int i = 0; i < 6; ++i) decks << summary(QStringLiteral("deck-%1").arg(i), QStringLiteral("Spanish vocabulary %1").arg(i + 1));
                f.backend->deckPages.at(0).pending->answer(decks);
                QTRY_VERIFY(!f.screen->isLoadingDecks());
                f.backend->holdDownloads = true;
                detach(f.screen->downloadDeck(decks.at(1)));
                QTRY_VERIFY(f.backend->lastProgress);
                f.backend->lastProgress(DeckDownloadProgress{2, 5, 0, std::nullopt});
                f.screen->flushRefresh();
                QTest::qWait(30);
                QVERIFY(f.navigator.grab().save(dir + QStringLiteral("/browse_decks_%1_%2.png").arg(form, tone)));
                f.screen->handleCategoryBack();
                f.screen->refreshBrowse({.force = true});
                f.backend->goalPages.last().pending->fail(QStringLiteral("Could not reach the catalogue."));
                QTRY_VERIFY(!f.screen->isLoadingCategories());
                f.screen->flushRefresh();
                QTest::qWait(30);
                QVERIFY(f.navigator.grab().save(dir + QStringLiteral("/browse_error_%1_%2.png").arg(form, tone)));
                f.backend->downloads.at(0)->fail(QStringLiteral("stop"));
                QTRY_VERIFY(!f.screen->isDownloading(QStringLiteral("deck-1")));
            }
        }
        ThemeApplier::apply(AppTheme::light());
    }
};

QTEST_MAIN(TestBrowseScreen)
#include "test_browse_screen.moc"
