// The settings tab and the account page against the real AuthController over the scripted local
// HTTP server: what each card shows per role and backend setting, what its controls do, the
// account's texts, log-out and deletion with the typed confirmation.

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "wait_task.h"
#include "screens/account_screen.h"
#include "screens/settings/settings_screen.h"
#include "services/backend_settings_store.h"
#include "uikit/tone_label.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "theme/theme_controller.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/overlay_host.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/toggle_switch.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <cmath>

namespace {

// Exercises the settings tab and the account page inside a real navigator, signed in through a
// real controller whose requests reach the scripted server. A test builds its own fixture, scripts
// the replies it needs, signs in, opens the screen and compares the named child widgets with what
// the controller, the settings or the server hold. Effects that come back through the event loop
// are awaited with the QTRY macros, and flushRefresh is called after a state change so that the
// widgets can be read at once. State that outlives a fixture is reset in init, apart from the
// changelog path, which the changelog test puts back itself.
DeckDraft accountSettingsDeck(const QString& topic, const QString& remoteId) {
    return oneCardDeck(topic, QStringLiteral("English"), remoteId);
}

// Member order matters, because members are destroyed in reverse. The navigator goes first, while
// the controller, settings, theme and app state its pages point to still exist. The backend goes
// before the app state, so the event loop its destructor runs still finds the decks alive. The
// folder, clock and timers come first because makeTestAppState needs them.
struct AccountSettingsFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend backend;
    AppSettings settings;
    ThemeController theme;
    Navigator navigator;

    AccountSettingsFixture() : appState(makeTestAppState(dir, clock, timers)) { navigator.resize(1280, 900); }

    // The settings tab as the root page, its connection check answered by `check`.
    SettingsScreen* settingsScreen(int width, SettingsScreen::ConnectionCheck check = {}) {
        // The screen receives bare pointers into the fixture and is never deleted here; it belongs
        // to the navigator once it is the root.
        auto* screen = new SettingsScreen(&backend.auth(), &settings, &theme, appState.get());
        // The check is installed before the screen is shown, because the screen checks once on
        // opening and that first run must already use the test's function. An empty function
        // leaves the screen's own check in place.
        if (check) screen->setConnectionCheck(std::move(check));
        navigator.setRoot(screen);
        navigator.resize(width, 900);
        navigator.show();
        // Applies the pending refresh now, so a caller can read the widgets without waiting for
        // the event loop.
        screen->flushRefresh();
        return screen;
    }

    // Pushes the page over an empty root, so the navigator's depth is 2 while the page shows and 1
    // once it has left. The log-out and deletion tests tell by that depth whether the page closed.
    AccountScreen* accountScreen(int width = 1100) {
        auto* root = new QWidget;
        navigator.setRoot(root);
        auto* page = new AccountScreen(&backend.auth(), appState.get());
        navigator.push(page);
        navigator.resize(width, 900);
        navigator.show();
        page->flushRefresh();
        return page;
    }
};

template <typename T = QWidget>
T* accountSettingsChild(QWidget* root, const char* name) {
    // The lookup needs both the object name and the type to match. A miss gives null, and the
    // warning names the child so that a failure in a caller that uses the pointer directly can be
    // traced.
    auto* w = root->findChild<T*>(QString::fromLatin1(name));
    if (!w) qWarning("no child %s", name);
    return w;
}

QString rowSubtitle(QWidget* root, const char* name) {
    // A missing row reads as an empty string, which then fails the caller's comparison. The text
    // is the label's full text; how it is spread over lines is checked separately in
    // ownerIdShowsWhole.
    auto* row = accountSettingsChild(root, name);
    return row ? row->findChild<ToneLabel*>(QStringLiteral("row.subtitle"))->fullText() : QString();
}

QStringList accountSettingsCardTitles(const SettingsScreen& screen) {
    QStringList out;
    // Titles keep the order of visibleCards, so comparing the list checks the order of the cards
    // as well as which ones are there.
    for (QWidget* card : screen.visibleCards()) out << static_cast<SectionCard*>(card)->title();
    return out;
}

// Answers the backend's settings row with these flags for the rest of the run.
void serveBackendSettings(AuthTestBackend& backend, bool forced, bool openToAll) {
    // The REST endpoint answers a table query with a list of rows, so the single settings row is
    // wrapped in an array below.
    Json row = Json::object();
    row["id"] = 1;
    row["force_backend_generation"] = forced;
    row["allow_user_backend_generation"] = openToAll;
    backend.server().serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(Json::array({row})));
}

