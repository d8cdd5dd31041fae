// The Library tab over a real AppState and AuthController: the category tree and its navigation,
// the deck cards' actions and their checks, deletion through the confirmation, the review
// direction of a mirrored deck, and the "Add cards" dialog's amounts and cost summary.

#include "held_library_store.h"
#include "plain_text_checks.h"
#include "auth_test_backend.h"
#include "platform/async.h"
#include "screenshots.h"
#include "silent_server.h"
#include "test_app_state.h"
#include "wait_task.h"
#include "screens/library/deck_card.h"
#include "uikit/shown_pictures.h"
#include "screens/library/expansion_dialog.h"
#include "screens/library/library_screen.h"
#include "shell/home_shell.h"
#include "shell/lazy_indexed_stack.h"
#include "services/backend_settings_store.h"
#include "services/deck_expansion.h"
#include "services/library_rules.h"
#include "services/supabase_deck_service.h"
#include "uikit/tone_label.h"
#include "state/app_state.h"
#include "uikit/animation_controller.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "widgets/category_cover_tile.h"
#include "widgets/shimmer.h"
#include "widgets/stop_slider.h"

#include <QAction>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QAccessible>
#include <QTest>
#include <QTextDocument>
#include "test_main.h"
#include <QToolButton>

namespace {

// Card ids are the topic plus the index, so "Capitals" with 3 cards gives Capitals0, Capitals1 and
// Capitals2; the "Update cards" test matches its source cards against exactly these ids. A count
// of 0 gives a deck with an empty card list. No owner, remote id, source id or generation settings
// are set here: tests that depend on one of them set it on the returned draft before adding it.
DeckDraft libraryDeck(const QString& topic, const std::optional<QString>& category, int cards, qint64 createdMs) {
    DeckDraft d;
    d.topic = topic;
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("English");
    d.category = category;
    d.generatedAt = Timestamp::fromMillis(createdMs, true);
    for (int i = 0; i < cards; ++i) {
        FlashcardDraft card;
        card.id = topic + QString::number(i);
        card.question = QStringLiteral("Question %1").arg(i);
        card.answer = QStringLiteral("Answer %1").arg(i);
        d.cards << card;
    }
    return d;
}


// Member order matters. The clock comes before the timers that hold its address, and folder, clock
// and timers come before the AppState built from them. Destruction runs the other way, so the
// navigator, which shows the screen, goes first, while the AppState and the auth backend the
// screen was given still exist.
struct LibraryFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend backend;
    Navigator navigator;
    // Null until open() has run, and the helpers below dereference it unchecked, so open() comes
    // first in a test. Tests that replace the navigator's root to make the page go look at the
    // AppState and the server afterwards, not at this pointer.
    LibraryScreen* screen = nullptr;

    // The configuration is static and outlives a fixture, so it is emptied here: a test starts
    // with no backend address and no provider keys, whatever the test before it left. Values a
    // test needs must therefore be set after the fixture is constructed.
    LibraryFixture() : appState(makeTestAppState(dir, clock, timers)) { ApiConfig::setValues({}); }

    // Points the configuration at the fake backend; with `settings`, the backend settings store
    // reads its row from there too.
    FakeProviderServer& useBackend(std::optional<Json> settings = std::nullopt) {
        FakeProviderServer& server = backend.server();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        // An empty array is still a value: passing Json::array() resets the settings store and
        // serves it zero rows, whereas leaving the argument out does not touch the store at all.
        if (settings) {
            // The store is a shared instance, so it is dropped before it gets this fixture's
            // client; otherwise settings read in an earlier test could decide this one. Tests that
            // come through here with settings reset it again at their end, because it holds a
            // pointer to a client that dies with the fixture.
            BackendSettingsStore::resetInstance();
            BackendSettingsStore::instance().setClient(&backend.client());
            server.serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(*settings));
        }
        return server;
    }

    // Builds the screen over the fixture's auth and state, shows it at the given size and then
    // runs the pending refresh at once. When it returns, the first level has been built from the
    // decks added so far, so a test can look widgets up straight away without waiting for the
    // event loop.
    LibraryScreen* open(int width = 1200, int height = 900) {
        screen = new LibraryScreen(&backend.auth(), appState.get());
        navigator.setRoot(screen);
        navigator.resize(width, height);
        navigator.show();
        screen->flushRefresh();
        return screen;
    }

    // Labels come in the order findChildren walks the object tree, and the tests compare them as
    // ordered lists, so these comparisons cover the order of the tiles as well as which ones are
    // there.
    QStringList tiles() const {
        QStringList out;
        for (auto* tile : screen->findChildren<CategoryCoverTile*>()) out << tile->config().label;
        return out;
    }
    // Calls the tile's callback directly instead of clicking, so it works even where a tile is
    // covered or outside the window; tapsReachTheShownButtons covers real clicks. The refresh
    // afterwards builds the new level at once.
    void tap(const QString& label) {
        for (auto* tile : screen->findChildren<CategoryCoverTile*>())
            if (tile->config().label == label) {
                // The loop must end after this call: the refresh that follows rebuilds the level,
                // and the tile pointers collected before it may no longer be valid.
                tile->config().onTap();
                screen->flushRefresh();
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no tile ") + label));
    }
    // Reads the full text, not the drawn one, so a heading cut to fit a narrow page still compares
    // equal.
    QString level() const { return screen->findChild<ToneLabel*>(QStringLiteral("library.level"))->fullText(); }
    QStringList deckTitles() const {
        QStringList out;
        for (auto* card : screen->deckCards()) out << card->item().title;
        return out;
    }
    // Gives the message on show at this moment. Where several messages can follow one another, the
    // tests read the host's shownMessages() list instead, so that one already replaced still
    // counts.
    QString message() const { return SnackbarHost::of(screen)->currentMessage(); }
    // Looks at the topmost overlay alone and answers null when there is no host, nothing is open,
    // or the top overlay is of another type. Once the "Add cards" dialog is on top, this gives
    // null and dialog() finds it, so the two tell which overlay is in front.
    DeckActionsSheet* sheet() const {
        auto* host = OverlayHost::find(screen);
        return host ? qobject_cast<DeckActionsSheet*>(host->topOverlay()) : nullptr;
    }
    DeckExpansionDialog* dialog() const {
        auto* host = OverlayHost::find(screen);
        return host ? qobject_cast<DeckExpansionDialog*>(host->topOverlay()) : nullptr;
    }
};

// The preview loaders hand over an encoded file, not raw pixels. PNG is lossless, which lets a
// test compare a grabbed pixel with the exact colour that was filled in.
QByteArray pngBytes(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

QByteArray pictureBytes(QColor colour) {
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(colour);
    return pngBytes(picture);
}

// A catalogue-like preview: four coloured quarters.
QByteArray libraryPreviewPicture() {
    QImage picture(240, 240, QImage::Format_RGB32);
    QPainter painter(&picture);
    const QList<QColor> colours{QColor(0xF2C14E), QColor(0x2BB3A4), QColor(0xF06A4D), QColor(0x7E8EF1)};
    // The remainder picks the column and the quotient the row: i = 1 lands at (120, 0), i = 2 at
    // (0, 120) and i = 3 at (120, 120).
    for (int i = 0; i < 4; ++i) painter.fillRect(QRect((i % 2) * 120, (i / 2) * 120, 120, 120), colours[i]);
    painter.end();
    return pngBytes(picture);
}

// The bytes are taken by value so that they live in the coroutine's own frame and not in a
// caller's variable that may be gone by the time the result is read.
QCoro::Task<std::optional<QByteArray>> answerWith(std::optional<QByteArray> bytes) { co_return bytes; }

// Answers the catalogue decks named in `pictures` with their picture and the rest with none,
// noting every deck asked for.
LibraryDeckPreview::Loader fakePreviews(QStringList* asked, QHash<QString, QByteArray> pictures) {
    // The map is copied into the loader, but the list is kept as a pointer, so the list must live
    // as long as the loader can be called. The id is noted before the answer is chosen, so decks
    // without a picture are recorded too.
    return [asked, pictures](DeckSummary deck) {
        asked->append(deck.deckId);
        // Membership decides, not the content: a deck that is not in the map gets no value at all,
        // which is how a loader says "no picture".
        return answerWith(pictures.contains(deck.deckId) ? std::optional(pictures.value(deck.deckId)) : std::nullopt);
    };
}

// A missing label gives a readable marker instead of a null dereference, so the comparison fails
// with the label's name in it. It also keeps "not there" apart from "there but blank", which the
// loading test relies on. A ToneLabel answers with its whole text, or with its plain text when
// that is empty. The root itself must not be null.
QString libraryLabelText(QWidget* root, const char* name) {
    auto* w = root->findChild<QLabel*>(QString::fromLatin1(name));
    if (!w) return QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
    if (auto* tone = qobject_cast<ToneLabel*>(w)) return tone->fullText().isEmpty() ? tone->text() : tone->fullText();
    return w->text();
}

}  // namespace

