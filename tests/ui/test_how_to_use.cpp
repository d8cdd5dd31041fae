// The how-to guide: opening step, controls, swiping, the 900 px layout switch, and the shell's
// walkthrough for the demo account of a demo build.

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "shell/how_to_use_screen.h"
#include "shell/home_shell.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"
#include <QToolButton>

namespace {

// Holds the guide above a blank root page, so the navigator's depth is 2 while the guide is open
// and 1 once it has closed. After closing, tests read the navigator and leave `screen` alone.
struct Guide {
    Navigator navigator;
    HowToUseScreen* screen = nullptr;

    // The size is set before show, and events are then processed so that layouts have run before a
    // test reads positions or widths.
    explicit Guide(int initialStep, QSize size = QSize(1100, 760)) {
        navigator.setRoot(new QWidget);
        screen = new HowToUseScreen(HowToFlow::builtIn(), initialStep);
        navigator.push(screen);
        navigator.resize(size);
        navigator.show();
        QCoreApplication::processEvents();
    }
    // Gives null when no QPushButton below the screen has this object name.
    QPushButton* button(const char* name) const { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); }
    // Several pages carry a title with the same object name, so the one on show is found by
    // position: its left edge must lie within the screen's width. At 1100 wide, a title at x =
    // 1150 is passed over. An empty result means no title qualified.
    QString visibleTitle() const {
        for (auto* title : screen->findChildren<QLabel*>(QStringLiteral("howTo.stepTitle"))) {
            if (title->isVisibleTo(screen) && title->mapTo(screen, QPoint(0, 0)).x() >= 0 &&
                title->mapTo(screen, QPoint(0, 0)).x() < screen->width())
                return title->text();
        }
        return {};
    }
};

}  // namespace