// Null means that there is no overlay host, that nothing is open, or that the topmost overlay is
// not a Dialog. Tests therefore use it to wait both for a dialog to open and for it to close.
Dialog* openDialog(QWidget* page) {
    auto* host = OverlayHost::find(page);
    return host ? qobject_cast<Dialog*>(host->topOverlay()) : nullptr;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase runs once, init
// before each test and again for each data row, and a slot ending in _data supplies the rows for
// the test it is named after.
class TestAccountSettings final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Sets what holds for the whole run. The loopback address keeps anything built from this
    // configuration on the machine, and the two voice ids, one padded with blanks and one blank,
    // are what controlsShowAndChangeTheirValues expects to see trimmed and shown as not set.
    void initTestCase() {
        Motion::setReducedOverride(true);
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID_EN"), QStringLiteral("  voice-en  ")},
                              {QStringLiteral("ELEVENLABS_VOICE_ID_ES"), QStringLiteral("   ")}});
    }
    // The settings store and the confirmation seam are shared by the whole process. Without the
    // reset, a store loaded in one test or an answer left unused there would reach the next one.
    void init() {
        BackendSettingsStore::resetInstance();
        ConfirmSeam::reset();
    }

    // ---- settings: which cards, per width and role ---------------------------------------------

    void cardsPerWidthAndRole_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("undercover");
        QTest::addColumn<QStringList>("titles");
        // The widths sit on both sides of the limit: 979 is the widest compact window and 980 the
        // narrowest wide one. A free user gets neither the provider and voice cards nor the cloud
        // card.
        QTest::addRow("979, free") << 979 << "free" << false
                                   << QStringList{"Appearance", "Study preferences", "Account", "Storage", "Updates", "Admin"};
        // The undercover flag travels in the user's metadata while the role stays owner. The owner
        // mode card therefore remains, as the way back, although the cloud card shown to a
        // subscriber is not in the list.
        QTest::addRow("979, owner viewing as free")
            << 979 << "owner" << true
            << QStringList{"Appearance", "AI providers", "Voice and audio", "Study preferences", "Account", "Storage", "Owner mode", "Updates", "Admin"};
        QTest::addRow("980, subscriber")
            << 980 << "subscriber" << false
            << QStringList{"Appearance", "AI providers", "Voice and audio", "Study preferences", "Account", "Cloud backend", "Storage", "Updates", "Admin"};
    }
    void cardsPerWidthAndRole() {
        QFETCH(int, width);
        QFETCH(QString, role);
        QFETCH(bool, undercover);
        QFETCH(QStringList, titles);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), role, undercover);
        // A check that succeeds at once keeps the screen from making a real connection request,
        // which has no scripted reply here.
        auto* screen = f.settingsScreen(width, []() -> QCoro::Task<> { co_return; });
        QCOMPARE(screen->isCompact(), width < 980);
        QCOMPARE(accountSettingsCardTitles(*screen), titles);
        // The owner-only update rows go while an owner views the application as a free user.
        QCOMPARE(accountSettingsChild(screen, "settings.updates.forceRow")->isVisible(), role == "owner" && !undercover);
    }

    void accountCardPerRole() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-9"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        // The pill is looked up once and read again after the role changes, so the test also needs
        // the screen to update this widget in place and not replace it.
        auto* pill = accountSettingsChild<Pill>(screen, "settings.account.role");
        QCOMPARE(pill->label(), QStringLiteral("Owner"));
        QVERIFY(accountSettingsChild(screen, "settings.account.ownerId")->isVisible());
        accountSettingsChild<QPushButton>(screen, "settings.account.copyId")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("u-9"));
        QCOMPARE(SnackbarHost::of(screen)->currentMessage(), QStringLiteral("User ID copied."));

        // Viewing as a free user: no owner id row, and the pill says so.
        f.backend.auth().setUndercoverBoss(true);
        // The role in effect changes as soon as the flag is set, so refreshing is enough to see
        // it; the save to the server is still running.
        screen->flushRefresh();
        QCOMPARE(pill->label(), QStringLiteral("Undercover Boss"));
        QVERIFY(!accountSettingsChild(screen, "settings.account.ownerId")->isVisible());
        // The save started by the switch is answered by the record that signInWith left served. It
        // has to finish while the fixture is still whole.
        QTRY_VERIFY(!f.backend.auth().isLoading());
    }

    // An owner's user id shows whole at every width, on more lines where it needs them, never cut.
    void ownerIdShowsWhole() {
        const QString id = QStringLiteral("3f2b8c1e-9d4a-4e7b-8c2f-1a6d5e9b0c37");
        // At 360 px the 36-character id has to wrap, while 1280 px gives it far more room. Each
        // width gets a fresh fixture, so no layout carries over from the other.
        for (const int width : {360, 1280}) {
            AccountSettingsFixture f;
            f.backend.signInAs(id, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            auto* screen = f.settingsScreen(width, []() -> QCoro::Task<> { co_return; });
            auto* value = accountSettingsChild(screen, "settings.account.ownerId")->findChild<ToneLabel*>(QStringLiteral("row.subtitle"));
            QTRY_VERIFY(value->isVisible());
            // Joining the drawn lines with nothing between them must give back the id exactly, so
            // an ellipsis or a dropped character at a line break would fail here.
            QCOMPARE(value->shownLines().join(QString()), id);
            // Text that wraps correctly can still be cut by a label that is too low. The label
            // must reach the height its own width calls for, and the wait gives the layout time to
            // settle.
            QTRY_VERIFY2(value->height() >= value->heightForWidth(value->width()),
                         qPrintable(QStringLiteral("%1: %2 high, %3 needed").arg(width).arg(value->height()).arg(value->heightForWidth(value->width()))));
            // Makes sure that the narrow case really wraps; on one line it would prove nothing
            // about wrapped ids.
            if (width == 360) QVERIFY(value->shownLines().size() > 1);
            QTRY_VERIFY(!f.backend.auth().isLoading());
        }
    }

    // The only sign-in here is the one left out: with no user the manage button must be disabled
    // and the card must invite signing in.
    void signedOutAccountCard() {
        AccountSettingsFixture f;
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        QVERIFY(!accountSettingsChild<QPushButton>(screen, "settings.account.manage")->isEnabled());
        auto* account = accountSettingsChild<SectionCard>(screen, "settings.account");
        QCOMPARE(account->subtitle(), QStringLiteral("Sign in to enable Supabase sync."));
    }

    // ---- settings: values and controls ----------------------------------------------------------

    void controlsShowAndChangeTheirValues() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });

        // Voice ids: trimmed, and blanks read as not set.
        QCOMPARE(accountSettingsChild<QLabel>(screen, "settings.voice.en")->text(), QStringLiteral("voice-en"));
        // The Spanish id consists of blanks only, so it counts as unset after trimming.
        QCOMPARE(accountSettingsChild<QLabel>(screen, "settings.voice.es")->text(), QStringLiteral("Not set"));
        // initTestCase gives no fallback id, so a missing key must read the same as a blank one,
        // and the English id must not stand in for it.
        QCOMPARE(accountSettingsChild<QLabel>(screen, "settings.voice.fallback")->text(), QStringLiteral("Not set"));

        // Playback speed: nine stops from 0.6 to 1.4, into AppSettings.
        auto* speed = accountSettingsChild<StopSlider>(screen, "settings.speed");
        // Nine stops over the range 0.6 to 1.4 make eight steps, (1.4 - 0.6) / 8 = 0.1 each.
        QCOMPARE(speed->stops().size(), 9);
        QCOMPARE(accountSettingsChild<QLabel>(screen, "settings.speedLabel")->text(), QStringLiteral("1.0x"));
        speed->setValue(speed->minimum());
        // The setting is written as the slider moves, whereas the label beside it is compared
        // after a refresh.
        QCOMPARE(f.settings.playbackSpeed(), 0.6);
        screen->flushRefresh();
        QCOMPARE(accountSettingsChild<QLabel>(screen, "settings.speedLabel")->text(), QStringLiteral("0.6x"));
        speed->setValue(speed->maximum());
        QCOMPARE(f.settings.playbackSpeed(), 1.4);
        accountSettingsChild<ToggleSwitch>(screen, "settings.autoPlay")->click();
        QVERIFY(f.settings.autoPlayAudioOnReveal());

        // Daily goal: 18 sits between the stops 15 and 20; the first movement snaps.
        auto* goal = accountSettingsChild<StopSlider>(screen, "settings.goal");
        QCOMPARE(goal->width(), 160);
        // The starting goal of 18 is not a stop, and the slider must show it unrounded until it is
        // moved.
        QCOMPARE(goal->realValue(), 18.0);
        QCOMPARE(goal->stops(), (QList<double>{10, 15, 20, 25, 30, 35, 40}));
        // Slider positions are much finer than cards: 30 positions from 18 still end nearest to
        // 20. Were one position one card, the slider would run to its upper end at 40.
        goal->setValue(goal->value() + 30);  // a drag a little to the right
        QCOMPARE(screen->dailyGoal(), 20.0);

        // Theme.
        accountSettingsChild<SegmentedButton>(screen, "settings.theme")->segmentChosen(1);
        // The theme controller changes at once. The button is compared after a refresh, which must
        // bring it to index 1, the dark segment.
        QVERIFY(f.theme.mode() == ThemeMode::dark);
        screen->flushRefresh();
        QCOMPARE(accountSettingsChild<SegmentedButton>(screen, "settings.theme")->selectedIndex(), 1);

        // "Save changes" and the update rows' buttons do nothing; only "View" is enabled.
        QVERIFY(accountSettingsChild<QPushButton>(screen, "settings.save")->isEnabled());
        QVERIFY(!accountSettingsChild<QPushButton>(screen, "settings.updates.check")->isEnabled());
        QVERIFY(!accountSettingsChild<QPushButton>(screen, "settings.updates.force")->isEnabled());
        QVERIFY(!accountSettingsChild<QPushButton>(screen, "settings.updates.copy")->isEnabled());
        QVERIFY(accountSettingsChild<QPushButton>(screen, "settings.updates.view")->isEnabled());
    }

    // A slider's value label: a bubble over the thumb names the value as the card words it while
    // the keyboard moves the thumb or the mouse holds it, and goes when the slider is let go.
    void sliderValueLabelFollowsTheThumb_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        // The goal starts at 18, off the stops, and the speed at 1.0, on one, so the first label
        // is checked for both kinds of starting value.
        QTest::addRow("daily card goal") << "settings.goal" << "18";
        QTest::addRow("playback speed") << "settings.speed" << "1.0x";
    }
    void sliderValueLabelFollowsTheThumb() {
        QFETCH(QString, name);
        QFETCH(QString, first);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        // Keyboard focus only takes effect in an active window, so without the wait below the
        // bubble might never appear.
        f.navigator.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        // The temporary byte array lives until the end of this statement, which is long enough
        // because the helper copies the name into a QString.
        auto* slider = accountSettingsChild<StopSlider>(screen, name.toLatin1().constData());
        // Applies the style before anything is measured, since the handle's rectangle is asked
        // from that style further down.
        slider->ensurePolished();
        QTRY_VERIFY(slider->isVisible());
        QVERIFY(!slider->isValueLabelShown());

        // Focus arriving by keyboard is enough to show the bubble, before any key moves the thumb.
        slider->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(slider->isValueLabelShown());
        QCOMPARE(slider->valueLabel(), first);
        QCOMPARE(slider->valueBubble()->accessibleName(), first);
        QTest::keyClick(slider, Qt::Key_Right);
        // Wherever the key press takes the thumb, it must be one of the stops, even for the goal
        // that began between two.
        QVERIFY(slider->stops().contains(slider->realValue()));
        // The expected wording is built from the value reached: a goal of 20 reads "20", and a
        // speed of 1.1 reads "1.1x" with one decimal.
        QCOMPARE(slider->valueLabel(), name == "settings.goal" ? QString::number(std::lround(slider->realValue()))
                                                               : QString::number(slider->realValue(), 'f', 1) + QLatin1Char('x'));
        QVERIFY(slider->isValueLabelShown());
        // Over the thumb: its centre where the handle's is.
        QStyleOptionSlider option;
        // The slider's own initStyleOption is protected, so the option is filled by hand. Range,
        // position and orientation are what the style needs to place the handle.
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        QWidget* bubble = slider->valueBubble();
        // The bubble is not a child of the slider, so the centre of the handle is mapped into the
        // coordinates of the bubble's parent before the two are compared.
        const QPoint thumb = slider->mapTo(bubble->parentWidget(), handle.center());
        // Two pixels are allowed for rounding when the bubble is centred; the vertical check below
        // needs the whole bubble to end above the middle of the thumb.
        QVERIFY2(std::abs(bubble->geometry().center().x() - thumb.x()) <= 2, qPrintable(QStringLiteral("%1 vs %2").arg(bubble->geometry().center().x()).arg(thumb.x())));
        QVERIFY(bubble->geometry().bottom() < thumb.y());
        QCOMPARE(bubble->accessibleName(), slider->valueLabel());

        // Taking the focus away first hides the bubble, so its return below can only come from the
        // mouse press.
        screen->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(!slider->isValueLabelShown());
        // The thumb has not moved since the handle was measured, so this point still hits it; a
        // press beside it would not count as holding the thumb.
        QTest::mousePress(slider, Qt::LeftButton, {}, handle.center());
        QVERIFY(slider->isValueLabelShown());
        // Dragged while held, the bubble names the new value.
        slider->setValue(slider->minimum());
        QCOMPARE(slider->valueBubble()->accessibleName(), slider->valueLabel());
        QCOMPARE(slider->valueLabel(), name == "settings.goal" ? QStringLiteral("10") : QStringLiteral("0.6x"));
        // The release point is where the handle used to be, which does not matter: letting the
        // button go ends the hold.
        QTest::mouseRelease(slider, Qt::LeftButton, {}, handle.center());
        QVERIFY(!slider->isValueLabelShown());
    }

    void cloudSwitchFollowsTheBackendSettings() {
        AccountSettingsFixture f;
        // The row is served before the store gets its client, so whichever request comes first
        // already finds its answer.
        serveBackendSettings(f.backend, true, false);
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        BackendSettingsStore::instance().setClient(&f.backend.client());
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        QTRY_VERIFY(BackendSettingsStore::instance().isLoaded());
        // The screen was built before the settings had arrived, so it is refreshed after the store
        // reports them loaded.
        screen->flushRefresh();
        auto* cloud = accountSettingsChild<ToggleSwitch>(screen, "settings.cloud.switch");
        // The user record never asked for cloud generation, yet the forced flag turns the switch
        // on and locks it, even for an owner.
        QVERIFY(cloud->isChecked());
        QVERIFY(!cloud->isEnabled());
        QCOMPARE(rowSubtitle(screen, "settings.cloud.row"), QStringLiteral("Cloud backend is forced on for all users."));
        // The store still points to this fixture's client, which is destroyed when the test
        // returns. Waiting for the next init would leave that pointer behind in between.
        BackendSettingsStore::resetInstance();
    }

    void refusedCloudChangeIsShown() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        auto* cloud = accountSettingsChild<ToggleSwitch>(screen, "settings.cloud.switch");
        QVERIFY(cloud->isEnabled());
        // Clears the user record that signInWith left served on this path; it would otherwise let
        // the change succeed.
        f.backend.server().reset();
        f.backend.server().serve(QStringLiteral("/auth/v1/user"), AuthTestBackend::reply(500, "{\"msg\":\"boom\"}"));
        cloud->click();
        // The switch reacts to the click first, and the refusal arrives later through the event
        // loop, hence the wait.
        QTRY_COMPARE(SnackbarHost::of(screen)->currentMessage(), QStringLiteral("Unable to update cloud generation preference."));
        screen->flushRefresh();
        QVERIFY(!cloud->isChecked());  // back where the user record says
    }

    void connectionCheck_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("pill");
        QTest::addColumn<QString>("subtitle");
        QTest::addRow("reachable") << QString() << "Connected" << "Supabase is reachable.";
        // The "Exception: " prefix is expected to be removed, so the row shows only the message
        // that follows it.
        QTest::addRow("failing") << "Exception: relation \"decks\" does not exist" << "Error" << "relation \"decks\" does not exist";
    }
    void connectionCheck() {
        QFETCH(QString, failure);
        QFETCH(QString, pill);
        QFETCH(QString, subtitle);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto gate = std::make_shared<bool>(false);
        int checks = 0;
        // The failure text is copied into the function because the second check needs it again.
        // Throwing inside the coroutine delivers the error to whoever awaits it, just as a failed
        // request would.
        auto* screen = f.settingsScreen(1280, [&checks, failure]() -> QCoro::Task<> {
            ++checks;
            if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
            co_return;
        });
        QTRY_COMPARE(accountSettingsChild<Pill>(screen, "settings.admin.status")->label(), pill);
        QCOMPARE(checks, 1);  // the screen checks once when it opens
        QCOMPARE(rowSubtitle(screen, "settings.admin.row"), subtitle);
        // The button must run the same function again; the count going from 1 to 2 proves it,
        // whatever the result of the check.
        accountSettingsChild<QPushButton>(screen, "settings.admin.check")->click();
        QTRY_COMPARE(checks, 2);
    }

    void clearingDownloadedDecks() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        // A remote id marks a deck as downloaded, and the deck added next has none. Clearing must
        // remove the first and leave the second, taking the library from 2 decks to 1.
        f.appState->addRemoteDecks({accountSettingsDeck(QStringLiteral("Cloud one"), QStringLiteral("d-1"))});
        f.appState->addGeneratedDeck(accountSettingsDeck(QStringLiteral("Mine"), QString()));
        auto* screen = f.settingsScreen(979, []() -> QCoro::Task<> { co_return; });
        auto* snack = SnackbarHost::of(screen);
        // With such a short display time one message does not hold up the next. The comparisons
        // read the list of messages shown, so one that has already gone still counts.
        snack->setDuration(1);

        // The answer has to be set before the click, because the seam gives it in place of a
        // dialog. Each click below sets its own.
        ConfirmSeam::setNextAnswer(false);
        accountSettingsChild<QPushButton>(screen, "settings.storage.clear")->click();
        QCOMPARE(ConfirmSeam::requests().last().title, QStringLiteral("Clear downloaded decks?"));
        // Declining must leave both decks alone.
        QCOMPARE(f.appState->decks().size(), 2);

        ConfirmSeam::setNextAnswer(true);
        accountSettingsChild<QPushButton>(screen, "settings.storage.clear")->click();
        // value(0) gives an empty string while nothing has been shown yet, so the wait can poll it
        // without reaching past the end of the list.
        QTRY_COMPARE(snack->shownMessages().value(0), QStringLiteral("Removed 1 downloaded deck."));
        QCOMPARE(f.appState->decks().size(), 1);
        ConfirmSeam::setNextAnswer(true);
        accountSettingsChild<QPushButton>(screen, "settings.storage.clear")->click();
        // With only the user's own deck left, a confirmed clearing finds nothing to remove and
        // must say so, not report zero decks.
        QTRY_COMPARE(snack->shownMessages().value(1), QStringLiteral("No downloaded decks to clear."));
    }

    void changelog() {
        AccountSettingsFixture f;
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("CHANGELOG.md"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Two versions under a main heading: the dialog is to show the text from the first "## "
        // up to the next one, without the heading above it and without 1.1.0.
        file.write("# Changelog\n\n## 1.2.0\n- Faster sync\n## 1.1.0\n- First\n");
        file.close();
        // The path is static and so shared by later tests; the last line of this test sets the
        // bundled file again, which the screenshots rely on.
        SettingsScreen::setChangelogPath(path);
        accountSettingsChild<QPushButton>(screen, "settings.updates.view")->click();
        QTRY_VERIFY(openDialog(screen));
        QCOMPARE(openDialog(screen)->title(), QStringLiteral("Latest update"));
        auto* changelogText = openDialog(screen)->findChild<QTextEdit*>(QStringLiteral("settings.changelogText"));
        QCOMPARE(changelogText->toPlainText(), QStringLiteral("## 1.2.0\n- Faster sync"));
        // The extracted text itself, selectable: nothing of it is read as markup.
        QVERIFY(!changelogText->acceptRichText());
        QVERIFY(changelogText->isReadOnly());
        QVERIFY(changelogText->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Its lines a medium body's line height apart.
        const QTextBlock first = changelogText->document()->firstBlock();
        QAbstractTextDocumentLayout* layout = changelogText->document()->documentLayout();
        // The two lines are two text blocks, so the distance between their tops is the line pitch.
        // It must be 1.6 times the font's pixel size, as 10 px would give 16; the tolerance only
        // covers rounding.
        const double pitch = layout->blockBoundingRect(first.next()).top() - layout->blockBoundingRect(first).top();
        QVERIFY2(std::abs(pitch - AppTheme::type().bodyMedium.pixelSize * 1.6) < 0.05, qPrintable(QString::number(pitch)));
        openDialog(screen)->buttons().first()->click();
        QTRY_VERIFY(!openDialog(screen));

        SettingsScreen::setChangelogPath(dir.filePath(QStringLiteral("missing.md")));
        accountSettingsChild<QPushButton>(screen, "settings.updates.view")->click();
        // Only the beginning is compared, because the rest is the reason for the failure and can
        // differ between platforms.
        QTRY_VERIFY(SnackbarHost::of(screen)->currentMessage().startsWith(QStringLiteral("Changelog unavailable: ")));
        SettingsScreen::setChangelogPath(QStringLiteral(":/assets/CHANGELOG.md"));
    }

    void manageOpensTheAccountPage() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        accountSettingsChild<QPushButton>(screen, "settings.account.manage")->click();
        // Depth 2 is the settings tab as root with the account page on top.
        QCOMPARE(f.navigator.depth(), 2);
        QVERIFY(qobject_cast<AccountScreen*>(f.navigator.currentPage()));
    }

    // The page "Manage" opens is made once: closed, it is kept and follows the account while
    // hidden; pressed again, the same page shows, up to date; it goes with the settings tab.
    void accountPageKeptAndUpdatedInPlace() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto* screen = f.settingsScreen(1280, []() -> QCoro::Task<> { co_return; });
        auto* manage = accountSettingsChild<QPushButton>(screen, "settings.account.manage");
        manage->click();
        // A QPointer turns null when its object is deleted, which lets the checks below ask
        // whether the page still exists without touching freed memory.
        const QPointer<QWidget> page = f.navigator.currentPage();
        QVERIFY(qobject_cast<AccountScreen*>(page.data()));
        QCOMPARE(screen->accountPage(), page.data());
        QVERIFY(f.navigator.pop());
        // Carries out pending deleteLater calls now. If closing had scheduled the page for
        // deletion, it would be gone before the next check, so passing means that it was really
        // kept.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(page);
        QVERIFY(!page->isVisible());
        // The account changes while the page is hidden, and the page must pick up the new e-mail
        // without being shown.
        f.backend.signInAs(QStringLiteral("u-2"), QStringLiteral("other@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(rowSubtitle(page, "account.email"), QStringLiteral("other@example.com"));
        manage->click();
        QCOMPARE(f.navigator.depth(), 2);
        QCOMPARE(f.navigator.currentPage(), page.data());
        QVERIFY(page->isVisible());
        QCOMPARE(rowSubtitle(page, "account.userId"), QStringLiteral("u-2"));
        // A second press while it shows pushes nothing more.
        manage->click();
        // The press must find the page already on top; a second push would make the depth 3.
        QCOMPARE(f.navigator.depth(), 2);
        f.navigator.pop();
        // Replacing the root drops the settings tab. The page was popped just before, so it is no
        // longer on the navigator and can only go together with the tab that kept it.
        f.navigator.setRoot(new QWidget);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!page);
    }

    // ---- account page --------------------------------------------------------------------------

    void accountDetails() {
        AccountSettingsFixture f;
        Json record = AuthTestBackend::userRecord("u-7", "reader@example.com", "free");
        // A balance of 1 checks the singular wording, "1 token", and the tiny amount below checks
        // that four decimals are kept where two would read as zero.
        record["user_metadata"]["balance_tokens"] = 1;
        record["user_metadata"]["total_spend_usd"] = 0.0042;
        f.backend.server().enqueue(QStringLiteral("/auth/v1/token"), AuthTestBackend::session(record));
        // The sign-in is started without being awaited, so its outcome is read from the
        // controller: first the user appears, then loading ends.
        detach(f.backend.auth().signInWithPassword(QStringLiteral("reader@example.com"), QStringLiteral("pw")), "sign-in");
        QTRY_VERIFY(f.backend.auth().user().has_value());
        QTRY_VERIFY(!f.backend.auth().isLoading());
        auto* page = f.accountScreen();
        QCOMPARE(rowSubtitle(page, "account.email"), QStringLiteral("reader@example.com"));
        QCOMPARE(rowSubtitle(page, "account.role"), QStringLiteral("Free"));
        QCOMPARE(rowSubtitle(page, "account.tokens"), QStringLiteral("1 token"));
        QCOMPARE(rowSubtitle(page, "account.spend"), QStringLiteral("$0.0042"));
        QCOMPARE(rowSubtitle(page, "account.type"), QStringLiteral("Supabase account"));
        QCOMPARE(rowSubtitle(page, "account.userId"), QStringLiteral("u-7"));
        // The values are read, not selected.
        for (const char* row : {"account.email", "account.role", "account.tokens", "account.spend", "account.type", "account.userId"}) {
            const auto* value = accountSettingsChild(page, row)->findChild<ToneLabel*>(QStringLiteral("row.subtitle"));
            // Neither way of selecting text may be on; the mask fails the check if either flag is
            // set.
            QVERIFY2(!(value->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)), row);
        }
        QVERIFY(accountSettingsChild<QPushButton>(page, "account.logOut")->isEnabled());
    }

    void logOutKeepsTheLibrary() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        f.appState->addGeneratedDeck(accountSettingsDeck(QStringLiteral("Mine"), QString()));
        auto* page = f.accountScreen();
        accountSettingsChild<QPushButton>(page, "account.logOut")->click();
        // No reply is scripted for the log-out request, yet the user must be signed out locally
        // and the page must close.
        QTRY_COMPARE(f.navigator.depth(), 1);
        QVERIFY(!f.backend.auth().user());
        // Unlike deletion, logging out leaves the decks on this computer.
        QCOMPARE(f.appState->decks().size(), 1);
    }

    void deleteDialogNeedsTheTypedWord_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        // The comparison ignores case and blanks at either end, but nothing more: a longer word, a
        // blank inside the word or an empty field keeps the button disabled.
        QTest::addRow("lower case") << "delete" << true;
        QTest::addRow("blanks around") << "  DELETE " << true;
        QTest::addRow("exact") << "DELETE" << true;
        QTest::addRow("longer") << "DELETED" << false;
        QTest::addRow("split") << "DEL ETE" << false;
        QTest::addRow("empty") << "" << false;
    }
    void deleteDialogNeedsTheTypedWord() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto* page = f.accountScreen();
        accountSettingsChild<QPushButton>(page, "account.delete")->click();
        QTRY_VERIFY(openDialog(page));
        Dialog* dialog = openDialog(page);
        QCOMPARE(dialog->title(), QStringLiteral("Delete account?"));
        // Setting the text fires the field's change signal, so the button's state can be read
        // straight away.
        dialog->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(typed);
        QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("account.deleteConfirm"))->isEnabled(), enabled);
        // Dismissing leaves everything as it was.
        dialog->dismiss();
        QTRY_VERIFY(!openDialog(page));
        QVERIFY(!page->isDeleting());
        // Counts the requests the server received, so a deletion sent in spite of the dismissal
        // would show here.
        QCOMPARE(f.backend.server().requestsTo(QStringLiteral("/functions/v1/delete-account")).size(), 0);
    }

    void deletionFailureIsShownAndSuccessWipesLocalData() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        f.appState->addGeneratedDeck(accountSettingsDeck(QStringLiteral("Mine"), QString()));
        auto* page = f.accountScreen();
        // Used for both attempts. The dialog has to open again and the word has to be typed again,
        // so the first refusal may not leave the page stuck.
        auto confirmDeletion = [&] {
            accountSettingsChild<QPushButton>(page, "account.delete")->click();
            QTRY_VERIFY(openDialog(page));
            openDialog(page)->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(QStringLiteral("DELETE"));
            openDialog(page)->findChild<QPushButton*>(QStringLiteral("account.deleteConfirm"))->click();
        };

        // The refusal is queued for a single request, so the second attempt meets the successful
        // reply queued later on the same path.
        f.backend.server().enqueue(QStringLiteral("/functions/v1/delete-account"),
                                   AuthTestBackend::reply(400, "{\"error\":\"Deletion is paused.\"}"));
        confirmDeletion();
        QTRY_COMPARE(page->deletionError(), std::optional(QStringLiteral("Deletion is paused.")));
        page->flushRefresh();
        QCOMPARE(accountSettingsChild<QLabel>(page, "account.deleteError")->text(), QStringLiteral("Deletion is paused."));
        // After a refusal the button must be usable again, with the user still signed in and the
        // deck still in the library.
        QVERIFY(accountSettingsChild<QPushButton>(page, "account.delete")->isEnabled());
        QVERIFY(f.backend.auth().user());
        QCOMPARE(f.appState->decks().size(), 1);

        f.backend.server().enqueue(QStringLiteral("/functions/v1/delete-account"), AuthTestBackend::jsonReply(Json::object()));
        // A successful deletion is followed by signing out, which gets its own empty reply here.
        f.backend.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, QByteArray()));
        confirmDeletion();
        QTRY_COMPARE(f.navigator.depth(), 1);
        QVERIFY(!f.backend.auth().user());
        QVERIFY(f.appState->decks().isEmpty());
        // Looks at the request itself: the function must be told to delete the data along with the
        // account.
        COMPARE_JSON(f.backend.server().requestsTo(QStringLiteral("/functions/v1/delete-account")).last().json, (Json{{"delete_data", true}}));
    }

    // Owner mode switches at once; a save the backend refuses switches it back and says so.
    void refusedOwnerModeSaveIsRolledBack() {
        AccountSettingsFixture f;
        const Json record = AuthTestBackend::userRecord(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        f.backend.signInWith(record);
        // Both replies below are queued on the path where signInWith left a record served. They
        // are used first and in order: the read succeeds, then the write fails.
        const QString user = QStringLiteral("/auth/v1/user");
        f.backend.server().enqueue(user, AuthTestBackend::jsonReply(record));  // the fresh record read first
        f.backend.server().enqueue(user, AuthTestBackend::reply(500, R"({"msg":"database is down"})"));  // the write
        AuthController& auth = f.backend.auth();
        auth.setUndercoverBoss(true);
        // Compared before the event loop runs, so no reply can have arrived yet and the change
        // must be immediate. A missing role would read as Free and fail the comparison.
        QCOMPARE(toString(auth.effectiveRole().value_or(UserRole::Free)), toString(UserRole::UndercoverBoss));
        QTRY_COMPARE(auth.errorMessage(), std::optional(QStringLiteral("Unable to save owner mode preference.")));
        QCOMPARE(toString(auth.effectiveRole().value_or(UserRole::Free)), toString(UserRole::Owner));
        // Rolling back means that the override is gone, not that it now names the owner role, and
        // the owner's unlimited tokens are back with it.
        QVERIFY(!auth.roleOverride());
        QVERIFY(auth.hasUnlimitedTokens());
    }

    // A deletion that succeeds after the page went (Back while "Deleting..." ran) still clears the
    // deleted account's library from this computer.
    void deletionEndingAfterBackStillWipesLocalData() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        f.appState->addGeneratedDeck(accountSettingsDeck(QStringLiteral("Mine"), QString()));
        auto* page = f.accountScreen();
        const QString function = QStringLiteral("/functions/v1/delete-account");
        f.backend.server().enqueue(function, AuthTestBackend::jsonReply(Json::object()));
        f.backend.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, QByteArray()));
        // The server keeps its answer back until release, which holds the deletion open while the
        // page is closed.
        f.backend.server().hold(function);
        accountSettingsChild<QPushButton>(page, "account.delete")->click();
        QTRY_VERIFY(openDialog(page));
        openDialog(page)->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(QStringLiteral("DELETE"));
        openDialog(page)->findChild<QPushButton*>(QStringLiteral("account.deleteConfirm"))->click();
        // The request must have arrived before the page is closed, otherwise leaving could come
        // ahead of the deletion.
        QTRY_COMPARE(f.backend.server().requestsTo(function).size(), 1);
        QPointer<AccountScreen> gone = page;
        f.navigator.pop();
        // Waits until the page is really deleted, so that the clean-up that follows cannot be done
        // by the page itself.
        QTRY_VERIFY(!gone);
        f.backend.server().release(function);
        QTRY_VERIFY(!f.backend.auth().user());
        QTRY_VERIFY(f.appState->decks().isEmpty());
        // An empty list in memory is not enough: a library file left on disk would bring the decks
        // back at the next start.
        QVERIFY(!QFileInfo::exists(f.dir.filePath(QStringLiteral("deck_library.json"))));
    }

    // The account is deleted, but a local file cannot be: the page stays and says which, and the
    // library still shows what the next start will load.
    void deletedAccountWithALocalFileLeftSaysSo() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        f.appState->addGeneratedDeck(accountSettingsDeck(QStringLiteral("Mine"), QString()));
        const QString library = f.dir.filePath(QStringLiteral("deck_library.json"));
        // mkpath creates the library path as a folder with another folder inside, so removing it
        // as a file fails. It would fail itself if a file already stood there, so the check also
        // confirms that the library has not been written yet.
        QVERIFY(QDir().mkpath(library + QStringLiteral("/inside")));  // a folder in its place: not deletable
        auto* page = f.accountScreen();
        f.backend.server().enqueue(QStringLiteral("/functions/v1/delete-account"), AuthTestBackend::jsonReply(Json::object()));
        f.backend.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, QByteArray()));
        accountSettingsChild<QPushButton>(page, "account.delete")->click();
        QTRY_VERIFY(openDialog(page));
        openDialog(page)->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(QStringLiteral("DELETE"));
        openDialog(page)->findChild<QPushButton*>(QStringLiteral("account.deleteConfirm"))->click();
        QTRY_VERIFY(page->deletionError().has_value());
        // The message must contain the full path, so the user can find the file that is left.
        QVERIFY2(page->deletionError()->contains(library), qPrintable(*page->deletionError()));
        page->flushRefresh();
        QCOMPARE(accountSettingsChild<QLabel>(page, "account.deleteError")->text(), *page->deletionError());
        QVERIFY(accountSettingsChild<QLabel>(page, "account.deleteError")->isVisibleTo(page));
        // The server side is finished, so the user is signed out, but the page stays open to show
        // the error and the deck stays in the list.
        QCOMPARE(f.navigator.depth(), 2);
        QVERIFY(!f.backend.auth().user());
        QCOMPARE(f.appState->decks().size(), 1);
    }

    // A refused deletion shows the function's "error" member, or a non-blank text reply whole,
    // and otherwise the reply's reason phrase; other members of the reply are not read. The user
    // stays signed in.
    void deletionRefusalText_data() {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("shown");
        QTest::addRow("error member") << AuthTestBackend::reply(400, R"({"error":"Deletion is paused."})")
                                      << QStringLiteral("Deletion is paused.");
        // "Fake" is the reason phrase the scripted server sends. It is expected here because the
        // reply has a message but no "error" member.
        QTest::addRow("message member only") << AuthTestBackend::reply(403, R"({"message":"Owners cannot delete."})")
                                             << QStringLiteral("Fake");
        // A null "error" counts as none, and the "msg" beside it is not used instead.
        QTest::addRow("null error") << AuthTestBackend::reply(500, R"({"error":null,"msg":"busy"})") << QStringLiteral("Fake");
        FakeReply text = AuthTestBackend::reply(500, "Worker stopped.\nTry again later.");
        // The content type makes the reply plain text rather than JSON; its line break must
        // survive into the message.
        text.contentType = "text/plain";
        QTest::addRow("text over two lines") << text << QStringLiteral("Worker stopped.\nTry again later.");
        // A success status does not make a reply carrying an error a deletion.
        QTest::addRow("2xx with an error member") << AuthTestBackend::reply(200, R"({"error":"Deletion is queued behind another."})")
                                                  << QStringLiteral("Deletion is queued behind another.");
    }
    void deletionRefusalText() {
        QFETCH(FakeReply, reply);
        QFETCH(QString, shown);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        f.backend.server().enqueue(QStringLiteral("/functions/v1/delete-account"), reply);
        // Runs the deletion to its end and takes its result: an error text when it failed, an
        // empty optional when it succeeded.
        QCOMPARE(testsupport::waitTask(f.backend.auth().deleteAccount()), std::optional<QString>(shown));
        QVERIFY(f.backend.auth().user());
    }

    // In a compact window whose page scrolls, each card keeps the page's 20 px at either side of
    // the column it scrolls in, whatever the e-mail signed in.
    void compactCardsKeepTheInsets_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("email");
        // The addresses grow from short to far wider than the column, since a long one that does
        // not wrap would push its card past the inset.
        QTest::addRow("420, short e-mail") << 420 << QStringLiteral("ana@example.org");
        QTest::addRow("420, long e-mail") << 420 << QStringLiteral("mara.new@example.org");
        QTest::addRow("360, very long e-mail") << 360 << QStringLiteral("maria.fernanda.oliveira-santos@students.example-university.org");
    }
    void compactCardsKeepTheInsets() {
        QFETCH(int, width);
        QFETCH(QString, email);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), email, QStringLiteral("owner"));
        auto* screen = f.settingsScreen(width);
        screen->flushRefresh();
        QTest::qWait(50);
        auto* scroll = accountSettingsChild<QScrollArea>(screen, "settings.scroll");
        // The case depends on the scroll bar taking part of the width; without one the column
        // would simply be the window.
        QVERIFY(scroll->verticalScrollBar()->isVisible());
        // The page settles to the column's width (its layout follows the scroll bar's coming).
        QTRY_COMPARE(scroll->widget()->width(), scroll->viewport()->width());
        const int columnWidth = scroll->viewport()->width();
        for (const char* name : {"settings.appearance", "settings.study", "settings.account", "settings.storage", "settings.updates", "settings.admin"}) {
            auto* card = accountSettingsChild<QWidget>(screen, name);
            const int left = card->mapTo(scroll->viewport(), QPoint(0, 0)).x();
            // Left and right insets are compared as one text with the card's name, so a failure
            // tells which card is off and by how much. In a 400 px column a 360 px card starting
            // at 20 leaves 400 - 20 - 360 = 20.
            QCOMPARE(QStringLiteral("%1: %2,%3").arg(QLatin1String(name)).arg(left).arg(columnWidth - left - card->width()),
                     QStringLiteral("%1: 20,20").arg(QLatin1String(name)));
        }
    }

    // Going from one column to two and back keeps the page where it was and the keyboard on the
    // control that had it.
    void rearrangingKeepsThePlaceAndTheFocus_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addRow("wide to compact") << 1280 << 420;
        QTest::addRow("compact to wide") << 420 << 1280;
    }
    void rearrangingKeepsThePlaceAndTheFocus() {
        QFETCH(int, from);
        QFETCH(int, to);
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto* screen = f.settingsScreen(from);
        // The height is set again because the helper uses 900, and both arrangements are to be
        // compared at 860.
        f.navigator.resize(from, 860);
        f.navigator.activateWindow();
        screen->flushRefresh();
        auto* scroll = accountSettingsChild<QScrollArea>(screen, "settings.scroll");
        auto* manage = accountSettingsChild<QPushButton>(screen, "settings.account.manage");
        manage->setFocus();
        // Focus must really be on the button before the resize, or the last check would have
        // nothing to preserve.
        QTRY_VERIFY(manage->hasFocus());
        QCOMPARE(scroll->verticalScrollBar()->value(), 0);
        f.navigator.resize(to, 860);
        screen->flushRefresh();
        QTest::qWait(50);
        QCOMPARE(scroll->verticalScrollBar()->value(), 0);
        // Moving a widget to another parent can cost it the keyboard focus, so the screen has to
        // see to it that the button ends up with it again.
        QVERIFY(manage->hasFocus());
    }

    // The session card offers logging out and nothing else.
    void sessionCardOffersOnlyLogOut() {
        AccountSettingsFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto* page = f.accountScreen();
        QStringList buttons;
        // The search goes through nested children too, so a button placed deeper inside the card
        // would also be listed.
        for (auto* b : accountSettingsChild<QWidget>(page, "account.session")->findChildren<QPushButton*>()) buttons << b->text();
        QCOMPARE(buttons, QStringList{QStringLiteral("Log out")});
        QVERIFY(!page->findChild<QPushButton*>(QStringLiteral("account.resetPassword")));
    }

    // Saves the settings tab and the account page, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder, and otherwise checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // An empty folder name means that there is nothing to save or compare, so the test ends
        // here.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // The first size is for the compact variant and the second for the wide one. Both are
            // much higher than the fixture's usual 900, to take in far more of the page.
            const QSize size = shot.size(QSize(420, 2400), QSize(1280, 1800));
            AccountSettingsFixture f;
            // The mode is set before the screen is built, so it is drawn in the right colours from
            // the start.
            f.theme.setMode(shot.dark ? ThemeMode::dark : ThemeMode::light);
            f.backend.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                               QStringLiteral("owner"));
            auto* screen = f.settingsScreen(size.width(), []() -> QCoro::Task<> { co_return; });
            f.navigator.resize(size);
            QTest::qWait(50);
            screen->flushRefresh();
            QVERIFY(shot.save(f.navigator, QStringLiteral("settings")));
            // The changelog's latest entry, and the difficulty list open over the page.
            accountSettingsChild<QPushButton>(screen, "settings.updates.view")->click();
            QTRY_VERIFY(openDialog(screen));
            QTest::qWait(50);
            QVERIFY(shot.save(f.navigator, QStringLiteral("settings_changelog")));
            openDialog(screen)->dismiss();
            QTRY_VERIFY(!openDialog(screen));
            auto* difficulty = accountSettingsChild<QComboBox>(screen, "settings.ai.difficulty");
            difficulty->setCurrentIndex(1);
            difficulty->showPopup();
            // The open list is a separate top-level window, so grabbing the navigator leaves it
            // out. It is grabbed on its own and painted in at its screen position, converted to
            // the navigator's coordinates.
            QWidget* list = difficulty->view()->window();
            QTRY_VERIFY(list->isVisible());
            QTest::qWait(20);
            QPixmap picture = f.navigator.grab();
            {
                // The inner block ends the painter before the picture is saved, since a pixmap
                // should not be used elsewhere while it is being painted on.
                QPainter painter(&picture);
                painter.drawPixmap(f.navigator.mapFromGlobal(list->geometry().topLeft()), list->grab());
            }
            difficulty->hidePopup();
            QVERIFY(shot.savePicture(picture, QStringLiteral("settings_difficulty_list")));

            auto* page = new AccountScreen(&f.backend.auth(), f.appState.get());
            f.navigator.push(page);
            // The account page is shorter, so the window is made smaller before the page is
            // refreshed and saved.
            f.navigator.resize(shot.size(QSize(420, 1100), QSize(1280, 1080)));
            QTest::qWait(50);
            page->flushRefresh();
            QVERIFY(shot.save(f.navigator, QStringLiteral("account")));
            accountSettingsChild<QPushButton>(page, "account.delete")->click();
            QTRY_VERIFY(openDialog(page));
            // The word is typed so that the picture shows the enabled button; the dialog is then
            // dismissed, so no deletion is sent.
            openDialog(page)->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmField"))->setText(QStringLiteral("DELETE"));
            QTest::qWait(50);
            QVERIFY(shot.save(f.navigator, QStringLiteral("account_delete_dialog")));
            openDialog(page)->dismiss();
            QTest::qWait(20);
        });
    }
};

// Supplies the program's entry point for this class. The moc output is included after it because a
// class with Q_OBJECT that is declared in a .cpp file needs its generated code in the same unit.
TIVORN_TEST_MAIN(TestAccountSettings)
#include "test_account_settings.moc"