// Qt Test calls the private slots as tests; a slot ending in _data fills the rows for the slot of
// the same name, which then runs once per row. init() and cleanup() run around every row, so state
// held outside a fixture is put back between rows as well as between tests.
class TestLibrary final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Clears the confirmations recorded so far and an answer set for the next one, so that
    // deleteAsksFirst can count its requests from zero.
    void init() { ConfirmSeam::reset(); }
    // Runs after a failed check too, so a test that returns early does not leave its motion
    // setting to the next one.
    void cleanup() { Motion::setReducedOverride(std::nullopt); }

    void emptyLibraryShowsZeroCountsAndTheEmptyCard() {
        LibraryFixture f;
        auto* s = f.open();
        QVERIFY(s->findChild<QWidget*>(QStringLiteral("library.empty")));
        QVERIFY(!s->findChild<QWidget*>(QStringLiteral("library.categoriesHeading")));
        for (const char* stat : {"library.stat.decks", "library.stat.cards", "library.stat.ai"})
            QCOMPARE(libraryLabelText(s->findChild<QWidget*>(QString::fromLatin1(stat)), "stat.value"), QStringLiteral("0"));
        // The way out of an empty library needs no account and no backend: nobody is signed in
        // here and the configuration is empty.
        QVERIFY(s->findChild<QPushButton*>(QStringLiteral("library.goToStudio"))->isEnabled());
    }

    // The library is read at start; a big file takes a while. Library shown before the read
    // begins follows it: while it runs, a spinner and no counts (not "No decks yet" with 0/0/0),
    // and as it ends, the decks and their counts in sight, without the tab being left and shown
    // again. Alone, with the read started by the test; and as the application has it, in the
    // signed-in owner's shell, which starts the read itself and shows the Library when it is chosen.
    void libraryShownBeforeItsLoadShowsTheDecksWhenItEnds_data() {
        QTest::addColumn<bool>("inShell");
        QTest::newRow("alone") << false;
        QTest::newRow("in the owner's shell") << true;
    }
    void libraryShownBeforeItsLoadShowsTheDecksWhenItEnds() {
        QFETCH(bool, inShell);
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        // This store holds its read back until the test resolves its gate, so the time during the
        // load can be looked at for as long as needed instead of racing a real file.
        auto held = std::make_unique<HeldLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
        // Taken before the ownership moves into the AppState's parts. After that move the
        // unique_ptr is empty, and this pointer is the way left to reach the gate; it is valid as
        // long as the AppState below lives.
        HeldLibraryStore* library = held.get();
        // Two decks with 3 and 4 cards in one category, so the loaded library has a deck count of
        // 2 and a single tile at its top level.
        for (int i = 0; i < 2; ++i) {
            StoredDeck deck;
            deck.title = QStringLiteral("Stored %1").arg(i);
            deck.createdAt = clock.now();
            deck.tags = {QStringLiteral("AI")};
            deck.draft = libraryDeck(deck.title, QStringLiteral("Languages > Spanish"), 3 + i, 1000 + i);
            library->stored << deck;
        }
        AppState::Parts parts;
        parts.library = std::move(held);
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("generation_jobs_state.json")));
        parts.clock = &clock;
        parts.timers = &timers;
        AppState appState(std::move(parts));
        AuthTestBackend backend;
        // Declared after the state and the backend, so it is destroyed before them: the pages it
        // holds point at both, and the shell's factory captures them by reference.
        Navigator navigator;
        LibraryScreen* screen = nullptr;
        if (inShell) {
            backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            auto* shell = new HomeShell(&backend.auth(), &appState);
            // Gives the shell the real Library page and a blank widget for the other destinations,
            // so no other screen's needs play a part in the load.
            shell->setScreenFactory([&](HomeDestination d, std::function<void(HomeDestination)>, QWidget* parent) -> QWidget* {
                if (d == HomeDestination::library) return new LibraryScreen(&backend.auth(), &appState, parent);
                return new QWidget(parent);
            });
            navigator.setRoot(shell);
            navigator.resize(1300, 900);
            navigator.show();
            shell->flushRefresh();
            QVERIFY(appState.isLoading());  // the shell's first pass started the read
            shell->navigateTo(HomeDestination::library);
            shell->flushRefresh();
            screen = qobject_cast<LibraryScreen*>(shell->stack()->currentPage());
            QVERIFY(screen);
        } else {
            screen = new LibraryScreen(&backend.auth(), &appState);
            navigator.setRoot(screen);
            navigator.resize(1200, 900);
            navigator.show();
            // The screen is built before the load starts; the order is the point of this case.
            // Started the other way round, the screen would find the load already running and
            // would not have to notice it beginning.
            screen->flushRefresh();
            detach(appState.loadLocalData());
            QVERIFY(appState.isLoading());
        }
        const auto stat = [&](const char* name) { return libraryLabelText(screen->findChild<QWidget*>(QString::fromLatin1(name)), "stat.value"); };

        QTRY_VERIFY(screen->findChild<QWidget*>(QStringLiteral("library.loading")));
        QVERIFY(!screen->findChild<QWidget*>(QStringLiteral("library.empty")));
        // The three labels must exist and be blank. A label that was not there would read
        // "<missing stat.value>" and fail, and a premature zero would fail as well.
        for (const char* name : {"library.stat.decks", "library.stat.cards", "library.stat.ai"}) QCOMPARE(stat(name), QString());

        // Lets the held read end. From here the screen has to follow by itself: the test calls no
        // refresh and does not leave the tab, and only waits for the event loop to bring the
        // counts in.
        library->gate->resolve(true);
        QTRY_COMPARE(stat("library.stat.decks"), QStringLiteral("2"));
        QVERIFY(!screen->findChild<QWidget*>(QStringLiteral("library.loading")));
        QVERIFY(!screen->findChild<QWidget*>(QStringLiteral("library.empty")));
        QCOMPARE(stat("library.stat.ai"), QStringLiteral("2"));
        QCOMPARE(stat("library.stat.cards"), QString::number(appState.decks().at(0).cards + appState.decks().at(1).cards));
        // What the user sees: the categories, their tile, on the page in the window.
        auto* heading = screen->findChild<QWidget*>(QStringLiteral("library.categoriesHeading"));
        QVERIFY(heading);
        QTRY_VERIFY(heading->isVisible());
        auto* tile = screen->findChild<QWidget*>(QStringLiteral("library.category"));
        QVERIFY(tile);
        QTRY_VERIFY(tile->isVisible());
        // isVisible() says merely that the widget and its parents are not hidden. A non-empty
        // visible region shows also that a part of the tile lies inside the areas its parents clip
        // to, so it can be seen.
        QVERIFY(!tile->visibleRegion().isEmpty());
    }

    // The counts decide by the width they are given (the page less its insets: 20 a side when
    // compact, 40 wide): from 640 they wrap with 16 between them, below they stand in one row
    // that scrolls sideways, 140 wide each with 12 between them.
    void countsFollowTheirOwnWidth_data() {
        QTest::addColumn<int>("window");
        QTest::addColumn<bool>("row");
        QTest::addColumn<int>("cardWidth");
        QTest::addColumn<int>("gap");
        // Here the row has to scroll: three cards of 140 with two gaps of 12 need 444, and 420
        // less the two insets of 20 leaves 380.
        QTest::addRow("compact, counts 380") << 420 << true << 140 << 12;
        QTest::addRow("compact window over 640, counts 620") << 660 << true << 140 << 12;
        // 640 itself already wraps, and the three cards still share one line there: 3 x 200 plus 2
        // x 16 is 632. That is why the test can ask for equal heights of neighbouring cards in
        // both modes.
        QTest::addRow("compact, counts exactly 640") << 680 << false << 200 << 16;
        QTest::addRow("wide, counts 1120") << 1200 << false << 200 << 16;
    }
    void countsFollowTheirOwnWidth() {
        QFETCH(int, window);
        QFETCH(bool, row);
        QFETCH(int, cardWidth);
        QFETCH(int, gap);
        // Without an entrance running, the positions measured below are the final ones.
        Motion::setReducedOverride(true);
        LibraryFixture f;
        auto* s = f.open(window);
        auto* counts = s->findChild<QWidget*>(QStringLiteral("library.counts"));
        QVERIFY(counts);
        // (At 420 the page's content is wider than the window, so only the mode is compared.)
        if (window > 420) QTRY_COMPARE(counts->width(), window - (window < 900 ? 40 : 80));
        QTRY_COMPARE(counts->width() < 640, row);
        auto* scroll = s->findChild<QScrollArea*>(QStringLiteral("library.statsScroll"));
        QCOMPARE(scroll->isVisible(), row);
        QList<QWidget*> cards;
        for (const char* stat : {"library.stat.decks", "library.stat.cards", "library.stat.ai"})
            cards << s->findChild<QWidget*>(QString::fromLatin1(stat));
        for (int i = 0; i < cards.size(); ++i) {
            QCOMPARE(cards[i]->width(), cardWidth);
            // In the scrolling row the cards stand inside the scroll area; when they wrap they are
            // outside it. Checking this for every card shows that they really moved and that the
            // scroll area was not merely hidden around them.
            QCOMPARE(cards[i]->isAncestorOf(scroll) || scroll->isAncestorOf(cards[i]), row);
            if (i == 0) continue;
            // The gap is measured from the right edge of the card before to the left edge of this
            // one, both in the coordinates of the strip. In the row, the first card ends at 140
            // and the next starts 12 further on; wrapped, the distances are 200 and 16.
            const QPoint before = cards[i - 1]->mapTo(counts, QPoint(cards[i - 1]->width(), 0));
            const QPoint here = cards[i]->mapTo(counts, QPoint(0, 0));
            QCOMPARE(here.y(), before.y());
            QCOMPARE(here.x() - before.x(), gap);
        }
        // The whole strip's cards are within its height.
        for (QWidget* card : cards) QVERIFY(card->mapTo(counts, QPoint(0, card->height())).y() <= counts->height());
    }

    // Walks a three-level tree and back. The decks give 2 + 3 + 1 = 6 cards, and all three count
    // as AI decks because they were added as generated ones. "A" has no deck of its own but
    // appears through the paths below it, and the deck without a category is reached through the
    // "Uncategorized" tile.
    void categoryTreeNavigation() {
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Mid"), QStringLiteral("A > B"), 2, 1000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Deep"), QStringLiteral("A > B > C"), 3, 2000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Loose"), std::nullopt, 1, 3000));
        auto* s = f.open();
        QCOMPARE(libraryLabelText(s->findChild<QWidget*>(QStringLiteral("library.stat.cards")), "stat.value"), QStringLiteral("6"));
        QCOMPARE(libraryLabelText(s->findChild<QWidget*>(QStringLiteral("library.stat.ai")), "stat.value"), QStringLiteral("3"));
        QCOMPARE(f.level(), QStringLiteral("All decks"));
        QVERIFY(!s->findChild<QPushButton*>(QStringLiteral("library.back")));
        QCOMPARE(f.tiles(), (QStringList{QStringLiteral("A"), QStringLiteral("Uncategorized")}));
        // The top level shows tiles only; even the deck without a category is not listed here but
        // behind its tile.
        QVERIFY(f.deckTitles().isEmpty());

        f.tap(QStringLiteral("A"));
        QCOMPARE(f.level(), QStringLiteral("A"));
        QCOMPARE(f.tiles(), QStringList{QStringLiteral("B")});
        f.tap(QStringLiteral("B"));
        // B's own deck is listed, ahead of its subcategory.
        QCOMPARE(f.deckTitles(), QStringList{QStringLiteral("Mid")});
        QCOMPARE(f.tiles(), QStringList{QStringLiteral("C")});
        f.tap(QStringLiteral("C"));
        QCOMPARE(f.deckTitles(), QStringList{QStringLiteral("Deep")});
        QVERIFY(f.tiles().isEmpty());

        // Back climbs one level, from C to B, and does not jump to the top.
        s->findChild<QPushButton*>(QStringLiteral("library.back"))->click();
        s->flushRefresh();
        QCOMPARE(f.level(), QStringLiteral("B"));

        // Removing the last deck of the open category goes back to the top level.
        f.tap(QStringLiteral("C"));
        // The middle one of the three decks. With it C has no deck left, so the path the screen
        // had open no longer exists in the tree.
        f.appState->removeDeck(f.appState->decks().at(1));  // "Deep"
        s->flushRefresh();
        QCOMPARE(f.level(), QStringLiteral("All decks"));
        QVERIFY(!s->findChild<QPushButton*>(QStringLiteral("library.back")));
    }

    // The tree is built when the decks' categories move, not at every change of the state: a
    // rating or an edit of a deck's cards normalises no category, a moved deck each one once.
    void treeIsBuiltWhenCategoriesMove() {
        LibraryFixture f;
        // The remainder spreads the twelve decks evenly over B0, B1 and B2, four in each, which is
        // where the 4 titles below come from.
        for (int i = 0; i < 12; ++i)
            f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Deck %1").arg(i), QStringLiteral("A > B%1").arg(i % 3), 1, 1000 + i));
        auto* s = f.open();
        f.tap(QStringLiteral("A"));
        f.tap(QStringLiteral("B1"));
        const QStringList shown = f.deckTitles();
        QCOMPARE(shown.size(), 4);

        // The counter belongs to the library rules and not to this screen, so it already holds
        // what earlier work added. The checks compare differences from this value, not absolute
        // numbers.
        const quint64 before = library::decksNormalised();
        // A copy, because recording the review changes the state's own list while the item is
        // still in use.
        const DeckLibraryItem rated = f.appState->decks().at(0);
        // Waits for the review to be recorded in full, so that the refresh below sees the change
        // and the counter is read after it.
        testsupport::waitTask(f.appState->recordReview(rated, rated.draft->cards.first(), ReviewRating::Good));
        s->flushRefresh();
        DeckDraft edited = *f.appState->decks().at(1).draft;
        edited.cards.first().answer = QStringLiteral("Another answer");
        f.appState->updateDeck(f.appState->decks().at(1), edited);
        s->flushRefresh();
        // Two changes of the state and two refreshes later, the count has not moved, and the open
        // category still lists the same four decks.
        QCOMPARE(library::decksNormalised(), before);
        QCOMPARE(f.deckTitles(), shown);

        // The list is copied so that the iterator found in it stays valid, and the item passed to
        // updateDeck is not an element of the very list that call changes.
        const QList<DeckLibraryItem> decks = f.appState->decks();
        const auto elsewhere = std::find_if(decks.begin(), decks.end(), [](const DeckLibraryItem& d) { return d.draft->category == QStringLiteral("A > B0"); });
        DeckDraft moved = *elsewhere->draft;
        moved.category = QStringLiteral("A > B1");
        f.appState->updateDeck(*elsewhere, moved);
        s->flushRefresh();
        // One pass over the twelve decks for one move. More would mean that the tree was built
        // more than once for the same change. The open category then has its four decks and the
        // moved one.
        QCOMPARE(library::decksNormalised() - before, quint64(12));
        QCOMPARE(f.deckTitles().size(), 5);
    }

    // A level with decks and subcategories stacks its two grids; taps land on what is shown at
    // each width (a tile drawn under a deck card took its taps).
    void tapsReachTheShownButtons_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("%s", "compact") << 560;
        QTest::addRow("%s", "between") << 825;
        QTest::addRow("%s", "wide") << 1300;
    }
    void tapsReachTheShownButtons() {
        QFETCH(int, width);
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Mid"), QStringLiteral("A > B"), 2, 1000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Deep"), QStringLiteral("A > B > C"), 3, 2000));
        auto* s = f.open(width, 760);
        // Puts the entrance at its end, so the widgets stand at their final places before they are
        // looked for by position.
        s->entrance()->setValue(1.0);
        int reviews = 0;
        LibraryScreen::Routes routes;
        // The review route is replaced by a counter, so a tap on the review button can be seen
        // without a review page opening over the library.
        routes.review = [&reviews](QWidget*, const DeckLibraryItem&) { ++reviews; };
        s->setRoutes(routes);
        f.tap(QStringLiteral("A"));
        f.tap(QStringLiteral("B"));
        QCOMPARE(f.deckTitles(), QStringList{QStringLiteral("Mid")});
        QCOMPARE(f.tiles(), QStringList{QStringLiteral("C")});
        // Laid out as the window shows it: each grid as tall as its rows, one under the other.
        auto* decks = s->findChild<QWidget*>(QStringLiteral("library.deckGrid"));
        auto* categories = s->findChild<QWidget*>(QStringLiteral("library.categoryGrid"));
        // The layouts settle over several passes of the event loop, hence the waiting checks. A
        // grid lower than its rows need would let its last row reach into the grid below it.
        QTRY_COMPARE(decks->height(), decks->heightForWidth(decks->width()));
        QTRY_COMPARE(categories->height(), categories->heightForWidth(categories->width()));
        QTRY_VERIFY(!decks->geometry().intersects(categories->geometry()));
        // Asks first which widget lies topmost at the middle of the target and names the one in
        // the way if it is another. It must return nothing, because the check macros leave it with
        // a plain return.
        const auto tapAt = [&f](QWidget* target) {
            const QPoint at = target->mapTo(target->window(), target->rect().center());
            QWidget* hit = f.navigator.childAt(f.navigator.mapFrom(target->window(), at));
            QVERIFY2(hit == target, qPrintable(QStringLiteral("%1 is covered by %2").arg(target->objectName(), hit ? hit->metaObject()->className() : "nothing")));
            // The click goes to the window and not to the widget. Qt then finds the receiver by
            // position, as for a real mouse; a click sent to the widget itself would arrive even
            // if something lay over it.
            QTest::mouseClick(target->window()->windowHandle(), Qt::LeftButton, {}, at);
        };
        tapAt(s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.review")));
        QTRY_COMPARE(reviews, 1);
        tapAt(s->findChild<QPushButton*>(QStringLiteral("library.back")));
        s->flushRefresh();
        QTRY_COMPARE(f.level(), QStringLiteral("A"));
    }

    // Each level is drawn as soon as it is built: its heading, tiles and deck cards stand in the
    // page's viewport when the rebuild returns, before any further pass of the event loop (left to
    // the layouts' own queued passes, a frame or a grab taken in between showed an empty body),
    // with motion reduced or running.
    void builtLevelIsLaidOutAtOnce_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("reduced");
        QTest::addRow("%s", "compact, motion reduced") << 420 << true;
        QTest::addRow("%s", "compact, entrance running") << 420 << false;
        QTest::addRow("%s", "wide, motion reduced") << 1280 << true;
        QTest::addRow("%s", "wide, entrance running") << 1280 << false;
    }
    void builtLevelIsLaidOutAtOnce() {
        QFETCH(int, width);
        QFETCH(bool, reduced);
        // Set before the screen is opened, because opening it is what starts the entrance.
        Motion::setReducedOverride(reduced);
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Mid"), QStringLiteral("A > B"), 2, 1000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Deep"), QStringLiteral("A > B > C"), 3, 2000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Loose"), std::nullopt, 1, 3000));
        // High enough for the deepest level of this test to fit without scrolling, since the
        // checks below ask for every widget to be wholly inside the viewport.
        auto* s = f.open(width, 1400);
        // Makes sure that the row tests what its name says: with motion running, the checks below
        // really fall into the entrance.
        QCOMPARE(s->entrance()->isAnimating(), !reduced);
        auto* viewport = s->findChild<QScrollArea*>(QStringLiteral("library.scroll"))->viewport();
        // Shown, not empty, wholly inside the viewport and not under what follows it in the body.
        const auto placed = [&](QWidget* w) -> QString {
            // Comes first because a widget that was not found is passed on as null, and the name
            // on the next line is read from it.
            if (!w) return QStringLiteral("missing");
            const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
            if (!w->isVisible()) return name + QStringLiteral(" is hidden");
            // The widget's rectangle in the coordinates of the viewport. A size of zero counts as
            // misplaced as well, so a widget that was built but not laid out is reported.
            const QRect at(w->mapTo(viewport, QPoint(0, 0)), w->size());
            if (at.isEmpty() || !viewport->rect().contains(at))
                return QStringLiteral("%1 at %2,%3 %4x%5 is outside the viewport").arg(name).arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
            return {};
        };
        // What is wrong with the level shown, or nothing.
        const auto wrong = [&](int tiles, int decks) -> QString {
            auto* body = s->findChild<QWidget*>(QStringLiteral("library.body"));
            // Three widgets belong to each level: the body, the heading and the level's name. The
            // expected number is thus 3 plus tiles plus decks, for example 3 + 1 + 2 = 6 at the
            // last check. Tiles left over from the level before would make the number too large.
            QList<QWidget*> shown{body, s->findChild<QWidget*>(QStringLiteral("library.categoriesHeading")),
                                  s->findChild<QWidget*>(QStringLiteral("library.level"))};
            for (auto* tile : s->findChildren<CategoryCoverTile*>()) shown << tile;
            for (auto* card : s->deckCards()) shown << card;
            if (shown.size() != 3 + tiles + decks) return QStringLiteral("%1 widgets shown").arg(shown.size());
            for (QWidget* w : shown)
                if (const QString why = placed(w); !why.isEmpty()) return why;
            // The counts stand whole above their row's scroll bar.
            auto* counts = s->findChild<QScrollArea*>(QStringLiteral("library.statsScroll"))->viewport();
            // Applies to the scrolling row alone. On the wide page the cards stand outside this
            // scroll area, so the loop finds nothing and the check passes by itself.
            for (auto* card : counts->findChildren<QWidget*>(QStringLiteral("library.stat.decks")))
                if (const int bottom = card->mapTo(counts, QPoint(0, card->height())).y(); bottom > counts->height())
                    return QStringLiteral("the counts end at %1 in a row %2 high").arg(bottom).arg(counts->height());
            // As tall as what they hold, so nothing is cut off or lies over what follows.
            if (body->height() < body->heightForWidth(body->width())) return QStringLiteral("the body is too short");
            // A level may have just one of the two grids, so one that is not found is skipped. One
            // that is there must have exactly the height its rows need at its width.
            for (const char* grid : {"library.categoryGrid", "library.deckGrid"})
                if (auto* g = s->findChild<QWidget*>(QString::fromLatin1(grid)); g && g->height() != g->heightForWidth(g->width()))
                    return QStringLiteral("%1 is %2 px high for %3").arg(g->objectName()).arg(g->height()).arg(g->heightForWidth(g->width()));
            return {};
        };
        // At the top, the tiles are "A" and "Uncategorized", with no decks. No event loop pass is
        // made between the building of a level and its check, here or after the two taps.
        QString why = wrong(2, 0);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        f.tap(QStringLiteral("A"));
        why = wrong(1, 0);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        f.tap(QStringLiteral("B"));
        why = wrong(1, 1);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // A change of the library rebuilds the level from the screen's own queued refresh.
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Mid two"), QStringLiteral("A > B"), 2, 4000));
        // One pass, and no flushRefresh(): the screen has to have queued the refresh itself when
        // the library changed, and the same pass has to leave the new level laid out.
        QCoreApplication::processEvents();
        why = wrong(1, 2);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    // A title too long for its card is cut on one line with no tool tip; the label keeps the whole
    // title, which is what its accessible name reads.
    void cutDeckTitlesCanBeReadWhole_data() {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<bool>("cut");
        QTest::addRow("long") << QStringLiteral("Irregular Spanish verbs in the preterite and the imperfect") << true;
        QTest::addRow("short") << QStringLiteral("Planets") << false;
        // A title that looks like markup is shown, and named, as the text it is.
        QTest::addRow("markup") << QStringLiteral("<b>Irregular</b> Spanish verbs <img src=\"x.png\"> in the preterite and more") << true;
    }
    void cutDeckTitlesCanBeReadWhole() {
        QFETCH(QString, topic);
        QFETCH(bool, cut);
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(topic, QStringLiteral("Music"), 3, 1000));
        // At this width a card is too narrow for the two long titles, while "Planets" fits.
        auto* s = f.open(420, 900);
        f.tap(QStringLiteral("Music"));
        QCOMPARE(s->deckCards().size(), 1);
        auto* title = s->deckCards().first()->findChild<ToneLabel*>(QStringLiteral("deck.title"));
        QVERIFY(title);
        QTRY_COMPARE(title->isCut(), cut);
        // With automatic detection the title with tags would be drawn as bold text with a picture.
        // As plain text the tags appear as typed, and the accessible name below has to contain
        // them too.
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QVERIFY(title->toolTip().isEmpty());
        // Asks the accessibility interface, which is what a screen reader uses, and not the
        // label's own getter. The name must be the whole topic even when the drawn line is cut.
        QAccessibleInterface* named = QAccessible::queryAccessibleInterface(title);
        QVERIFY(named);
        QCOMPARE(named->text(QAccessible::Name), topic);
    }

    // The search field is as wide as the compact page (less its 20 px at either side), also after
    // the window was resized, and 320 wide on a wide one.
    void searchFieldFollowsThePageWidth_data() {
        QTest::addColumn<QList<int>>("widths");
        // The compact results are the last width less 40: 420 gives 380 and 500 gives 460. The
        // rows with two widths catch a field that keeps the size it got when the page was first
        // built.
        QTest::addColumn<int>("expected");
        QTest::addRow("compact") << QList<int>{420} << 380;
        QTest::addRow("wide") << QList<int>{1200} << 320;
        QTest::addRow("wide, then compact") << QList<int>{1200, 420} << 380;
        QTest::addRow("compact, then wider and still compact") << QList<int>{420, 500} << 460;
        QTest::addRow("compact, then narrower") << QList<int>{500, 420} << 380;
    }
    void searchFieldFollowsThePageWidth() {
        QFETCH(QList<int>, widths);
        QFETCH(int, expected);
        LibraryFixture f;
        auto* s = f.open(widths.first());
        for (const int width : widths) {
            f.navigator.resize(width, 900);
            // Gives the resize and the layout passes queued by it time to run before the refresh;
            // without that, the field could be measured at its old width.
            QTest::qWait(20);
            s->flushRefresh();
        }
        QCOMPARE(s->findChild<QLineEdit*>(QStringLiteral("library.search"))->width(), expected);
    }

    // The search field's icon is drawn in the ink of the theme shown, also after a change.
    void searchIconFollowsTheTheme_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("to dark") << true;
        QTest::addRow("back to light") << false;
    }
    void searchIconFollowsTheTheme() {
        QFETCH(bool, dark);
        // Starts in the opposite theme, so that applying the wanted one below is a real change and
        // the icon has to be drawn anew.
        ThemeApplier::apply(dark ? AppTheme::light() : AppTheme::dark());
        LibraryFixture f;
        auto* s = f.open();
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        QCoreApplication::processEvents();
        auto* icon = s->findChild<QAction*>(QStringLiteral("library.searchIcon"));
        QVERIFY(icon);
        const QImage drawn = icon->icon().pixmap(18, 18).toImage();
        QColor darkest;
        int opaque = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor c = drawn.pixelColor(x, y);
                // Counts pixels that are almost fully opaque. Along the soft edges of the icon the
                // colour is mixed with transparency, and its lightness would say little about the
                // ink.
                if (c.alpha() < 250) continue;
                ++opaque;
                darkest = c;
            }
        // The light theme comes back before the checks, because a failing check leaves the
        // function at once and the theme applies to the whole application.
        ThemeApplier::apply(AppTheme::light());
        QVERIFY(opaque > 0);
        const QColor ink = theme.palette().ink;
        // Lightness runs from 0 to 255, so a distance under 30 allows for rendering differences
        // but still tells a dark ink from a light one.
        QVERIFY2(std::abs(darkest.lightness() - ink.lightness()) < 30,
                 qPrintable(QStringLiteral("icon %1, ink %2").arg(darkest.name(), ink.name())));
    }

    void columnsFollowTheWidth() {
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("One"), std::nullopt, 1, 1000));
        auto* s = f.open(599);
        QCOMPARE(s->columns(), 2);
        QVERIFY(s->isCompact());
        // The values sit on both sides of the limits: 599 has two columns and 600 three, 899 is
        // still compact and 900 is not, where the fourth column appears too.
        for (const auto& [width, columns, compact] : QList<std::tuple<int, int, bool>>{{600, 3, true}, {899, 3, true}, {900, 4, false}}) {
            f.navigator.resize(width, 900);
            QTRY_COMPARE(s->columns(), columns);
            QCOMPARE(s->isCompact(), compact);
        }
    }

    // Decks downloaded from the catalogue show the catalogue's preview picture, found under their
    // remote id or else their source deck id; the others keep the gradient and ask for nothing.
    void deckCardsShowTheCataloguePreview() {
        LibraryFixture f;
        // Each deck goes into the same category, so one level shows all five kinds side by side.
        const auto add = [&](const QString& topic, std::optional<QString> remoteId, std::optional<QString> sourceId, qint64 at) {
            DeckDraft d = libraryDeck(topic, QStringLiteral("Languages > French"), 3, at);
            d.remoteId = std::move(remoteId);
            d.sourceDeckId = std::move(sourceId);
            f.appState->addGeneratedDeck(d);
        };
        add(QStringLiteral("Downloaded"), QStringLiteral("lib-cat-1"), std::nullopt, 1000);
        add(QStringLiteral("Copied"), std::nullopt, QStringLiteral("lib-cat-2"), 2000);
        add(QStringLiteral("Without picture"), QStringLiteral("lib-cat-3"), std::nullopt, 3000);
        // The id is present but empty, which is different from having none: it does not fall back
        // to the source deck id. The picture offered for lib-cat-4 is therefore not asked for, and
        // the card stays without one.
        add(QStringLiteral("Empty remote id"), QString(), QStringLiteral("lib-cat-4"), 4000);
        add(QStringLiteral("Local"), std::nullopt, std::nullopt, 5000);
        QStringList asked;
        auto* s = f.open();
        // Set while the top level is shown, which has no deck cards yet, so the cards made by the
        // taps below load through this loader from the start.
        s->setPreviewLoader(fakePreviews(&asked, {{QStringLiteral("lib-cat-1"), pictureBytes(Qt::red)},
                                                  {QStringLiteral("lib-cat-2"), pictureBytes(Qt::blue)},
                                                  {QStringLiteral("lib-cat-4"), pictureBytes(Qt::green)}}));
        f.tap(QStringLiteral("Languages"));
        f.tap(QStringLiteral("French"));
        QCOMPARE(s->deckCards().size(), 5);
        QHash<QString, LibraryDeckPreview*> previews;
        for (auto* card : s->deckCards()) previews.insert(card->item().title, card->preview());
        QTRY_VERIFY(previews.value(QStringLiteral("Downloaded"))->hasImage());
        QTRY_VERIFY(previews.value(QStringLiteral("Copied"))->hasImage());
        for (const QString& title : {QStringLiteral("Without picture"), QStringLiteral("Empty remote id"), QStringLiteral("Local")}) {
            // Waits for the load to have ended before checking that there is no picture; a check
            // made too early would pass merely because nothing had arrived. The placeholder must
            // be gone as well.
            QTRY_VERIFY2(!previews.value(title)->isPending(), qPrintable(title));
            QVERIFY2(!previews.value(title)->hasImage(), qPrintable(title));
            QVERIFY2(!previews.value(title)->isShimmerShown(), qPrintable(title));
        }
        // Sorted because the order in which the cards ask is not what is tested. What counts is
        // that each of the three ids was asked for once and the other two decks asked for nothing.
        asked.sort();
        QCOMPARE(asked, (QStringList{QStringLiteral("lib-cat-1"), QStringLiteral("lib-cat-2"), QStringLiteral("lib-cat-3")}));
        // The picture is drawn over the artwork.
        auto* shown = previews.value(QStringLiteral("Downloaded"));
        // The picture is one plain colour, so the pixel in the middle is red however the picture
        // is scaled or cropped.
        QTRY_COMPARE(shown->grab().toImage().pixelColor(shown->width() / 2, shown->height() / 2), QColor(Qt::red));
    }

    // The placeholder sweeps while the picture is on its way and stops for good when the load
    // ends without one, whether it answered nothing or failed.
    void placeholderStopsWhenItsLoadEnds_data() {
        QTest::addColumn<bool>("fails");
        QTest::addRow("no picture") << false;
        QTest::addRow("failed load") << true;
    }
    void placeholderStopsWhenItsLoadEnds() {
        QFETCH(bool, fails);
        // Shared between the test and the loader, so it lives as long as either needs it. Until it
        // is resolved the load stays open, and the placeholder can be looked at in that state.
        auto answer = std::make_shared<Promise<bool>>();
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
        // frame, so the loader has to outlive the load. It is a local declared before the preview
        // and is destroyed after it.
        const LibraryDeckPreview::Loader loader = [answer, fails](DeckSummary) -> QCoro::Task<std::optional<QByteArray>> {
            co_await answer->future();
            if (fails) throw std::runtime_error("preview download failed");
            co_return std::nullopt;
        };
        DeckSummary deck;
        deck.deckId = QStringLiteral("placeholder-deck");
        LibraryDeckPreview preview(deck, deck.deckId, loader);
        preview.resize(240, 160);
        preview.show();
        // The sweep is checked on a window that is really on screen, since a widget that is not
        // exposed may have no reason to animate.
        QVERIFY(QTest::qWaitForWindowExposed(&preview));
        auto* shimmer = preview.findChild<ShimmerBox*>();
        QVERIFY(shimmer);
        QVERIFY(preview.isShimmerShown());
        QTRY_VERIFY(shimmer->controller()->isAnimating());
        answer->resolve(true);
        QTRY_VERIFY(!preview.isPending());
        QVERIFY(!preview.isShimmerShown());
        // Hiding the placeholder is not enough: an animation left running would go on waking the
        // event loop for something nobody sees.
        QVERIFY(!shimmer->controller()->isAnimating());
        QVERIFY(!preview.hasImage());
    }

    // The pictures kept for rebuilt cards are bounded as Home's are: at the bound a deck already
    // kept is replaced in place, and the next new deck starts the keep afresh.
    void keptPreviewPicturesAreBounded() {
        const QByteArray bytes = pictureBytes(Qt::blue);
        const LibraryDeckPreview::Loader loader = [bytes](DeckSummary) { return answerWith(bytes); };
        int next = 0;
        // The preview is destroyed when this returns, yet the count stays up, because the pictures
        // are kept for the class as a whole and not by the widget.
        const auto show = [&](const QString& deckId) {
            DeckSummary deck;
            deck.deckId = deckId;
            LibraryDeckPreview preview(deck, deckId, loader);
            QTRY_VERIFY(!preview.isPending());
        };
        // Fills the keep from whatever the earlier tests left in it, so the number of rounds is
        // not fixed. The check inside ends the test if loads stop adding to the keep, where the
        // loop would otherwise not end.
        while (LibraryDeckPreview::keptPictureCount() < ShownPictures::kLimit) {
            show(QStringLiteral("bound-%1").arg(next++));
            QVERIFY(next <= ShownPictures::kLimit);
        }
        // Written as a number on purpose of the check: a change of kLimit has to be made here too.
        QCOMPARE(LibraryDeckPreview::keptPictureCount(), 96);
        // "bound-0" went in during the loop, so showing it again adds nothing and also does not
        // empty the keep, although the keep is full.
        show(QStringLiteral("bound-0"));
        QCOMPARE(LibraryDeckPreview::keptPictureCount(), 96);
        // An id that is not kept, at the bound: the 96 pictures are dropped together and the new
        // one is the only one left.
        show(QStringLiteral("bound-%1").arg(next++));
        QCOMPARE(LibraryDeckPreview::keptPictureCount(), 1);
    }

    void deckWithoutCardsAnswersItHasNone() {
        LibraryFixture f;
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Empty"), std::nullopt, 0, 1000));
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        QCOMPARE(f.deckTitles(), QStringList{QStringLiteral("Empty")});
        auto* card = s->deckCards().first();
        card->findChild<QToolButton*>(QStringLiteral("deck.review"))->click();
        QTRY_COMPARE(f.message(), QStringLiteral("This deck has no generated cards yet."));

        card->findChild<QToolButton*>(QStringLiteral("deck.actions"))->click();
        // The sheet opens over the event loop, so it is waited for; sheet() is null until it is on
        // top.
        QTRY_VERIFY(f.sheet());
        // Without the backend the sync tile names what is missing.
        f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.sync"))->click();
        // Looks through the messages shown so far and not just the current one, since the message
        // about the missing cards may still be on show when this one comes.
        QTRY_VERIFY(SnackbarHost::of(s)->shownMessages().contains(QStringLiteral("Add Supabase credentials to enable cloud sync.")));
        QTRY_VERIFY(!f.sheet());
        QVERIFY(!s->isSyncing());
    }

    // With nobody signed in, a deck owned by someone else cannot be edited, which disables adding,
    // quick generation and syncing. Updating stays open because it depends on the source deck id,
    // and opening does as well. The deck has no mirrored settings, so the sheet has no part for
    // the review direction.
    void actionTilesFollowEditRightsAndSource() {
        LibraryFixture f;
        DeckDraft foreign = libraryDeck(QStringLiteral("Theirs"), std::nullopt, 2, 1000);
        foreign.ownerId = QStringLiteral("someone-else");
        foreign.sourceDeckId = QStringLiteral("catalogue-1");
        f.appState->addGeneratedDeck(foreign);
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.actions"))->click();
        QTRY_VERIFY(f.sheet());
        auto tile = [&](const char* name) { return f.sheet()->findChild<QPushButton*>(QString::fromLatin1(name)); };
        QVERIFY(!tile("deckActions.addCards")->isEnabled());
        QVERIFY(!tile("deckActions.quickGenerate")->isEnabled());
        QVERIFY(!tile("deckActions.sync")->isEnabled());
        QVERIFY(tile("deckActions.update")->isEnabled());
        QVERIFY(tile("deckActions.open")->isEnabled());
        QVERIFY(!f.sheet()->findChild<QWidget*>(QStringLiteral("deckActions.bilingual")));
        tile("deckActions.update")->click();
        QTRY_COMPARE(f.message(), QStringLiteral("Add Supabase credentials to update this deck."));
    }

    void deleteAsksFirst() {
        LibraryFixture f;
        DeckDraft synced = libraryDeck(QStringLiteral("Verbs"), std::nullopt, 2, 1000);
        synced.remoteId = QStringLiteral("remote-1");
        f.appState->addGeneratedDeck(synced);
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        // The answer has to be set before the click, because the confirmation asks for it as soon
        // as it is opened. No dialog is shown to the test; the request is recorded instead.
        ConfirmSeam::setNextAnswer(false);
        s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.delete"))->click();
        QTRY_COMPARE(ConfirmSeam::requests().size(), 1);
        QCOMPARE(ConfirmSeam::requests().first().title, QStringLiteral("Delete this deck?"));
        // The sentence about the cloud copy fits this deck because it has a remote id.
        QCOMPARE(ConfirmSeam::requests().first().message,
                 QStringLiteral("This removes the deck from your library. The cloud copy will remain in Supabase."));
        QCOMPARE(f.appState->decks().size(), 1);

        ConfirmSeam::setNextAnswer(true);
        // The button is looked up again instead of being kept from the first click, since the
        // cards may have been rebuilt in between.
        s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.delete"))->click();
        QTRY_VERIFY(f.appState->decks().isEmpty());
        QTRY_COMPARE(f.message(), QStringLiteral("Deleted \"Verbs\" from your library."));
    }

    void mirroredDeckSetsItsReviewDirection() {
        LibraryFixture f;
        // Two generated cards, each with its mirror, make the four cards of the deck. The mirrored
        // settings are what makes the sheet offer the direction buttons, with "both" checked while
        // nothing has been chosen.
        DeckDraft mirrored = libraryDeck(QStringLiteral("Pairs"), std::nullopt, 4, 1000);
        DeckGenerationSettings settings;
        settings.cardCount = 2;
        settings.mirrorCards = true;
        mirrored.generationSettings = settings;
        f.appState->addGeneratedDeck(mirrored);
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.actions"))->click();
        QTRY_VERIFY(f.sheet());
        QVERIFY(f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.mode.both"))->isChecked());
        f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.mode.nativeToLearning"))->click();
        // Compared without waiting: the click stores the choice in the library before it returns.
        QCOMPARE(f.appState->decks().first().bilingualMode, std::optional(BilingualReviewMode::NativeToLearning));
        QVERIFY(f.sheet());  // the sheet stays open
        QVERIFY(f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.mode.nativeToLearning"))->isChecked());
    }

    void ownerDialogFollowsItsSwitches() {
        LibraryFixture f;
        f.backend.signInAs(QStringLiteral("owner-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        DeckDraft saved = libraryDeck(QStringLiteral("Birds"), std::nullopt, 3, 1000);
        DeckGenerationSettings settings;
        // 30 saved cards with a 5 x 5 grid are 30 / 25 = 1.2 batches. The slider keeps that value
        // as it is, while the text and the total use whole batches: 1 batch, 25 cards.
        settings.cardCount = 30;
        settings.generateImages = true;
        settings.batchImageMode = true;
        settings.batchGridSize = 5;
        saved.generationSettings = settings;
        f.appState->addGeneratedDeck(saved);
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.actions"))->click();
        QTRY_VERIFY(f.sheet());
        f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.addCards"))->click();
        QTRY_VERIFY(f.dialog());
        auto* d = f.dialog();
        QCOMPARE(libraryLabelText(d, "expansion.amount"), QStringLiteral("Batches: 1"));
        QCOMPARE(libraryLabelText(d, "expansion.total"), QStringLiteral("Total: 25"));
        // The slider stands at 1.2 batches and says so as its own label, as whole batches.
        auto* slider = d->findChild<StopSlider*>(QStringLiteral("expansion.slider"));
        QVERIFY(slider);
        QCOMPARE(slider->realValue(), 1.2);
        QCOMPARE(slider->valueLabel(), QStringLiteral("1 batch"));
        QVERIFY(!d->findChild<QLabel*>(QStringLiteral("expansion.sliderLabel")));
        // Hovered, the thumb has a teal overlay at 12 % around it (read 16 px above its middle,
        // clear of the thumb and the track); at rest it has none.
        const auto overlayAboveThumb = [slider] {
            // Draws the slider on a transparent image and leaves out the window background, so the
            // alpha of a pixel tells how much the slider itself painted there.
            QImage image(slider->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            slider->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            const QPoint at = slider->handleRect().center() - QPoint(0, 16);
            return QColor::fromRgba(image.convertToFormat(QImage::Format_ARGB32).pixel(at));
        };
        QCOMPARE(overlayAboveThumb().alpha(), 0);
        // The event is sent by hand, so the hover does not depend on where the real pointer is.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QCoreApplication::sendEvent(slider, &enter);
        const QColor overlay = overlayAboveThumb();
        const QColor teal = AppPaletteContext::palette(slider).teal;
        // 12 % of 255 is 30.6, so the alpha is expected at 31, give or take 2. The colour channels
        // get a wider margin of 8, because converting back from premultiplied form at such a low
        // alpha rounds them coarsely.
        QVERIFY2(std::abs(overlay.alpha() - 31) <= 2 && std::abs(overlay.red() - teal.red()) <= 8 &&
                     std::abs(overlay.green() - teal.green()) <= 8 && std::abs(overlay.blue() - teal.blue()) <= 8,
                 qPrintable(overlay.name(QColor::HexArgb)));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(slider, &leave);
        QVERIFY(d->findChild<QWidget*>(QStringLiteral("expansion.grid"))->isVisible());
        QCOMPARE(libraryLabelText(d, "summary.title"), QStringLiteral("Estimated OpenAI cost"));
        QVERIFY(libraryLabelText(d, "summary.tokens").endsWith(QStringLiteral("Available: Unlimited")));

        // One batch of 3 x 3 now holds 9 cards, so the total and the note both change with the
        // grid.
        d->findChild<QPushButton*>(QStringLiteral("expansion.grid.3"))->click();
        QCOMPARE(libraryLabelText(d, "expansion.total"), QStringLiteral("Total: 9"));
        QCOMPARE(libraryLabelText(d, "expansion.gridNote"), QStringLiteral("Each batch renders 9 cards."));

        // Turning pictures off takes what depends on them along: batch mode is switched off and
        // disabled, the grid hides and the style field is disabled. The amount is then counted in
        // cards instead of batches.
        d->findChild<ToggleSwitch*>(QStringLiteral("expansion.images"))->click();
        QVERIFY(!d->findChild<ToggleSwitch*>(QStringLiteral("expansion.batch"))->isChecked());
        QVERIFY(!d->findChild<ToggleSwitch*>(QStringLiteral("expansion.batch"))->isEnabled());
        QVERIFY(!d->findChild<QWidget*>(QStringLiteral("expansion.grid"))->isVisible());
        QVERIFY(!d->findChild<QLineEdit*>(QStringLiteral("expansion.imageStyle"))->isEnabled());
        // Disabled and empty, it shows its resting label alone: no hint under it.
        QCOMPARE(d->findChild<QLineEdit*>(QStringLiteral("expansion.imageStyle"))->palette().color(QPalette::Disabled, QPalette::PlaceholderText).alpha(), 0);
        QVERIFY(libraryLabelText(d, "summary.parts").endsWith(QStringLiteral("Images: Disabled")));
        QCOMPARE(libraryLabelText(d, "expansion.amount"), QStringLiteral("Cards: 25"));
        QCOMPARE(d->config().cardCount, 25);
        d->findChild<QPushButton*>(QStringLiteral("expansion.cancel"))->click();
        QTRY_VERIFY(!f.dialog());
        QVERIFY(!s->isExpanding());
    }

    void guestDialogUsesTheDefaults() {
        LibraryFixture f;
        f.open();
        const DeckDraft d = libraryDeck(QStringLiteral("Trees"), std::nullopt, 2, 1000);
        DeckLibraryItem item;
        item.title = d.topic;
        // Set after the fixture, whose constructor empties the configuration, and before the
        // dialog is made, so that the dialog starts with pictures off by default.
        ApiConfig::setValues({{QStringLiteral("GENERATOR_IMAGE_DEFAULT"), QStringLiteral("false")}});
        auto* dialog = new DeckExpansionDialog(item, d, false, &f.backend.auth());
        dialog->open(f.screen);
        // Nobody is signed in, so the dialog shows the note about defaults in place of the
        // controls. There is also no balance to name, hence the dash after "Available", and the
        // amount is 12 cards although the deck has 2.
        QVERIFY(dialog->findChild<QWidget*>(QStringLiteral("expansion.defaultsNote"))->isVisible());
        QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("expansion.slider"))->isVisible());
        QVERIFY(!dialog->findChild<ToggleSwitch*>(QStringLiteral("expansion.images")));
        QVERIFY(!dialog->findChild<QLineEdit*>(QStringLiteral("expansion.imageStyle"))->isVisible());
        QCOMPARE(libraryLabelText(dialog, "summary.title"), QStringLiteral("Estimated tokens"));
        QVERIFY(libraryLabelText(dialog, "summary.tokens").endsWith(QStringLiteral("Available: —")));
        QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("summary.parts"))->isVisible());
        QCOMPARE(dialog->config().cardCount, 12);
        dialog->dismiss();
    }

    // A local run that fails (no OpenAI key here) reports why; what it reserved stays spent:
    // nothing asks the server for it back.
    void failedLocalRunKeepsTheTokensSpent() {
        LibraryFixture f;
        // A record that needs no seeding, so no metadata write runs beside the charge.
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        record["user_metadata"]["total_spend_usd"] = 0.0;
        f.backend.signInWith(record);
        const QString spend = QStringLiteral("/rest/v1/rpc/spend_generation_tokens");
        // The answer to the charge matches the balance checked below: 40 tokens less 3 is 37.
        f.backend.server().serve(spend, AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37},
                                                                         {"total_spend_usd", 0.02}, {"tokens_deducted", 3},
                                                                         {"reservation_id", "reservation-1"}}));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000));
        QCOMPARE(f.backend.auth().effectiveTokenBalance(), std::optional<qint64>(40));
        auto* s = f.open();
        f.tap(QStringLiteral("Uncategorized"));
        // Started without waiting for it, as a button would do; the run goes on while the waiting
        // checks below turn the event loop.
        detach(s->quickExpandDeck(f.appState->decks().first()), "test quick generate");
        QTRY_VERIFY(!SnackbarHost::of(s)->shownMessages().isEmpty());
        QTRY_VERIFY(!s->isExpanding());
        // The first message already has to name the provider whose key is missing, so the learner
        // sees the cause and not a general failure.
        QVERIFY2(SnackbarHost::of(s)->shownMessages().first().contains(QStringLiteral("OpenAI")),
                 qPrintable(SnackbarHost::of(s)->shownMessages().first()));
        QVERIFY(!f.appState->generationProgress());
        QCOMPARE(f.appState->decks().first().cards, 2);
        // One charge and no refund request, and the balance stays at the 37 the charge answered.
        // The deck keeps its two cards, so a failed run leaves the library as it was.
        QCOMPARE(f.backend.server().requestsTo(spend).size(), 1);
        QCOMPARE(f.backend.server().requestsTo(QStringLiteral("/rest/v1/rpc/refund_generation_reservation")).size(), 0);
        QCOMPARE(f.backend.auth().effectiveTokenBalance(), std::optional<qint64>(37));
        QCOMPARE(f.backend.auth().user()->totalSpendUsd, 0.02);
    }

    // A local run whose page goes while it works (the owner switches the undercover view, or
    // signs out) still ends the shared progress: otherwise the progress card would stay and every
    // later run would be refused. What it reserved stays spent.
    void localRunEndsItsProgressWhenThePageGoes() {
        LibraryFixture f;
        SilentServer provider;  // the language model that never answers
        QVERIFY(provider.start());
        // Every key the local run asks for is present, and the model's address leads to the silent
        // server, so the run gets past its checks and then hangs in its first request.
        ApiConfig::setValues({{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), provider.baseUrl()},
                              {QStringLiteral("ELEVENLABS_API_KEY"), QStringLiteral("el-test")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID"), QStringLiteral("voice-any")}});
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        record["user_metadata"]["total_spend_usd"] = 0.0;
        f.backend.signInWith(record);
        const QString refund = QStringLiteral("/rest/v1/rpc/refund_generation_reservation");
        f.backend.server().serve(QStringLiteral("/rest/v1/rpc/spend_generation_tokens"),
                                 AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37},
                                                                 {"total_spend_usd", 0.02}, {"tokens_deducted", 3},
                                                                 {"reservation_id", "reservation-1"}}));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000));
        auto* s = f.open();
        detach(s->quickExpandDeck(f.appState->decks().first()), "test quick generate");
        // An open connection proves that the tokens were reserved and the generation has begun.
        // Removing the page earlier would test a different moment.
        QTRY_VERIFY(provider.connections() > 0);
        QVERIFY(f.appState->generationProgress().has_value());
        QVERIFY(s->isExpanding());

        f.navigator.setRoot(new QWidget);  // the page goes, as the shell drops it
        // The progress lives in the AppState, which outlasts the page, so the run has to clear it
        // although the screen that started it is gone. The topic has to go with it.
        QTRY_VERIFY(!f.appState->generationProgress().has_value());
        QVERIFY(!f.appState->generationTopic().has_value());
        QCOMPARE(f.backend.server().requestsTo(refund).size(), 0);
        QCOMPARE(f.appState->decks().first().cards, 2);
        // The address of the silent server is valid only during this test.
        ApiConfig::setValues({});
    }

    // A second expansion started while the first reserves its tokens is refused: the flag is up
    // before the first wait, so only one run reserves, and its end clears the progress it set.
    void secondExpansionDuringTheReservationIsRefused() {
        LibraryFixture f;
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        record["user_metadata"]["total_spend_usd"] = 0.0;
        f.backend.signInWith(record);
        const QString spend = QStringLiteral("/rest/v1/rpc/spend_generation_tokens");
        f.backend.server().serve(spend, AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37},
                                                                         {"total_spend_usd", 0.02}, {"tokens_deducted", 3},
                                                                         {"reservation_id", "reservation-1"}}));
        // Holds the answer to the charge back, which stretches the wait between "flag up" and
        // "progress set" so that the second attempts fall into it.
        f.backend.server().hold(spend);
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Lakes"), std::nullopt, 2, 2000));
        auto* s = f.open();
        detach(s->quickExpandDeck(f.appState->decks().last()), "test quick generate");
        QTRY_COMPARE(f.backend.server().requestsTo(spend).size(), 1);
        // The window that matters: the run is marked as going, but the shared progress does not
        // show it yet. A check of the progress alone would let a second run through here.
        QVERIFY(s->isExpanding());
        QVERIFY(!f.appState->generationProgress());

        // Both ways in are tried, the quick one and the one with the dialog. Neither sends a
        // charge or opens a dialog, and neither shows a message: the single message at the end
        // comes from the first run.
        detach(s->quickExpandDeck(f.appState->decks().first()), "second quick generate");
        detach(s->expandDeck(f.appState->decks().first()), "second add cards");
        QVERIFY(!f.dialog());
        f.backend.server().release(spend);
        QTRY_VERIFY(!SnackbarHost::of(s)->shownMessages().isEmpty());
        QTRY_VERIFY(!s->isExpanding());
        QVERIFY(!f.appState->generationProgress());
        QCOMPARE(f.backend.server().requestsTo(spend).size(), 1);
        QCOMPARE(SnackbarHost::of(s)->shownMessages().size(), 1);
    }

    // A reservation the server refuses lowers the expansion flag with its message: the next
    // "Add cards" runs (reserves again), it is not refused as if a run were still going.
    void refusedReservationLetsTheNextRunStart() {
        LibraryFixture f;
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        record["user_metadata"]["total_spend_usd"] = 0.0;
        f.backend.signInWith(record);
        const QString spend = QStringLiteral("/rest/v1/rpc/spend_generation_tokens");
        // The queued answer is used up by the first request and the standing one serves those
        // after it, so the first reservation is refused and the second one succeeds.
        f.backend.server().enqueue(spend, AuthTestBackend::jsonReply(Json{{"charged", false}, {"available", 1}}));
        f.backend.server().serve(spend, AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37},
                                                                         {"total_spend_usd", 0.02}, {"tokens_deducted", 3},
                                                                         {"reservation_id", "reservation-1"}}));
        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000));
        auto* s = f.open();
        auto* snack = SnackbarHost::of(s);
        snack->setDuration(1);
        detach(s->quickExpandDeck(f.appState->decks().first()), "refused quick generate");
        QTRY_COMPARE(snack->shownMessages().size(), 1);
        QVERIFY(!s->isExpanding());
        QCOMPARE(f.backend.server().requestsTo(spend).size(), 1);
        QVERIFY(!f.appState->generationProgress());

        detach(s->quickExpandDeck(f.appState->decks().first()), "second quick generate");
        // A second charge request shows that the second run got past the flag; a message alone
        // could also come from a refusal.
        QTRY_COMPARE(f.backend.server().requestsTo(spend).size(), 2);
        QTRY_COMPARE(snack->shownMessages().size(), 2);
        QTRY_VERIFY(!s->isExpanding());
        // It ran: the local generation started and reports what it misses here (no OpenAI key).
        QVERIFY2(snack->shownMessages().last().contains(QStringLiteral("OpenAI")), qPrintable(snack->shownMessages().last()));
        QCOMPARE(f.backend.auth().effectiveTokenBalance(), std::optional<qint64>(37));
    }

    // "Sync deck" pressed while a local expansion of the same deck runs: the expansion's end keeps
    // the catalogue deck the sync made, and the quiet sync after it updates that deck instead of
    // uploading a second one.
    void syncDuringALocalExpansionKeepsTheCatalogueDeck() {
        LibraryFixture f;
        // Two servers take part: this one plays the language model, and the fixture's own plays
        // the backend with the charge, the decks and the settings.
        FakeProviderServer provider;
        QVERIFY(provider.start());
        FakeProviderServer& server = f.backend.server();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), provider.baseUrl()}});
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&f.backend.client());
        // No settings row and a deck that is not public: the owner's expansion runs locally here,
        // which the request to the model below confirms.
        server.serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(Json::array()));
        const QString decks = QStringLiteral("/rest/v1/decks");
        const QString cards = QStringLiteral("/rest/v1/deck_cards");
        f.backend.signInAs(QStringLiteral("owner-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        server.serve(QStringLiteral("/rest/v1/rpc/spend_generation_tokens"),
                     AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37}, {"total_spend_usd", 0.02},
                                                     {"tokens_deducted", 3}, {"reservation_id", "reservation-1"}}));

        DeckDraft rivers = libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000);
        rivers.generationSettings = DeckGenerationSettings{.cardCount = 1};
        f.appState->addGeneratedDeck(rivers);
        auto* s = f.open();
        QStringList asked;
        s->setPreviewLoader(fakePreviews(&asked, {}));
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        const QString chat = QStringLiteral("/chat/completions");
        // The hold is in place before the run starts, so the run stops with its request sent and
        // the sync can be made in the middle of it.
        provider.hold(chat);
        provider.enqueueChatJson(Json{{"cards", Json::array({Json{{"question", "Longest river?"}, {"answer", "Nile"}}})}});

        // A snapshot from before the sync, without a remote id. The expansion works from it to its
        // end, so writing it back as it is would lose the id the sync records meanwhile.
        const DeckLibraryItem before = f.appState->decks().first();
        detach(s->quickExpandDeck(before), "test quick generate");
        // If the request does not come, the messages shown so far are printed, since they usually
        // name the refusal.
        QTRY_VERIFY2(provider.requestsTo(chat).size() == 1, qPrintable(SnackbarHost::of(s)->shownMessages().join(QLatin1Char('|'))));
        QVERIFY(f.appState->generationProgress().has_value());

        // Two answers for one use each: the insert of the deck and that of its cards. The quiet
        // sync later needs different ones, which are set below once these are used up.
        server.enqueue(decks, AuthTestBackend::reply(201, R"({"id": "remote-1"})"));
        server.enqueue(cards, AuthTestBackend::reply(201, ""));
        detach(s->syncDeck(f.appState->decks().first()), "test sync");
        QTRY_VERIFY(!s->isSyncing());
        QCOMPARE(f.appState->decks().first().remoteId, std::optional<QString>(QStringLiteral("remote-1")));

        // From here the backend knows the deck: looking it up finds remote-1, and an update of it
        // answers with the same row.
        server.serve(decks, AuthTestBackend::reply(200, R"([{"id": "remote-1"}])"));
        server.serve(cards, AuthTestBackend::reply(200, "[]"));
        provider.release(chat);
        QTRY_VERIFY(SnackbarHost::of(s)->shownMessages().contains(QStringLiteral("Added 1 card to Rivers.")));
        QTRY_VERIFY(!s->isExpanding());
        QTRY_VERIFY(!s->isSyncing());

        const DeckLibraryItem now = f.appState->decks().first();
        // The two cards of the deck and the one from the model. The item and its draft each carry
        // the remote id, so both are checked.
        QCOMPARE(now.cards, 3);
        QCOMPARE(now.remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QCOMPARE(now.draft->remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QCOMPARE(now.ownerId, std::optional<QString>(QStringLiteral("owner-1")));
        QVERIFY(now.tags.contains(QStringLiteral("Cloud")));
        QList<QByteArray> deckMethods;
        for (const RecordedRequest& r : server.requestsTo(decks)) deckMethods << r.method;
        // The sync's insert, then the quiet sync's check of that deck and its update.
        QCOMPARE(deckMethods, (QList<QByteArray>{"POST", "GET", "PATCH"}));
        QVERIFY(server.requestsTo(decks)[1].target.contains(QStringLiteral("id=eq.remote-1")));
        QVERIFY(!SnackbarHost::of(s)->shownMessages().contains(QStringLiteral("Cloud sync failed. Deck saved locally.")));

        // The store points at a client inside the fixture, so it is reset before the fixture goes.
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // A catalogue upload that ends after the page went (the owner switched the undercover view,
    // or signed out) is still recorded on the library entry: the next sync updates that deck
    // rather than uploading a second one. "Sync deck", the upload before a backend expansion, and
    // the quiet sync after a local one.
    void uploadEndingAfterThePageWentIsRecorded_data() {
        QTest::addColumn<QString>("path");
        // The three paths reach the same upload request and are cut at the same point: directly,
        // as the first step of a backend run, or as the last step of a local one, after its card
        // has been added.
        QTest::addRow("sync") << "sync";
        QTest::addRow("before a backend expansion") << "backend";
        QTest::addRow("quiet sync after adding cards") << "local";
    }
    void uploadEndingAfterThePageWentIsRecorded() {
        QFETCH(QString, path);
        LibraryFixture f;
        FakeProviderServer provider;
        QVERIFY(provider.start());
        FakeProviderServer& server = f.backend.server();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), provider.baseUrl()}});
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&f.backend.client());
        server.serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(Json::array()));
        server.serve(QStringLiteral("/rest/v1/rpc/spend_generation_tokens"),
                     AuthTestBackend::jsonReply(Json{{"charged", true}, {"available", 37}, {"balance_tokens", 37}, {"total_spend_usd", 0.02},
                                                     {"tokens_deducted", 3}, {"reservation_id", "reservation-1"}}));
        // Needed by the "local" row alone, whose run has to finish its generation before it
        // uploads.
        provider.enqueueChatJson(Json{{"cards", Json::array({Json{{"question", "Longest river?"}, {"answer", "Nile"}}})}});
        const QString decks = QStringLiteral("/rest/v1/decks");
        f.backend.signInAs(QStringLiteral("owner-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        DeckDraft rivers = libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000);
        rivers.generationSettings = DeckGenerationSettings{.cardCount = 1};
        // A public deck of the owner's own goes to the backend, which needs its catalogue id first.
        if (path == u"backend") rivers.visibility = DeckVisibility::Public;
        rivers.ownerId = QStringLiteral("owner-1");
        f.appState->addGeneratedDeck(rivers);
        auto* s = f.open();
        QStringList asked;
        s->setPreviewLoader(fakePreviews(&asked, {}));
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        server.enqueue(decks, AuthTestBackend::reply(201, R"({"id": "remote-1"})"));
        server.serve(QStringLiteral("/rest/v1/deck_cards"), AuthTestBackend::reply(201, ""));
        // Holds the answer to the insert, so the page can be removed with the upload sent but not
        // yet answered.
        server.hold(decks);
        // The backend and the local path start with the same call; the visibility set above
        // decides which way it takes.
        if (path == u"sync") detach(s->syncDeck(f.appState->decks().first()), "test sync");
        else detach(s->quickExpandDeck(f.appState->decks().first()), "test quick generate");
        QTRY_VERIFY2(server.requestsTo(decks).size() == 1, qPrintable(SnackbarHost::of(s)->shownMessages().join(QLatin1Char('|'))));

        // The order matters: first the page goes, then the answer arrives. The id must reach the
        // library entry with no screen left to receive it, on the item as well as on its draft.
        f.navigator.setRoot(new QWidget);  // the page goes while the upload runs
        server.release(decks);
        QTRY_COMPARE(f.appState->decks().first().remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QCOMPARE(f.appState->decks().first().draft->remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QVERIFY(f.appState->decks().first().tags.contains(QStringLiteral("Cloud")));
        // Still the one insert: neither a second upload nor an update followed it.
        QCOMPARE(server.requestsTo(decks).size(), 1);
        // The page that went queues nothing further.
        QVERIFY(server.requestsTo(QStringLiteral("/rest/v1/generation_jobs")).isEmpty());

        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // "Update cards" takes from the source deck only the cards whose ids the library deck lacks,
    // after its own (a card it has keeps its local text); a mirrored deck then stores half the
    // new card count, rounded up, as its generation amount.
    void updateFromSourceAppendsOnlyNewCards_data() {
        QTest::addColumn<bool>("mirrored");
        QTest::addColumn<int>("newCards");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("storedCount");
        // The stored amount starts at 7. An unmirrored deck keeps it; a mirrored one gets half its
        // cards, rounded up: 3 + 2 = 5 cards give 3, and 3 + 1 = 4 give 2. With nothing new it
        // stays 7 even when mirrored, so the amount changes only along with the cards.
        QTest::addRow("two new") << false << 2 << "Added 2 new cards." << qint64(7);
        QTest::addRow("mirrored, two new of five") << true << 2 << "Added 2 new cards." << qint64(3);
        QTest::addRow("mirrored, one new of four") << true << 1 << "Added 1 new card." << qint64(2);
        QTest::addRow("up to date") << true << 0 << "Already up to date." << qint64(7);
    }
    void updateFromSourceAppendsOnlyNewCards() {
        QFETCH(bool, mirrored);
        QFETCH(int, newCards);
        QFETCH(QString, message);
        QFETCH(qint64, storedCount);
        LibraryFixture f;
        FakeProviderServer& server = f.backend.server();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        DeckDraft copy = libraryDeck(QStringLiteral("Capitals"), std::nullopt, 3, 1000);
        copy.sourceDeckId = QStringLiteral("src-1");
        copy.generationSettings = DeckGenerationSettings{.cardCount = 7, .mirrorCards = mirrored};
        f.appState->addGeneratedDeck(copy);
        Json cards = Json::array();
        // The source in its own order, its new cards between the known ones.
        QStringList ids{QStringLiteral("Capitals1"), QStringLiteral("Capitals0"), QStringLiteral("new-a"), QStringLiteral("Capitals2"),
                        QStringLiteral("new-b")};
        // Fewer than two new cards drops new-b, and none drops new-a as well; the three known
        // cards are in the source in every row.
        if (newCards < 2) ids.removeAll(QStringLiteral("new-b"));
        if (newCards < 1) ids.removeAll(QStringLiteral("new-a"));
        for (int index = 0; index < ids.size(); ++index)
            cards.push_back(Json{{"card_id", ids[index]}, {"card_index", index}, {"question", "Source " + ids[index]}, {"answer", "A"}});
        server.serve(QStringLiteral("/rest/v1/decks"), AuthTestBackend::jsonReply(Json{{"id", "src-1"}, {"topic", "Capitals"}}));
        server.serve(QStringLiteral("/rest/v1/deck_cards"), AuthTestBackend::jsonReply(cards));
        auto* s = f.open();
        QStringList asked;
        s->setPreviewLoader(fakePreviews(&asked, {}));
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        detach(s->updateFromSource(f.appState->decks().first()), "test update");
        QTRY_VERIFY(SnackbarHost::of(s)->shownMessages().contains(message));
        QTRY_VERIFY(!s->isUpdating());
        const DeckDraft updated = *f.appState->decks().first().draft;
        // Id and question are joined so that one comparison covers the order of the cards and
        // whose text they carry. "Capitals0=Question 0" is the local text; taken from the source
        // it would read "Source Capitals0".
        QStringList got;
        for (const FlashcardDraft& card : updated.cards) got << card.id + QLatin1Char('=') + card.question;
        QStringList expected{QStringLiteral("Capitals0=Question 0"), QStringLiteral("Capitals1=Question 1"), QStringLiteral("Capitals2=Question 2")};
        if (newCards >= 1) expected << QStringLiteral("new-a=Source new-a");
        if (newCards >= 2) expected << QStringLiteral("new-b=Source new-b");
        QCOMPARE(got, expected);
        QCOMPARE(updated.generationSettings->cardCount, storedCount);
        QCOMPARE(updated.generationSettings->mirrorCards, mirrored);
        ApiConfig::setValues({});
    }

    // The refusals before an expansion starts: a public deck needs the cloud backend, and a run
    // there needs the tokens its estimate names. Nothing is reserved, queued or generated.
    void expansionRefusals_data() {
        QTest::addColumn<bool>("backend");
        QTest::addColumn<QString>("message");
        QTest::addRow("public deck without the backend") << false << expansion::kPublicNeedsBackend;
        // Ends where the estimate begins, because the check compares the start of the message. The
        // number of tokens estimated is left open.
        QTest::addRow("too few tokens") << true << QStringLiteral("Insufficient tokens. Available 0 for an estimated ");
    }
    void expansionRefusals() {
        QFETCH(bool, backend);
        QFETCH(QString, message);
        LibraryFixture f;
        FakeProviderServer& server = f.backend.server();
        if (backend) {
            ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                                  {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
            BackendSettingsStore::resetInstance();
            BackendSettingsStore::instance().setClient(&f.backend.client());
            // This row lets ordinary users generate on the backend, so the balance is what stops
            // the run and not a missing permission.
            server.serve(QStringLiteral("/rest/v1/app_settings"),
                         AuthTestBackend::jsonReply(Json::array({Json{{"id", 1}, {"allow_user_backend_generation", true}}})));
        }
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        record["user_metadata"]["balance_tokens"] = 0;
        f.backend.signInWith(record);
        DeckDraft deck = libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000);
        deck.visibility = DeckVisibility::Public;
        deck.ownerId = QStringLiteral("free-1");
        f.appState->addGeneratedDeck(deck);
        auto* s = f.open();
        detach(s->quickExpandDeck(f.appState->decks().first()), "test quick generate");
        QTRY_COMPARE(SnackbarHost::of(s)->shownMessages().size(), 1);
        const QString shown = SnackbarHost::of(s)->shownMessages().first();
        QVERIFY2(shown.startsWith(message), qPrintable(shown));
        QVERIFY(!s->isExpanding());
        QVERIFY(!f.appState->generationProgress());
        QCOMPARE(f.appState->decks().first().cards, 2);
        // The refusal must come before the first request of the run: no charge, no job and no
        // upload of the deck.
        QVERIFY(server.requestsTo(QStringLiteral("/rest/v1/rpc/spend_generation_tokens")).isEmpty());
        QVERIFY(server.requestsTo(QStringLiteral("/rest/v1/generation_jobs")).isEmpty());
        QVERIFY(server.requestsTo(QStringLiteral("/rest/v1/decks")).isEmpty());
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // The deck actions' own refusals, each before anything else: the message, no dialog, no
    // request, no run.
    void deckActionRefusals_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("deck");  // what is special about the deck or the moment
        QTest::addColumn<QString>("message");
        // Each row breaks one condition and keeps the others met, so the message can only come
        // from the check it names.
        QTest::addRow("Add cards, another user's deck") << "add" << "foreign" << "Duplicate this deck to add more cards.";
        QTest::addRow("Add cards, a generation under way") << "add" << "busy" << "Finish the current generation before adding cards.";
        QTest::addRow("Quick generate, another user's deck") << "quick" << "foreign" << "Duplicate this deck to add more cards.";
        QTest::addRow("Quick generate, no saved settings") << "quick" << "unsaved" << "No saved generation settings. Use Add cards to set them.";
        QTest::addRow("Update cards, no source deck") << "update" << "unsourced" << "No source deck found for updates.";
        QTest::addRow("Update cards, no cards") << "update" << "empty" << "This deck has no cards to update.";
    }
    void deckActionRefusals() {
        QFETCH(QString, action);
        QFETCH(QString, deck);
        QFETCH(QString, message);
        LibraryFixture f;
        FakeProviderServer& server = f.useBackend(Json::array({Json{{"id", 1}, {"allow_user_backend_generation", true}}}));
        // Only an owner is refused for missing settings. A free account without them goes on with
        // the defaults, as failedLocalRunKeepsTheTokensSpent shows, so this row has to sign in as
        // an owner.
        const bool owner = deck == QStringLiteral("unsaved");
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), owner ? QStringLiteral("owner") : QStringLiteral("free"));
        DeckDraft d = libraryDeck(QStringLiteral("Rivers"), std::nullopt, deck == QStringLiteral("empty") ? 0 : 2, 1000);
        d.ownerId = deck == QStringLiteral("foreign") ? QStringLiteral("someone-else") : QStringLiteral("u-1");
        if (deck != QStringLiteral("unsourced")) d.sourceDeckId = QStringLiteral("src-1");
        if (deck != QStringLiteral("unsaved")) d.generationSettings = DeckGenerationSettings{.cardCount = 4};
        f.appState->addGeneratedDeck(d);
        // The generation under way belongs to another topic: the progress is shared by the whole
        // application, so it blocks this deck as well.
        if (deck == QStringLiteral("busy")) {
            GenerationProgress progress;
            progress.stage = GenerationStage::Text;
            progress.total = 1;
            f.appState->startGeneration(progress, QStringLiteral("Lakes"));
        }
        auto* s = f.open();
        QStringList asked;
        s->setPreviewLoader(fakePreviews(&asked, {}));
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        const DeckLibraryItem item = f.appState->decks().first();
        if (action == QStringLiteral("add")) detach(s->expandDeck(item), "test add cards");
        else if (action == QStringLiteral("quick")) detach(s->quickExpandDeck(item), "test quick generate");
        else detach(s->updateFromSource(item), "test update");
        QTRY_COMPARE(SnackbarHost::of(s)->shownMessages(), QStringList{message});
        // That nothing happens cannot be waited for, so a short pause gives a late dialog or
        // request the time to appear before the checks.
        QTest::qWait(50);
        QVERIFY(!f.dialog());
        QVERIFY(!s->isExpanding());
        QVERIFY(!s->isUpdating());
        for (const char* path : {"/rest/v1/decks", "/rest/v1/deck_cards", "/rest/v1/generation_jobs", "/rest/v1/rpc/spend_generation_tokens"})
            QVERIFY2(server.requestsTo(QLatin1String(path)).isEmpty(), path);
        QCOMPARE(f.appState->decks().first().cards, item.cards);
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // The cloud paths against the backend's HTTP answers: a sync that succeeds records the
    // catalogue deck in the library; a public deck copied from the catalogue adds its cards
    // through a backend job on the source deck and uploads nothing of its own.
    void cloudPaths() {
        LibraryFixture f;
        FakeProviderServer& server = f.useBackend(Json::array());
        const QString decks = QStringLiteral("/rest/v1/decks");
        const QString cards = QStringLiteral("/rest/v1/deck_cards");
        const QString jobs = QStringLiteral("/rest/v1/generation_jobs");
        f.backend.signInAs(QStringLiteral("owner-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));

        f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000));
        DeckDraft copy = libraryDeck(QStringLiteral("Capitals"), std::nullopt, 3, 2000);
        copy.visibility = DeckVisibility::Public;
        copy.sourceDeckId = QStringLiteral("src-1");
        copy.ownerId = QStringLiteral("someone-else");
        DeckGenerationSettings saved;
        saved.cardCount = 4;
        copy.generationSettings = saved;
        f.appState->addGeneratedDeck(copy);
        auto* s = f.open();
        QStringList asked;
        s->setPreviewLoader(fakePreviews(&asked, {}));
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        // Finds a deck by its title and returns a copy, so the tests do not depend on the order of
        // the library. An unknown title gives an empty item, and the comparison that uses it
        // fails.
        const auto item = [&](const QString& title) {
            for (const DeckLibraryItem& i : f.appState->decks())
                if (i.title == title) return i;
            return DeckLibraryItem{};
        };

        // The first half: one insert of the deck and one of its cards. The id answered by the
        // server and the signed-in owner are then recorded on the library entry, which had
        // neither.
        server.enqueue(decks, AuthTestBackend::reply(201, R"({"id": "remote-1"})"));
        server.enqueue(cards, AuthTestBackend::reply(201, ""));
        detach(s->syncDeck(item(QStringLiteral("Rivers"))), "test sync");
        QTRY_VERIFY(!s->isSyncing());
        QCOMPARE(item(QStringLiteral("Rivers")).remoteId, std::optional<QString>(QStringLiteral("remote-1")));
        QCOMPARE(item(QStringLiteral("Rivers")).ownerId, std::optional<QString>(QStringLiteral("owner-1")));
        QCOMPARE(server.requestsTo(cards).size(), 1);

        // Drops the requests recorded so far along with the answers, so that the checks for "no
        // upload" below speak of the second half alone. The settings answer has to be given again
        // for the same reason.
        server.reset();
        server.serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(Json::array()));
        server.enqueue(jobs, AuthTestBackend::reply(201, R"({"id": "job-1"})"));
        detach(s->quickExpandDeck(item(QStringLiteral("Capitals"))), "test quick generate");
        QTRY_COMPARE(server.requestsTo(jobs).size(), 1);
        QTRY_VERIFY(!s->isExpanding());
        const Json queued = server.requestsTo(jobs).first().json;
        // The source deck's id stands both on the job itself and inside its request. The copy has
        // no remote id of its own, so the cards go to the deck it was taken from.
        QCOMPARE(json::text(json::at(queued, "deck_id")), std::optional<QString>(QStringLiteral("src-1")));
        QCOMPARE(json::text(json::at(json::at(queued, "request"), "deck_id")), std::optional<QString>(QStringLiteral("src-1")));
        // The amount is the saved card count of the copy, 4, and the message at the end repeats
        // it.
        QCOMPARE(json::integer(json::at(json::at(queued, "request"), "add_cards")), std::optional<qint64>(4));
        QVERIFY(server.requestsTo(decks).isEmpty());
        QVERIFY(server.requestsTo(cards).isEmpty());
        QVERIFY(!f.appState->generationProgress().has_value());
        QTRY_VERIFY(SnackbarHost::of(s)->shownMessages().contains(QStringLiteral("Queued 4 new card(s).")));

        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // A private deck never uploaded, expanded on the backend, is uploaded first; when that upload
    // fails the learner reads why, then that the expansion needs the sync, and no job is queued.
    void backendExpansionStopsWhenTheFirstUploadFails() {
        LibraryFixture f;
        FakeProviderServer& server = f.useBackend(Json::array({Json{{"id", 1}, {"allow_user_backend_generation", true}}}));
        Json record = AuthTestBackend::userRecord(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        // A private deck goes to the backend when the user has chosen so and the settings row
        // allows it; both are given here, otherwise the run would be local and need no upload.
        record["user_metadata"]["use_backend_generation"] = true;
        f.backend.signInWith(record);
        DeckDraft deck = libraryDeck(QStringLiteral("Rivers"), std::nullopt, 2, 1000);
        deck.ownerId = QStringLiteral("free-1");
        f.appState->addGeneratedDeck(deck);
        auto* s = f.open();
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        // One failing answer for one attempt. The check for a single request below shows that the
        // upload is not repeated by itself.
        server.enqueue(QStringLiteral("/rest/v1/decks"), AuthTestBackend::reply(500, R"({"message": "disk full"})"));
        detach(s->quickExpandDeck(f.appState->decks().first()), "test quick generate");
        QTRY_VERIFY(!s->isExpanding());
        // The whole list is compared, so the order counts: first what failed, then what that means
        // for the expansion.
        QTRY_COMPARE(SnackbarHost::of(s)->shownMessages(),
                     (QStringList{QStringLiteral("Cloud sync failed. Try again."), QStringLiteral("Cloud sync required before expansion.")}));
        QCOMPARE(server.requestsTo(QStringLiteral("/rest/v1/decks")).size(), 1);
        QVERIFY(server.requestsTo(QStringLiteral("/rest/v1/generation_jobs")).isEmpty());
        QVERIFY(!f.appState->decks().first().remoteId);
        QCOMPARE(f.appState->decks().first().cards, 2);
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    // "Sync deck" on another user's deck is refused before anything is sent.
    void syncOfAnotherUsersDeckIsRefused() {
        LibraryFixture f;
        FakeProviderServer& server = f.useBackend();
        f.backend.signInAs(QStringLiteral("free-1"), QStringLiteral("free@example.com"), QStringLiteral("free"));
        DeckDraft deck = libraryDeck(QStringLiteral("Capitals"), std::nullopt, 2, 1000);
        deck.ownerId = QStringLiteral("someone-else");
        f.appState->addGeneratedDeck(deck);
        auto* s = f.open();
        s->setDeckService(std::make_unique<SupabaseDeckService>(&f.backend.client()));
        // Taken after the sign-in and the opening of the page, which may send requests of their
        // own; the sync has to add none to it.
        const int before = server.requestCount();
        detach(s->syncDeck(f.appState->decks().first()), "test sync");
        QTRY_COMPARE(SnackbarHost::of(s)->shownMessages(), QStringList{QStringLiteral("Duplicate this deck to edit and sync it.")});
        QVERIFY(!s->isSyncing());
        QCOMPARE(server.requestCount(), before);
        QVERIFY(!f.appState->decks().first().remoteId);
        ApiConfig::setValues({});
    }

    // Saves the library and the "Add cards" dialog, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder, and otherwise checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder there is nothing to compare with or write to, so the test ends here and
        // passes.
        if (dir.isEmpty()) return;
        // Sheets and dialogs stand at once, so each picture is taken when the page has settled.
        Motion::setReducedOverride(true);
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            const QSize size = shot.size(QSize(420, 1300), QSize(1280, 1000));
            // A new fixture for each variant, so no open sheet, scroll position or loaded picture
            // carries over from one picture to the next.
            LibraryFixture f;
            f.backend.signInAs(QStringLiteral("owner-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            qint64 t = 1000;
            for (const auto& [topic, category] : QList<std::pair<QString, QString>>{
                     {QStringLiteral("Spanish verbs"), QStringLiteral("Languages > Spanish")},
                     {QStringLiteral("Spanish food"), QStringLiteral("Languages > Spanish")},
                     {QStringLiteral("French greetings"), QStringLiteral("Languages > French")},
                     {QStringLiteral("Cell biology"), QStringLiteral("Science > Biology")},
                     {QStringLiteral("Planets"), QStringLiteral("Science > Astronomy")},
                     {QStringLiteral("Jazz standards"), QStringLiteral("Music")}}) {
                // The time moves on by 1000 with each deck, so no two share a creation time and
                // their order in the pictures stays the same from run to run. Twelve cards go with
                // the mirrored amount of 6 set below.
                DeckDraft d = libraryDeck(topic, category, 12, t += 1000);
                DeckGenerationSettings mirrored;
                mirrored.mirrorCards = true;  // the actions sheet shows its review direction
                mirrored.cardCount = 6;
                d.generationSettings = mirrored;
                if (topic == QStringLiteral("Spanish verbs")) d.remoteId = QStringLiteral("shot-spanish-verbs");  // from the catalogue
                f.appState->addGeneratedDeck(d);
            }
            f.appState->addGeneratedDeck(libraryDeck(QStringLiteral("Odds and ends"), std::nullopt, 5, t += 1000));
            auto* s = f.open(size.width(), size.height());
            QStringList asked;
            s->setPreviewLoader(fakePreviews(&asked, {{QStringLiteral("shot-spanish-verbs"), libraryPreviewPicture()}}));
            // Moves the entrance to its end and lets queued work run, so the first picture shows
            // the page at rest.
            s->entrance()->setValue(1.0);
            QCoreApplication::processEvents();
            s->flushRefresh();
            QVERIFY(shot.save(f.navigator, QStringLiteral("library")));
            f.tap(QStringLiteral("Languages"));
            f.tap(QStringLiteral("Spanish"));
            // Waits for the downloaded picture, which would otherwise be there in one run and not
            // in the next. Decks without a remote id load none, so waiting for them would time
            // out.
            for (auto* card : s->deckCards())
                if (card->item().remoteId) QTRY_VERIFY(card->preview()->hasImage());
            QCoreApplication::processEvents();
            QVERIFY(shot.save(f.navigator, QStringLiteral("library_decks")));
            s->deckCards().first()->findChild<QToolButton*>(QStringLiteral("deck.actions"))->click();
            QTRY_VERIFY(f.sheet());
            QCoreApplication::processEvents();
            QVERIFY(shot.save(f.navigator, QStringLiteral("library_actions")));
            f.sheet()->findChild<QPushButton*>(QStringLiteral("deckActions.addCards"))->click();
            QTRY_VERIFY(f.dialog());
            QCoreApplication::processEvents();
            QVERIFY(shot.save(f.navigator, QStringLiteral("library_add_cards")));
            // Closes the dialog and lets it finish closing before the fixture, and with it the
            // navigator, is destroyed at the end of this block.
            f.dialog()->dismiss();
            QCoreApplication::processEvents();
        });
        Motion::setReducedOverride(std::nullopt);
    }
};

// Supplies the program's main for this class. The .moc file included after it holds the
// meta-object code that moc generates for a Q_OBJECT class declared in a .cpp file; without it the
// class would not link.
TIVORN_TEST_MAIN(TestLibrary)
#include "test_library.moc"
