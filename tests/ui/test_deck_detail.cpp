// The deck detail page: what the owner and the learner see and may do, moving between cards and
// deleting one from the local deck, card audio in temporary files, the access panel's actions and
// failures (the backend's own words, without "Exception: "), the prompt log viewer and the PDF
// export flow with the save dialog answered by the test.

#include "worker_process.h"
#include "auth_test_backend.h"
#include "screenshots.h"
#include "screens/deck_detail/access_panel.h"
#include "screens/deck_detail/pdf_export.h"
#include "screens/deck_detail/prompt_log_view.h"
#include "screens/deck_detail/deck_detail_screen.h"
#include "services/deck_pdf_builder.h"
#include "uikit/tone_label.h"
#include "state/app_settings.h"
#include "test_app_state.h"
#include "uikit/audio_player.h"
#include "uikit/bottom_sheet.h"
#include "uikit/icons.h"
#include "uikit/chip.h"
#include "uikit/confirm.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "wait_task.h"
#include "widgets/flashcard/flashcard_view.h"

#include <QAbstractScrollArea>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPdfDocument>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include "plain_text_checks.h"
#include "test_main.h"

using testsupport::waitTask;

namespace {

// Stands in for the real player: it records what it is told to play and reports the change at
// once, within the call. Nothing ends playback by itself, so after a press of the audio button the
// page stays in its playing state until the button is pressed again. The tests count presses with
// that in mind.
class DeckDetailFakeAudioPlayer final : public AudioPlayer {
public:
    QStringList played;
    // Gets one entry per rate the page sets, so a list of exactly one value also shows that the
    // rate was set once for one playback.
    QList<double> rates;
    bool playing = false;
    void setPlaybackRate(double rate) override { rates << rate; }
    void playFile(const QString& path) override {
        played << path;
        playing = true;
        emit playingChanged(true);
    }
    void stop() override {
        playing = false;
        emit playingChanged(false);
    }
    bool isPlaying() const override { return playing; }
};

// Answers at once, or fails with the scripted text.
class FakeDetailBackend final : public DeckDetailBackend {
public:
    // While this holds a text, each call that goes through check() throws it. fetchSummary does
    // not ask check(), so a page whose actions are all refused still loads its rating.
    std::optional<QString> failWith;
    // An average of 3.5 from 8 ratings with no rating of the user's own. The page shows it as "★
    // 3.5 (8)" and "Not rated", and the tests wait for that first text to know the summary has
    // arrived.
    DeckRatingSummary summary{3.5, 8, std::nullopt};
    QList<std::pair<QString, DeckVisibility>> visibilityCalls;
    QList<int> ratings;
    QList<std::pair<QString, std::optional<QString>>> reports;
    QStringList shares;

    // The call is recorded before check() can throw, so a refused call is in the list too. The
    // exception leaves through the task and reaches whoever awaits it, as a failed request would.
    QCoro::Task<> updateVisibility(QString deckId, DeckVisibility visibility) override {
        visibilityCalls.append({deckId, visibility});
        check();
        co_return;
    }
    QCoro::Task<DeckRatingSummary> fetchSummary(QString) override { co_return summary; }
    // Answers with a fixed average of 4.0 and one rating more than the stored summary, 8 becoming
    // 9, with the user's own rating set. The stored summary itself does not change, so a second
    // rating would again answer 9.
    QCoro::Task<DeckRatingSummary> setRating(QString, int rating) override {
        ratings << rating;
        check();
        co_return DeckRatingSummary{4.0, summary.count + 1, rating};
    }
    // Keeps the details as the optional they came in, so a test can tell "no details" from an
    // empty text.
    QCoro::Task<> submitReport(QString, QString reason, std::optional<QString> details) override {
        reports.append({reason, details});
        check();
        co_return;
    }
    QCoro::Task<> shareDeck(QString, QString email) override {
        shares << email;
        check();
        co_return;
    }

private:
    void check() {
        if (failWith) throw std::runtime_error(failWith->toStdString());
    }
};

// Builds a draft of `count` cards whose ids count from 0 and whose texts count from 1: the first
// card is k0 with "palabra 1" and "word 1". Each has a small PNG, because the PDF export fails on
// a picture it cannot decode. Nothing is random, so a second call with the same arguments gives a
// document to compare with.
DeckDraft deckDetailDraft(int count, bool audio = false, std::optional<QString> owner = std::nullopt) {
    DeckDraft d{.topic = QStringLiteral("Spanish kitchen"),
                .difficulty = QStringLiteral("Beginner"),
                .language = QStringLiteral("Spanish"),
                .answerLanguage = QStringLiteral("English"),
                .ownerId = owner,
                .generatedAt = Timestamp::fromMicros(1'700'000'000'000'000, true)};
    for (int i = 0; i < count; ++i) {
        FlashcardDraft card{.id = QStringLiteral("k%1").arg(i), .question = QStringLiteral("palabra %1").arg(i + 1),
                            .answer = QStringLiteral("word %1").arg(i + 1), .imageBytes = testsupport::solidPng(QColor(40, 120 + i * 10, 160), QSize(64, 48))};
        // Only the bytes matter here, since the fake player never decodes them; the number makes
        // each card's audio different.
        if (audio) card.audioBytes = QByteArray("ID3-audio-") + QByteArray::number(i);
        d.cards << card;
    }
    return d;
}

// Calls `seen` with every event of `watched`, until it is deleted (or `watched` goes).
class PdfShowWatch final : public QObject {
public:
    // The watched object becomes the parent, so the watch cannot outlive it. Deleting the watch
    // earlier is fine as well: Qt drops an event filter when the filter object goes.
    PdfShowWatch(QObject* watched, std::function<void(QEvent*)> seen) : QObject(watched), m_seen(std::move(seen)) {
        watched->installEventFilter(this);
    }

protected:
    // Returning false lets each event go on to the watched object; true would swallow it and the
    // view would never be shown or painted.
    bool eventFilter(QObject*, QEvent* event) override {
        m_seen(event);
        return false;
    }

private:
    std::function<void(QEvent*)> m_seen;
};

// Whether every page in sight of the preview is drawn; paints the view once, which asks for the
// pages not drawn yet.
bool previewDrawn(QAbstractScrollArea* view) {
    // The order matters: the grab paints and so asks for missing pages, and the property read
    // after it tells about that paint. Called from QTRY_VERIFY, each poll paints again until the
    // answer is true.
    view->viewport()->grab();
    return view->property("pagesInSightDrawn").toBool();
}

// Page `page` of `document` as the view shows it at `top` (in the viewport), `size` on screen, 6
// from the view's left: the same pixels, and some ink on them.
void expectPreviewPage(QAbstractScrollArea* view, QPdfDocument& document, int page, int top, QSize size) {
    const int margin = 6;
    QImage expected(size, QImage::Format_RGB32);
    expected.fill(Qt::white);
    // The page is drawn over white, so parts the reader leaves transparent compare as paper. The
    // painter is a temporary and ends with the statement, before the image is read.
    QPainter(&expected).drawImage(0, 0, document.render(page, size));
    // The grab is brought to the same pixel format as the expected image and cut to the page's
    // rectangle, so both can be walked with the same x and y.
    const QImage shown = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(QRect(QPoint(margin, top), size));
    // A pixel differs when one colour channel is more than 8 away, which forgives slight rounding.
    // Ink is counted in the expected image only: two blank pages would match perfectly, so the
    // page must have more than 50 darkish pixels for the comparison to mean something.
    int differing = 0, ink = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 || std::abs(qBlue(a) - qBlue(b)) > 8) ++differing;
            if (qGray(b) < 200) ++ink;
        }
    }
    QVERIFY2(ink > 50, qPrintable(QStringLiteral("page %1 has no ink").arg(page + 1)));
    // Allows half a percent of the page to differ: a page of 600 by 800 pixels has 480000 of them,
    // so up to 2400 may be off.
    QVERIFY2(differing <= size.width() * size.height() / 200, qPrintable(QStringLiteral("page %1: %2 pixels differ").arg(page + 1).arg(differing)));
}

