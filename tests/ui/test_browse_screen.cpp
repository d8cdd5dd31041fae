// The Browse tab against a fake backend that answers when the test says so: the loading, empty,
// error, paged and missing-backend states, navigation through the tree, late answers that must
// land in their own cache entry only, one download per deck however often it is pressed, failures
// shown with the backend's text, and goals added from the badges.

#include "auth_test_backend.h"
#include "browse_fake_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "wait_task.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/category_grid.h"
#include "screens/browse/category_shimmer_grid.h"
#include "screens/browse/deck_tile.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/browse/empty_state_card.h"
#include "screens/browse/owner_prompts.h"
#include "uikit/floating_label.h"
#include "uikit/tone_label.h"
#include "services/analytics/analytics_sink.h"
#include "state/analytics_controller.h"
#include "state/app_state.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include "test_main.h"
#include <QToolButton>

namespace {

QList<BrowseCategoryEntry> goalsPage(int count, int start = 0) {
    QList<BrowseCategoryEntry> page;
    for (int i = start; i < start + count; ++i) page.append(browseScreenGoal(QStringLiteral("Languages > Spanish > Topic %1").arg(i, 2, 10, QLatin1Char('0')), 1));
    return page;
}

QList<BrowseCategoryEntry> tree() {
    return {browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 12), browseScreenGoal(QStringLiteral("Languages > Spanish > Grammar"), 3),
            browseScreenGoal(QStringLiteral("Languages > French > Vocabulary"), 20), browseScreenGoal(QStringLiteral("Study > Science > Biology"), 4)};
}

DeckSummary browseScreenSummary(const QString& id, const QString& topic, const std::optional<QString>& owner = std::nullopt) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    d.cardCount = 1;
    d.ownerId = owner;
    d.visibility = DeckVisibility::Public;
    return d;
}

DeckDraft browseScreenDraft(const QString& topic) { return oneCardDeck(topic, QStringLiteral("Spanish")); }

class RecordingAnalyticsSink final : public AnalyticsSink {
public:
    QList<QList<AnalyticsEvent>> batches;
    QCoro::Task<> sendBatch(QList<AnalyticsEvent> events) override {
        batches.append(events);
        co_return;
    }
};

struct BrowseScreenFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    std::shared_ptr<FakeBrowseBackend> backend = std::make_shared<FakeBrowseBackend>();
    std::shared_ptr<RecordingAnalyticsSink> sink = std::make_shared<RecordingAnalyticsSink>();
    std::unique_ptr<AnalyticsController> analytics;
    Navigator navigator;
    BrowseScreen* screen = nullptr;

    explicit BrowseScreenFixture(bool withBackend = true, int width = 1100, bool withAnalytics = false)
        : appState(makeTestAppState(dir, clock, timers)) {
        if (withAnalytics) {
            analytics = std::make_unique<AnalyticsController>(std::make_unique<SignInUserSource<AuthController>>(auth.auth()),
                                                              std::vector<std::shared_ptr<AnalyticsSink>>{sink},
                                                              AnalyticsService::Seams{&timers});
        }
        screen = new BrowseScreen(&auth.auth(), appState.get(), analytics.get(), withBackend ? backend : nullptr);
        navigator.setRoot(screen);
        navigator.resize(width, 900);
        navigator.show();
        screen->flushRefresh();
        SnackbarHost::of(screen)->setDuration(20);  // messages follow each other quickly
    }
    ~BrowseScreenFixture() { backend->abandonOpenRequests(); }

    // The download events sent so far.
    QList<AnalyticsEvent> downloadEvents() {
        testsupport::waitTask(analytics->service().flush());
        QList<AnalyticsEvent> found;
        for (const auto& batch : std::as_const(sink->batches)) {
            for (const AnalyticsEvent& e : batch) {
                if (e.eventName.startsWith(QStringLiteral("deck_download"))) found << e;
            }
        }
        return found;
    }

    QString snack() const { return SnackbarHost::of(screen)->currentMessage(); }
    void failOnDeck(const QString& call) { backend->failOn = call; }
    QString lastSnack() const { return snacks().isEmpty() ? QString() : snacks().last(); }
    QStringList snacks() const { return SnackbarHost::of(screen)->shownMessages(); }

    // The goal index answered with `entries` and the screen at the deck level of `path`.
    void openGoal(const QList<BrowseCategoryEntry>& entries, const QString& path) {
        backend->goalPages.last().pending->answer(entries);
        QTRY_VERIFY(!screen->isLoadingCategories());
        screen->handleGoalTap(browseScreenGoal(path, 0));
        screen->flushRefresh();
    }
};

const QString kOwner = QStringLiteral("7d1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");

Overlay* topOverlay(QWidget* page) {
    OverlayHost* host = OverlayHost::find(page);
    return host ? host->topOverlay() : nullptr;
}

// Taps the row or button with this text in the overlay on top; false when there is none.
bool tap(QWidget* page, const QString& text) {
    Overlay* overlay = topOverlay(page);
    if (!overlay) return false;
    for (auto* button : overlay->findChildren<QPushButton*>()) {
        if (button->text() == text || button->accessibleName() == text) {
            button->click();
            return true;
        }
    }
    return false;
}

// Types into the top dialog's field and presses "Save".
bool answerPrompt(QWidget* page, const QString& text) {
    Overlay* overlay = topOverlay(page);
    if (!overlay) return false;
    if (auto* line = overlay->findChild<QLineEdit*>(QStringLiteral("owner.field"))) line->setText(text);
    else if (auto* box = overlay->findChild<QPlainTextEdit*>(QStringLiteral("owner.field"))) box->setPlainText(text);
    else return false;
    return tap(page, QStringLiteral("Save"));
}

// One owner action from the deck sheet: the row, what is typed or chosen after it (an empty
// step list: nothing), the confirmation's answer, the call that fails, and what follows.
struct OwnerCase {
    QString row;
    QStringList steps;  // "type:<text>", "tap:<label>", "cancel"
    std::optional<bool> confirmAnswer;
    QString failOn;
    QStringList calls;
    QString message;  // empty: no message at all
    bool deckRemains = true;
};

// Answers the goal's latest page request with 24 decks named after their offset and lets the screen
// settle.
void answerGoalPage(BrowseScreenFixture& f, QList<DeckSummary>* answered = nullptr) {
    const auto& call = f.backend->deckPages.last();
    QList<DeckSummary> page;
    for (int i = 0; i < 24; ++i) {
        const QString id = QStringLiteral("d-%1").arg(call.offset + i, 3, 10, QLatin1Char('0'));
        page << browseScreenSummary(id, QStringLiteral("Deck %1").arg(id));
    }
    call.pending->answer(page);
    QTRY_VERIFY(!f.screen->isLoadingDecks());
    f.screen->flushRefresh();
    QCoreApplication::processEvents();
    f.screen->flushRefresh();
    if (answered) *answered = page;
}


// The status card's gaps, top to bottom, once laid out: from the message to the button (when it
// shows) and from the last of them to the card's bottom.
QList<int> statusCardGaps(EmptyStateCard* card) {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const auto bottomIn = [card](QWidget* w) { return w->mapTo(card, QPoint(0, w->height())).y(); };
    auto* message = card->findChild<QWidget*>(QStringLiteral("browse.statusCard.message"));
    QList<int> gaps;
    int last = bottomIn(message);
    if (card->retryButton()->isVisible()) {
        gaps << card->retryButton()->mapTo(card, QPoint(0, 0)).y() - last;
        last = bottomIn(card->retryButton());
    }
    gaps << card->height() - last;
    return gaps;
}
}  // namespace

Q_DECLARE_METATYPE(OwnerCase)

// An application-wide change the Browse tab follows.
enum class BrowseChange { user, imageCounter, homeCounter };
Q_DECLARE_METATYPE(BrowseChange)

// What happens to a goal whose grid holds ten pages of tiles.
// Counts what happens to the deck tiles (and the widgets in them) of a grid: the events that
// place, size, polish and paint them, apart for the tiles there when counting began.
class TileWorkCounter final : public QObject {
public:
    explicit TileWorkCounter(DeckTileGrid* grid) : m_grid(grid) {
        for (DeckTile* tile : grid->findChildren<DeckTile*>(Qt::FindDirectChildrenOnly)) m_before.insert(tile);
        qApp->installEventFilter(this);
    }
    ~TileWorkCounter() override { qApp->removeEventFilter(this); }

    // Events of each kind, for the tiles there before and for the others.
    QHash<QEvent::Type, int> before, added;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Polish:
        case QEvent::Paint:
        case QEvent::StyleChange:
        case QEvent::LayoutRequest:
            break;
        default:
            return false;
        }
        for (QObject* o = watched; o; o = o->parent()) {
            if (o->parent() == m_grid && qobject_cast<DeckTile*>(o)) {
                ++(m_before.contains(o) ? before : added)[event->type()];
                break;
            }
        }
        return false;
    }

private:
    DeckTileGrid* m_grid;
    QSet<QObject*> m_before;
};

enum class GoalGridEvent { nextPage, nothingMoved, downloadProgress, libraryGainsADeckOfTheGoal, imageCounter };
Q_DECLARE_METATYPE(GoalGridEvent)

class TestBrowseScreen : public QObject {
    Q_OBJECT

private slots:
    void init() { ThemeApplier::apply(AppTheme::light()); }

    void loadingThenPaged() {
        BrowseScreenFixture f;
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

    // A full page that leaves nothing to scroll (the roots show two tiles) asks for the next one
    // itself, until a short page ends paging, so the tree and its goal counts are whole. A page
    // that scrolls waits for the scroll.
    void pagesThatDoNotScrollAskForTheNext() {
        BrowseScreenFixture f;
        f.backend->goalPages.at(0).pending->answer(goalsPage(24));
        QTRY_COMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.backend->goalPages.at(1).offset, 24);
        f.backend->goalPages.at(1).pending->answer(goalsPage(24, 24));
        QTRY_COMPARE(f.backend->goalPages.size(), 3);
        QCOMPARE(f.backend->goalPages.at(2).offset, 48);
        f.backend->goalPages.at(2).pending->answer(goalsPage(23, 48));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QTest::qWait(50);
        QCOMPARE(f.backend->goalPages.size(), 3);
        f.screen->flushRefresh();
        QCOMPARE(f.screen->categories().size(), 71);
        QCOMPARE(f.screen->categoryGrid()->nodes().at(0).childCount, 71);

        auto* scroll = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        f.screen->commitSearch(QStringLiteral("topic"));
        QCOMPARE(f.backend->goalPages.size(), 4);
        f.backend->goalPages.at(3).pending->answer(goalsPage(24));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QTest::qWait(50);
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QCOMPARE(f.backend->goalPages.size(), 4);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCOMPARE(f.backend->goalPages.size(), 5);
        QCOMPARE(f.backend->goalPages.at(4).offset, 24);
    }

    void shortFirstPageEndsPaging() {
        BrowseScreenFixture f;
        f.backend->goalPages.at(0).pending->answer(goalsPage(23));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QVERIFY(!f.screen->hasMoreCategories());
        f.screen->loadNextPage();
        QCOMPARE(f.backend->goalPages.size(), 1);
    }

    void failureShowsTheBackendText() {
        BrowseScreenFixture f;
        f.backend->goalPages.at(0).pending->fail(QStringLiteral("Catalogue is down for maintenance."));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QVERIFY(f.screen->statusCard()->isVisible());
        QCOMPARE(f.screen->statusCard()->title(), QStringLiteral("Browse is unavailable"));
        QCOMPARE(f.screen->statusCard()->message(), QStringLiteral("Catalogue is down for maintenance."));
        QVERIFY(f.screen->statusCard()->retryButton()->isVisible());
        // 12 px from the message to the button, the card's 24 below it.
        QCOMPARE(statusCardGaps(f.screen->statusCard()), (QList<int>{12, 24}));
        // The message is read, not selected.
        auto* message = f.screen->statusCard()->findChild<QLabel*>(QStringLiteral("browse.statusCard.message"));
        QVERIFY(message);
        QVERIFY(!(message->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)));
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
        BrowseScreenFixture f;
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