class TestHowToUse final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Set before the first test and left on, so every guide here is built under the reduced motion
    // setting.
    void initTestCase() { Motion::setReducedOverride(true); }

    // Qt Test runs openingStep once per row. Requests outside 0 to 4 are clamped: 7 opens step 4,
    // the last, where the button reads "Done", and -1 opens step 0.
    void openingStep_data() {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("opened");
        QTest::addColumn<QString>("next");
        QTest::addRow("past the end") << 7 << 4 << "Done";
        QTest::addRow("negative") << -1 << 0 << "Next";
        QTest::addRow("second step") << 1 << 1 << "Next";
    }
    void openingStep() {
        QFETCH(int, requested);
        QFETCH(int, opened);
        QFETCH(QString, next);
        Guide g(requested);
        QCOMPARE(g.screen->currentStep(), opened);
        QCOMPARE(g.button("howTo.next")->text(), next);
        // Compares the title on display as well as the index, so a step number that changed
        // without its page would fail.
        QCOMPARE(g.visibleTitle(), HowToFlow::builtIn().steps[opened].title);
    }

    void controls() {
        Guide g(0);
        QSignalSpy steps(g.screen, &HowToUseScreen::stepChanged);
        g.button("howTo.back")->click();
        QCOMPARE(g.screen->currentStep(), 0);  // nothing happens on the first step
        QVERIFY(g.button("howTo.back")->isEnabled());
        // Each click waits for its step to be reached before the next, so clicks can't pile up
        // during a page change.
        for (int i = 1; i <= 4; ++i) {
            g.button("howTo.next")->click();
            QTRY_COMPARE(g.screen->currentStep(), i);
        }
        QCOMPARE(g.visibleTitle(), QStringLiteral("Customize & sync"));
        QCOMPARE(g.button("howTo.next")->text(), QStringLiteral("Done"));
        g.button("howTo.back")->click();
        QTRY_COMPARE(g.screen->currentStep(), 3);
        QCOMPARE(g.visibleTitle(), QStringLiteral("Review with SRS"));
        g.button("howTo.next")->click();
        QTRY_COMPARE(g.screen->currentStep(), 4);
        g.button("howTo.next")->click();  // Done closes the guide
        QTRY_COMPARE(g.navigator.depth(), 1);
        // Four steps forward, one back and one forward again make 6. Back on the first step and
        // the closing "Done" add no signal.
        QCOMPARE(steps.size(), 6);
    }

    void skipAndCloseCloseFromAnyStep_data() {
        QTest::addColumn<QString>("control");
        QTest::addRow("skip") << "howTo.skip";
        QTest::addRow("close icon") << "howTo.close";
    }
    void skipAndCloseCloseFromAnyStep() {
        QFETCH(QString, control);
        Guide g(2);
        // Looked up by the common button base class, so the same code finds both controls whatever
        // kind of button each is.
        auto* button = g.screen->findChild<QAbstractButton*>(control);
        QVERIFY(button);
        if (control == QLatin1String("howTo.close")) QCOMPARE(button->toolTip(), QStringLiteral("Close"));
        button->click();
        QTRY_COMPARE(g.navigator.depth(), 1);
    }

    void swipingTurnsThePage() {
        Guide g(0);
        auto* pages = g.screen->findChild<QWidget*>(QStringLiteral("howTo.pages"));
        // The events go to the screen, not to the pages widget, so the start point is mapped into
        // screen coordinates. With pages 1000 wide, the drag runs from x = 750 left to x = 250.
        const QPoint start = pages->mapTo(g.screen, QPoint(pages->width() * 3 / 4, pages->height() / 2));
        QTest::mousePress(g.screen, Qt::LeftButton, {}, start);
        // A drag move reports no button as its cause but the left button as held. sendEvent
        // delivers it at once, so it arrives between press and release.
        QMouseEvent move(QEvent::MouseMove, QPointF(start - QPoint(pages->width() / 2, 0)), g.screen->mapToGlobal(QPointF(start)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(g.screen, &move);
        QTest::mouseRelease(g.screen, Qt::LeftButton, {}, start - QPoint(pages->width() / 2, 0));
        QTRY_COMPARE(g.screen->currentStep(), 1);
        QCOMPARE(g.button("howTo.next")->text(), QStringLiteral("Next"));
        auto* progress = g.screen->findChild<QWidget*>(QStringLiteral("howTo.progress"));
        QVERIFY(progress);
    }

    void layoutSwitchesAt900_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("sideBySide");
        QTest::addRow("899 stacked") << 899 << false;
        QTest::addRow("900 side by side") << 900 << true;
    }
    void layoutSwitchesAt900() {
        QFETCH(int, width);
        QFETCH(bool, sideBySide);
        // The widths 899 and 900 sit on either side of the switch, so an off-by-one in the
        // comparison fails one of the rows.
        Guide g(0, QSize(width, 760));
        QCOMPARE(g.screen->isSideBySide(), sideBySide);
        auto* page = g.screen->findChild<QWidget*>(QStringLiteral("howTo.page.studio"));
        auto* info = page->findChild<QWidget*>(QStringLiteral("howTo.stepCard"));
        auto* preview = page->findChild<QWidget*>(QStringLiteral("howTo.previewCard"));
        QTRY_VERIFY(info->width() > 0);
        if (sideBySide) {
            QCOMPARE(info->geometry().top(), preview->geometry().top());
            // One pixel of slack allows for an odd width, such as 851 split into 425 and 426.
            QVERIFY(std::abs(info->width() - preview->width()) <= 1);
        } else {
            // QRect::bottom() is top + height - 1, so a card at top 0 with height 300 has bottom
            // 299, and a preview starting right below it at 300 passes.
            QVERIFY(preview->geometry().top() >= info->geometry().bottom());
        }
    }

    // The demo account of a demo build gets the walkthrough once per sign-in, from its first step.
    void shellOpensTheWalkthroughForTheDemoAccount() {
        // The configured email matches the one signed in below, and the check on isDemoAccount()
        // confirms this precondition before any shell is built. The values are cleared again at
        // the end of the test.
        ApiConfig::setValues({{QStringLiteral("DEMO_EMAIL"), QStringLiteral("demo@example.com")},
                              {QStringLiteral("DEMO_PASSWORD"), QStringLiteral("demo-password")}});
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers(&clock);
        auto state = makeTestAppState(dir, clock, timers);
        AppState& appState = *state;
        AuthTestBackend backend;
        backend.signInAs(QStringLiteral("u-demo"), QStringLiteral("demo@example.com"), QStringLiteral("free"));
        QVERIFY(backend.auth().isDemoAccount());

        Navigator navigator;
        auto* shell = new HomeShell(&backend.auth(), &appState);
        // Set before the shell is shown and refreshed, since the refresh is what leads to the
        // walkthrough opening.
        shell->setDemoBuild(true);
        navigator.setRoot(shell);
        navigator.resize(1100, 760);
        navigator.show();
        shell->flushRefresh();
        QTRY_COMPARE(navigator.depth(), 2);
        auto* guide = qobject_cast<HowToUseScreen*>(navigator.currentPage());
        QVERIFY(guide);
        QCOMPARE(guide->currentStep(), 0);
        guide->findChild<QPushButton*>(QStringLiteral("howTo.skip"))->click();
        QTRY_COMPARE(navigator.depth(), 1);
        // The shell must have noticed the closing before the next refresh; otherwise depth 1 below
        // could merely mean it still counted a walkthrough as open.
        QTRY_VERIFY(!shell->isWalkthroughOpen());
        // Further rebuilds while the same account stays signed in do not open it again.
        appState.requestHomeRefresh();
        shell->flushRefresh();
        // That nothing opens can't be polled for, so a short fixed wait gives a late push the
        // chance to show up in the depth.
        QTest::qWait(20);
        QCOMPARE(navigator.depth(), 1);

        // Not a demo build: never.
        auto* plain = new HomeShell(&backend.auth(), &appState);
        plain->setDemoBuild(false);
        navigator.setRoot(plain);
        plain->flushRefresh();
        QTest::qWait(20);
        QCOMPARE(navigator.depth(), 1);
        ApiConfig::setValues({});
    }

    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // With no screenshot folder the test passes without rendering anything.
        if (dir.isEmpty()) return;
        // A failed QVERIFY inside the lambda returns from the lambda alone, so it doesn't by
        // itself end the loop over variants.
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // Wide shots show the first step and the others step 3. The two sizes, 420 and 1280
            // wide, fall on opposite sides of the 900 px switch, so both layouts are captured.
            Guide g(shot.wide ? 0 : 3, shot.size(QSize(420, 860), QSize(1280, 820)));
            QTest::qWait(50);
            QVERIFY(shot.save(g.navigator, QStringLiteral("how_to")));
        });
    }
};

TIVORN_TEST_MAIN(TestHowToUse)
#include "test_how_to_use.moc"