// Wraps a draft as a library item. The remote id goes to both the draft and the item, and it is
// set before the draft is copied in, so the two agree. Passing no remote id makes a local deck;
// passing no draft makes one with 0 cards. The draft is taken by value, so the caller's own stays
// as it was.
DeckLibraryItem item(std::optional<DeckDraft> d, std::optional<QString> remote = QStringLiteral("deck-1")) {
    DeckLibraryItem i{.title = QStringLiteral("Spanish kitchen"), .cards = d ? d->displayCardCount() : 0, .status = QStringLiteral("Review"),
                      .createdAt = Timestamp::fromMicros(1'700'000'000'000'000, true)};
    if (d) d->remoteId = remote;
    i.draft = d;
    i.remoteId = remote;
    return i;
}

// Finds a child at whatever depth by its object name, and gives null when there is none or when it
// is of another type than T.
template <typename T = QWidget>
T* deckDetailChild(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// A missing label gives a text naming it, so a QCOMPARE fails with a readable message where a null
// pointer would end the whole program.
QString labelOf(QWidget* root, const QString& name) {
    auto* label = deckDetailChild<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

// All that one row needs to open the page. The order of the members is part of the design: the
// timers take the clock's address, and the app state is built from the folder, the clock and the
// timers. The navigator comes after everything the page is given pointers to, so it is destroyed
// before them.
struct DeckDetailFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AppSettings settings;
    AuthTestBackend auth;
    std::shared_ptr<FakeDetailBackend> backend = std::make_shared<FakeDetailBackend>();
    // Stays null until the page asks the factory for a player, which lets tests check that none
    // was made. The page owns the player; this only looks at it.
    DeckDetailFakeAudioPlayer* player = nullptr;
    Navigator navigator;
    DeckDetailScreen* screen = nullptr;

    DeckDetailFixture() : appState(makeTestAppState(dir, clock, timers)) {
        waitTask(appState->loadLocalData());
        // The factory is shared by the whole program and captures this fixture, so the destructor
        // has to take it away again. It notes the raw pointer before handing the player over.
        AudioPlayer::setFactory([this] {
            auto p = std::make_unique<DeckDetailFakeAudioPlayer>();
            player = p.get();
            return p;
        });
        // The empty root page counts as depth 1, the deck page as 2 and the PDF preview over it as
        // 3; the tests of the preview wait for these numbers.
        navigator.setRoot(new QWidget);
        navigator.resize(900, 1000);
        navigator.show();
    }
    // Takes back every program-wide hook. The hooks capture the fixture or local variables of the
    // test, so one left in place would point at objects that are gone when the next row runs.
    ~DeckDetailFixture() {
        AudioPlayer::setFactory({});
        ConfirmSeam::reset();
        PdfSavePlatform::setSaveDialog({});
        PdfSavePlatform::setDirectories({});
    }

    // Adds the item's draft to the library (so updates reach it) and opens the page.
    DeckDetailScreen* open(DeckLibraryItem i, bool withBackend = true) {
        // A deck with a draft is opened as the library's own item, read back after adding, so
        // later checks of decks().first() look at the same deck the page changes. This holds for a
        // second deck in the same test too. An item without a draft is passed on as it is.
        if (i.draft) {
            appState->addRemoteDecks({*i.draft}, false, std::nullopt);
            i = appState->decks().first();
        }
        // Without a backend the page gets null, the state in which its actions answer with
        // "Connect Supabase to …". The clock is the fixture's, so tests decide when time moves.
        screen = new DeckDetailScreen(i, appState.get(), &settings, &auth.auth(), withBackend ? backend : nullptr, nullptr, &clock);
        navigator.push(screen);
        // Messages leave quickly, so a queue of them does not slow the tests. The list read by
        // messages() keeps those already gone, which is why tests can ask for the first, second
        // and third by index.
        SnackbarHost::of(screen)->setDuration(10);
        // Brings the widgets up to date now. Tests do the same after most changes before they read
        // labels, so they do not depend on when the page would refresh by itself.
        screen->flushRefresh();
        return screen;
    }
    // Null when there is no host yet or nothing lies over the page, so tests can wait both for a
    // sheet to come and for it to go.
    Overlay* overlay() const {
        auto* host = OverlayHost::find(screen);
        return host ? host->topOverlay() : nullptr;
    }
    QStringList messages() const { return SnackbarHost::of(screen)->shownMessages(); }
    // Asks whether the widget would show if the page did, so the answer does not depend on the
    // window. A widget that does not exist counts as not shown.
    bool shown(const QString& name) const {
        auto* w = deckDetailChild(screen, name);
        return w && w->isVisibleTo(screen);
    }
    // A missing button fails the row, but the check returns only from this method, so the test's
    // next lines still run. A disabled button ignores click(), as Qt defines it.
    void click(const QString& name) {
        auto* b = deckDetailChild<QAbstractButton>(screen, name);
        QVERIFY2(b, qPrintable(name));
        b->click();
    }
};

// One row of ownerAndLearnerViews: who is signed in, whose deck it is, and what the page must then
// offer.
struct ViewCase {
    const char* why;
    QString role;  // empty: nobody signed in
    bool undercover;
    // The signed-in user is always "u-1" in that test, so only this value decides whether the deck
    // is their own; no value means a deck without an owner.
    std::optional<QString> deckOwner;
    bool remote;
    // Expected results. canEdit stands for enabled buttons, as the edit and delete buttons stay
    // visible either way; the others stand for widgets that are shown or hidden.
    bool canEdit, promptLog, selector, share, rate, report;
};

// One row of the failure test. With a backend, `expected` is also the text the backend throws,
// behind "Exception: "; without one it is the page's own hint.
struct FailureCase {
    const char* why;
    QString action;
    bool withBackend;
    QString expected;
};

}  // namespace

// QFETCH and addColumn need the types known to Qt's meta type system. The macro specialises a
// template of the global namespace, so it has to stand outside the unnamed one.
Q_DECLARE_METATYPE(ViewCase)
Q_DECLARE_METATYPE(FailureCase)

class TestDeckDetail final : public QObject {
    Q_OBJECT

    // Where the settings of this program go (Qt's file dialog writes its own when it goes), for
    // the whole run: the user settings folder is read once per program, so a folder of one row
    // would be written again after that row removed it.
    QTemporaryDir m_config;
    QStringList m_rowHomes;  // the homes the save dialog rows made; none outlives its row

private slots:
    // Runs before the first row, so the variable is set before anything reads the user settings
    // folder. The folder is checked first, since an invalid one has no usable path to point at.
    void initTestCase() {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    }
    // Runs before each row, data rows included, so the dark theme set by one row does not reach
    // the next.
    void init() { ThemeApplier::apply(AppTheme::light()); }
    // Nothing a row made comes back once the row removed it (a file dialog writes its settings
    // when it goes).
    void cleanupTestCase() {
        for (const QString& home : std::as_const(m_rowHomes)) QVERIFY2(!QFileInfo::exists(home), qPrintable(home));
    }

    void ownerAndLearnerViews_data() {
        QTest::addColumn<ViewCase>("c");
        const QString other = QStringLiteral("someone-else");
        for (const ViewCase& c : {
                 // The flags after the owner are, in order: remote, canEdit, promptLog, selector,
                 // share, rate, report. The rows show that undercover mode takes away what the
                 // owner role adds, that a deck without an owner can be edited by a user who is
                 // not signed in, and that a deck without a remote id offers no access action at
                 // all, though its cards can still be edited.
                 ViewCase{"learner on another user's catalogue deck", "free", false, other, true, false, false, false, false, true, true},
                 ViewCase{"learner on their own deck", "free", false, QStringLiteral("u-1"), true, true, false, true, true, true, true},
                 ViewCase{"owner view on another user's deck", "owner", false, other, true, true, true, true, true, true, false},
                 ViewCase{"owner in undercover mode on another user's deck", "owner", true, other, true, false, false, false, false, true, false},
                 ViewCase{"nobody signed in, deck without owner", "", false, std::nullopt, true, true, false, true, true, true, true},
                 ViewCase{"local deck without remote id: pills only", "free", false, std::nullopt, false, true, false, false, false, false, false},
             }) {
            QTest::addRow("%s", c.why) << c;
        }
    }
    void ownerAndLearnerViews() {
        QFETCH(ViewCase, c);
        DeckDetailFixture f;
        if (!c.role.isEmpty()) f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), c.role, c.undercover);
        // The undercover role is not there as soon as signInAs returns. Opening the page only
        // after it has arrived makes the row test the settled state.
        if (c.undercover) QTRY_VERIFY(f.auth.auth().roleOverride() == UserRole::UndercoverBoss);
        auto* s = f.open(item(deckDetailDraft(3, false, c.deckOwner), c.remote ? std::optional<QString>(QStringLiteral("deck-1")) : std::nullopt));
        // For a remote deck this waits until the summary has come from the backend; a local deck
        // has none to wait for and passes at once. The refresh after it puts the final state into
        // the widgets.
        QTRY_VERIFY(!c.remote || labelOf(s, "detail.access.rating.label") == QStringLiteral("★ 3.5 (8)"));
        s->flushRefresh();
        QCOMPARE(s->canEditDeck(), c.canEdit);
        // Users who may not edit still see both buttons, only disabled, so the row checks the
        // enabled state here and the visibility separately.
        QCOMPARE(deckDetailChild<QPushButton>(s, "detail.deleteCard")->isEnabled(), c.canEdit);
        QCOMPARE(deckDetailChild<QPushButton>(s, "detail.editCard")->isEnabled(), c.canEdit);
        QVERIFY(f.shown("detail.deleteCard") && f.shown("detail.editCard"));
        QCOMPARE(f.shown("detail.promptLog"), c.promptLog);
        QVERIFY(f.shown("detail.access"));
        QCOMPARE(f.shown("detail.access.visibilitySelector"), c.selector);
        QCOMPARE(f.shown("detail.access.share"), c.share);
        QCOMPARE(f.shown("detail.access.rate"), c.rate);
        QCOMPARE(f.shown("detail.access.report"), c.report);
        QCOMPARE(labelOf(s, "detail.title"), QStringLiteral("Spanish kitchen"));
        QCOMPARE(labelOf(s, "detail.subtitle"), QStringLiteral("3 cards • Review"));
        QCOMPARE(labelOf(s, "detail.position.label"), QStringLiteral("Card 1 of 3"));
        QCOMPARE(labelOf(s, "detail.access.visibility.label"), QStringLiteral("Private"));
        QCOMPARE(labelOf(s, "detail.access.userRating.label"), QStringLiteral("Not rated"));
        // "Edit card" does nothing even when enabled.
        const DeckLibraryItem before = s->deck();
        f.click("detail.editCard");
        s->flushRefresh();
        QVERIFY(s->deck() == before);
    }

    // The panel needs a remote id or a draft: here a remote deck without a draft has one and a
    // local deck without a draft has none, while the last row of ownerAndLearnerViews shows it for
    // a local deck with a draft.
    void deckWithoutCards() {
        DeckDetailFixture f;
        auto* s = f.open(item(std::nullopt));
        QCOMPARE(labelOf(s, "detail.position.label"), QStringLiteral("No cards"));
        QVERIFY(f.shown("detail.empty"));
        QCOMPARE(labelOf(s, "detail.emptyText"), QStringLiteral("This deck does not have generated cards yet."));
        QVERIFY(!f.shown("detail.controls") && !f.shown("detail.viewer"));
        QVERIFY2(f.shown("detail.access"), "a remote deck without a draft still has its panel");
        // Called directly, since the controls that hold the export button are hidden here. The
        // page must answer with a message and open no sheet.
        s->exportPdf();
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("This deck has no cards to export."));

        DeckDetailFixture local;
        local.open(item(std::nullopt, std::nullopt));
        QVERIFY(!local.shown("detail.access"));
    }

    // Follows the index through both ends of the deck and through deletions, where it has to stay
    // on an existing card, or on 0 when none is left.
    void movingAndDeletingCards() {
        DeckDetailFixture f;
        auto* s = f.open(item(deckDetailDraft(3)));
        s->previous();
        s->flushRefresh();
        QCOMPARE(s->currentIndex(), 0);
        s->toggleAnswer();
        // Three steps from index 0 in a deck of three cards end at 2: the last step changes
        // nothing and does not wrap round. The answer revealed before is hidden again by moving,
        // and the button stays enabled on the last card.
        s->next();
        s->next();
        s->next();
        s->flushRefresh();
        QCOMPARE(s->currentIndex(), 2);
        QVERIFY(!s->answerShown());
        QVERIFY(deckDetailChild<QPushButton>(s, "detail.next")->isEnabled());
        QCOMPARE(labelOf(s, "detail.position.label"), QStringLiteral("Card 3 of 3"));

        // A dismissed confirmation deletes nothing.
        ConfirmSeam::setNextAnswer(false);
        f.click("detail.deleteCard");
        // The request is waited for first; without that, the unchanged card count would prove
        // nothing, as the question might not have been asked yet.
        QTRY_COMPARE(ConfirmSeam::requests().size(), 1);
        QCOMPARE(ConfirmSeam::requests().first().title, QStringLiteral("Delete this card?"));
        QCOMPARE(s->deck().draft->cards.size(), 3);

        ConfirmSeam::setNextAnswer(true);
        f.click("detail.deleteCard");
        QTRY_COMPARE(s->deck().draft->cards.size(), 2);
        s->flushRefresh();
        // The card at index 2 was the last of three, so after deleting it the index falls back to
        // 1, shown as "Card 2 of 2".
        QCOMPARE(s->currentIndex(), 1);
        QCOMPARE(labelOf(s, "detail.position.label"), QStringLiteral("Card 2 of 2"));
        QCOMPARE(labelOf(s, "detail.subtitle"), QStringLiteral("2 cards • Review"));
        // The library holds its own copy of the deck; both its cards and its stored count must
        // follow the page.
        QCOMPARE(f.appState->decks().first().draft->cards.size(), 2);
        QCOMPARE(f.appState->decks().first().cards, 2);

        // Empties the deck: the expected count is 1 after the first round and 0 after the second.
        // Each round needs its own answer, as one is set for the next question only.
        for (int i = 0; i < 2; ++i) {
            ConfirmSeam::setNextAnswer(true);
            f.click("detail.deleteCard");
            QTRY_COMPARE(s->deck().draft->cards.size(), 1 - i);
        }
        s->flushRefresh();
        // With no cards left the index is 0 and not -1, so code that reads the index must check
        // for an empty deck first.
        QCOMPARE(s->currentIndex(), 0);
        QCOMPARE(labelOf(s, "detail.position.label"), QStringLiteral("No cards"));
        QVERIFY(f.shown("detail.empty"));
        QVERIFY(f.appState->decks().first().draft->cards.isEmpty());
    }

    void cardAudioInTemporaryFiles() {
        DeckDetailFixture f;
        f.settings.setPlaybackSpeed(1.2);
        f.settings.setAutoPlayAudioOnReveal(true);
        DeckDraft d = deckDetailDraft(2, true);
        // The second card loses its audio, so one deck covers both kinds of card.
        d.cards[1].audioBytes.reset();
        auto* s = f.open(item(d));
        // The player is made at the first press: opening the page loads no media back end (the
        // first page of a process waited for it before showing anything).
        QVERIFY(!f.player);
        QVERIFY(f.shown("detail.cardAudio"));
        // This button starts and stops in turn. In this test the presses play the card, stop it,
        // play it again from the same file, stop it, play it from a new file, and stop it.
        f.click("detail.cardAudio");
        QCOMPARE(f.player->played.size(), 1);
        const QString first = f.player->played.first();
        QVERIFY2(QFileInfo(first).fileName().startsWith(QStringLiteral("vq_audio_")), qPrintable(first));
        QVERIFY(first.endsWith(QStringLiteral("_0_1700000000000000.mp3")));
        QCOMPARE(f.player->rates, QList<double>{1.2});
        QTRY_VERIFY(s->isPlaying());
        // Revealing while it plays does not restart it; pressing again stops.
        s->toggleAnswer();
        QCOMPARE(f.player->played.size(), 1);
        f.click("detail.cardAudio");
        QTRY_VERIFY(!s->isPlaying());
        f.click("detail.cardAudio");
        QCOMPARE(f.player->played.value(1), first);
        f.click("detail.cardAudio");
        // Removes the file behind the page's back while nothing plays. The next press has to
        // notice that and write the audio again; the clock moves on first so that the new file
        // gets another name.
        QFile::remove(first);
        f.clock.advance(5);
        f.click("detail.cardAudio");
        QVERIFY(f.player->played.value(2) != first);
        QVERIFY(QFileInfo::exists(f.player->played.value(2)));
        f.click("detail.cardAudio");
        QTRY_VERIFY(!s->isPlaying());

        // Auto-play on reveal; a card without audio has no button and never plays.
        s->toggleAnswer();
        s->toggleAnswer();
        QCOMPARE(f.player->played.size(), 4);
        // Stops the player before moving on, so that the silent reveal on the second card is due
        // to its missing audio and not to a player that is already busy.
        f.click("detail.cardAudio");
        s->next();
        s->flushRefresh();
        QVERIFY(!f.shown("detail.cardAudio"));
        s->toggleAnswer();
        QCOMPARE(f.player->played.size(), 4);

        // The list is copied before the page goes, because afterwards there is no page to ask.
        // Popping the page must remove each file it wrote.
        const QStringList files = s->audioFiles();
        QVERIFY(!files.isEmpty());
        f.navigator.pop();
        QTRY_VERIFY(std::none_of(files.begin(), files.end(), [](const QString& p) { return QFileInfo::exists(p); }));
    }

    // A deck without audio never makes a player: not at the page's start, not by revealing a
    // card with auto-play on, not by moving between cards.
    void aDeckWithoutAudioMakesNoPlayer() {
        DeckDetailFixture f;
        f.settings.setAutoPlayAudioOnReveal(true);
        auto* s = f.open(item(deckDetailDraft(2, false)));
        // Reveals the first card, moves on, which hides the answer again, and reveals the second,
        // so auto-play has two chances to make a player it does not need.
        s->toggleAnswer();
        s->next();
        s->toggleAnswer();
        s->flushRefresh();
        QVERIFY(!f.shown("detail.cardAudio"));
        QVERIFY(!f.player);
    }

    // The audio file is made new and owner-only: a link planted at its name in the shared temp
    // folder is never written through (the player is not started, the page says why).
    void cardAudioNeverWritesThroughAPlantedLink() {
        DeckDetailFixture f;
        f.open(item(deckDetailDraft(1, true)));
        f.click("detail.cardAudio");
        QCOMPARE(f.player->played.size(), 1);
        const QString path = f.player->played.first();
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther;
        // Looks only at the bits for the group and for others, all of which must be off; what the
        // owner may do is not checked.
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        // Stops the playback, so the later press means "play". With the file removed the page has
        // to write it again, and as the clock has not moved it uses the same name, which is where
        // the link is put.
        f.click("detail.cardAudio");
        QVERIFY(QFile::remove(path));

        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        // The link's target does not exist. Writing through the link would create it, so its
        // absence afterwards proves that nothing was written there.
        QVERIFY(QFile::link(target, path));
        // The page did not make this link, so the test removes it itself, also when a check below
        // ends the test early.
        const auto removeLink = qScopeGuard([&] { QFile::remove(path); });
        f.click("detail.cardAudio");
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(f.player->played.size(), 1);
        QVERIFY2(!f.messages().isEmpty() && f.messages().last().startsWith(QStringLiteral("Audio playback failed: Could not write ") + path),
                 qPrintable(f.messages().join(QLatin1Char('\n'))));
        // The page must leave the foreign link where it is and neither replace nor delete it.
        QVERIFY(QFileInfo(path).isSymLink());
    }

    // A card with audio starts its text below the audio button at its top-left corner, however
    // long the text; the buttons of the page carry no tool tips.
    void cardTextStartsBelowTheAudioButton_data() {
        QTest::addColumn<bool>("audio");
        QTest::addRow("with audio") << true;
        QTest::addRow("without audio") << false;
    }
    void cardTextStartsBelowTheAudioButton() {
        QFETCH(bool, audio);
        DeckDetailFixture f;
        DeckDraft d = deckDetailDraft(1, audio);
        // Repeats 25 characters 12 times, 299 after trimming, so the text fills several lines and
        // would run under the button if nothing kept it clear.
        d.cards[0].question = QStringLiteral("una frase bastante larga ").repeated(12).trimmed();
        auto* s = f.open(item(d));
        QTRY_VERIFY(deckDetailChild(s, "detail.flashcard"));
        QWidget* stage = deckDetailChild(s, "detail.cardStage");
        auto* button = deckDetailChild<QPushButton>(s, "detail.cardAudio");
        QCOMPARE(button->isVisibleTo(s), audio);
        // The question side: its face holds the text, inside the card's padding.
        QWidget* front = deckDetailChild(s, "detail.flashcard")->findChild<QWidget*>(QStringLiteral("flashcard.front"));
        QVERIFY(front);
        QWidget* text = front->findChild<QWidget*>(QStringLiteral("flashcard.face"));
        QVERIFY(text);
        // Positions mean nothing until the layout has run; a height above 0 shows that it has.
        QTRY_VERIFY(text->height() > 0);
        // Both tops are mapped to the stage, so they can be compared with each other and with the
        // button's geometry.
        const int textTop = text->mapTo(stage, QPoint(0, 0)).y();
        const int cardTop = front->mapTo(stage, QPoint(0, 0)).y();
        if (audio) {
            // QRect::bottom() is the last row inside the rectangle, so the first free row is one
            // further: a button from 8 to 39 lets the text start at 40. Without a button the text
            // starts 12 below the card's top, the plain padding.
            QVERIFY2(textTop >= button->geometry().bottom() + 1,
                     qPrintable(QStringLiteral("text at %1, button down to %2").arg(textTop).arg(button->geometry().bottom())));
        } else {
            QCOMPARE(textTop - cardTop, 12);
        }
        for (const char* name : {"detail.back", "detail.cardAudio"}) QVERIFY2(deckDetailChild(s, name)->toolTip().isEmpty(), name);
    }

    // Someone else's deck: its title and cards that look like markup are shown as the text they are.
    void someoneElsesDeckIsShownAsText() {
        DeckDetailFixture f;
        DeckDraft d = deckDetailDraft(1, false, QStringLiteral("someone-else"));
        d.topic = QStringLiteral("<b>Loud</b> kitchen");
        d.cards[0].question = QStringLiteral("<i>la</i> cuchara");
        d.cards[0].answer = QStringLiteral("the <u>spoon</u>");
        // The title is set apart from the topic, because item() gives every deck the same one;
        // both now carry the markup.
        DeckLibraryItem i = item(d);
        i.title = d.topic;
        auto* s = f.open(i);
        QTRY_VERIFY(deckDetailChild(s, "detail.flashcard"));
        // Reveals the answer, so that its text is among the labels looked at too. No label may
        // treat these texts as rich text, and each must appear with its tags still in it.
        s->toggleAnswer();
        s->flushRefresh();
        const testsupport::MarkupLabels found = testsupport::markupLabels(s);
        QVERIFY2(found.rich.isEmpty(), qPrintable(found.rich.join(QLatin1Char('|'))));
        const QString shown = found.shown.join(QLatin1Char('|'));
        for (const QString& text : {d.topic, d.cards[0].question, d.cards[0].answer}) QVERIFY2(shown.contains(text), qPrintable(shown));
    }

    void layoutBreakpoints() {
        // The three results fit 60 percent of the given value, kept between 220 and 380: 300 would
        // give 180 and is raised to 220, 500 gives 300, and 1000 would give 600 and is cut to 380.
        QCOMPARE(DeckDetailScreen::cardAreaHeight(300), 220);
        QCOMPARE(DeckDetailScreen::cardAreaHeight(500), 300);
        QCOMPARE(DeckDetailScreen::cardAreaHeight(1000), 380);
        DeckDetailFixture f;
        auto* s = f.open(item(deckDetailDraft(1)));
        // One pixel on either side of the limit: 639 is still narrow, 640 is the first width that
        // is not.
        f.navigator.resize(639, 900);
        QTRY_VERIFY(s->isNarrow());
        f.navigator.resize(640, 900);
        QTRY_VERIFY(!s->isNarrow());
    }

    // Walks through the four actions on one page, so the messages add up: index 0 is the rating, 1
    // the report and 2 the sharing. The visibility change in between adds none, or the later
    // indexes would not fit.
    void ratingVisibilityReportShare() {
        DeckDetailFixture f;
        f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("me@example.com"), QStringLiteral("free"));
        auto* s = f.open(item(deckDetailDraft(2, false, QStringLiteral("u-1"))));
        QTRY_COMPARE(labelOf(s, "detail.access.rating.label"), QStringLiteral("★ 3.5 (8)"));

        // Rating: dismissing sends nothing; a chip sends its number.
        f.click("detail.access.rate");
        QTRY_VERIFY(f.overlay());
        f.overlay()->dismiss();
        QTRY_VERIFY(!f.overlay());
        QVERIFY(f.backend->ratings.isEmpty());
        f.click("detail.access.rate");
        QTRY_VERIFY(f.overlay());
        deckDetailChild<Chip>(f.overlay(), "rateDialog.4")->click();
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("Thanks for rating!"));
        s->flushRefresh();
        QCOMPARE(f.backend->ratings, QList<int>{4});
        QCOMPARE(labelOf(s, "detail.access.userRating.label"), QStringLiteral("Your rating: 4 ★"));
        QCOMPARE(labelOf(s, "detail.access.rating.label"), QStringLiteral("★ 4.0 (9)"));
        QCOMPARE(deckDetailChild<QPushButton>(s, "detail.access.rate")->text(), QStringLiteral("Update rating"));
        // The new count must reach the library's draft as well, so it is still there when the deck
        // is opened again.
        QCOMPARE(f.appState->decks().first().draft->ratingCount, std::optional<qint64>(9));

        // Visibility: the value shown sends nothing; the other one is stored in the library too.
        auto* selector = deckDetailChild<QComboBox>(s, "detail.access.visibilitySelector");
        // The signal is sent by hand, because QComboBox emits activated only for a user's choice
        // and not for setCurrentIndex(). "Private" is what the deck already has, so no call may
        // follow.
        emit selector->activated(selector->findText(QStringLiteral("Private")));
        QVERIFY(f.backend->visibilityCalls.isEmpty());
        emit selector->activated(selector->findText(QStringLiteral("Public")));
        QTRY_VERIFY(f.appState->decks().first().draft->visibility == DeckVisibility::Public);
        QCOMPARE(f.backend->visibilityCalls.size(), 1);
        s->flushRefresh();
        QCOMPARE(labelOf(s, "detail.access.visibility.label"), QStringLiteral("Public"));

        // Report: blank details send none.
        f.click("detail.access.report");
        QTRY_VERIFY(f.overlay());
        auto* reason = deckDetailChild<QComboBox>(f.overlay(), "reportDialog.reason");
        QCOMPARE(reason->currentText(), QStringLiteral("Incorrect information"));
        // The third entry, which must reach the backend as "Low quality"; choosing another than
        // the preselected one shows that the choice is used.
        reason->setCurrentIndex(2);
        // The details field shows its three lines inside the input's padding, without a scroll bar.
        auto* details = deckDetailChild<QPlainTextEdit>(f.overlay(), "reportDialog.details");
        details->setPlainText(QStringLiteral("one\ntwo\nthree"));
        QTRY_VERIFY(details->isVisible());
        // A maximum of 0 means there is nothing to scroll, so all three lines fit. The layout may
        // need a moment, hence the retry.
        QTRY_COMPARE(details->verticalScrollBar()->maximum(), 0);
        details->setPlainText(QStringLiteral("   "));
        deckDetailChild<QPushButton>(f.overlay(), "reportDialog.submit")->click();
        QTRY_COMPARE(f.messages().value(1), QStringLiteral("Report submitted. Thank you."));
        QCOMPARE(f.backend->reports.size(), 1);
        QCOMPARE(f.backend->reports.first().first, QStringLiteral("Low quality"));
        QVERIFY(!f.backend->reports.first().second.has_value());

        // Share: blanks keep the dialog open; the address is sent trimmed.
        f.click("detail.access.share");
        QTRY_VERIFY(f.overlay());
        Overlay* dialog = f.overlay();
        auto* email = deckDetailChild<QLineEdit>(dialog, "shareDialog.email");
        email->setText(QStringLiteral("   "));
        deckDetailChild<QPushButton>(dialog, "shareDialog.share")->click();
        // Gives a dialog that wants to close the chance to do so before the check. Comparing with
        // the pointer kept above makes sure it is the same dialog and not a new one.
        QCoreApplication::processEvents();
        QCOMPARE(f.overlay(), dialog);
        email->setText(QStringLiteral("  friend@example.com "));
        deckDetailChild<QPushButton>(dialog, "shareDialog.share")->click();
        QTRY_COMPARE(f.messages().value(2), QStringLiteral("Shared with friend@example.com."));
        QCOMPARE(f.backend->shares, QStringList{QStringLiteral("friend@example.com")});
    }

    void accessFailuresShowTheBackendsWords_data() {
        QTest::addColumn<FailureCase>("c");
        for (const FailureCase& c : {
                 FailureCase{"rating refused", "rate", true, "Sign in to rate decks."},
                 FailureCase{"visibility refused", "visibility", true, "permission denied for table decks"},
                 FailureCase{"report refused", "report", true, "Sign in to report decks."},
                 FailureCase{"share refused", "share", true, "No account uses that email."},
                 FailureCase{"no backend: rating", "rate", false, "Connect Supabase to rate decks."},
                 FailureCase{"no backend: visibility", "visibility", false, "Connect Supabase to update visibility."},
                 FailureCase{"no backend: report", "report", false, "Connect Supabase to report decks."},
                 FailureCase{"no backend: share", "share", false, "Connect Supabase to share decks."},
             }) {
            QTest::addRow("%s", c.why) << c;
        }
    }
    // Each action must end in the expected message, with the controls usable again and the library
    // unchanged. The backend throws the text with "Exception: " before it, so an exact match
    // proves that the prefix was taken off.
    void accessFailuresShowTheBackendsWords() {
        QFETCH(FailureCase, c);
        DeckDetailFixture f;
        f.backend->failWith = QStringLiteral("Exception: ") + c.expected;
        auto* s = f.open(item(deckDetailDraft(1)), c.withBackend);
        if (c.action == QLatin1String("visibility")) {
            s->updateVisibility(DeckVisibility::Public);
        } else if (c.action == QLatin1String("rate")) {
            s->rateDeck();
            // Without a backend the page answers at once and opens no dialog, so there is nothing
            // to fill in; with one, the call is made only once the dialog is confirmed.
            if (c.withBackend) {
                QTRY_VERIFY(f.overlay());
                deckDetailChild<Chip>(f.overlay(), "rateDialog.5")->click();
            }
        } else if (c.action == QLatin1String("report")) {
            s->reportDeck();
            if (c.withBackend) {
                QTRY_VERIFY(f.overlay());
                deckDetailChild<QPushButton>(f.overlay(), "reportDialog.submit")->click();
            }
        } else {
            s->shareDeck();
            if (c.withBackend) {
                QTRY_VERIFY(f.overlay());
                deckDetailChild<QLineEdit>(f.overlay(), "shareDialog.email")->setText(QStringLiteral("a@b.c"));
                deckDetailChild<QPushButton>(f.overlay(), "shareDialog.share")->click();
            }
        }
        QTRY_COMPARE(f.messages().value(0), c.expected);
        s->flushRefresh();
        // An action may lock the controls while it runs; after a failure they must be free again
        // so the user can retry.
        QVERIFY(deckDetailChild<QPushButton>(s, "detail.access.rate")->isEnabled());
        QVERIFY(deckDetailChild<QComboBox>(s, "detail.access.visibilitySelector")->isEnabled());
        QVERIFY(f.appState->decks().first().draft->visibility == DeckVisibility::Private);
    }

    // Uses the real backend over the scripted server, to check how an HTTP error becomes a
    // message: the reply is a 404 whose JSON body has an "error" field, and that field's text
    // alone is shown.
    void shareRefusalFromTheRealFunction() {
        DeckDetailFixture f;
        f.backend.reset();
        auto real = std::make_shared<SupabaseDeckDetailBackend>(&f.auth.client());
        // The reply has to be queued before the dialog sends the request, or the server would have
        // nothing to answer with.
        f.auth.server().enqueue(QStringLiteral("/functions/v1/share-deck"),
                                AuthTestBackend::reply(404, R"({"error":"No account uses that email."})"));
        auto i = item(deckDetailDraft(1));
        auto* s = new DeckDetailScreen(i, f.appState.get(), &f.settings, &f.auth.auth(), real);
        // The page is made without open(), so the fixture must be told of it: overlay() and
        // messages() both work from this pointer.
        f.screen = s;
        f.navigator.push(s);
        s->shareDeck();
        QTRY_VERIFY(f.overlay());
        deckDetailChild<QLineEdit>(f.overlay(), "shareDialog.email")->setText(QStringLiteral("nobody@example.com"));
        deckDetailChild<QPushButton>(f.overlay(), "shareDialog.share")->click();
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("No account uses that email."));
    }

    void promptLogItems() {
        const Timestamp at = Timestamp::fromMicros(1'741'338'300'000'000, true);  // 2025-03-07 09:05 UTC
        // The expected text is worked out in the local time zone, as the viewer shows local time.
        // In March Berlin is one hour ahead of UTC, so 09:05 becomes 10:05.
        const QString local = QDateTime::fromMSecsSinceEpoch(1'741'338'300'000, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        QCOMPARE(prompt_log::formatPromptDate(at), local);
        QVERIFY2(local == QStringLiteral("2025-03-07 10:05"), "the tests run in Europe/Berlin");

        // The first entry has every part, the second only a model and a temperature. The full
        // comparison fixes the order of the keys, the two-space indent and 1.0 being written with
        // its decimal.
        const auto text = prompt_log::buildTextPromptItems(
            {OpenAiTextPromptLog{.systemPrompt = QStringLiteral("Be brief."), .userPrompt = QStringLiteral("Ten words"),
                                 .model = QStringLiteral("gpt-test"), .temperature = 1.0,
                                 .responseFormat = Json{{"type", "json_object"}}, .createdAt = at},
             OpenAiTextPromptLog{.model = QStringLiteral("gpt-test"), .temperature = 0.7, .createdAt = at}});
        QCOMPARE(text.size(), 2);
        QCOMPARE(text[0].title, QStringLiteral("Request 1 • ") + local);
        QCOMPARE(text[1].title, QStringLiteral("Request 2 • ") + local);
        QCOMPARE(text[0].body, QStringLiteral("{\n  \"model\": \"gpt-test\",\n  \"temperature\": 1.0,\n  \"response_format\": {\n"
                                              "    \"type\": \"json_object\"\n  },\n  \"messages\": [\n    {\n      \"role\": \"system\",\n"
                                              "      \"content\": \"Be brief.\"\n    },\n    {\n      \"role\": \"user\",\n"
                                              "      \"content\": \"Ten words\"\n    }\n  ]\n}"));
        QVERIFY(text[1].body.contains(QStringLiteral("\"temperature\": 0.7,")));

        // A missing grid size shows as null; the card index list is always a list.
        const auto images = prompt_log::buildImagePromptItems(
            {OpenAiImagePromptLog{
                 .prompt = QStringLiteral("a cat"), .model = QStringLiteral("img"), .size = QStringLiteral("1024x1024"), .count = 1, .createdAt = at},
             OpenAiImagePromptLog{.prompt = QStringLiteral("two cats"), .model = QStringLiteral("img"), .size = QStringLiteral("1024x1024"),
                                  .count = 1, .type = OpenAiImagePromptType::Grid, .gridSize = 2, .cardIndices = QList<qint64>{1, 2},
                                  .createdAt = at}});
        QCOMPARE(images[0].title, QStringLiteral("Request 1 • ") + local);
        QCOMPARE(images[0].body, QStringLiteral("{\n  \"model\": \"img\",\n  \"prompt\": \"a cat\",\n  \"size\": \"1024x1024\",\n  \"n\": 1,\n"
                                                "  \"request_type\": \"single\",\n  \"grid_size\": null,\n  \"card_indices\": []\n}"));
        QVERIFY2(images[1].body.endsWith(QStringLiteral("\"request_type\": \"grid\",\n  \"grid_size\": 2,\n  \"card_indices\": [\n    1,\n    2\n  ]\n}")),
                 qPrintable(images[1].body));

        // Audio entries are titled by the index of their card and not by a running request number,
        // so index 0 reads "Card 0".
        const auto audio = prompt_log::buildAudioPromptItems({ElevenLabsPromptLog{
            .text = QStringLiteral("gato"), .voiceId = QStringLiteral("v1"), .modelId = QStringLiteral("m1"), .stability = 0.5,
            .similarityBoost = 1.0, .cardIndex = 0, .createdAt = at}});
        QCOMPARE(audio[0].title, QStringLiteral("Card 0 • ") + local);
        QCOMPARE(audio[0].body, QStringLiteral("{\n  \"voice_id\": \"v1\",\n  \"model_id\": \"m1\",\n  \"text\": \"gato\",\n"
                                               "  \"voice_settings\": {\n    \"stability\": 0.5,\n    \"similarity_boost\": 1.0\n  },\n"
                                               "  \"card_index\": 0\n}"));
    }

    void promptLogDialog() {
        DeckDetailFixture f;
        f.auth.signInAs(QStringLiteral("u-9"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        DeckDraft d = deckDetailDraft(1);
        f.open(item(d));
        f.click("detail.promptLog");
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("No prompt logs captured for this deck."));

        d.promptLog = DeckPromptLog{.audioRequests = {ElevenLabsPromptLog{.text = QStringLiteral("uno"), .cardIndex = 0},
                                                      ElevenLabsPromptLog{.text = QStringLiteral("dos"), .cardIndex = 1}}};
        // Opens a second page with its own message list, so the "No prompt logs" message of the
        // first page is not in the counts below. The other remote id makes it another deck for the
        // library.
        f.open(item(d, QStringLiteral("deck-2")));
        f.click("detail.promptLog");
        QTRY_VERIFY(f.overlay());
        const auto sections = f.overlay()->findChildren<ToneLabel*>(QStringLiteral("promptLog.section"));
        // The log has audio requests only; the empty text and image lists must not show a heading.
        QCOMPARE(sections.size(), 1);
        QCOMPARE(sections.first()->text(), QStringLiteral("ElevenLabs audio"));
        deckDetailChild<QPushButton>(f.overlay(), "promptLog.copyAll")->click();
        const auto bodies = prompt_log::buildAudioPromptItems(d.promptLog->audioRequests);
        QCOMPARE(QGuiApplication::clipboard()->text(), bodies[0].body + QStringLiteral("\n\n") + bodies[1].body);
        const auto copies = f.overlay()->findChildren<QAbstractButton*>(QStringLiteral("promptLog.copy"));
        QCOMPARE(copies.size(), 2);
        copies[1]->click();
        // The second press is meant: it copies the same text again and must confirm again. With
        // "copy all" that makes three confirmations.
        copies[1]->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), bodies[1].body);
        QTRY_COMPARE(f.messages().count(QStringLiteral("Prompt copied to clipboard.")), 3);
        deckDetailChild<QAbstractButton>(f.overlay(), "promptLog.close")->click();
        QTRY_VERIFY(!f.overlay());
    }

    // Takes one page through every way an export can end: saved under the chosen name, cancelled,
    // saved in a folder of its own choice, and failed. The hooks read the local variables at each
    // call, so a step changes the outcome by changing those variables.
    void exportFlowWithTheSaveSeam() {
        DeckDetailFixture f;
        QTemporaryDir out;
        QStringList asked;
        std::optional<QString> answer;
        bool dialogFails = false;
        PdfSavePlatform::setSaveDialog([&](QWidget*, QString suggested) -> QCoro::Task<std::optional<QString>> {
            asked << suggested;
            // Thrown inside the coroutine, so it reaches the export when it awaits the dialog, the
            // same way a dialog that cannot open would fail.
            if (dialogFails) throw std::runtime_error("No file dialog on this desktop.");
            co_return answer;
        });
        const QString downloads = out.filePath(QStringLiteral("Downloads"));
        // The list holds an empty entry and the downloads folder twice on purpose;
        // resolvePdfDirectories() must drop both and keep the order.
        PdfSavePlatform::setDirectories([&] { return QStringList{downloads, QString(), downloads, out.filePath(QStringLiteral("Docs"))}; });
        auto* s = f.open(item(deckDetailDraft(5)));

        // Opens the sheet, lets `choose` change it, exports, and waits until the page is no longer
        // exporting. It captures `s` by reference, so after `s` is given another page further down
        // it waits for that one.
        const auto runExport = [&](auto&& choose) {
            f.click("detail.exportPdf");
            QTRY_VERIFY(f.overlay());
            choose(f.overlay());
            deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.export")->click();
            QTRY_VERIFY(!s->isExporting());
        };
        // Sets the layout and then sends the signal a user's click would send, which is what makes
        // the sheet react. Both boxes start at 2, so the index is the number less 2: 3 rows is
        // index 1 and 4 columns index 2, giving 12 cards a page.
        const auto pick = [](Overlay* sheet, int rows, int columns) {
            deckDetailChild<SegmentedButton>(sheet, "pdfSheet.layout")->setSelectedIndex(1);
            emit deckDetailChild<SegmentedButton>(sheet, "pdfSheet.layout")->segmentChosen(1);
            deckDetailChild<QComboBox>(sheet, "pdfSheet.rows")->setCurrentIndex(rows - 2);
            deckDetailChild<QComboBox>(sheet, "pdfSheet.columns")->setCurrentIndex(columns - 2);
        };

        // A path without ".pdf" gets it; the layout chosen is kept for the next sheet.
        answer = out.filePath(QStringLiteral("kitchen"));
        runExport([&](Overlay* sheet) {
            QVERIFY(!deckDetailChild(sheet, "pdfSheet.grid")->isVisibleTo(sheet));
            pick(sheet, 3, 4);
            QCOMPARE(labelOf(sheet, "pdfSheet.perPage"), QStringLiteral("Cards per page: 12"));
        });
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("Saved PDF to ") + out.filePath(QStringLiteral("kitchen.pdf")));
        QCOMPARE(asked.value(0), QStringLiteral("Spanish_kitchen-5cards.pdf"));
        QVERIFY(QFile(out.filePath(QStringLiteral("kitchen.pdf"))).size() > 1000);
        // The rows and columns stay 3 and 4 on the page after the sheet has gone, which the next
        // sheet relies on.
        QVERIFY((s->pdfOptions() == DeckPdfOptions{DeckPdfLayoutMode::Grid, 3, 4, DeckPdfCardContent::Full}));

        // A capital ".PDF" stays as typed; the sheet starts from the last choices.
        answer = out.filePath(QStringLiteral("Upper.PDF"));
        runExport([&](Overlay* sheet) {
            QVERIFY(deckDetailChild(sheet, "pdfSheet.grid")->isVisibleTo(sheet));
            QCOMPARE(deckDetailChild<QComboBox>(sheet, "pdfSheet.rows")->currentText(), QStringLiteral("3"));
            // Going back to the single layout hides the grid choices but keeps their numbers, as
            // the options compared below still carry 3 and 4.
            emit deckDetailChild<SegmentedButton>(sheet, "pdfSheet.layout")->segmentChosen(0);
            QVERIFY(!deckDetailChild(sheet, "pdfSheet.grid")->isVisibleTo(sheet));
        });
        QTRY_COMPARE(f.messages().value(1), QStringLiteral("Saved PDF to ") + out.filePath(QStringLiteral("Upper.PDF")));
        QVERIFY((s->pdfOptions() == DeckPdfOptions{DeckPdfLayoutMode::Single, 3, 4, DeckPdfCardContent::Full}));

        // Cancelled, then no dialog: the downloads folder, never overwriting.
        answer.reset();
        runExport([](Overlay*) {});
        QTRY_COMPARE(f.messages().value(2), QStringLiteral("PDF export cancelled."));
        // From here the dialog throws, and the export falls back on the folder list. The downloads
        // folder has not been made yet, so it is also made on the way. Three exports of the same
        // deck give the plain name, then _1, then _2.
        dialogFails = true;
        for (const QString& name : {QStringLiteral("Spanish_kitchen-5cards.pdf"), QStringLiteral("Spanish_kitchen-5cards_1.pdf"),
                                    QStringLiteral("Spanish_kitchen-5cards_2.pdf")}) {
            runExport([](Overlay*) {});
            QTRY_COMPARE(f.messages().last(), QStringLiteral("Saved PDF to ") + downloads + QLatin1Char('/') + name);
        }
        QCOMPARE(pdf_export::resolvePdfDirectories(), (QStringList{downloads, out.filePath(QStringLiteral("Docs"))}));

        // No folder can be written: the dialog's failure is reported.
        PdfSavePlatform::setDirectories([] { return QStringList{QStringLiteral("/proc/no-such-folder")}; });
        runExport([](Overlay*) {});
        QTRY_COMPARE(f.messages().last(), QStringLiteral("PDF export failed: No file dialog on this desktop."));

        // A picture that does not decode fails the export with a clear message.
        dialogFails = false;
        DeckDraft broken = deckDetailDraft(2);
        // The card at index 1 is damaged; the message counts from 1 and so names card 2. The new
        // page has its own message list, which is why index 0 is read below.
        broken.cards[1].imageBytes = QByteArray("garbage");
        s = f.open(item(broken, QStringLiteral("deck-2")));
        runExport([](Overlay*) {});
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("PDF export failed: The picture of card 2 cannot be read."));
    }

    // A page closed while the document is built: the file is still saved where the learner
    // chooses, and no message is shown.
    void exportOutlivesThePage() {
        DeckDetailFixture f;
        QTemporaryDir out;
        const QString target = out.filePath(QStringLiteral("after-close.pdf"));
        int asked = 0;
        PdfSavePlatform::setSaveDialog([&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            ++asked;
            co_return target;
        });
        f.open(item(deckDetailDraft(3)));
        // Guarded pointers for the messages and the page, since both may be deleted during the
        // test and a plain pointer would not show it.
        const QPointer<SnackbarHost> snackbars = SnackbarHost::of(f.screen);
        QVERIFY(snackbars);
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.export")->click();
        const QPointer<DeckDetailScreen> page = f.screen;
        // The sheet's answer is taken and the build has begun (it waits for a timer of the loop);
        // the page goes before the build ends.
        QCoreApplication::sendPostedEvents();
        QVERIFY(page && page->isExporting());
        QVERIFY(f.navigator.pop());
        // The popped page is only marked for deletion. Sending the deferred deletes by hand
        // removes it now, before the event loop runs and lets the build go on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!page);
        // The dialog has not been asked yet, so the page really went before the build ended.
        // Otherwise the test would pass without testing its case.
        QCOMPARE(asked, 0);
        QTRY_COMPARE(asked, 1);
        QTRY_VERIFY(QFile(target).size() > 1000);
        // Leaves time for a late message to appear before checking that there is none. The message
        // host may have gone with the page, which is just as good.
        QTest::qWait(20);
        QVERIFY(!snackbars || snackbars->shownMessages().isEmpty());
    }

    // A filled button draws its icon in its label's colour in both themes (white on ink in the
    // light one, ink on teal in the dark one): "Reveal", "Hide answer" and the export sheet's
    // "Export". The export sheet has no grab handle.
    void filledButtonIconsTakeTheirLabelsColour_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void filledButtonIconsTakeTheirLabelsColour() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        const QRgb label = theme.filledButton().foreground.rgb();
        // Finds the icon's true colour as that of its most opaque pixel, because the smoothed
        // edges are partly transparent. The alpha is dropped at the end, so the result compares
        // with the label's plain colour.
        const auto iconInk = [](QAbstractButton* button) {
            const QImage image = button->icon().pixmap(button->iconSize()).toImage();
            QColor strongest(Qt::transparent);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
            return strongest.rgb();
        };
        DeckDetailFixture f;
        f.open(item(deckDetailDraft(3)));
        auto* reveal = deckDetailChild<QPushButton>(f.screen, "detail.reveal");
        QCOMPARE(iconInk(reveal), label);
        f.click("detail.reveal");
        f.screen->flushRefresh();
        QCOMPARE(reveal->text(), QStringLiteral("Hide answer"));
        // The icon changes with the text when the answer is shown, so its colour has to be right
        // for the new icon as well, not only for the first.
        QCOMPARE(Icons::nameOf(reveal), QStringLiteral("visibility_off"));
        QCOMPARE(iconInk(reveal), label);
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        auto* sheet = qobject_cast<BottomSheet*>(f.overlay());
        QVERIFY(sheet);
        QCOMPARE(iconInk(deckDetailChild<QPushButton>(sheet, "pdfSheet.export")), label);
        QVERIFY(sheet->handleRect().isNull());
        sheet->dismiss();
    }

    // The export sheet is used with the mouse: clicks on its choices and on blank spots inside it
    // keep it open and take effect; a click on the dimmed page beside it closes it.
    void exportSheetTakesMouseClicks() {
        DeckDetailFixture f;
        f.open(item(deckDetailDraft(3)));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        Overlay* sheet = f.overlay();
        QTRY_VERIFY(sheet->isVisible());
        QSignalSpy closed(sheet, &Overlay::closed);
        auto* layout = deckDetailChild<SegmentedButton>(sheet, "pdfSheet.layout");
        QTest::mouseClick(layout, Qt::LeftButton, {}, layout->segmentRect(1).center());
        QCOMPARE(layout->selectedIndex(), 1);
        QTRY_VERIFY(deckDetailChild(sheet, "pdfSheet.grid")->isVisibleTo(sheet));
        auto* content = deckDetailChild<SegmentedButton>(sheet, "pdfSheet.content");
        QTest::mouseClick(content, Qt::LeftButton, {}, content->segmentRect(1).center());
        QCOMPARE(labelOf(sheet, "pdfSheet.contentHint"), QStringLiteral("Uses just the term and translation from each card."));
        // A spot 8 from the right edge, half way down, where the sheet has no control, followed by
        // a click on a plain label. Neither may count as a click outside the sheet.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(sheet->width() - 8, sheet->height() / 2));
        QTest::mouseClick(deckDetailChild(sheet, "pdfSheet.contentHint"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(closed.count(), 0);
        QVERIFY(f.overlay() == sheet && sheet->isVisible());

        // The click goes to the overlay host near its top-left corner, which the sheet does not
        // cover. The signal must come once and not twice.
        QTest::mouseClick(OverlayHost::find(f.screen), Qt::LeftButton, {}, QPoint(4, 4));
        QCOMPARE(closed.count(), 1);
        QTRY_VERIFY(!f.overlay());
    }

    // The sheet works from the keyboard: the × reached with Tab shows the focus ring, and Return
    // with the focus on no button presses "Export", its default action.
    void exportSheetAnswersTheKeyboard() {
        DeckDetailFixture f;
        bool asked = false;
        PdfSavePlatform::setSaveDialog([&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            asked = true;
            co_return std::nullopt;
        });
        f.open(item(deckDetailDraft(2)));
        f.navigator.activateWindow();
        // Keyboard focus is given only in an active window; without this wait hasFocus() could
        // stay false whatever the sheet does.
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        Overlay* sheet = f.overlay();
        QTRY_VERIFY(sheet->isVisible());

        auto* close = deckDetailChild<QToolButton>(sheet, "pdfSheet.close");
        // Counts the button's pixels close to the theme's teal, within 24 on each channel. The
        // count before the focus is the baseline, so teal the button may show anyway is not taken
        // for the ring.
        const auto tealPixels = [close] {
            const QImage image = close->grab().toImage();
            const QColor teal = AppPaletteContext::palette(close).teal;
            int count = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - teal.red()) < 24 && std::abs(c.green() - teal.green()) < 24 && std::abs(c.blue() - teal.blue()) < 24) ++count;
                }
            }
            return count;
        };
        const int unfocused = tealPixels();
        QTest::keyClick(sheet, Qt::Key_Tab);
        QTRY_VERIFY(close->hasFocus());
        QVERIFY2(tealPixels() > unfocused + 20, qPrintable(QStringLiteral("%1 -> %2").arg(unfocused).arg(tealPixels())));

        // Puts the focus on the sheet itself, away from the close button, since a focused button
        // could answer Return in its own way.
        sheet->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(sheet->hasFocus());
        QTest::keyClick(sheet, Qt::Key_Return);
        QTRY_VERIFY(asked);
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("PDF export cancelled."));
    }

    // Without a save seam the system's dialog opens in a folder that exists: the downloads folder,
    // else the documents folder, else home; the suggested name is the document's.
    void saveDialogOpensInAnExistingFolder_data() {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        QTest::addRow("downloads") << QStringList{QStringLiteral("Downloads"), QStringLiteral("Documents")} << "Downloads";
        QTest::addRow("documents only") << QStringList{QStringLiteral("Documents")} << "Documents";
        QTest::addRow("neither") << QStringList{} << "";
    }
    void saveDialogOpensInAnExistingFolder() {
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir home;
        m_rowHomes << home.path();
        for (const QString& folder : existing) QVERIFY(QDir(home.path()).mkpath(folder));
        const QByteArray oldHome = qgetenv("HOME");
        // The home folder is read from HOME, so each row gets a home with just the folders it
        // needs. The guard puts the old value back even when a check fails.
        qputenv("HOME", home.path().toUtf8());
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
        const QString folder = QDir(home.path()).filePath(expected);
        // Both sides are resolved to their canonical path, since the temporary folder may be
        // reached through a symbolic link.
        QCOMPARE(QDir(pdf_export::saveDialogFolder()).canonicalPath(), QDir(folder).canonicalPath());

        DeckDetailFixture f;
        auto* s = f.open(item(deckDetailDraft(2)));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.export")->click();
        QFileDialog* dialog = nullptr;
        // The dialog comes some time after the click, so each retry looks for it again and keeps
        // what it found.
        QTRY_VERIFY((dialog = s->window()->findChild<QFileDialog*>()) != nullptr && dialog->isVisible());
        QCOMPARE(QDir(dialog->directory().path()).canonicalPath(), QDir(folder).canonicalPath());
        QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("Spanish_kitchen-2cards.pdf"));
        QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).absolutePath(), QDir(folder).absolutePath());
        const QPointer<QFileDialog> shown = dialog;
        dialog->reject();
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("PDF export cancelled."));
        // Waits for the dialog to be deleted while the row still runs, as it writes its settings
        // when it goes and the temporary home is removed at the end of the row.
        QTRY_VERIFY(!shown);
    }

    void previewOverTheSheet() {
        DeckDetailFixture f;
        QTemporaryDir out;
        PdfSavePlatform::setSaveDialog([&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            co_return out.filePath(QStringLiteral("after-preview.pdf"));
        });
        auto* s = f.open(item(deckDetailDraft(3)));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        Overlay* sheet = f.overlay();
        emit deckDetailChild<SegmentedButton>(sheet, "pdfSheet.content")->segmentChosen(1);
        QCOMPARE(labelOf(sheet, "pdfSheet.contentHint"), QStringLiteral("Uses just the term and translation from each card."));
        deckDetailChild<QPushButton>(sheet, "pdfSheet.preview")->click();
        QTRY_COMPARE(f.navigator.depth(), 3);
        // The choice made on the sheet is already in the page's options when the preview opens,
        // before any export, and the sheet keeps it after the preview is closed.
        QVERIFY(s->pdfOptions().cardContent == DeckPdfCardContent::TermsOnly);
        QWidget* preview = f.navigator.currentPage();
        QCOMPARE(preview->objectName(), QStringLiteral("pdfPreview"));
        QTRY_VERIFY(deckDetailChild(preview, "pdfPreview.view")->isVisibleTo(preview));
        deckDetailChild<QAbstractButton>(preview, "pdfPreview.close")->click();
        QTRY_COMPARE(f.navigator.depth(), 2);
        // The sheet must be the same object as before: the preview is a page pushed over it and
        // does not replace it.
        QCOMPARE(f.overlay(), sheet);
        QCOMPARE(deckDetailChild<SegmentedButton>(sheet, "pdfSheet.content")->selectedIndex(), 1);
        deckDetailChild<QPushButton>(sheet, "pdfSheet.export")->click();
        QTRY_COMPARE(f.messages().value(0), QStringLiteral("Saved PDF to ") + out.filePath(QStringLiteral("after-preview.pdf")));
    }

    // The preview lays the document's pages one under another, fit to the view's width, and draws
    // each page as the reader renders it: the first page at the top, the last at the end of the
    // scroll range, nothing past it.
    void previewShowsEveryPageOfTheDocument() {
        DeckDetailFixture f;
        const DeckDraft draft = deckDetailDraft(5);
        // Tall enough for a whole page in sight.
        f.navigator.resize(700, 1400);
        f.open(item(draft));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.preview")->click();
        QTRY_COMPARE(f.navigator.depth(), 3);
        QWidget* preview = f.navigator.currentPage();
        auto* view = deckDetailChild<QAbstractScrollArea>(preview, "pdfPreview.view");
        QVERIFY(view);
        QTRY_VERIFY(view->isVisibleTo(preview));

        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("expected.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Builds the same document without the page, from the same draft and default options, as
        // the reference for the comparisons.
        file.write(DeckPdfBuilder().buildNow(draft, {}).bytes);
        file.close();
        QPdfDocument document;
        QCOMPARE(document.load(file.fileName()), QPdfDocument::Error::None);
        // Five cards give six pages: one page each and one more.
        QCOMPARE(document.pageCount(), 6);

        const int margin = 6, spacing = 3;
        const int width = view->viewport()->width() - 2 * margin;
        const QSizeF points = document.pagePointSize(0);
        // Pages fill the width between the margins, and the height follows from the page's
        // proportions, rounded to whole pixels. All pages are taken to have the size of the first.
        const int height = int(std::lround(width * points.height() / points.width()));
        QScrollBar* bar = view->verticalScrollBar();
        // The scroll range and the viewport together make the content's height: both margins, six
        // pages and the five gaps between them. With pages 900 high that is 12 + 6 * 903 - 3 =
        // 5427.
        QCOMPARE(bar->maximum() + view->viewport()->height(), 2 * margin + 6 * (height + spacing) - spacing);

        // Waits until the pages in sight are drawn, then compares. Its checks return only from the
        // lambda, so the test asks after the first two calls whether one has failed.
        const auto expectPage = [&](int page, int top) {
            QTRY_VERIFY(previewDrawn(view));
            expectPreviewPage(view, document, page, top, QSize(width, height));
        };
        bar->setValue(0);
        expectPage(0, margin);
        if (QTest::currentTestFailed()) return;
        bar->setValue(bar->maximum());
        expectPage(5, view->viewport()->height() - margin - height);
        if (QTest::currentTestFailed()) return;
        // Scrolls past the top margin and two pages with their gaps, so the third page, index 2,
        // begins exactly at the top of the viewport. With pages 900 high that is 6 + 2 * 903 =
        // 1812.
        bar->setValue(margin + 2 * (height + spacing));
        expectPage(2, 0);
    }

    // A deck of more cards than the first look lays out: its first pages show while the rest is
    // laid out, the bar saying so, with room for every page from the start; then the whole
    // document, the bar quiet again. No page is drawn on the window's thread: one not drawn yet
    // shows as blank paper until it comes (a jump never waits for the reader).
    void aLargeDecksFirstPagesShowWhileTheRestIsLaidOut() {
        DeckDetailFixture f;
        constexpr int kCards = 60;
        const DeckDraft draft = deckDetailDraft(kCards);
        f.navigator.resize(700, 1400);
        f.open(item(draft));
        f.click("detail.exportPdf");
        QTRY_VERIFY(f.overlay());
        deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.preview")->click();
        QTRY_COMPARE(f.navigator.depth(), 3);
        QWidget* preview = f.navigator.currentPage();
        auto* view = deckDetailChild<QAbstractScrollArea>(preview, "pdfPreview.view");
        auto* progress = deckDetailChild<QLabel>(preview, "pdfPreview.progress");
        QVERIFY(view && progress);
        // What the bar says at the moment the pages are first shown.
        std::optional<QString> saidAtShow;
        // Polling could miss this moment, as the rest may be laid out quickly. The watch notes the
        // bar's text when the view gets its first show event, and an empty text if the bar says
        // nothing then.
        auto* watch = new PdfShowWatch(view, [&](QEvent* event) {
            if (event->type() == QEvent::Show && !saidAtShow) saidAtShow = progress->isVisibleTo(preview) ? progress->text() : QString();
        });
        QTRY_VERIFY(view->isVisibleTo(preview));
        QCOMPARE(saidAtShow.value_or(QStringLiteral("(not shown)")), QStringLiteral("Laying out pages..."));
        // Its work is done, and the view is painted and grabbed many times below, each of which
        // would otherwise pass through the watch.
        delete watch;

        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("expected.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(DeckPdfBuilder().buildNow(draft, {}).bytes);
        file.close();
        QPdfDocument document;
        QCOMPARE(document.load(file.fileName()), QPdfDocument::Error::None);
        QCOMPARE(document.pageCount(), kCards + 1);
        const int margin = 6, spacing = 3;
        const int width = view->viewport()->width() - 2 * margin;
        const QSizeF points = document.pagePointSize(0);
        const int height = int(std::lround(width * points.height() / points.width()));
        QScrollBar* bar = view->verticalScrollBar();
        // Checked before waiting for the whole document: the range already has room for all 61
        // pages. The same check after the wait shows that the range did not change, so the bar
        // does not jump under the reader.
        QCOMPARE(bar->maximum() + view->viewport()->height(), 2 * margin + (kCards + 1) * (height + spacing) - spacing);

        // The whole document comes, and the bar is quiet again.
        QTRY_VERIFY(!progress->isVisibleTo(preview));
        QCOMPARE(bar->maximum() + view->viewport()->height(), 2 * margin + (kCards + 1) * (height + spacing) - spacing);
        // The first page, drawn from the first look's document, is the whole document's.
        bar->setValue(0);
        QTRY_VERIFY(previewDrawn(view));
        expectPreviewPage(view, document, 0, margin, QSize(width, height));
        if (QTest::currentTestFailed()) return;

        // A jump to the end: blank paper at once, the page a moment later.
        bar->setValue(bar->maximum());
        const int lastTop = view->viewport()->height() - margin - height;
        // A single grab without waiting: the pages at the end have never been in sight, so this
        // paint can only ask for them. No dark pixel may be there yet; once the page is drawn, the
        // usual comparison follows.
        const QImage atOnce = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(margin, lastTop, width, height);
        int ink = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) ink += qGray(atOnce.pixel(x, y)) < 200 ? 1 : 0;
        QCOMPARE(ink, 0);
        QTRY_VERIFY(previewDrawn(view));
        expectPreviewPage(view, document, kCards, lastTop, QSize(width, height));
    }

    // Saves the page as owner and learner, the export sheet, the preview and the prompt log,
    // compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder, and otherwise
    // checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        const Timestamp at = Timestamp::fromMicros(1'741'338'300'000'000, true);
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            const QSize size = shot.size(QSize(420, 1300), QSize(1280, 1100));
            // Waits a moment and refreshes the page, so that the picture shows a settled state;
            // the name of the state becomes the end of the file name.
            const auto save = [&](DeckDetailFixture& f, const QString& state) {
                QTest::qWait(60);
                f.screen->flushRefresh();
                QVERIFY(shot.save(f.navigator, QStringLiteral("deck_detail_") + state));
            };
            DeckDraft d = deckDetailDraft(3, true, QStringLiteral("someone-else"));
            d.cards[0].question = QStringLiteral("la cuchara");
            d.cards[0].answer = QStringLiteral("the spoon");
            d.promptLog = DeckPromptLog{
                .textRequests = {OpenAiTextPromptLog{.systemPrompt = QStringLiteral("You write flashcards."),
                                                     .userPrompt = QStringLiteral("Make 12 cards about kitchen words in Spanish."),
                                                     .model = QStringLiteral("gpt-4o-mini"), .temperature = 0.7,
                                                     .responseFormat = Json{{"type", "json_object"}}, .createdAt = at}},
                .imageRequests = {OpenAiImagePromptLog{.prompt = QStringLiteral("A wooden spoon, sticker style"),
                                                       .model = QStringLiteral("gpt-image-1"), .size = QStringLiteral("1024x1024"),
                                                       .count = 1, .cardIndices = QList<qint64>{1}, .createdAt = at}},
                .audioRequests = {ElevenLabsPromptLog{.text = QStringLiteral("la cuchara"), .voiceId = QStringLiteral("voice-es"),
                                                      .modelId = QStringLiteral("eleven_multilingual_v2"), .stability = 0.5,
                                                      .similarityBoost = 0.75, .cardIndex = 1, .createdAt = at}}};
            {
                // The learner's fixture has its own scope so that it is gone before the owner's is
                // made. Its destructor clears the program-wide player factory and would otherwise
                // take away the one the second fixture has set.
                DeckDetailFixture f;
                f.auth.signInAs(QStringLiteral("u-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
                f.navigator.resize(size);
                f.open(item(d));
                QTRY_COMPARE(labelOf(f.screen, "detail.access.rating.label"), QStringLiteral("★ 3.5 (8)"));
                save(f, QStringLiteral("learner"));
            }
            DeckDetailFixture f;
            f.auth.signInAs(QStringLiteral("u-9"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            f.navigator.resize(size);
            f.open(item(d));
            QTRY_COMPARE(labelOf(f.screen, "detail.access.rating.label"), QStringLiteral("★ 3.5 (8)"));
            f.screen->toggleAnswer();
            // Gives the card time to finish turning to its answer, so that no picture is taken
            // half way.
            QTest::qWait(400);
            save(f, QStringLiteral("owner"));
            f.screen->toggleAnswer();
            f.click("detail.exportPdf");
            QTRY_VERIFY(f.overlay());
            emit deckDetailChild<SegmentedButton>(f.overlay(), "pdfSheet.layout")->segmentChosen(1);
            save(f, QStringLiteral("export_sheet"));
            deckDetailChild<QPushButton>(f.overlay(), "pdfSheet.preview")->click();
            QTRY_COMPARE(f.navigator.depth(), 3);
            QWidget* preview = f.navigator.currentPage();
            QTRY_VERIFY(deckDetailChild(preview, "pdfPreview.view")->isVisibleTo(preview));
            QTest::qWait(400);
            // Saved directly, as the preview is a page of its own and the deck page under it needs
            // no refresh here.
            QVERIFY(shot.save(f.navigator, QStringLiteral("deck_detail_pdf_preview")));
            deckDetailChild<QAbstractButton>(preview, "pdfPreview.close")->click();
            QTRY_COMPARE(f.navigator.depth(), 2);
            f.overlay()->dismiss();
            QTRY_VERIFY(!f.overlay());
            f.click("detail.promptLog");
            QTRY_VERIFY(f.overlay());
            save(f, QStringLiteral("prompt_log"));
            f.overlay()->dismiss();
            // Lets the dismissed dialog finish closing before the fixture, and the page with it,
            // is destroyed.
            QTest::qWait(20);
        });
    }
};

// Makes the program's main function for this class. The moc file included after it is needed
// because a class with Q_OBJECT is defined here in a .cpp file and not in a header.
TIVORN_TEST_MAIN(TestDeckDetail)
#include "test_deck_detail.moc"