    // Catalogue and server text that looks like markup is shown as the text it is: the deck title,
    // the goal tiles' names, the failure line and the snack bar that names a deck.
    void catalogueTextIsShownAsText() {
        BrowseScreenFixture f;
        const QString goal = QStringLiteral("Languages > Spanish > <b>Verbs</b>");
        const QString topic = QStringLiteral("<b>Bold</b> verbs <img src=\"x.png\">");
        f.openGoal({browseScreenGoal(goal, 1)}, goal);
        f.backend->deckPages.last().pending->answer({browseScreenSummary(QStringLiteral("d-1"), topic)});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QStringList seen;
        for (QLabel* label : f.screen->findChildren<QLabel*>()) {
            if (!label->text().contains(QLatin1Char('<'))) continue;
            seen << label->text();
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
        }
        QVERIFY2(seen.contains(topic), qPrintable(seen.join(QLatin1Char('|'))));

        f.screen->refreshBrowse({.force = true});
        f.backend->deckPages.last().pending->fail(QStringLiteral("<b>Catalogue</b> is down"));
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QCOMPARE(f.screen->statusCard()->message(), QStringLiteral("<b>Catalogue</b> is down"));
        for (QLabel* label : f.screen->statusCard()->findChildren<QLabel*>())
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));

        // Someone else's deck saved as a copy: the snack bar names it as it is written.
        f.backend->deckData.insert(QStringLiteral("theirs"), browseScreenDraft(topic));
        detach(f.screen->downloadDeck(browseScreenSummary(QStringLiteral("theirs"), topic, QStringLiteral("someone-else"))));
        const QString saved = QStringLiteral("Saved a copy of \"%1\".").arg(topic);
        QTRY_VERIFY2(f.snacks().contains(saved), qPrintable(f.snacks().join(QLatin1Char('|'))));
        auto* snack = SnackbarHost::of(f.screen)->findChild<QLabel*>(QStringLiteral("snackbar.text"));
        QVERIFY(snack);
        QCOMPARE(snack->text(), saved);
        QCOMPARE(snack->textFormat(), Qt::PlainText);
    }

    // A multi-line prompt field (format rules: at least 3 lines) grows with its text, typed
    // lines and wrapped ones alike, up to 6 lines, then scrolls; every line up to the 6th is
    // shown without scrolling, inside its dialog. Made narrower, it grows for its wrapped text.
    void multiLinePromptGrowsWithItsText() {
        BrowseScreenFixture f;
        detach(owner_prompts::promptTextInput(f.screen, owner_prompts::TextPrompt{QStringLiteral("Edit format rules"), QStringLiteral("Question must be..."),
                                                                                  QString(), std::nullopt, 3}),
               "format rules prompt");
        QTRY_VERIFY(topOverlay(f.screen));
        Overlay* dialog = topOverlay(f.screen);
        auto* box = dialog->findChild<QPlainTextEdit*>(QStringLiteral("owner.field"));
        QVERIFY(box);
        const auto withText = [&](const QString& text) {
            box->setPlainText(text);
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            // The whole field lies inside its dialog.
            const QRect inDialog(box->mapTo(dialog, QPoint(0, 0)), box->size());
            if (!dialog->rect().contains(inDialog)) return -1;
            return box->height();
        };
        const auto lines = [](int n) { return QStringList(n, QStringLiteral("rule")).join(QLatin1Char('\n')); };
        const int one = withText(lines(1)), three = withText(lines(3)), four = withText(lines(4)), six = withText(lines(6));
        QVERIFY(one > 0 && three > 0 && four > 0 && six > 0);
        QCOMPARE(one, three);
        QVERIFY(four > three);
        QVERIFY(six > four);
        QCOMPARE(box->verticalScrollBar()->maximum(), 0);
        QCOMPARE(withText(lines(9)), six);
        QVERIFY(box->verticalScrollBar()->maximum() > 0);
        // One long line wrapped onto several grows the field too.
        QVERIFY(withText(QStringList(60, QStringLiteral("word")).join(QLatin1Char(' '))) > three);
        // Narrowed, the field fits its text again: a line wrapped onto four takes six or more at half
        // the width.
        QStringList words;
        while (words.size() < 200 && withText(words.join(QLatin1Char(' '))) <= three) words.append(QStringLiteral("word"));
        QCOMPARE(box->height(), four);
        box->setFixedWidth(box->width() / 2);
        QTRY_COMPARE(box->height(), six);
        dialog->dismiss();
    }

    void withoutBackendNothingLoads() {
        BrowseScreenFixture f(false);
        QVERIFY(f.backend->goalPages.isEmpty());
        QVERIFY(f.screen->statusCard()->isVisible());
        QCOMPARE(f.screen->statusCard()->title(), QStringLiteral("Connect Supabase to browse decks."));
        QCOMPARE(f.screen->statusCard()->message(), QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to enable deck discovery."));
        QVERIFY(!f.screen->statusCard()->retryButton()->isVisible());
        // Without a button the card ends its 24 px below the message.
        QCOMPARE(statusCardGaps(f.screen->statusCard()), QList<int>{24});
        f.screen->refreshBrowse({.force = true});
        QVERIFY(f.backend->goalPages.isEmpty());
        detach(f.screen->downloadDeck(browseScreenSummary(QStringLiteral("d"), QStringLiteral("x"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Add Supabase credentials to browse decks.")));
    }

    void treeNavigation() {
        BrowseScreenFixture f;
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

    // Back pressed while a goal's first page loads: when the page comes, the goals are not left
    // dimmed.
    void backDuringAFirstLoadLeavesNothingDimmed() {
        BrowseScreenFixture f;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        QVERIFY(f.screen->showsDeckSkeleton());
        f.screen->findChild<QPushButton*>(QStringLiteral("browse.back"))->click();
        QVERIFY(f.screen->level() != browse::BrowseLevel::decks);
        f.backend->deckPages.at(0).pending->answer({browseScreenSummary(QStringLiteral("a-1"), QStringLiteral("Spanish words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QVERIFY(!f.screen->showsDeckSkeleton());
        QVERIFY(!f.screen->findChild<QWidget*>(QStringLiteral("browse.content"))->graphicsEffect());
    }

    // A deck page that comes back after another goal was opened is cached under its own goal and
    // never shown under the other one; the goal opened meanwhile then loads its own page.
    void lateDeckPageKeepsItsPlace() {
        BrowseScreenFixture f;
        const QString a = QStringLiteral("Languages > Spanish > Vocabulary");
        const QString b = QStringLiteral("Languages > French > Vocabulary");
        f.openGoal(tree(), a);
        QCOMPARE(f.backend->deckPages.size(), 1);
        f.screen->handleCategoryBack();
        f.screen->handleGoalTap(browseScreenGoal(b, 0));
        QCOMPARE(f.backend->deckPages.size(), 1);  // one deck load at a time
        f.backend->deckPages.at(0).pending->answer({browseScreenSummary(QStringLiteral("a-1"), QStringLiteral("Spanish words"))});
        QTRY_COMPARE(f.backend->deckPages.size(), 2);
        QVERIFY(f.screen->decks().isEmpty());  // A's page is not shown under B
        QCOMPARE(f.backend->deckPages.at(1).path, b);
        f.backend->deckPages.at(1).pending->answer({browseScreenSummary(QStringLiteral("b-1"), QStringLiteral("French words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        QCOMPARE(f.screen->decks().size(), 1);
        QCOMPARE(f.screen->decks().at(0).deckId, QStringLiteral("b-1"));
        // A was cached under its own key: opening it again asks nothing.
        f.screen->handleCategoryBack();
        f.screen->handleGoalTap(browseScreenGoal(a, 0));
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
        BrowseScreenFixture f;
        f.screen->commitSearch(QStringLiteral("bio"));  // deferred: the first load runs
        QCOMPARE(f.backend->goalPages.size(), 1);
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_COMPARE(f.backend->goalPages.size(), 2);  // the pending refresh for "bio"
        QCOMPARE(f.backend->goalPages.at(1).query, std::optional<QString>(QStringLiteral("bio")));
        f.backend->goalPages.at(1).pending->answer({browseScreenGoal(QStringLiteral("Study > Science > Biology"), 4)});
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        QCOMPARE(f.screen->categories().size(), 1);
        f.screen->commitSearch(QString());
        QCOMPARE(f.backend->goalPages.size(), 2);
        QCOMPARE(f.screen->categories(), tree());
    }

    void twoRefreshesDuringALoadMakeOne() {
        BrowseScreenFixture f;
        f.screen->refreshBrowse();
        f.screen->refreshBrowse({.force = true});
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        // The pending refresh is served from the cache the first load just filled.
        QCOMPARE(f.backend->goalPages.size(), 1);
        QCOMPARE(f.screen->categories(), tree());
    }

    // The search field carries its floating label, with the room above the field that the floated
    // label needs, on narrow and wide pages.
    void searchFieldShowsItsLabel_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("compact") << 420;
        QTest::addRow("wide") << 1100;
    }
    void searchFieldShowsItsLabel() {
        QFETCH(int, width);
        BrowseScreenFixture f(true, width);
        auto* label = FloatingLabel::of(f.screen->searchField());
        QVERIFY(label);
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("Search goals"));
        QCOMPARE(f.screen->searchField()->accessibleName(), QStringLiteral("Search goals"));
        QVERIFY2(label->geometry().top() >= 0, qPrintable(QString::number(label->geometry().top())));
    }

    // The header's icons are drawn in the ink of the theme shown, also after the theme changes
    // while the page stays (the light theme's dark icons stayed on the dark page, near invisible).
    void headerIconsFollowTheTheme() {
        BrowseScreenFixture f;
        QAction* search = f.screen->searchField()->actions().value(0);
        auto* refresh = f.screen->findChild<QToolButton*>(QStringLiteral("browse.refresh"));
        QVERIFY(search && refresh);
        // A deck tile's Study icon too, though nothing else about the tile changes.
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        f.backend->deckPages.at(0).pending->answer({browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QPointer<DeckTile> tile = f.screen->deckGrid()->tileFor(QStringLiteral("d-1"));
        QVERIFY(tile);
        // The colour of the icon's most opaque pixel.
        const auto inkOf = [](const QIcon& icon) {
            const QImage image = icon.pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32);
            QColor ink;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (const QColor c = image.pixelColor(x, y); c.alpha() > ink.alpha() || !ink.isValid()) ink = c;
            return ink.rgb();
        };
        for (const bool dark : {true, false}) {
            ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
            const QRgb ink = AppPaletteContext::palette(f.screen).ink.rgb();
            QTRY_COMPARE(inkOf(search->icon()), ink);
            QTRY_COMPARE(inkOf(refresh->icon()), ink);
            QTRY_COMPARE(inkOf(tile->studyButton()->icon()), ink);
        }
    }

    // A level is drawn whole as soon as it is built: its grid and tiles stand below the level's
    // heading, inside the level's area and the page's viewport, when the refresh returns, before
    // any further pass of the event loop (left to the layouts' queued passes, a frame in between
    // showed the grid over what follows it, at the height of the level before).
    void builtLevelIsLaidOutAtOnce_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("%s", "compact") << 420;
        QTest::addRow("%s", "wide") << 1100;
    }
    void builtLevelIsLaidOutAtOnce() {
        QFETCH(int, width);
        BrowseScreenFixture f(true, width);
        QList<BrowseCategoryEntry> entries = tree();
        for (int i = 0; i < 5; ++i) entries.append(browseScreenGoal(QStringLiteral("Languages > Spanish > Topic %1").arg(i), 1));
        f.backend->goalPages.last().pending->answer(entries);
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->handleRootTap(browseScreenGoal(QStringLiteral("Languages"), 0));
        f.screen->handleGroupTap(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0));
        const QString path = QStringLiteral("Languages > Spanish > Vocabulary");
        f.screen->handleGoalTap(browseScreenGoal(path, 0));
        f.screen->flushRefresh();
        f.backend->deckPages.at(0).pending->answer({browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        auto* viewport = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->viewport();
        // What is wrong with the level shown, or nothing.
        const auto wrong = [&](const QString& gridName, const QString& cellPrefix, int cells) -> QString {
            auto* content = f.screen->findChild<QWidget*>(QStringLiteral("browse.content"));
            auto* heading = f.screen->findChild<QWidget*>(QStringLiteral("browse.heading"));
            auto* grid = f.screen->findChild<QWidget*>(gridName);
            if (!grid->isVisible()) return gridName + QStringLiteral(" is hidden");
            int shown = 0;
            for (auto* cell : grid->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                if (cell->objectName().startsWith(cellPrefix) && cell->isVisible()) ++shown;
            if (shown != cells) return QStringLiteral("%1 of %2 tiles shown").arg(shown).arg(cells);
            if (const int need = content->minimumSizeHint().height(); content->height() < need)
                return QStringLiteral("the level is %1 px high for %2").arg(content->height()).arg(need);
            if (grid->geometry().bottom() >= content->height())
                return QStringLiteral("the grid ends at %1 in a level %2 high").arg(grid->geometry().bottom()).arg(content->height());
            const int below = heading->mapTo(viewport, QPoint(0, heading->height())).y();
            const QRect at(grid->mapTo(viewport, QPoint(0, 0)), grid->size());
            if (at.top() < below) return QStringLiteral("the grid starts at %1, above the heading's end at %2").arg(at.top()).arg(below);
            if (!viewport->rect().intersects(at)) return QStringLiteral("the grid is outside the viewport");
            return {};
        };
        QString why = wrong(QStringLiteral("browse.deckGrid"), QStringLiteral("browse.deck:"), 1);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Back to the section's goals, served from the cache: seven tiles where the deck level had one.
        f.screen->handleCategoryBack();
        f.screen->flushRefresh();
        why = wrong(QStringLiteral("browse.categoryGrid"), QStringLiteral("browse.category:"), 7);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // And into the goal again, its decks from the cache.
        f.screen->handleGoalTap(browseScreenGoal(path, 0));
        f.screen->flushRefresh();
        why = wrong(QStringLiteral("browse.deckGrid"), QStringLiteral("browse.deck:"), 1);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    void doublePressDownloadsOnce() {
        BrowseScreenFixture f;
        f.backend->holdDownloads = true;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        f.backend->deckPages.at(0).pending->answer({browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))});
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
        detach(f.screen->downloadDeck(browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))));
        QCOMPARE(f.backend->downloadCalls.size(), 1);

        f.backend->downloads.at(0)->answer(browseScreenDraft(QStringLiteral("Spanish words")));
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

    // The whole tile answers a press with an ink ripple from the press point, inside its rounded
    // shape; it fades once the press ends. Also on a tile that cannot study.
    void tilePressShowsARipple_data() {
        QTest::addColumn<bool>("inLibrary");
        QTest::addRow("a deck to study") << false;
        QTest::addRow("a deck in the library") << true;
    }
    void tilePressShowsARipple() {
        QFETCH(bool, inLibrary);
        Motion::setReducedOverride(true);
        auto motion = qScopeGuard([] { Motion::setReducedOverride(std::nullopt); });
        QWidget host;
        auto* tile = new DeckTile(&host);
        DeckTile::Config config;
        config.deck = browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"));
        config.inLibrary = inLibrary;
        tile->setConfig(config);
        tile->setGeometry(0, 0, 220, 200);
        host.resize(240, 220);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const auto drawn = [tile] {
            QImage image(tile->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            tile->render(&image);
            return image;
        };
        const QImage before = drawn();
        const QPoint at(110, 60);
        QTest::mousePress(tile, Qt::LeftButton, {}, at);
        QCOMPARE(tile->rippleStrength(), 1.0);
        const QImage pressed = drawn();
        // Darker where pressed and in the far corner's reach, the corner outside the shape untouched.
        QVERIFY(qGray(pressed.pixel(at)) < qGray(before.pixel(at)));
        QVERIFY(qGray(pressed.pixel(200, 120)) < qGray(before.pixel(200, 120)));
        QCOMPARE(pressed.pixel(0, 0), before.pixel(0, 0));
        QTest::mouseRelease(tile, Qt::LeftButton, {}, at);
        QCOMPARE(tile->rippleStrength(), 0.0);
        QCOMPARE(drawn().pixel(at), before.pixel(at));
    }

    void downloadFailureShowsItsText() {
        BrowseScreenFixture f;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        bool added = true;
        auto run = [&]() -> QCoro::Task<> { added = co_await f.screen->downloadDeck(browseScreenSummary(QStringLiteral("gone"), QStringLiteral("Gone"))); };
        run();
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Deck not found.")));
        QVERIFY(!added);
        QVERIFY(!f.screen->isDownloading(QStringLiteral("gone")));
        QVERIFY(f.appState->decks().isEmpty());
    }

    void ownDeckDownloadsAsItself() {
        BrowseScreenFixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        f.backend->deckData.insert(QStringLiteral("mine"), browseScreenDraft(QStringLiteral("Mine")));
        bool added = false;
        auto run = [&]() -> QCoro::Task<> { added = co_await f.screen->downloadDeck(browseScreenSummary(QStringLiteral("mine"), QStringLiteral("Mine"), QStringLiteral("u-1"))); };
        run();
        QTRY_VERIFY(added);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Downloaded \"Mine\".")));
        QCOMPARE(f.appState->decks().at(0).remoteId, std::optional<QString>(QStringLiteral("mine")));
        QVERIFY(!f.appState->decks().at(0).sourceDeckId || *f.appState->decks().at(0).sourceDeckId == QStringLiteral("mine"));
    }

    void addGoalsFromBadges() {
        BrowseScreenFixture f;
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        // Signed out.
        detach(f.screen->addGoalFromGroup(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Sign in to add goals.")));
        QVERIFY(f.backend->created.isEmpty());

        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(f.backend->goalPages.size(), 2);  // another user: the tree reloads
        f.backend->goalPages.at(1).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        // The group's tile is shown while its goal is added, and its badge follows.
        f.screen->handleRootTap(f.screen->currentNodes().at(0));
        f.screen->flushRefresh();
        CategoryCoverTile* spanish = nullptr;
        for (const auto& n : f.screen->currentNodes())
            if (n.categoryPath == QStringLiteral("Languages > Spanish")) spanish = f.screen->categoryGrid()->tileFor(n.key);
        QVERIFY(spanish);
        QCOMPARE(spanish->badgeToolTip(), QStringLiteral("Add to Home"));
        detach(f.screen->addGoalFromGroup(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_COMPARE(f.backend->created.size(), 1);
        f.screen->flushRefresh();
        QCOMPARE(spanish->badgeToolTip(), QStringLiteral("On Home"));
        QCOMPARE(f.backend->created.at(0).goalText, QStringLiteral("Spanish"));
        QCOMPARE(toString(f.backend->created.at(0).goalType), QStringLiteral("language"));
        QCOMPARE(f.backend->created.at(0).categoryPath, std::optional<QString>(QStringLiteral("Languages > Spanish")));
        QCOMPARE(f.backend->created.at(0).language, std::optional<QString>(QStringLiteral("Spanish")));
        QVERIFY(f.screen->goalStatus(QStringLiteral("language|spanish")) == GoalTileStatus::ready);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Added to Home.")));

        // The same goal again: already there.
        detach(f.screen->addGoalFromGroup(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Already on Home.")));
        QCOMPARE(f.backend->created.size(), 1);

        // At the limit a new goal is refused and its badge goes back to "Add to Home".
        while (f.backend->goals.size() < 10) {
            StudyGoal g;
            g.id = QStringLiteral("x-%1").arg(f.backend->goals.size());
            g.goalText = QStringLiteral("Filler %1").arg(f.backend->goals.size());
            f.backend->goals.append(g);
        }
        detach(f.screen->addGoalFromGoal(browseScreenGoal(QStringLiteral("Study > Science > Biology"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Goal limit reached (10).")));
        QVERIFY(!f.screen->goalStatus(QStringLiteral("subject|biology")));
        QCOMPARE(f.backend->created.size(), 1);

        // A failing create shows the backend's text and clears the status.
        f.backend->goals.clear();
        f.backend->createError = QStringLiteral("Goals table is read-only.");
        detach(f.screen->addGoalFromGoal(browseScreenGoal(QStringLiteral("Study > Science > Biology"), 0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Goals table is read-only.")));
        QVERIFY(!f.screen->goalStatus(QStringLiteral("subject|biology")));
    }

    void studyLinksTheDeckToAGoal() {
        BrowseScreenFixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        f.backend->deckData.insert(QStringLiteral("d-9"), browseScreenDraft(QStringLiteral("Biology")));
        detach(f.screen->studyDeck(browseScreenSummary(QStringLiteral("d-9"), QStringLiteral("Biology"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Added to Home.")));
        QCOMPARE(f.backend->created.size(), 1);
        QCOMPARE(f.backend->created.at(0).goalText, QStringLiteral("Biology"));
        QCOMPARE(f.backend->links.size(), 2);
        QCOMPARE(toString(f.backend->links.at(0).at(0).status), QStringLiteral("queued"));
        QCOMPARE(toString(f.backend->links.at(1).at(0).status), QStringLiteral("ready"));
        QVERIFY(f.backend->links.at(1).at(0).lastSyncedAt);
        QCOMPARE(f.appState->decks().size(), 1);
    }

    // Study pressed again while the first press still looks up its goal is refused: one goal and
    // one deck's links, and a goal made past the limit by neither press.
    void studyPressedTwiceMakesOneGoal() {
        BrowseScreenFixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        for (int i = 0; i < 9; ++i) {  // one below the limit of ten
            StudyGoal g;
            g.id = QStringLiteral("x-%1").arg(i);
            g.goalText = QStringLiteral("Filler %1").arg(i);
            f.backend->goals.append(g);
        }
        f.backend->deckData.insert(QStringLiteral("d-9"), browseScreenDraft(QStringLiteral("Biology")));
        f.backend->deckData.insert(QStringLiteral("d-8"), browseScreenDraft(QStringLiteral("Botany")));
        f.backend->goalsGate = std::make_shared<Promise<bool>>();
        const auto gate = f.backend->goalsGate;
        detach(f.screen->studyDeck(browseScreenSummary(QStringLiteral("d-9"), QStringLiteral("Biology"))));
        detach(f.screen->studyDeck(browseScreenSummary(QStringLiteral("d-9"), QStringLiteral("Biology"))));
        detach(f.screen->studyDeck(browseScreenSummary(QStringLiteral("d-8"), QStringLiteral("Botany"))));
        f.backend->goalsGate.reset();
        gate->resolve(true);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Added to Home.")));
        QTRY_COMPARE(f.appState->decks().size(), 1);
        QCOMPARE(f.backend->created.size(), 1);
        QCOMPARE(f.backend->created.at(0).goalText, QStringLiteral("Biology"));
        QCOMPARE(f.backend->links.size(), 2);
        // Once it has settled the next press runs, and meets the limit.
        detach(f.screen->studyDeck(browseScreenSummary(QStringLiteral("d-8"), QStringLiteral("Botany"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Goal limit reached (10).")));
        QCOMPARE(f.backend->created.size(), 1);
    }

    // What each application-wide change reloads. A new user empties the page caches, the asked
    // previews and the goal badges, returns to the top of the tree and loads it and that user's
    // goals again; the image counter only rebuilds the page (each tile asks for its picture
    // again, no catalogue request, no preview asked again); the home counter reloads only the
    // goal badges (the page at the deck level is rebuilt with the library marks).
    void applicationChanges_data() {
        QTest::addColumn<BrowseChange>("change");
        QTest::addColumn<bool>("treeReloads");
        QTest::addColumn<QString>("goalsOf");  // whose goals are fetched; empty: none
        QTest::addColumn<bool>("previewAskedAgain");
        QTest::addColumn<bool>("tileAsksAgain");
        QTest::addColumn<QStringList>("badges");  // goal keys shown as ready afterwards
        QTest::addRow("user") << BrowseChange::user << true << QStringLiteral("u-2") << true << true
                              << QStringList{QStringLiteral("subject|biology")};
        QTest::addRow("image counter") << BrowseChange::imageCounter << false << QString() << false << true
                                       << QStringList{QStringLiteral("language|spanish")};
        QTest::addRow("home counter") << BrowseChange::homeCounter << false << QStringLiteral("u-1") << false << false
                                      << QStringList{QStringLiteral("language|spanish"), QStringLiteral("language|french")};
    }
    void applicationChanges() {
        QFETCH(BrowseChange, change);
        QFETCH(bool, treeReloads);
        QFETCH(QString, goalsOf);
        QFETCH(bool, previewAskedAgain);
        QFETCH(bool, tileAsksAgain);
        QFETCH(QStringList, badges);
        const QString goalPath = QStringLiteral("Languages > Spanish > Vocabulary");
        BrowseScreenFixture f;
        QBuffer png;
        QImage(4, 4, QImage::Format_RGB32).save(&png, "PNG");
        f.backend->previewBytes = png.data();
        const auto goal = [](const QString& id, StudyGoalType type, const QString& text) {
            StudyGoal g;
            g.id = id;
            g.goalType = type;
            g.goalText = text;
            return g;
        };
        f.backend->goalsByUser.insert(QStringLiteral("u-1"), {goal(QStringLiteral("g1"), StudyGoalType::Language, QStringLiteral("Spanish"))});
        f.backend->goalsByUser.insert(QStringLiteral("u-2"), {goal(QStringLiteral("g2"), StudyGoalType::Subject, QStringLiteral("Biology"))});
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(f.backend->goalPages.size(), 2);
        f.backend->goalPages.at(1).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories() && f.screen->goalStatus(QStringLiteral("language|spanish")));
        // At the deck level of a goal, with its deck's picture asked for and shown.
        const auto openDecks = [&] {
            const qsizetype pages = f.backend->deckPages.size();
            f.screen->handleGoalTap(browseScreenGoal(goalPath, 0));
            f.screen->flushRefresh();
            if (f.backend->deckPages.size() > pages) {
                f.backend->deckPages.last().pending->answer({browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words"))});
                QTRY_VERIFY(!f.screen->isLoadingDecks());
            }
            f.screen->flushRefresh();
        };
        openDecks();
        QCOMPARE(f.backend->generatingPreviewCalls, QStringList{QStringLiteral("d-1")});
        QTRY_VERIFY(f.screen->deckGrid()->tileFor(QStringLiteral("d-1")));
        const qsizetype goalPages = f.backend->goalPages.size();
        const qsizetype deckPages = f.backend->deckPages.size();
        const QStringList fetchesBefore = f.backend->goalFetches;
        f.backend->goalsByUser[QStringLiteral("u-1")].append(goal(QStringLiteral("g3"), StudyGoalType::Language, QStringLiteral("French")));
        QPointer<DeckTile> tile = f.screen->deckGrid()->tileFor(QStringLiteral("d-1"));
        const quint64 requestsBefore = tile->previewRequests();
        switch (change) {
        case BrowseChange::user: {
            // While the new user's goals load, the previous user's badges are already gone.
            const auto gate = std::make_shared<Promise<bool>>();
            f.backend->goalsGate = gate;
            f.auth.signInAs(QStringLiteral("u-2"), QStringLiteral("other@example.com"), QStringLiteral("free"));
            f.screen->flushRefresh();
            QTRY_COMPARE(f.backend->goalFetches.size(), fetchesBefore.size() + 1);
            QVERIFY(!f.screen->goalStatus(QStringLiteral("language|spanish")));
            f.backend->goalsGate.reset();
            gate->resolve(true);
            break;
        }
        case BrowseChange::imageCounter: f.appState->requestBrowseImageRefresh(); break;
        case BrowseChange::homeCounter: f.appState->requestHomeRefresh(); break;
        }
        f.screen->flushRefresh();

        QCOMPARE(f.backend->goalPages.size(), goalPages + (treeReloads ? 1 : 0));
        QStringList fetches = fetchesBefore;
        if (!goalsOf.isEmpty()) fetches << goalsOf;
        QTRY_COMPARE(f.backend->goalFetches, fetches);
        QTRY_COMPARE(f.screen->goalStatus(badges.first()), std::optional(GoalTileStatus::ready));
        for (const QString& key : {QStringLiteral("language|spanish"), QStringLiteral("language|french"), QStringLiteral("subject|biology")}) {
            QCOMPARE(f.screen->goalStatus(key).has_value(), badges.contains(key));
        }
        if (treeReloads) {
            QCOMPARE(f.screen->level(), browse::BrowseLevel::roots);
            f.backend->goalPages.last().pending->answer(tree());
            QTRY_VERIFY(!f.screen->isLoadingCategories());
            openDecks();
            QCOMPARE(f.backend->deckPages.size(), deckPages + 1);  // the page cache was emptied
        } else {
            QCOMPARE(f.screen->level(), browse::BrowseLevel::decks);
            QCOMPARE(f.backend->deckPages.size(), deckPages);
            QVERIFY(tile);
            QCOMPARE(tile->previewRequests() > requestsBefore, tileAsksAgain);
        }
        QCOMPARE(f.backend->generatingPreviewCalls.size(), previewAskedAgain ? 2 : 1);
    }

    // A rebuild costs what moved, not what is loaded: a page configures the tiles it brings into
    // view, a download or library event the one tile it concerns, the image counter the tiles
    // there are (never all 240 decks), and every rebuild reads the library once.
    void rebuildsConfigureOnlyWhatMoved_data() {
        QTest::addColumn<GoalGridEvent>("event");
        QTest::addColumn<int>("configured");  // -1: one per tile of the page; -2: one per tile there is
        QTest::addRow("page 11") << GoalGridEvent::nextPage << -1;
        QTest::addRow("a job update") << GoalGridEvent::nothingMoved << 0;
        QTest::addRow("download progress") << GoalGridEvent::downloadProgress << 1;
        QTest::addRow("a deck of the goal lands in the library") << GoalGridEvent::libraryGainsADeckOfTheGoal << 1;
        QTest::addRow("image counter: every picture asked again") << GoalGridEvent::imageCounter << -2;
    }
    void rebuildsConfigureOnlyWhatMoved() {
        QFETCH(GoalGridEvent, event);
        QFETCH(int, configured);
        constexpr int kLibrary = 30;
        BrowseScreenFixture f;
        QBuffer png;
        QImage(4, 4, QImage::Format_RGB32).save(&png, "PNG");
        f.backend->previewBytes = png.data();
        f.backend->holdDownloads = true;
        QList<DeckDraft> library;
        for (int i = 0; i < kLibrary; ++i) {
            DeckDraft d = browseScreenDraft(QStringLiteral("Kept %1").arg(i));
            d.remoteId = QStringLiteral("kept-%1").arg(i);
            d.sourceDeckId = QStringLiteral("elsewhere-%1").arg(i);
            library << d;
        }
        f.appState->addRemoteDecks(library);
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        const auto answerPage = [&] { answerGoalPage(f); };
        for (int i = 0; i < 10; ++i) {
            if (i > 0) f.screen->loadNextPage();
            answerPage();
        }
        QCOMPARE(f.screen->decks().size(), 240);
        DeckTile* pressed = f.screen->deckGrid()->tileFor(QStringLiteral("d-005"));
        DeckTile* landing = f.screen->deckGrid()->tileFor(QStringLiteral("d-007"));
        if (event == GoalGridEvent::downloadProgress) {
            pressed->studyButton()->click();
            QTRY_COMPARE(f.backend->downloadCalls.size(), 1);
            f.screen->flushRefresh();
        }
        const quint64 before = f.screen->deckGrid()->configuredCount();
        const quint64 readBefore = browse::libraryItemsRead();
        QScrollBar* bar = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->verticalScrollBar();
        switch (event) {
        case GoalGridEvent::nextPage: {
            // At the end of the goal, as the user reaches it.
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
            const quint64 scrolled = f.screen->deckGrid()->configuredCount();
            f.screen->loadNextPage();
            answerPage();
            QCOMPARE(f.screen->decks().size(), 264);
            // The new tiles stand in their cells after the ones already placed.
            QCOMPARE(f.screen->deckGrid()->tileFor(QStringLiteral("d-240"))->geometry(), f.screen->deckGrid()->cellRect(240));
            int tiled = 0;
            for (const QString& id : f.screen->deckGrid()->tiledDecks()) tiled += id >= QStringLiteral("d-240") ? 1 : 0;
            QVERIFY(tiled > 0);
            configured = tiled + int(scrolled - before);
            break;
        }
        case GoalGridEvent::nothingMoved: f.appState->requestHomeRefresh(); break;
        case GoalGridEvent::downloadProgress: f.backend->lastProgress(DeckDownloadProgress{1, 4, 0, std::nullopt}); break;
        case GoalGridEvent::libraryGainsADeckOfTheGoal: {
            DeckDraft d = browseScreenDraft(QStringLiteral("Landed"));
            d.remoteId = QStringLiteral("landed");
            d.sourceDeckId = QStringLiteral("d-007");
            f.appState->addRemoteDecks({d});
            break;
        }
        case GoalGridEvent::imageCounter: f.appState->requestBrowseImageRefresh(); break;
        }
        f.screen->flushRefresh();
        if (configured == -2) configured = int(f.screen->deckGrid()->tiledDecks().size());
        QVERIFY(configured < 120);
        QCOMPARE(f.screen->deckGrid()->configuredCount() - before, quint64(configured));
        // A few rebuilds at most, each reading the library once (not once per tile).
        QVERIFY2(browse::libraryItemsRead() - readBefore <= 4 * (kLibrary + 1), qPrintable(QString::number(browse::libraryItemsRead() - readBefore)));
        if (event == GoalGridEvent::nextPage) {
            // Back at the top: the tiles made again show what they showed.
            bar->setValue(0);
            QCoreApplication::processEvents();
            pressed = f.screen->deckGrid()->tileFor(QStringLiteral("d-005"));
            landing = f.screen->deckGrid()->tileFor(QStringLiteral("d-007"));
            QVERIFY(pressed && landing);
            QTRY_VERIFY(pressed->hasPreviewImage());
        }
        // What the tiles show follows the event.
        QCOMPARE(pressed->isProgressShown(), event == GoalGridEvent::downloadProgress);
        QCOMPARE(landing->studyButton()->toolTip(),
                 event == GoalGridEvent::libraryGainsADeckOfTheGoal ? QStringLiteral("In library") : QStringLiteral("Study"));
        QVERIFY(pressed->hasPreviewImage());
    }

    // A page deep in a goal costs what a page near its top costs, and holds what it holds: each
    // page is reached as the user reaches it (the view at the end of the grid), its decks are
    // asked for once each, and tiles are made only for the cells in or near the view. Deep in the
    // goal no tile is made at all (the tiles that left the view are given again), the tiles that
    // left keep no picture, and the page reads, configures and places as many tiles as near the top.
    void aPageCostsTheSameAtAnyDepth() {
        BrowseScreenFixture f;
        QBuffer png;
        QImage(4, 4, QImage::Format_RGB32).save(&png, "PNG");
        f.backend->previewBytes = png.data();
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckTileGrid* grid = f.screen->deckGrid();
        QScrollBar* bar = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->verticalScrollBar();
        struct Work {
            quint64 read = 0, configured = 0, placed = 0, entries = 0;
            int made = 0, asked = 0;
            QHash<QEvent::Type, int> added;
        };
        const auto settle = [&] {
            for (const QString& id : grid->tiledDecks()) {
                DeckTile* tile = grid->tileFor(id);
                QTRY_VERIFY(tile->hasPreviewImage() && !tile->isPreviewPending());
            }
            f.screen->flushRefresh();
            QCoreApplication::processEvents();
        };
        int page = 0;
        const auto nextPage = [&] {
            const quint64 read = grid->statesRead(), configured = grid->configuredCount(), placed = grid->placedCount();
            const quint64 entries = grid->entriesRead();
            const int made = grid->tilesMade();
            const qsizetype asked = f.backend->deckPages.size();
            TileWorkCounter counter(grid);
            if (page > 0) {
                bar->setValue(bar->maximum());
                QCoreApplication::processEvents();
                if (f.backend->deckPages.size() == asked) f.screen->loadNextPage();
            }
            answerGoalPage(f);
            ++page;
            settle();
            return Work{grid->statesRead() - read, grid->configuredCount() - configured, grid->placedCount() - placed,
                        grid->entriesRead() - entries, grid->tilesMade() - made, int(f.backend->deckPages.size() - asked), counter.added};
        };
        for (int i = 0; i < 3; ++i) nextPage();
        const Work near = nextPage();
        for (int i = 4; i < 10; ++i) nextPage();
        QCOMPARE(grid->deckCount(), 240);
        const Work deep = nextPage();
        QCOMPARE(grid->deckCount(), 264);
        QVERIFY2(near.configured > 0 && near.configured <= 2 * 24, qPrintable(QString::number(near.configured)));
        QCOMPARE(deep.read, near.read);
        QCOMPARE(deep.configured, near.configured);
        QCOMPARE(deep.placed, near.placed);
        // The grid goes through the page's own decks, not the list before them.
        QCOMPARE(near.entries, quint64(24));
        QCOMPARE(deep.entries, near.entries);
        // No tile is made deep in the goal; the tiles there are few, whatever was scrolled past.
        QCOMPARE(deep.made, 0);
        QCOMPARE(deep.added.value(QEvent::Polish), 0);
        QVERIFY2(grid->tilesMade() < 3 * 24, qPrintable(QString::number(grid->tilesMade())));
        // At the very end of the grid the band past the view holds no cell: some tiles are free.
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        const QList<DeckTile*> all = grid->findChildren<DeckTile*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(int(all.size()), grid->tilesMade());
        const QStringList tiled = grid->tiledDecks();
        QVERIFY2(tiled.size() < all.size(), qPrintable(QStringLiteral("%1 of %2").arg(tiled.size()).arg(all.size())));
        for (DeckTile* tile : all) {
            if (tiled.contains(tile->config().deck.deckId) && grid->tileFor(tile->config().deck.deckId) == tile) {
                QVERIFY(!tile->isHidden());
                QCOMPARE(tile->geometry(), grid->cellRect(grid->cellOf(tile->config().deck.deckId)));
            } else {
                QVERIFY(tile->isHidden());
                QVERIFY(!tile->hasPreviewImage());
            }
        }
        // The page's tiles stand in their cells after the ones already placed.
        QVERIFY(grid->tileFor(QStringLiteral("d-240")));
        QCOMPARE(grid->tileFor(QStringLiteral("d-240"))->geometry(), grid->cellRect(240));
        QVERIFY(!grid->tileFor(QStringLiteral("d-000")));
    }

    // A tile given back and made again for its deck looks as it did (its picture asked for and
    // decoded again), and the screen asks the backend for no deck twice in one visit.
    void tilesMadeAgainLookAsBefore() {
        BrowseScreenFixture f;
        f.auth.signInAs(QStringLiteral("learner-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
        f.screen->flushRefresh();
        QBuffer png;
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 90));
        picture.save(&png, "PNG");
        f.backend->previewBytes = png.data();
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckTileGrid* grid = f.screen->deckGrid();
        QScrollBar* bar = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->verticalScrollBar();
        answerGoalPage(f);
        DeckTile* first = grid->tileFor(QStringLiteral("d-000"));
        QVERIFY(first);
        QTRY_VERIFY(first->hasPreviewImage());
        QCoreApplication::processEvents();
        const QImage before = first->grab().toImage();
        for (int i = 0; i < 5; ++i) {
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
            f.screen->loadNextPage();
            answerGoalPage(f);
        }
        QVERIFY(!grid->tileFor(QStringLiteral("d-000")));
        bar->setValue(0);
        QCoreApplication::processEvents();
        DeckTile* again = grid->tileFor(QStringLiteral("d-000"));
        QVERIFY(again);
        QTRY_VERIFY(again->hasPreviewImage() && !again->isPreviewPending());
        QCoreApplication::processEvents();
        QCOMPARE(again->grab().toImage(), before);
        QStringList asked = f.backend->generatingPreviewCalls;
        QCOMPARE(asked.size(), 6 * 24);
        asked.removeDuplicates();
        QCOMPARE(asked.size(), 6 * 24);
    }

    // The page's metrics and the grids' columns follow the window's width, whatever room the page
    // has beside the rail and the scroll bar: a scroll bar showing once a page makes the content
    // taller changes neither (it does not change the window), and the cells share the grid's own
    // width, all alike and within the grid. (The viewport's width took medium metrics beside a
    // rail at 980 to 1038 wide, three columns at 980 to 987, and compact ones at 640 to 649 once
    // the scroll bar showed.)
    void deckColumnsFollowTheWindow_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("rail");
        QTest::addColumn<int>("inset");
        QTest::addColumn<int>("columns");
        QTest::addRow("wide") << 1280 << 0 << 40 << 4;
        QTest::addRow("widest") << 1700 << 0 << 40 << 4;
        QTest::addRow("three columns") << 800 << 0 << 20 << 3;
        QTest::addRow("beside a rail at 980") << 980 << 88 << 40 << 4;
        QTest::addRow("beside a rail at 987") << 987 << 88 << 40 << 4;
        QTest::addRow("beside a rail at 1038") << 1038 << 88 << 40 << 4;
        QTest::addRow("640 with a scroll bar") << 640 << 0 << 20 << 3;
        QTest::addRow("649 with a scroll bar") << 649 << 0 << 20 << 3;
    }
    void deckColumnsFollowTheWindow() {
        QFETCH(int, width);
        QFETCH(int, rail);
        QFETCH(int, inset);
        QFETCH(int, columns);
        BrowseScreenFixture f(true, width);
        // The window: a rail of its own width, then the page.
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* side = new QWidget(&window);
        side->setFixedWidth(rail);
        row->addWidget(side);
        row->addWidget(&f.navigator);
        const auto giveBack = qScopeGuard([&] { f.navigator.setParent(nullptr); });
        window.resize(width, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        f.screen->flushRefresh();
        auto* scroll = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        QVERIFY(scroll);
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckTileGrid* grid = f.screen->deckGrid();
        f.screen->flushRefresh();
        QCOMPARE(grid->columns(), columns);
        answerGoalPage(f);
        QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
        f.screen->flushRefresh();
        QCoreApplication::processEvents();
        QCOMPARE(grid->columns(), columns);
        QCOMPARE(grid->contentWidth(), double(width - 2 * inset));
        // The page is inset by the window's metrics; the grid takes the rest of the view's width.
        QTRY_COMPARE(grid->width(), scroll->viewport()->width() - 2 * inset);
        QCOMPARE(grid->mapTo(scroll->viewport(), QPoint(0, 0)).x(), inset);
        auto* search = f.screen->findChild<QLineEdit*>(QStringLiteral("browse.search"));
        QVERIFY(search);
        // As wide as the content on a narrower page (not past it: the scroll bar takes its width).
        QCOMPARE(search->width(), width >= 900 ? 340 : scroll->viewport()->width() - 2 * inset);
        QVERIFY(grid->deckCount() > columns);
        QList<QWidget*> cells;
        for (const DeckSummary& deck : f.screen->decks().mid(0, columns)) cells << grid->tileFor(deck.deckId);
        for (int i = 0; i < columns; ++i) {
            QVERIFY(cells.at(i));
            QCOMPARE(cells.at(i)->width(), cells.at(0)->width());
            QCOMPARE(cells.at(i)->geometry(), grid->cellRect(i));
            QVERIFY2(cells.at(i)->geometry().right() < grid->width(), qPrintable(QString::number(i)));
        }
        // The last column ends at most a pixel or two short of the grid's edge.
        QVERIFY(cells.last()->geometry().right() >= grid->width() - 1 - columns);
        QCOMPARE(grid->height(), grid->cellRect(grid->deckCount() - 1).bottom() + 1);
    }

    // Deep in a goal, the window resized across the compact layout's width, either way: every cell
    // in view has its tile, shown in its cell and drawn, and so has a page loaded after the resize.
    // (The band of cells given tiles was found with a row step a fraction of a pixel longer than
    // the placed rows', so that deep enough it lay above the view: one row drawn, cut at the top.)
    //
    // The deck at the top of the view before a resize is still in view after it, and after a
    // resize back (the view was left at its pixel offset: thousands of decks above where the user
    // was, the rows being shorter or longer at the new width).
    void resizeAtDepthDrawsEveryCellInView_data() {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        QTest::addColumn<QSize>("back");
        QTest::addRow("wide to compact") << QSize(1100, 900) << QSize(600, 700) << QSize();
        QTest::addRow("compact to wide") << QSize(600, 700) << QSize(1100, 900) << QSize();
        QTest::addRow("wide to narrower") << QSize(1300, 900) << QSize(900, 700) << QSize();
        QTest::addRow("wide, narrower and back") << QSize(1400, 900) << QSize(900, 700) << QSize(1400, 900);
    }
    void resizeAtDepthDrawsEveryCellInView() {
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        QFETCH(QSize, back);
        BrowseScreenFixture f(true, from.width());
        f.navigator.resize(from);
        QBuffer png;
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 90));
        picture.save(&png, "PNG");
        f.backend->previewBytes = png.data();
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckTileGrid* grid = f.screen->deckGrid();
        auto* scroll = f.screen->findChild<QScrollArea*>(QStringLiteral("browse.scroll"));
        QScrollBar* bar = scroll->verticalScrollBar();
        const auto nextPage = [&] {
            const qsizetype asked = f.backend->deckPages.size();
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
            if (f.backend->deckPages.size() == asked) f.screen->loadNextPage();
            answerGoalPage(f);
        };
        answerGoalPage(f);
        while (grid->deckCount() < 3000) nextPage();
        QWidget* viewport = scroll->viewport();
        const auto everyCellInViewDrawn = [&](const char* when) {
            f.screen->flushRefresh();
            QCoreApplication::processEvents();
            // The grid ends where its last row does.
            QCOMPARE(grid->height(), grid->cellRect(grid->deckCount() - 1).bottom() + 1);
            const QRect view = QRect(grid->mapFrom(viewport, QPoint(0, 0)), viewport->size()).intersected(grid->rect());
            QVERIFY2(!view.isEmpty(), when);
            QList<int> inView;
            for (int cell = 0; cell < grid->deckCount(); ++cell) {
                if (grid->cellRect(cell).intersects(view)) inView << cell;
            }
            QVERIFY2(inView.size() >= 2 * grid->columns(), qPrintable(QStringLiteral("%1: %2 cells").arg(when).arg(inView.size())));
            QList<DeckTile*> tiles;
            for (int cell : std::as_const(inView)) {
                const QString id = QStringLiteral("d-%1").arg(cell, 3, 10, QLatin1Char('0'));
                DeckTile* tile = grid->tileFor(id);
                QVERIFY2(tile, qPrintable(QStringLiteral("%1: no tile for cell %2").arg(when).arg(cell)));
                QVERIFY2(tile->isVisible(), qPrintable(QStringLiteral("%1: cell %2").arg(when).arg(cell)));
                QCOMPARE(tile->geometry(), grid->cellRect(cell));
                tiles << tile;
            }
            for (DeckTile* tile : std::as_const(tiles)) QTRY_VERIFY(tile->hasPreviewImage() && !tile->isPreviewPending());
            QCoreApplication::processEvents();
            // What the view shows inside each tile (clear of its rounded corners) is the tile.
            const QImage shown = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (DeckTile* tile : std::as_const(tiles)) {
                const QRect inside = tile->rect().adjusted(16, 16, -16, -16);
                const QRect inViewport = QRect(tile->mapTo(viewport, inside.topLeft()), inside.size()).intersected(viewport->rect());
                if (inViewport.height() < 8) continue;
                const QImage own = tile->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const QPoint shift = tile->mapTo(viewport, QPoint(0, 0));
                QCOMPARE(shown.copy(inViewport), own.copy(inViewport.translated(-shift)));
            }
        };
        // The view's part of the grid, and the first cell in it.
        const auto view = [&] { return QRect(grid->mapFrom(viewport, QPoint(0, 0)), viewport->size()).intersected(grid->rect()); };
        const auto firstInView = [&] {
            for (int cell = 0; cell < grid->deckCount(); ++cell)
                if (grid->cellRect(cell).intersects(view())) return cell;
            return -1;
        };
        everyCellInViewDrawn("before the resize");
        if (QTest::currentTestFailed()) return;
        const int anchor = firstInView();
        QVERIFY(anchor > 2000);
        f.navigator.resize(to);
        QCoreApplication::processEvents();
        everyCellInViewDrawn("after the resize");
        if (QTest::currentTestFailed()) return;
        QVERIFY2(grid->cellRect(anchor).intersects(view()), qPrintable(QStringLiteral("cell %1 left the view; %2 is first").arg(anchor).arg(firstInView())));
        if (back.isValid()) {
            f.navigator.resize(back);
            QCoreApplication::processEvents();
            everyCellInViewDrawn("after the resize back");
            if (QTest::currentTestFailed()) return;
            QVERIFY2(grid->cellRect(anchor).intersects(view()), qPrintable(QStringLiteral("back: cell %1 left the view; %2 is first").arg(anchor).arg(firstInView())));
        }
        nextPage();
        bar->setValue(bar->maximum());
        everyCellInViewDrawn("a page after the resize");
        if (QTest::currentTestFailed()) return;
    }

    // A picture that was missing when the tiles were built is not asked for again at every rebuild
    // (each one asked the backend again for every tile without a picture): it shows when the image
    // counter moves (its preview job completed), through the tiles' own requests, which never
    // queue a job.
    void previewArrivingLaterShowsOnItsTile() {
        BrowseScreenFixture f;
        // Signed in, the screen's requests may queue a job, so the fake records them.
        f.auth.signInAs(QStringLiteral("learner-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
        f.screen->flushRefresh();
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        f.backend->deckPages.at(0).pending->answer(
            {browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words")), browseScreenSummary(QStringLiteral("d-2"), QStringLiteral("More words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QPointer<DeckTile> first = f.screen->deckGrid()->tileFor(QStringLiteral("d-1"));
        QPointer<DeckTile> second = f.screen->deckGrid()->tileFor(QStringLiteral("d-2"));
        QTRY_VERIFY(!first->isPreviewPending() && !second->isPreviewPending());
        QVERIFY(!first->hasPreviewImage());
        const QStringList asked{QStringLiteral("d-1"), QStringLiteral("d-2")};
        QCOMPARE(f.backend->generatingPreviewCalls, asked);
        const quint64 configured = f.screen->deckGrid()->configuredCount();
        QBuffer png;
        QImage(4, 4, QImage::Format_RGB32).save(&png, "PNG");
        f.backend->previewBytes = png.data();
        for (int i = 0; i < 3; ++i) {
            f.appState->requestHomeRefresh();  // any rebuild
            f.screen->flushRefresh();
            QCoreApplication::processEvents();
        }
        QCOMPARE(f.backend->generatingPreviewCalls, asked);
        QCOMPARE(f.screen->deckGrid()->configuredCount(), configured);
        f.appState->requestBrowseImageRefresh();
        f.screen->flushRefresh();
        QTRY_VERIFY(first->hasPreviewImage() && second->hasPreviewImage());
        QCOMPARE(f.screen->deckGrid()->configuredCount() - configured, quint64(2));
        QCOMPARE(f.backend->generatingPreviewCalls, asked);
    }

    // The header's refresh icon is drawn in the ink of the theme shown, also after a change.
    void refreshIconFollowsTheTheme_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("to dark") << true;
        QTest::addRow("back to light") << false;
    }
    void refreshIconFollowsTheTheme() {
        QFETCH(bool, dark);
        ThemeApplier::apply(dark ? AppTheme::light() : AppTheme::dark());
        BrowseScreenFixture f;
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        QCoreApplication::processEvents();
        f.screen->flushRefresh();
        auto* button = f.screen->findChild<QToolButton*>(QStringLiteral("browse.refresh"));
        QVERIFY(button);
        const QImage drawn = button->icon().pixmap(22, 22).toImage();
        ThemeApplier::apply(AppTheme::light());
        QColor seen;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (drawn.pixelColor(x, y).alpha() >= 250) seen = drawn.pixelColor(x, y);
        QVERIFY(seen.isValid());
        const QColor ink = theme.palette().ink;
        QVERIFY2(std::abs(seen.lightness() - ink.lightness()) < 30, qPrintable(QStringLiteral("icon %1, ink %2").arg(seen.name(), ink.name())));
    }

    // A picture the screen asked for that arrives after the tiles were built, with nothing else
    // moving, reaches its tile: the rebuild it brings looks at that tile.
    void previewArrivingAloneShowsOnItsTile() {
        BrowseScreenFixture f;
        f.backend->holdPreviews = true;
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        f.backend->deckPages.at(0).pending->answer(
            {browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words")), browseScreenSummary(QStringLiteral("d-2"), QStringLiteral("More words"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        // Per deck the screen's request comes first, then the tile's own.
        QCOMPARE(f.backend->heldPreviews.size(), 4);
        QPointer<DeckTile> first = f.screen->deckGrid()->tileFor(QStringLiteral("d-1"));
        QPointer<DeckTile> second = f.screen->deckGrid()->tileFor(QStringLiteral("d-2"));
        QBuffer png;
        QImage(4, 4, QImage::Format_RGB32).save(&png, "PNG");
        QHash<QString, int> seen;
        for (const auto& [deckId, pending] : std::as_const(f.backend->heldPreviews)) {
            if (seen[deckId]++ > 0) pending->answer(std::nullopt);  // the tile's: nothing yet
        }
        QTRY_VERIFY(!first->isPreviewPending() && !second->isPreviewPending());
        QVERIFY(!first->hasPreviewImage());
        f.backend->holdPreviews = false;
        f.backend->previewBytes = png.data();
        f.backend->heldPreviews.at(0).second->answer(png.data());  // the screen's, for d-1
        QTRY_VERIFY(first->hasPreviewImage());
        QVERIFY(!second->hasPreviewImage());
    }

    // Told which tiles moved, the grid still looks at every tile when what every tile shows
    // changes: the actions offered and the ink of the icons.
    void deckGridLooksAtEveryTileWhenAllChange_data() {
        QTest::addColumn<QString>("change");
        QTest::addRow("owner action offered") << QStringLiteral("owner");
        QTest::addRow("study action gone") << QStringLiteral("study");
        QTest::addRow("preview loader gone") << QStringLiteral("preview");
    }
    void deckGridLooksAtEveryTileWhenAllChange() {
        QFETCH(QString, change);
        DeckTileGrid grid;
        const QList<DeckSummary> decks{browseScreenSummary(QStringLiteral("a"), QStringLiteral("A")), browseScreenSummary(QStringLiteral("b"), QStringLiteral("B"))};
        DeckTileGrid::Actions actions;
        actions.study = [](const DeckSummary&) {};
        actions.preview = [](DeckSummary) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
        grid.setDecks(decks, actions);
        const quint64 configured = grid.configuredCount();
        if (change == QStringLiteral("owner")) actions.owner = [](const DeckSummary&) {};
        if (change == QStringLiteral("study")) actions.study = nullptr;
        if (change == QStringLiteral("preview")) actions.preview = nullptr;
        grid.setDecks(decks, actions, QSet<QString>());
        QCOMPARE(grid.configuredCount() - configured, quint64(2));
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b")}) {
            const DeckTile::Config& config = grid.tileFor(id)->config();
            QCOMPARE(bool(config.owner), change == QStringLiteral("owner"));
            QCOMPARE(bool(config.study), change != QStringLiteral("study"));
            QCOMPARE(bool(config.preview), change != QStringLiteral("preview"));
        }
        // Nothing changed and nothing named: no tile is read.
        const quint64 read = grid.statesRead();
        grid.setDecks(decks, actions, QSet<QString>());
        QCOMPARE(grid.statesRead(), read);
    }

    // Told that no tile's state moved, the grid still shows a new list as it is: a summary that
    // changed, a deck a later page repeats (one tile, in its first place), a deck left out. The
    // same whether the grid compares the list with the last one or is told how many decks at its
    // start it kept ("told"; none of a list that is not the last with more after it, and a count
    // that is not the last list's size is not taken for one).
    void deckGridShowsANewListAsItIs_data() {
        QTest::addColumn<QStringList>("next");
        QTest::addColumn<QString>("renamed");  // the deck whose topic changes, if any
        QTest::addColumn<QString>("busy");     // the deck that starts downloading in the same rebuild, if any
        QTest::addColumn<int>("kept");         // -1: not told
        const QStringList added{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QStringList same{QStringLiteral("a"), QStringLiteral("b")};
        const QStringList repeating{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")};
        const QStringList leftOut{QStringLiteral("b")};
        QTest::addRow("a page added") << added << QString() << QString() << -1;
        QTest::addRow("a page added as a download starts") << added << QString() << QStringLiteral("a") << -1;
        QTest::addRow("a summary changed") << same << QStringLiteral("b") << QString() << -1;
        QTest::addRow("a page repeating a deck") << repeating << QString() << QString() << -1;
        QTest::addRow("a deck left out") << leftOut << QString() << QStringLiteral("b") << -1;
        QTest::addRow("told: a page added") << added << QString() << QString() << 2;
        QTest::addRow("told: a page added as a download starts") << added << QString() << QStringLiteral("a") << 2;
        QTest::addRow("told: a summary changed") << same << QStringLiteral("b") << QString() << 0;
        QTest::addRow("told: the first deck kept, the second renamed") << same << QStringLiteral("b") << QString() << 1;
        QTest::addRow("told: a page repeating a deck") << repeating << QString() << QString() << 2;
        QTest::addRow("told: a deck left out") << leftOut << QString() << QStringLiteral("b") << 0;
    }
    void deckGridShowsANewListAsItIs() {
        QFETCH(QStringList, next);
        QFETCH(QString, renamed);
        QFETCH(QString, busy);
        QFETCH(int, kept);
        DeckTileGrid grid;
        grid.setContentWidth(900);
        DeckTileGrid::Actions actions;
        grid.setDecks({browseScreenSummary(QStringLiteral("a"), QStringLiteral("A")), browseScreenSummary(QStringLiteral("b"), QStringLiteral("B"))}, actions);
        QList<DeckSummary> decks;
        QStringList unique;
        for (const QString& id : next) {
            decks << browseScreenSummary(id, id == renamed ? QStringLiteral("Renamed") : id.toUpper());
            if (!unique.contains(id)) unique << id;
        }
        actions.busy = [busy](const QString& id) { return id == busy; };
        const std::optional<qsizetype> told = kept < 0 ? std::nullopt : std::optional<qsizetype>(kept);
        grid.setDecks(decks, actions, busy.isEmpty() ? QSet<QString>() : QSet<QString>{busy}, told);
        QCOMPARE(grid.deckCount(), unique.size());
        QCOMPARE(grid.tiledDecks(), unique);
        for (int i = 0; i < unique.size(); ++i) {
            DeckTile* tile = grid.tileFor(unique.at(i));
            QVERIFY(tile);
            QCOMPARE(grid.cellOf(unique.at(i)), i);
            QCOMPARE(tile->config().deck.topic, unique.at(i) == renamed ? QStringLiteral("Renamed") : unique.at(i).toUpper());
            QCOMPARE(tile->geometry(), grid.cellRect(i));
            QCOMPARE(tile->config().busy, unique.at(i) == busy);
        }
        // A deck left out has no tile shown.
        int shown = 0;
        for (DeckTile* tile : grid.findChildren<DeckTile*>(Qt::FindDirectChildrenOnly)) shown += tile->isHidden() ? 0 : 1;
        QCOMPARE(shown, unique.size());
    }

    // The goal grid likewise: the next page of the goal index configures only its own tiles.
    void goalPagesConfigureOnlyTheirTiles() {
        BrowseScreenFixture f;
        f.backend->goalPages.last().pending->answer(goalsPage(24));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        f.screen->handleRootTap(f.screen->currentNodes().at(0));
        f.screen->handleGroupTap(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0));
        f.screen->flushRefresh();
        QCOMPARE(f.screen->currentNodes().size(), 24);
        const quint64 before = f.screen->categoryGrid()->configuredCount();
        f.screen->loadNextPage();
        QCOMPARE(f.backend->goalPages.size(), 2);
        f.backend->goalPages.last().pending->answer(goalsPage(24, 24));
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->flushRefresh();
        QCOMPARE(f.screen->currentNodes().size(), 48);
        QCOMPARE(f.screen->categoryGrid()->configuredCount() - before, quint64(24));
        // A tile left as it was still runs the level's tap.
        f.screen->categoryGrid()->tileFor(f.screen->currentNodes().at(0).key)->config().onTap();
        QCOMPARE(f.screen->level(), browse::BrowseLevel::decks);
    }

    // A new user signing in while the previous user's goals are still loading gets their own
    // badges: the old answer is not shown, and the new user's goals are loaded after it.
    void userChangeDuringGoalLoad() {
        BrowseScreenFixture f;
        StudyGoal spanish;
        spanish.id = QStringLiteral("g1");
        spanish.goalType = StudyGoalType::Language;
        spanish.goalText = QStringLiteral("Spanish");
        StudyGoal biology;
        biology.id = QStringLiteral("g2");
        biology.goalType = StudyGoalType::Subject;
        biology.goalText = QStringLiteral("Biology");
        f.backend->goalsByUser.insert(QStringLiteral("u-1"), {spanish});
        f.backend->goalsByUser.insert(QStringLiteral("u-2"), {biology});
        f.backend->goalPages.at(0).pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.backend->goalsGate = std::make_shared<Promise<bool>>();
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(f.backend->goalFetches, QStringList{QStringLiteral("u-1")});
        f.auth.signInAs(QStringLiteral("u-2"), QStringLiteral("other@example.com"), QStringLiteral("free"));
        const auto gate = f.backend->goalsGate;
        f.backend->goalsGate.reset();
        gate->resolve(true);
        QTRY_COMPARE(f.backend->goalFetches, (QStringList{QStringLiteral("u-1"), QStringLiteral("u-2")}));
        QTRY_VERIFY(f.screen->goalStatus(QStringLiteral("subject|biology")));
        QVERIFY(!f.screen->goalStatus(QStringLiteral("language|spanish")));
        QTest::qWait(20);
        QCOMPARE(f.backend->goalFetches.size(), 2);
        QVERIFY(!f.screen->goalStatus(QStringLiteral("language|spanish")));
    }

    // A download records "deck_download_completed" with the topic, the copy rule and the number
    // added, or "deck_download_failed" with the topic and the failure's text; both on the Browse
    // screen, with the deck id, a duration and the outcome.
    void downloadEvents() {
        BrowseScreenFixture f(true, 1100, true);
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        f.backend->deckData.insert(QStringLiteral("d-1"), browseScreenDraft(QStringLiteral("Spanish words")));
        bool added = false;
        auto run = [&](DeckSummary deck) -> QCoro::Task<> { added = co_await f.screen->downloadDeck(deck); };
        run(browseScreenSummary(QStringLiteral("d-1"), QStringLiteral("Spanish words")));
        QTRY_VERIFY(added);
        run(browseScreenSummary(QStringLiteral("gone"), QStringLiteral("Gone")));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Deck not found.")));
        const QList<AnalyticsEvent> events = f.downloadEvents();
        QCOMPARE(events.size(), 2);
        const AnalyticsEvent& done = events.at(0);
        QCOMPARE(done.eventName, QStringLiteral("deck_download_completed"));
        QVERIFY2((done.metadata == Json{{"topic", "Spanish words"}, {"saved_copy", true}, {"added_count", 1}}), done.metadata.dump().c_str());
        QCOMPARE(done.screen, std::optional<QString>(QStringLiteral("Browse")));
        QCOMPARE(done.deckId, std::optional<QString>(QStringLiteral("d-1")));
        QCOMPARE(done.success, std::optional<bool>(true));
        QVERIFY(done.durationMs && *done.durationMs >= 0);
        const AnalyticsEvent& failed = events.at(1);
        QCOMPARE(failed.eventName, QStringLiteral("deck_download_failed"));
        QVERIFY2((failed.metadata == Json{{"topic", "Gone"}, {"error", "Exception: Deck not found."}}), failed.metadata.dump().c_str());
        QCOMPARE(failed.screen, std::optional<QString>(QStringLiteral("Browse")));
        QCOMPARE(failed.deckId, std::optional<QString>(QStringLiteral("gone")));
        QCOMPARE(failed.success, std::optional<bool>(false));
        QVERIFY(failed.durationMs && *failed.durationMs >= 0);
    }

    // The sheet is offered to an owner only: a deck tile and a goal tile get the owner action, and
    // the sheet opens with the twelve actions; an undercover owner or a learner gets neither.
    void ownerSheetForOwnersOnly_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("undercover");
        QTest::addColumn<bool>("offered");
        QTest::addRow("owner") << QStringLiteral("owner") << false << true;
        QTest::addRow("owner viewing as undercover boss") << QStringLiteral("owner") << true << false;
        QTest::addRow("subscriber") << QStringLiteral("subscriber") << false << false;
        QTest::addRow("learner") << QStringLiteral("free") << false << false;
    }
    void ownerSheetForOwnersOnly() {
        QFETCH(QString, role);
        QFETCH(bool, undercover);
        QFETCH(bool, offered);
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), role, undercover);
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.backend->goalPages.last().pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->handleRootTap(browseScreenGoal(QStringLiteral("Languages"), 0));
        f.screen->handleGroupTap(browseScreenGoal(QStringLiteral("Languages > Spanish"), 0));
        f.screen->flushRefresh();
        QCOMPARE(bool(f.screen->categoryGrid()->tileFor(QStringLiteral("languages > spanish > vocabulary"))->config().onLongPress), offered);
        f.screen->handleGoalTap(browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
        f.backend->deckPages.last().pending->answer({browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        QCOMPARE(bool(f.screen->deckGrid()->tileFor(QStringLiteral("d1"))->config().owner), offered);
        detach(f.screen->showOwnerDeckActions(browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"))));
        if (!offered) {
            QVERIFY(!topOverlay(f.screen));
            return;
        }
        QTRY_VERIFY(topOverlay(f.screen));
        QStringList rows;
        for (auto* row : topOverlay(f.screen)->findChildren<QPushButton*>(QStringLiteral("owner.row"))) rows << row->accessibleName();
        QCOMPARE(rows, (QStringList{"Edit title", "Edit categories", "Re-run categorization", "Edit languages", "Edit difficulty",
                                    "Edit visibility", "Edit image style", "Edit format rules", "Edit focus", "Regenerate preview image",
                                    "Delete deck", "Delete all variants"}));
        // Dismissing the sheet runs nothing.
        topOverlay(f.screen)->dismiss();
        QTRY_VERIFY(!topOverlay(f.screen));
        QVERIFY(f.backend->ownerCalls.isEmpty());
    }

    // A deck tile held down runs the owner action at the long-press time, while still held (as the
    // category tiles do), and its release then studies nothing; a tap studies and opens no sheet.
    void deckTileHeldOpensTheOwnerSheetBeforeRelease() {
        BrowseScreenFixture f;
        f.backend->holdDownloads = true;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.backend->goalPages.last().pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        f.screen->handleGoalTap(browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
        f.backend->deckPages.last().pending->answer({browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.screen->flushRefresh();
        DeckTile* tile = f.screen->deckGrid()->tileFor(QStringLiteral("d1"));
        QVERIFY(tile && tile->config().owner && tile->canStudy());
        QTest::mousePress(tile, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_VERIFY(topOverlay(f.screen));
        QTest::mouseRelease(tile, Qt::LeftButton, {}, QPoint(20, 20));
        QCoreApplication::processEvents();
        QVERIFY(f.backend->downloadCalls.isEmpty());
        topOverlay(f.screen)->dismiss();
        QTRY_VERIFY(!topOverlay(f.screen));
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_COMPARE(f.backend->downloadCalls.size(), 1);
        QVERIFY(!topOverlay(f.screen));
    }

    // A deck renamed while the goal's next page loads shows its new title on its tile at once
    // (the goal's reload waits for that page), and keeps its place.
    void aDeckRenamedWhileAPageLoadsShowsItsTitle() {
        ConfirmSeam::reset();
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        answerGoalPage(f);
        const DeckSummary deck = f.screen->decks().value(1);
        f.backend->deckData.insert(deck.deckId, browseScreenDraft(deck.topic));
        f.screen->loadNextPage();
        QVERIFY(f.screen->isLoadingDecks());
        detach(f.screen->showOwnerDeckActions(deck));
        QTRY_VERIFY(topOverlay(f.screen));
        QVERIFY(tap(f.screen, QStringLiteral("Edit title")));
        QTRY_VERIFY(topOverlay(f.screen) && !topOverlay(f.screen)->isClosed());
        QVERIFY(answerPrompt(f.screen, QStringLiteral("Tapas night")));
        QTRY_COMPARE(f.screen->decks().value(1).topic, QStringLiteral("Tapas night"));
        f.screen->flushRefresh();
        DeckTileGrid* grid = f.screen->deckGrid();
        QVERIFY(grid->tileFor(deck.deckId));
        QCOMPARE(grid->tileFor(deck.deckId)->config().deck.topic, QStringLiteral("Tapas night"));
        QCOMPARE(grid->cellOf(deck.deckId), 1);
    }

    void ownerDeckActions_data() {
        QTest::addColumn<OwnerCase>("c");
        const QString denied = QStringLiteral("permission denied for table decks");
        QTest::addRow("title of a deck without a master: no scope question")
            << OwnerCase{"Edit title", {"type:Tapas night"}, {}, {}, {"updateDeckMetadata d1 category=- topic=Tapas night"}, "Updated deck title."};
        QTest::addRow("an empty title changes nothing and says nothing") << OwnerCase{"Edit title", {"type:  "}, {}, {}, {}, {}};
        QTest::addRow("a cancelled prompt changes nothing") << OwnerCase{"Edit difficulty", {"cancel"}, {}, {}, {}, {}};
        QTest::addRow("an empty category clears it on the server")
            << OwnerCase{"Edit categories", {"type:"}, {}, {}, {"updateDeckMetadata d1 category= topic=-"}, "Updated deck categories."};
        QTest::addRow("re-run categorization queues a domain job")
            << OwnerCase{"Re-run categorization", {}, {}, {}, {"enqueueJob domain_backfill d1"}, "Queued categorization refresh."};
        QTest::addRow("regenerate preview queues a forced preview job")
            << OwnerCase{"Regenerate preview image", {}, {}, {}, {"enqueueJob deck_preview d1"}, "Queued preview refresh."};
        QTest::addRow("visibility from its own sheet")
            << OwnerCase{"Edit visibility", {"tap:Private"}, {}, {}, {"updateDeckDetails d1"}, "Updated visibility."};
        QTest::addRow("an empty focus still sends nothing blank and says saved")
            << OwnerCase{"Edit focus", {"type:"}, {}, {}, {"updateDeckDetails d1"}, "Updated focus."};
        QTest::addRow("languages: an empty learning language is refused")
            << OwnerCase{"Edit languages", {"languages:|French"}, {}, {}, {}, "Learning language is required."};
        QTest::addRow("languages saved")
            << OwnerCase{"Edit languages", {"languages:French|"}, {}, {}, {"updateDeckDetails d1"}, "Updated languages."};
        QTest::addRow("delete confirmed") << OwnerCase{"Delete deck", {}, true, {}, {"deleteDeck d1"}, "Deleted deck.", false};
        QTest::addRow("delete cancelled") << OwnerCase{"Delete deck", {}, false, {}, {}, {}};
        QTest::addRow("delete refused by the server shows its words")
            << OwnerCase{"Delete deck", {}, true, "deleteDeck", {"deleteDeck d1"}, denied};
        QTest::addRow("a refused edit shows the server's words, not a success")
            << OwnerCase{"Edit difficulty", {"type:Advanced"}, {}, "updateDeckDetails", {"updateDeckDetails d1"}, denied};
        QTest::addRow("a refused job shows the server's words")
            << OwnerCase{"Regenerate preview image", {}, {}, "enqueueJob", {"enqueueJob deck_preview d1"}, denied};
    }
    void ownerDeckActions() {
        QFETCH(OwnerCase, c);
        ConfirmSeam::reset();
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckSummary deck = browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"));
        deck.difficulty = QStringLiteral("Beginner");
        f.backend->deckPages.last().pending->answer({deck, browseScreenSummary(QStringLiteral("d2"), QStringLiteral("Markets"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        f.backend->deckData.insert(QStringLiteral("d1"), browseScreenDraft(QStringLiteral("Tapas")));
        f.backend->failOn = c.failOn;
        if (c.confirmAnswer) ConfirmSeam::setNextAnswer(*c.confirmAnswer);
        const QStringList before = f.snacks();
        detach(f.screen->showOwnerDeckActions(deck));
        QTRY_VERIFY(topOverlay(f.screen));
        QVERIFY(tap(f.screen, c.row));
        for (const QString& step : c.steps) {
            QTRY_VERIFY(topOverlay(f.screen) && !topOverlay(f.screen)->isClosed());
            if (step == QStringLiteral("cancel")) {
                QVERIFY(tap(f.screen, QStringLiteral("Cancel")));
            } else if (step.startsWith(QStringLiteral("type:"))) {
                QVERIFY(answerPrompt(f.screen, step.mid(5)));
            } else if (step.startsWith(QStringLiteral("tap:"))) {
                QVERIFY(tap(f.screen, step.mid(4)));
            } else if (step.startsWith(QStringLiteral("languages:"))) {
                const QStringList pair = step.mid(10).split(QLatin1Char('|'));
                Overlay* dialog = topOverlay(f.screen);
                dialog->findChild<QLineEdit*>(QStringLiteral("owner.language"))->setText(pair.value(0));
                dialog->findChild<QLineEdit*>(QStringLiteral("owner.answerLanguage"))->setText(pair.value(1));
                QVERIFY(tap(f.screen, QStringLiteral("Save")));
            }
        }
        if (c.message.isEmpty()) {
            QTRY_VERIFY(!topOverlay(f.screen));
            QTest::qWait(20);
            QCOMPARE(f.snacks(), before);
        } else {
            QTRY_COMPARE(f.snacks().value(before.size()), c.message);
        }
        QCOMPARE(f.backend->ownerCalls, c.calls);
        if (c.confirmAnswer) QCOMPARE(ConfirmSeam::requests().value(0).title, QStringLiteral("Delete deck"));
        // Title, category, difficulty, visibility and delete reload the goal's decks from the server.
        const bool reloads = f.backend->deckPages.size() > 1;
        const bool reloadExpected = c.failOn.isEmpty() && !c.calls.isEmpty() &&
                                    (c.calls.first().startsWith(QStringLiteral("updateDeckMetadata")) || c.row == QStringLiteral("Delete deck") ||
                                     c.row == QStringLiteral("Edit visibility") || c.row == QStringLiteral("Edit difficulty"));
        QCOMPARE(reloads, reloadExpected);
        if (reloads) {
            QList<DeckSummary> server{browseScreenSummary(QStringLiteral("d2"), QStringLiteral("Markets"))};
            if (c.deckRemains) server.prepend(deck);
            f.backend->deckPages.last().pending->answer(server);
            QTRY_VERIFY(!f.screen->isLoadingDecks());
        }
        QStringList shown;
        for (const DeckSummary& d : f.screen->decks()) shown << d.deckId;
        QCOMPARE(shown.contains(QStringLiteral("d1")), c.deckRemains);
        if (c.row == QStringLiteral("Regenerate preview image") && c.failOn.isEmpty()) {
            QVERIFY(f.backend->jobs.first().second == (Json{{"deck_id", "d1"}, {"force", true}}));
            QCOMPARE(f.backend->invalidated, QStringList{QStringLiteral("d1")});
        }
        if (c.row == QStringLiteral("Re-run categorization")) {
            QVERIFY(f.backend->jobs.first().second == (Json{{"deck_id", "d1"}, {"missing_only", false}}));
        }
        if (c.row == QStringLiteral("Edit languages") && !c.calls.isEmpty()) {
            QCOMPARE(f.backend->details.first().language, std::optional<QString>(QStringLiteral("French")));
            QVERIFY(!f.backend->details.first().answerLanguage);  // left empty: the deck keeps its own
        }
        ConfirmSeam::reset();
    }

    // Renaming a deck that shares a master asks for the scope; "All variants" renames the master.
    void renameAllVariants() {
        ConfirmSeam::reset();
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckSummary deck = browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"));
        deck.masterId = QStringLiteral("m1");
        f.backend->deckPages.last().pending->answer({deck});
        QTRY_VERIFY(!f.screen->isLoadingDecks());
        detach(f.screen->runOwnerDeckAction(BrowseScreen::DeckOwnerAction::title, deck));
        QTRY_VERIFY(topOverlay(f.screen));
        // The title field: the deck's title with the hint "Deck title" and no label, and the
        // keyboard in it.
        auto* field = topOverlay(f.screen)->findChild<QLineEdit*>(QStringLiteral("owner.field"));
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("Tapas"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Deck title"));
        QVERIFY(!FloatingLabel::of(field));
        QTRY_COMPARE(field->window()->focusWidget(), field);
        QVERIFY(answerPrompt(f.screen, QStringLiteral("Street food")));
        QTRY_VERIFY(topOverlay(f.screen) && topOverlay(f.screen)->objectName() == QStringLiteral("owner.renameScope"));
        QVERIFY(tap(f.screen, QStringLiteral("All variants")));
        QTRY_COMPARE(f.lastSnack(), QStringLiteral("Updated all variants."));
        QCOMPARE(f.backend->ownerCalls, QStringList{QStringLiteral("updateDeckTitleForMaster d1 m1 Street food")});
        QTRY_VERIFY(!f.backend->deckPages.isEmpty() && f.screen->isLoadingDecks());  // the goal reloads from the server
    }

    // Deleting every deck of a goal gathers them 60 at a time, deletes them one by one and counts
    // them; a failure part-way shows the server's words, not a count; a second run while one runs
    // does nothing.
    void deleteCategoryDecks_data() {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("failAt");  // 0: no failure
        QTest::addColumn<QList<int>>("pages");
        QTest::addRow("130 decks in three pages") << 130 << 0 << QList<int>{60, 60, 10};
        QTest::addRow("exactly 60 takes a second, empty page") << 60 << 0 << QList<int>{60, 0};
        QTest::addRow("failing at the 10th deck keeps the first 9 deleted") << 20 << 10 << QList<int>{20};
    }
    void deleteCategoryDecks() {
        QFETCH(int, total);
        QFETCH(int, failAt);
        QFETCH(QList<int>, pages);
        ConfirmSeam::reset();
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.backend->goalPages.last().pending->answer(tree());
        QTRY_VERIFY(!f.screen->isLoadingCategories());
        if (failAt) f.failOnDeck(QStringLiteral("deleteDeck x%1").arg(failAt - 1));
        const BrowseCategoryEntry entry = browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), total);
        ConfirmSeam::setNextAnswer(true);
        detach(f.screen->showOwnerCategoryActions(entry));
        QTRY_VERIFY(topOverlay(f.screen));
        QVERIFY(tap(f.screen, QStringLiteral("Delete all decks in goal")));
        QTRY_VERIFY(f.screen->isDeletingCategoryDecks());
        QCOMPARE(ConfirmSeam::requests().value(0).message,
                 QStringLiteral("Delete %1 decks under \"Languages > Spanish > Vocabulary\"? This cannot be undone.").arg(total));
        // A second deletion while this one runs does nothing.
        ConfirmSeam::setNextAnswer(true);
        detach(f.screen->handleDeleteCategoryDecks(entry));
        int next = 0;
        for (int i = 0; i < pages.size(); ++i) {
            QTRY_COMPARE(f.backend->deckPages.size(), i + 1);
            const auto& call = f.backend->deckPages.at(i);
            QCOMPARE(call.limit, qint64(60));
            QCOMPARE(call.offset, qint64(next));
            QVERIFY(!call.query);
            QList<DeckSummary> page;
            for (int k = 0; k < pages.at(i); ++k, ++next) page << browseScreenSummary(QStringLiteral("x%1").arg(next), QStringLiteral("Deck %1").arg(next));
            call.pending->answer(page);
        }
        QTRY_VERIFY(!f.screen->isDeletingCategoryDecks());
        QCOMPARE(f.backend->deckPages.size(), pages.size());
        const int deleted = failAt ? failAt : total;
        QCOMPARE(f.backend->ownerCalls.size(), deleted);
        QCOMPARE(f.backend->ownerCalls.last(), QStringLiteral("deleteDeck x%1").arg(deleted - 1));
        QTRY_COMPARE(f.lastSnack(), failAt ? QStringLiteral("permission denied for table decks") : QStringLiteral("Deleted %1 decks.").arg(total));
        QCOMPARE(ConfirmSeam::requests().size(), 1);
        ConfirmSeam::reset();
    }

    // "Delete all variants" finds the master by topic when the deck names none: one master goes
    // straight to the confirmation, several are chosen from a list, none is told.
    void deleteMaster() {
        ConfirmSeam::reset();
        BrowseScreenFixture f;
        f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.screen->flushRefresh();
        QTRY_VERIFY(!f.backend->goalPages.isEmpty());
        f.openGoal(tree(), QStringLiteral("Languages > Spanish > Vocabulary"));
        DeckSummary deck = browseScreenSummary(QStringLiteral("d1"), QStringLiteral("Tapas"));
        DeckSummary variant = browseScreenSummary(QStringLiteral("d2"), QStringLiteral("Tapas"));
        variant.masterId = QStringLiteral("m1");
        f.backend->deckPages.last().pending->answer({deck, variant, browseScreenSummary(QStringLiteral("d3"), QStringLiteral("Markets"))});
        QTRY_VERIFY(!f.screen->isLoadingDecks());

        detach(f.screen->handleDeleteMaster(deck));
        QTRY_COMPARE(f.lastSnack(), QStringLiteral("No master found for this topic."));

        f.backend->masters = {DeckMasterSummary{QStringLiteral("m1"), QStringLiteral("Tapas"), {}, {}, 0}};
        ConfirmSeam::setNextAnswer(true);
        detach(f.screen->handleDeleteMaster(deck));
        QTRY_COMPARE(f.lastSnack(), QStringLiteral("Deleted all variants."));
        QCOMPARE(f.backend->ownerCalls.last(), QStringLiteral("deleteMasterDecks m1"));
        QCOMPARE(ConfirmSeam::requests().last().message,
                 QStringLiteral("Delete \"Tapas\" for every language? This removes all variants and shared data."));
        QCOMPARE(ConfirmSeam::requests().last().confirmLabel, QStringLiteral("Delete all"));

        f.backend->masters << DeckMasterSummary{QStringLiteral("m2"), QStringLiteral("Tapas"), QStringLiteral("Vocabulary"), {}, 12};
        detach(f.screen->handleDeleteMaster(deck));
        QTRY_VERIFY(topOverlay(f.screen) && topOverlay(f.screen)->objectName() == QStringLiteral("owner.masterSelection"));
        ConfirmSeam::setNextAnswer(false);
        const qsizetype calls = f.backend->ownerCalls.size();
        QVERIFY(tap(f.screen, QStringLiteral("Tapas")));  // the first row
        QTRY_VERIFY(!topOverlay(f.screen));
        QTest::qWait(20);
        QCOMPARE(f.backend->ownerCalls.size(), calls);  // the confirmation said no

        f.backend->failOn = QStringLiteral("fetchMastersByTopic");
        detach(f.screen->handleDeleteMaster(deck));
        QTRY_COMPARE(f.lastSnack(), QStringLiteral("permission denied for table decks"));
        ConfirmSeam::reset();
    }

    // Saves the tab compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            const QSize size = shot.size(QSize(420, 900), QSize(1280, 900));
            BrowseScreenFixture f(true, size.width());
            f.navigator.resize(size);
            QTest::qWait(30);
            f.screen->flushRefresh();
            QVERIFY(shot.save(f.navigator, QStringLiteral("browse_loading")));
            QList<BrowseCategoryEntry> entries = tree();
            entries << browseScreenGoal(QStringLiteral("History > Europe > Rome"), 7) << browseScreenGoal(QStringLiteral("Arts > Music > Theory"), 2);
            f.backend->goalPages.at(0).pending->answer(entries);
            QTRY_VERIFY(!f.screen->isLoadingCategories());
            f.screen->flushRefresh();
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("browse_roots")));
            f.screen->handleGoalTap(browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
            QList<DeckSummary> decks;
            // Enough decks for the scroll bar to show beside four columns at the wide size.
            for (int i = 0; i < 16; ++i) decks << browseScreenSummary(QStringLiteral("deck-%1").arg(i), QStringLiteral("Spanish vocabulary %1").arg(i + 1));
            f.backend->deckPages.at(0).pending->answer(decks);
            QTRY_VERIFY(!f.screen->isLoadingDecks());
            f.backend->holdDownloads = true;
            detach(f.screen->downloadDeck(decks.at(1)));
            QTRY_VERIFY(f.backend->lastProgress);
            f.backend->lastProgress(DeckDownloadProgress{2, 5, 0, std::nullopt});
            f.screen->flushRefresh();
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("browse_decks")));
            f.screen->handleCategoryBack();
            f.screen->refreshBrowse({.force = true});
            f.backend->goalPages.last().pending->fail(QStringLiteral("Could not reach the catalogue."));
            QTRY_VERIFY(!f.screen->isLoadingCategories());
            f.screen->flushRefresh();
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("browse_error")));
            f.backend->downloads.at(0)->fail(QStringLiteral("stop"));
            QTRY_VERIFY(!f.screen->isDownloading(QStringLiteral("deck-1")));
            // The owner's deck sheet over the deck level.
            f.auth.signInAs(kOwner, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            f.screen->flushRefresh();
            for (int i = 0; i < 3 && f.screen->isLoadingCategories(); ++i) {
                f.backend->goalPages.last().pending->answer(entries);
                QTest::qWait(10);
            }
            QTRY_VERIFY(!f.screen->isLoadingCategories());
            f.screen->handleGoalTap(browseScreenGoal(QStringLiteral("Languages > Spanish > Vocabulary"), 0));
            if (f.screen->isLoadingDecks()) f.backend->deckPages.last().pending->answer(decks);
            QTRY_VERIFY(!f.screen->isLoadingDecks());
            detach(f.screen->showOwnerDeckActions(decks.at(0)));
            QTRY_VERIFY(topOverlay(f.screen));
            f.screen->flushRefresh();
            QTest::qWait(400);  // the sheet's entrance
            QVERIFY(shot.save(f.navigator, QStringLiteral("browse_ownerSheet")));
            topOverlay(f.screen)->dismiss();
        });
    }
};

TIVORN_TEST_MAIN(TestBrowseScreen)
#include "test_browse_screen.moc"
