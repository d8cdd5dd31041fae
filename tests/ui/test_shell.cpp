/*
 * Drives the home shell as a real widget against a fake auth server, a hand-moved clock and a job
 * source that answers cancellations on request. Most tests build a ShellFixture, sign a role in,
 * create the shell, change AppState or the auth service, then call flushRefresh() before reading
 * tabs, geometry or messages. Work that finishes through the event loop is awaited with the QTRY
 * macros instead. Settings store, worker service, preview service, preset catalogue and API
 * configuration are process-wide, so the tests that touch them reset them before and after. The
 * last two tests write or compare pictures and depend on environment variables.
 */
#include "auth_test_backend.h"
#include "fake_timers.h"
#include "test_app_state.h"
#include "fakes.h"
#include "screenshots.h"
#include "services/backend_settings_store.h"
#include "services/supabase_worker_service.h"
#include "services/api_config.h"
#include "services/deck_library_store.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "services/preset_catalog.h"
#include "wait_task.h"
#include "platform/signal_wait.h"
#include "services/generation_job_source.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "services/onboarding_store.h"
#include "app/startup.h"
#include "app/tivorn_app.h"
#include "shell/home_shell.h"
#include "screens/auth_gate.h"
#include "shell/lazy_indexed_stack.h"
#include "shell/shell_navigation_rail.h"
#include "widgets/logo_mark.h"
#include "state/app_state.h"
#include "theme/typefaces.h"
#include "uikit/motion.h"
#include "uikit/theme_applier.h"
#include "screens/sign_in_screen.h"
#include "uikit/snackbar_host.h"
#include "widgets/generation_progress_card.h"
#include "screens/settings/settings_sections.h"
#include "uikit/navigator.h"
#include "uikit/navigation_rail.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include "test_main.h"

namespace {

// A job queue whose cancellations wait for the test to answer them.
class HeldJobSource final : public QObject, public GenerationJobSource {
    Q_OBJECT
public:
    // What fetchJobs hands back for a query that includes Queued; it stays empty unless a test
    // fills it.
    QList<GenerationJobUpdate> activeJobs;
    // Gets one entry per fetchJobs call, repeats included, so its size counts the fetches and its
    // contents tell for whom they were made.
    QStringList fetchUsers;
    QStringList cancelCalls;
    // Read only after a waiting cancelJob resumes, so a test may set it while the call is pending,
    // but has to do so before answer().
    std::optional<QString> cancelError;

    // The arguments are taken by value because a coroutine keeps its own copies of them. The body
    // awaits nothing, so the result is there without a turn of the event loop.
    QCoro::Task<QList<GenerationJobUpdate>> fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                     std::optional<Timestamp>) override {
        fetchUsers << userId;
        // Only a query that asks for Queued gets the jobs. One for finished statuses alone gets an
        // empty list, so an active job is not also reported as ended.
        co_return statuses.contains(GenerationJobStatus::Queued) ? activeJobs : QList<GenerationJobUpdate>{};
    }
    std::unique_ptr<GenerationJobWatch> watchJob(const QString&) override { return std::make_unique<GenerationJobWatch>(); }
    // Notes the id before it suspends, so a test can count the requests while none has been
    // answered yet. The id is a copy, since the coroutine outlives the caller's statement.
    QCoro::Task<std::optional<GenerationJobUpdate>> cancelJob(QString jobId) override {
        cancelCalls << jobId;
        const bool answered = co_await async::signalled(this, &HeldJobSource::answered);
        if (!answered) co_return std::nullopt;
        // Thrown after the suspension, the error travels through the task to whoever awaits it, as
        // a refusal from a backend would.
        if (cancelError) throw std::runtime_error(cancelError->toStdString());
        co_return std::nullopt;
    }
    // A signal is not remembered: calling this before a cancelJob is waiting releases nothing
    // later.
    void answer() { emit answered(); }

signals:
    void answered();
};

// The numbers are fixed at item 1 of 2 and step 1 of 4; tests tell progress apart by the message
// alone, and screenshots() adds a card position on top.
GenerationProgress progress(const QString& message) {
    GenerationProgress p;
    p.message = message;
    p.completed = 1;
    p.total = 2;
    p.stepIndex = 1;
    p.stepTotal = 4;
    return p;
}

DeckDraft shellDeck(const QString& topic, const QString& remoteId) {
    return oneCardDeck(topic, QStringLiteral("English"), remoteId, remoteId);
}

// Holds what a shell needs to live. The shell gets plain pointers to the auth service and
// AppState, and its screen factory captures this fixture, so the fixture has to outlive each shell
// it makes. The tests get that by declaring the fixture first, as locals are destroyed in reverse
// order. It must not be copied or moved for the same reason.
struct ShellFixture {
    QTemporaryDir dir;
    FakeClock clock;
    // Built from the address of clock, so clock has to stay declared above it. appState comes
    // after both and is therefore destroyed before them.
    FakeTimers timers{&clock};
    // Not owned: the source is moved into the AppState, so this pointer must not be used once
    // appState has been reset.
    HeldJobSource* jobs = nullptr;
    std::unique_ptr<AppState> appState;
    AuthTestBackend backend;
    // Counts the factory's calls per tab over every shell made from this fixture. value() gives 0
    // for a tab that was not built.
    QMap<HomeDestination, int> built;
    QMap<HomeDestination, QPointer<QWidget>> builtUnder;  // the parent each screen was built under

    ShellFixture() {
        auto source = std::make_unique<HeldJobSource>();
        // The raw pointer has to be taken before the move, which leaves source empty.
        jobs = source.get();
        appState = makeTestAppState(dir, clock, timers, std::move(source));
    }

    // The factory is set before the widget is shown and refreshed, because the first pass already
    // builds the selected tab: tests find Home built once when this returns. The default of 1100
    // px lies between the 980 and 1200 px rows of layoutByWidth, both of which show the side rail.
    std::unique_ptr<HomeShell> shell(int width = 1100) {
        auto s = std::make_unique<HomeShell>(&backend.auth(), appState.get());
        s->setScreenFactory([this](HomeDestination d, std::function<void(HomeDestination)>, QWidget* parent) -> QWidget* {
            built[d] += 1;
            builtUnder[d] = parent;
            // A line edit stands in for each screen because it holds text: if typed text is still
            // there after a tab change, the page was kept and not made again.
            auto* page = new QLineEdit(parent);
            page->setObjectName(QStringLiteral("page.") + toString(d));
            return page;
        });
        s->resize(width, 760);
        s->show();
        // Runs the pending pass at once, so the caller can compare the shell's state without
        // waiting for the event loop.
        s->flushRefresh();
        return s;
    }
};

QStringList tabLabels(HomeShell& shell) {
    QStringList out;
    for (auto d : shell.destinations()) out << toString(d);
    return out;
}

}  // namespace

class TestShell final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Reduced motion is forced for the whole class, since tests such as layoutByWidth read
    // geometry and visibility straight after a pass, with no wait for an animation to end.
    void initTestCase() { Motion::setReducedOverride(true); }

    void tabsPerRole_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("undercover");
        QTest::addColumn<QStringList>("tabs");
        const QStringList three{"home", "browse", "settings"};
        QTest::addRow("free") << "free" << false << three;
        QTest::addRow("subscriber") << "subscriber" << false << three;
        // The order matters as well as the set, because other tests use positions: here library is
        // index 2 and settings index 5, while in the short set settings is index 2.
        QTest::addRow("owner") << "owner" << false << QStringList{"home", "browse", "library", "studio", "admin", "settings"};
        QTest::addRow("owner, undercover") << "owner" << true << three;
    }
    void tabsPerRole() {
        QFETCH(QString, role);
        QFETCH(bool, undercover);
        QFETCH(QStringList, tabs);
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), role, undercover);
        auto shell = f.shell();
        QCOMPARE(tabLabels(*shell), tabs);
        QCOMPARE(shell->sideRail()->rail()->count(), tabs.size());
        // The rail shows the display label "Home", whereas tabLabels() compares the lower-case
        // name from toString().
        QCOMPARE(shell->sideRail()->rail()->destinations().first().label, QStringLiteral("Home"));
    }

    // What survives a change of the tab set is the index, not the destination. Settings is index 5
    // of six; with three tabs left the index is cut to the last one, 2, which is again settings.
    // Back at six tabs the index stays 2, and that is now library.
    void undercoverSwitchKeepsThePositionAndRebuildsTabs() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto shell = f.shell();
        shell->navigateTo(HomeDestination::settings);
        shell->flushRefresh();
        QCOMPARE(shell->selectedIndex(), 5);
        QPointer<QWidget> settingsPage = shell->stack()->currentPage();

        // The reply has to be queued before the switch is made, since the switch sends the
        // request. It carries the new flag, so the user record that comes back agrees with the
        // choice.
        f.backend.server().enqueue(QStringLiteral("/auth/v1/user"),
                                   AuthTestBackend::jsonReply(AuthTestBackend::userRecord("u-1", "owner@example.com", "owner", true)));
        f.backend.auth().setUndercoverBoss(true);
        shell->flushRefresh();
        // Compared before the wait for isLoading() below, so the tabs have to follow the switch
        // itself and not the server's answer.
        QCOMPARE(tabLabels(*shell), (QStringList{"home", "browse", "settings"}));
        QCOMPARE(shell->selectedIndex(), 2);
        QCOMPARE(shell->stack()->currentPage()->objectName(), QStringLiteral("page.settings"));
        QTRY_VERIFY(settingsPage.isNull());  // every tab's screen starts afresh
        // Only the selected tab of the new set is built: no second Home (its goal load and feed pass).
        QCOMPARE(f.built.value(HomeDestination::settings), 2);
        QCOMPARE(f.built.value(HomeDestination::home), 1);

        // The first update must be over before the second one starts; otherwise two user updates
        // would overlap and the queued replies could not be matched to their switches.
        QTRY_VERIFY(!f.backend.auth().isLoading());
        f.backend.server().enqueue(QStringLiteral("/auth/v1/user"),
                                   AuthTestBackend::jsonReply(AuthTestBackend::userRecord("u-1", "owner@example.com", "owner", false)));
        f.backend.auth().setUndercoverBoss(false);
        shell->flushRefresh();
        QCOMPARE(shell->destinations().size(), 6);
        QCOMPARE(shell->selectedIndex(), 2);
        QCOMPARE(shell->stack()->currentPage()->objectName(), QStringLiteral("page.library"));
        QCOMPARE(f.built.value(HomeDestination::library), 1);
        QCOMPARE(f.built.value(HomeDestination::home), 1);
        QCOMPARE(f.built.value(HomeDestination::settings), 2);
        // Gives the second update's request some event-loop time before the fixture, and the
        // server in it, is torn down.
        QTest::qWait(50);
    }

    // The shell makes the store of the onboarding file as it is made, before its first pass.
    void shellMakesTheOnboardingStore() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        // Constructed directly, without the fixture's show() and flushRefresh(), so a store found
        // here can only come from the constructor.
        HomeShell shell(&f.backend.auth(), f.appState.get());
        QVERIFY(shell.onboardingStore());
        QCOMPARE(QFileInfo(shell.onboardingStore()->filePath()).fileName(), QStringLiteral("onboarding_state.json"));
    }

    void navigateToIgnoresTabsOutsideTheSet() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell();
        // A free account has home, browse and settings. The request for library leaves the index
        // at 0, and the valid request after it shows that a refused one does not block later
        // navigation.
        shell->navigateTo(HomeDestination::library);
        shell->flushRefresh();
        QCOMPARE(shell->selectedIndex(), 0);
        shell->navigateTo(HomeDestination::settings);
        shell->flushRefresh();
        QCOMPARE(shell->selectedIndex(), 2);
    }

    void tabsAreBuiltOnFirstSelectionAndKept() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto shell = f.shell();
        QCOMPARE(f.built.value(HomeDestination::home), 1);
        // Index 1 is browse: the stack has a place for it but no page until it is selected.
        QVERIFY(!shell->stack()->page(1));
        QCOMPARE(f.built.value(HomeDestination::browse), 0);

        auto* home = qobject_cast<QLineEdit*>(shell->stack()->currentPage());
        home->setText(QStringLiteral("typed on home"));
        shell->navigateTo(HomeDestination::library);
        shell->flushRefresh();
        QCOMPARE(shell->stack()->currentPage()->objectName(), QStringLiteral("page.library"));
        // Built in place under the stack, not apart and moved there (which styles every widget again).
        QCOMPARE(f.builtUnder.value(HomeDestination::library).data(), static_cast<QWidget*>(shell->stack()));
        shell->navigateTo(HomeDestination::home);
        shell->flushRefresh();
        // The same pointer and the same text together show that Home was hidden and shown again.
        // The count of 1 below rules out a second build that was thrown away.
        QCOMPARE(shell->stack()->currentPage(), home);
        QCOMPARE(home->text(), QStringLiteral("typed on home"));
        QCOMPARE(f.built.value(HomeDestination::home), 1);
        QCOMPARE(f.built.value(HomeDestination::browse), 0);
    }

    void layoutByWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("bottomBar");
        QTest::addColumn<int>("railWidth");
        QTest::addColumn<bool>("title");
        // Both sides of the 980 px limit are pinned: 979 uses the bottom bar, 980 the icon-only
        // rail of 88 px. At 1200 the rail is extended to 220 px with its title. The 0 for 979 is
        // never compared, as the rail's checks run only where the rail is shown.
        QTest::addRow("979") << 979 << true << 0 << false;
        QTest::addRow("980") << 980 << false << 88 << false;
        QTest::addRow("1200") << 1200 << false << 220 << true;
    }
    void layoutByWidth() {
        QFETCH(int, width);
        QFETCH(bool, bottomBar);
        QFETCH(int, railWidth);
        QFETCH(bool, title);
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell(width);
        QCOMPARE(shell->bottomBar()->isVisible(), bottomBar);
        QCOMPARE(shell->sideRail()->isVisible(), !bottomBar);
        if (!bottomBar) {
            QCOMPARE(shell->sideRail()->panelRect().width(), railWidth);
            auto* titleLabel = shell->findChild<QWidget*>(QStringLiteral("shell.rail.title"));
            auto* pillText = shell->findChild<QWidget*>(QStringLiteral("shell.rail.proQueueText"));
            QCOMPARE(titleLabel->isVisible(), title);
            QCOMPARE(pillText->isVisible(), title);
            if (title) {
                // The title stands below the logo, 12 px apart, and starts at its left edge.
                auto* logo = shell->sideRail()->findChild<LogoMark*>();
                QVERIFY(logo);
                // QRect::bottom() is the last row inside the rectangle, hence the + 1. A logo at
                // top 20 with height 40 has bottom 59, so the title starts at 59 + 1 + 12 = 72.
                // Both geometries are relative to the parent, so the comparison needs the two
                // widgets to share one.
                QCOMPARE(titleLabel->geometry().top(), logo->geometry().bottom() + 1 + 12);
                QCOMPARE(titleLabel->geometry().left(), logo->geometry().left());
            }
            // Neither the icon-only rail nor the extended one shows tooltips.
            NavigationRail* rail = shell->sideRail()->rail();
            QVERIFY(rail->toolTip().isEmpty());
        }
    }

    void progressCardPushesTheContentDown() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell(1100);
        QCOMPARE(shell->stack()->geometry().top(), 0);
        QVERIFY(!shell->progressCard()->isVisible());

        f.appState->startGeneration(progress(QStringLiteral("Drafting cards")), QStringLiteral("Spanish verbs"));
        shell->flushRefresh();
        // One task needs 74 px for the card. A second one brings the row of task chips, 52 px
        // more, which gives the 126 checked below; when one of the two ends, the top returns to
        // 74.
        QCOMPARE(shell->stack()->geometry().top(), 74);
        QVERIFY(shell->progressCard()->isVisible());
        QVERIFY(!shell->progressTabs()->isVisible());
        QCOMPARE(shell->progressCard()->headline(), QStringLiteral("Drafting cards • Spanish verbs"));

        f.appState->trackRemoteJob(QStringLiteral("job-1"), QStringLiteral("French food"));
        shell->flushRefresh();
        QCOMPARE(shell->stack()->geometry().top(), 126);
        QVERIFY(shell->progressTabs()->isVisible());
        QCOMPARE(shell->progressTabs()->chips().size(), 2);
        // Adding a remote job does not take the selection away from the task already shown; the
        // generation started on this device has the id "local".
        QCOMPARE(shell->selectedTaskId().value_or(QString()), QStringLiteral("local"));

        // The shown task ends: the first remaining one is shown.
        f.appState->completeGeneration();
        shell->flushRefresh();
        QCOMPARE(shell->stack()->geometry().top(), 74);
        QCOMPARE(shell->selectedTaskId().value_or(QString()), QStringLiteral("job-1"));
        QVERIFY(shell->progressCard()->isRemote());
    }

    void cancellingIsSentOnceAndAFailureIsShown() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell(1100);
        f.appState->trackRemoteJob(QStringLiteral("job-1"), QStringLiteral("French food"));
        shell->flushRefresh();
        QTest::mouseClick(shell->progressCard()->cancelButton(), Qt::LeftButton);
        // The second click comes before any flushRefresh(), so the guard against sending twice
        // cannot rely on the button being disabled by the next pass.
        QTest::mouseClick(shell->progressCard()->cancelButton(), Qt::LeftButton);
        shell->flushRefresh();
        QCOMPARE(f.jobs->cancelCalls, QStringList{QStringLiteral("job-1")});
        QVERIFY(shell->cancellingJobIds().contains(QStringLiteral("job-1")));
        QVERIFY(!shell->progressCard()->cancelButton()->isEnabled());

        // Set while the request is still waiting: cancelJob reads it as soon as answer() lets it
        // go on.
        f.jobs->cancelError = QStringLiteral("Exception: Cancel refused.");
        f.jobs->answer();
        QTRY_VERIFY(shell->cancellingJobIds().isEmpty());
        shell->flushRefresh();
        QVERIFY(shell->progressCard()->cancelButton()->isEnabled());
        // The "Exception: " in front of the error text is dropped before the message is shown.
        QTRY_COMPARE(SnackbarHost::of(shell.get())->shownMessages(), QStringList{QStringLiteral("Cancel refused.")});
    }

    // A library file set aside at start-up is told once, with the file and where it was kept; a
    // shell made later (the next sign-in) does not tell it again.
    void storageProblemsAreShownOnce() {
        ShellFixture f;
        const QString library = f.dir.filePath(QStringLiteral("deck_library.json"));
        {
            // The inner scope closes the file, and so flushes it, before the library is read.
            QFile file(library);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not json");
        }
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell(1100);
        QTRY_VERIFY(f.appState->isLoaded());
        // The part after "unreadable-" differs from run to run, so the copy is found by pattern.
        // Exactly one match also shows that the file was not set aside twice.
        const QStringList aside = QDir(f.dir.path()).entryList({QStringLiteral("deck_library.json.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QTRY_COMPARE(SnackbarHost::of(shell.get())->shownMessages().size(), 1);
        const QString shown = SnackbarHost::of(shell.get())->shownMessages().first();
        QVERIFY2(shown.contains(library) && shown.contains(f.dir.filePath(aside.first())), qPrintable(shown));

        // Only the shell goes; AppState stays. The record that the problem has been told therefore
        // has to live outside the shell.
        shell.reset();
        auto next = f.shell(1100);  // its first pass has run
        QVERIFY(SnackbarHost::of(next.get())->shownMessages().isEmpty());
    }

    void jobsFollowTheSignedInUser() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell();
        QTRY_COMPARE(f.jobs->fetchUsers.count(QStringLiteral("u-1")) > 0, true);
        // Taken after the first fetch for this user, so a growing count from here on means another
        // sync was started.
        const auto fetches = f.jobs->fetchUsers.size();
        f.appState->requestHomeRefresh();  // a rebuild with the same user
        shell->flushRefresh();
        QCOMPARE(f.jobs->fetchUsers.size(), fetches);

        // Back in the foreground it syncs again, once the first sync (its write included) is over.
        QTRY_VERIFY([&] {
            // QTRY_VERIFY evaluates the whole lambda again on each try. Activation is thus
            // repeated until one falls after the first sync and is acted on; a single call made
            // during that sync could go unanswered.
            shell->onApplicationStateChanged(Qt::ApplicationActive);
            return f.jobs->fetchUsers.size() > fetches;
        }());

        f.appState->trackRemoteJob(QStringLiteral("job-9"), QStringLiteral("Old task"));
        QCOMPARE(f.appState->activeGenerationTasks().size(), 1);
        // AppState outlives the shell, so without this clean-up the next user would find the
        // former user's remote task still listed.
        shell.reset();  // signed out: the gate drops the shell
        QVERIFY(f.appState->activeGenerationTasks().isEmpty());
    }

    void finishedJobNotices() {
        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        auto shell = f.shell();
        QStringList invalidated;
        QStringList fetched;
        HomeShell::Services services;
        services.invalidateDeckPreview = [&](const QString& id) { invalidated << id; };
        services.fetchDeckById = [&](QString id) -> QCoro::Task<DeckDraft> {
            fetched << id;
            co_return shellDeck(QStringLiteral("Fetched ") + id, id);
        };
        shell->setServices(services);

        // A preview notice without a deck id invalidates nothing but still counts as a job end.
        const auto token = f.appState->browseImageRefreshToken();
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, std::nullopt, QStringLiteral("deck_preview")});
        QVERIFY(invalidated.isEmpty());
        // The first notice named no deck, yet the time is set; the idle stop of the worker counts
        // from it.
        QVERIFY(shell->lastJobFinishedAt().has_value());
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, QStringLiteral("d-7"), QStringLiteral("deck_preview")});
        QCOMPARE(invalidated, QStringList{QStringLiteral("d-7")});
        // Two preview notices have arrived since the token was read, but it has moved by one: only
        // one of them asked the images to refresh.
        QCOMPARE(f.appState->browseImageRefreshToken(), token + 1);

        // A finished deck job adds the deck, then updates that entry instead of adding it twice.
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, QStringLiteral("d-1"), QStringLiteral("deck_generation")});
        QTRY_COMPARE(f.appState->decks().size(), 1);
        QCOMPARE(f.appState->decks().first().remoteId.value_or(QString()), QStringLiteral("d-1"));
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, QStringLiteral("d-1"), QStringLiteral("deck_generation")});
        // Waits for the second fetch and not for the deck count, which is 1 already and would pass
        // before the notice had any effect.
        QTRY_COMPARE(fetched.size(), 2);
        QCOMPARE(f.appState->decks().size(), 1);

        // A copy of a catalogue deck is found by its source deck id.
        f.appState->addRemoteDecks({shellDeck(QStringLiteral("Copied"), QStringLiteral("d-2"))}, true);
        QCOMPARE(f.appState->decks().size(), 2);
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, QStringLiteral("d-2"), QStringLiteral("deck_expansion")});
        QTRY_COMPARE(fetched.size(), 3);
        QCOMPARE(f.appState->decks().size(), 2);
        // The copied deck stands first in the list. Its topic changes from "Copied" to "Fetched
        // d-2" while the count stays 2, so the fetched draft went into the existing entry.
        QVERIFY(f.appState->decks().first().draft.has_value());
        QCOMPARE(f.appState->decks().first().draft->topic, QStringLiteral("Fetched d-2"));
    }

    // The remote worker is asked to stop once the idle period has passed since the last backend
    // job ended: not at the end of the period of a job that another job's end followed, and only once.
    // Settings that arrive after the job ended (the default period was armed) still stop it, at the
    // end of their own period.
    void idleStopFollowsTheLastJobEnd_data() {
        QTest::addColumn<int>("idleMinutes");
        QTest::addColumn<bool>("loadedFirst");
        // Five minutes equals the built-in period, so the 8-minute rows are the ones that can tell
        // loaded settings from the default.
        QTest::addRow("settings loaded, 5 minutes") << 5 << true;
        QTest::addRow("settings loaded, 8 minutes") << 8 << true;
        QTest::addRow("settings loaded after the job ends, 8 minutes") << 8 << false;
        QTest::addRow("settings loaded after the job ends, 5 minutes") << 5 << false;
    }
    void idleStopFollowsTheLastJobEnd() {
        QFETCH(int, idleMinutes);
        QFETCH(bool, loadedFirst);
        ShellFixture f;
        // Points the configuration at the fake server. It is process-wide, so it is emptied again
        // at the end.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), f.backend.server().baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        const Json settings = Json::array({Json{{"auto_manage_worker", true},
                                                {"worker_min_instances", 0},
                                                {"worker_idle_shutdown_minutes", idleMinutes},
                                                {"worker_cooldown_seconds", 60}}});
        // Served as a standing reply and not queued once, since the rows with late settings read
        // this table again after the store has been reset.
        f.backend.server().serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(settings));
        const QString stop = QStringLiteral("/functions/v1/fly-worker");
        f.backend.server().serve(stop, AuthTestBackend::jsonReply(Json{{"status", "stopped"}}));
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&f.backend.client());
        SupabaseWorkerService::resetCooldown();
        // The cooldown is static and has to run on the same fake clock as the idle timer; on real
        // time its 60 seconds would hardly move while the test steps through minutes.
        SupabaseWorkerService::setCooldownClock(&f.clock);
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        // The worker function is called with a fresh token.
        f.backend.server().serve(QStringLiteral("/auth/v1/token"),
                                 AuthTestBackend::session(AuthTestBackend::userRecord(QStringLiteral("u-1"), QStringLiteral("owner@example.com"),
                                                                                      QStringLiteral("owner"))));
        // The settings are in place before the shell exists, so in the loadedFirst rows the idle
        // period is right from the first job end.
        testsupport::waitTask(BackendSettingsStore::instance().ensureLoaded());
        QCOMPARE(BackendSettingsStore::instance().settings()->workerIdleShutdownMinutes, idleMinutes);
        auto shell = f.shell();
        HomeShell::Services services;
        // Both the clock and the timers are replaced, so the time of a job's end and the timer
        // armed from it advance together in minutes().
        services.clock = &f.clock;
        services.timers = &f.timers;
        services.fetchDeckById = [](QString id) -> QCoro::Task<DeckDraft> { co_return shellDeck(id, id); };
        shell->setServices(services);
        if (!loadedFirst) {
            // A store not loaded yet: the jobs end while it still holds the built-in 5 minutes.
            BackendSettingsStore::resetInstance();
            BackendSettingsStore::instance().setClient(&f.backend.client());
            QCOMPARE(BackendSettingsStore::instance().settings()->workerIdleShutdownMinutes, 5);
        }
        // Moves fake time one minute at a time and gives the event loop 50 ms of real time after
        // each step. A timer armed by an answer that arrives at minute 4 then counts from minute
        // 4; one large jump would arm it only after all the time had passed.
        const auto minutes = [&](int n) {
            for (int i = 0; i < n; ++i) {
                f.timers.advance(std::chrono::minutes(1));
                QTest::qWait(50);  // what the timers started runs its requests
            }
        };

        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, std::nullopt, QStringLiteral("deck_preview")});
        minutes(3);
        // A failed job counts as an end too. With 5 minutes the first end, at minute 0, would stop
        // the worker at 5; this one, at minute 3, moves that to 8. The steps below check minute 7,
        // with no request, then minute 8, with one. With 8 minutes the checks fall at 10 and 11.
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Failed, std::nullopt, QStringLiteral("deck_generation")});
        minutes(idleMinutes - 1);  // past the first end's period, a minute short of the second's
        QTest::qWait(100);
        // In the late 8-minute row the default timer, armed at minute 3, runs out at minute 8. It
        // must then wait for the loaded period's end at 11, so nothing may have been sent by now.
        QCOMPARE(f.backend.server().requestsTo(stop).size(), 0);
        minutes(1);  // the idle period after the second end
        QTRY_COMPARE(f.backend.server().requestsTo(stop).size(), 1);
        QCOMPARE(json::text(json::at(f.backend.server().requestsTo(stop).first().json, "action")),
                 std::optional<QString>(QStringLiteral("stop_if_idle")));
        // Long enough for several more idle periods, so a timer that armed itself again would show
        // up as a second request.
        minutes(30);
        QCOMPARE(f.backend.server().requestsTo(stop).size(), 1);

        // The shell goes first, while its clock and timers still exist. The static cooldown clock
        // is then unset, because it points into the fixture, which is destroyed when this function
        // returns.
        shell.reset();
        SupabaseWorkerService::setCooldownClock(nullptr);
        SupabaseWorkerService::resetCooldown();
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    void shellLoadsPresetsAndForgetsFinishedPreviews() {
        // Other tests in this process may have loaded the catalogue already; without the reset the
        // isLoaded() check before the shell is made could fail.
        PresetCatalog::resetInstance();
        DeckPreviewService::resetInstance();
        QTemporaryDir dir;
        LocalImageCache cache(dir.path());
        // The service keeps using this local cache, so it is reset at the end, before the cache
        // goes out of scope.
        DeckPreviewService::instance().setImageCache(&cache);
        // The three bytes are no picture; the test only looks at whether the file exists.
        testsupport::waitTask(cache.writeBytes("png", QStringLiteral("d-9"), LocalImageCache::kDeckPreviews));
        const QString file = cache.filePathFor(QStringLiteral("d-9"), LocalImageCache::kDeckPreviews);
        QVERIFY(QFile::exists(file));

        ShellFixture f;
        f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("user@example.com"), QStringLiteral("free"));
        QVERIFY(!PresetCatalog::instance().isLoaded());
        auto shell = f.shell();
        // Without a backend the first load settles at once on the built-in presets.
        QTRY_VERIFY(PresetCatalog::instance().isLoaded());
        QCOMPARE(PresetCatalog::instance().current().size(), 1);

        // The shell's own preview hook stays when other services are handed over.
        shell->setServices(HomeShell::Services{});
        emit f.appState->remoteJobNotice(RemoteJobNotice{GenerationJobStatus::Completed, QStringLiteral("d-9"), QStringLiteral("deck_preview")});
        // The file is removed by work the notice starts, so its disappearance is awaited.
        QTRY_VERIFY(!QFile::exists(file));
        shell.reset();
        DeckPreviewService::resetInstance();
        PresetCatalog::resetInstance();
    }

    // Saves the sign-in screen and the shell, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder, and otherwise checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // The first size is for the compact variant and the second for the wide one.
            const QSize size = shot.size(QSize(420, 860), QSize(1280, 820));
            {
                AuthTestBackend backend;
                AuthScreen screen(&backend.auth(), false);
                screen.resize(size);
                screen.show();
                screen.flushRefresh();
                QTest::qWait(20);
                QVERIFY(shot.save(screen, QStringLiteral("sign_in")));
            }
            {
                // A refused sign-in in a window that held the card with the page's space around it
                // and now holds the card with its error line only.
                AuthTestBackend backend;
                AuthScreen screen(&backend.auth(), false);
                screen.resize(shot.size(QSize(420, 776), QSize(1100, 760)));
                screen.show();
                backend.server().enqueue(QStringLiteral("/auth/v1/token"),
                                         AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials")));
                screen.findChild<QLineEdit*>(QStringLiteral("signIn.email"))->setText(QStringLiteral("learner@example.com"));
                screen.findChild<QLineEdit*>(QStringLiteral("signIn.password"))->setText(QStringLiteral("wrong-password"));
                QTest::mouseClick(screen.findChild<QPushButton*>(QStringLiteral("signIn.primaryButton")), Qt::LeftButton);
                // The error arrives with the server's reply; a picture taken before that would
                // lack the line.
                QTRY_VERIFY(backend.auth().errorMessage().has_value());
                screen.flushRefresh();
                QTest::qWait(20);
                QVERIFY(shot.save(screen, QStringLiteral("sign_in_refused")));
            }
            ShellFixture f;
            f.backend.signInAs(QStringLiteral("u-1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            // Not made through f.shell(), whose factory would put line edits in place of the real
            // screens.
            auto shell = std::make_unique<HomeShell>(&f.backend.auth(), f.appState.get());
            GenerationProgress p = progress(QStringLiteral("Rendering images"));
            p.cardIndex = 3;
            p.cardTotal = 12;
            f.appState->startGeneration(p, QStringLiteral("Spanish travel phrases"));
            // With a local and a remote task before the first pass, the picture includes both the
            // progress card and its row of chips.
            f.appState->trackRemoteJob(QStringLiteral("job-1"), QStringLiteral("French cooking terms"));
            shell->resize(size);
            shell->show();
            shell->flushRefresh();
            QTest::qWait(20);
            // A second pass takes in what changed during the wait, such as data the screens loaded
            // after they were built.
            shell->flushRefresh();
            QVERIFY(shot.save(*shell, QStringLiteral("shell")));
        });
    }

    // Signs the demo account in through a running local backend (TIVORN_LIVE_ENV: the .env it
    // wrote) and saves the shell as the application shows it.
    void liveShellScreenshot() {
        const QString env = qEnvironmentVariable("TIVORN_LIVE_ENV");
        const QString dir = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
        if (env.isEmpty() || dir.isEmpty()) QSKIP("TIVORN_LIVE_ENV and TIVORN_SCREENSHOT_DIR are not set");
        Typefaces::ensureLoaded();
        ThemeApplier::apply(AppTheme::light());
        SupabaseClientOptions options;
        // The session goes into an object of this test's own, so the run does not depend on a
        // sign-in kept by the application.
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        auto app = QCoro::waitFor(startup::start(env, options));
        QVERIFY(app->client);
        detach(app->auth->signInDemo(), "live demo sign-in");
        // A real backend answers here, hence 20 seconds where QTRY_VERIFY allows 5.
        QTRY_VERIFY_WITH_TIMEOUT(app->auth->user().has_value(), 20000);
        app->window->resize(1280, 820);
        app->window->show();
        auto* gate = app->window->gate();
        // The gate's child is a HomeShell only once the user is signed in; until then the cast
        // gives null and the wait goes on.
        QTRY_VERIFY(qobject_cast<HomeShell*>(gate->child()));
        auto* shell = qobject_cast<HomeShell*>(gate->child());
        shell->flushRefresh();
        QTest::qWait(1500);
        shell->flushRefresh();
        QVERIFY(app->window->grab().save(dir + QStringLiteral("/shell_live_wide_light.png")));

        // The Settings tab and, from its Account card, the account page, as the application wires them.
        shell->navigateTo(HomeDestination::settings);
        shell->flushRefresh();
        QTRY_VERIFY(shell->stack()->currentPage() && shell->stack()->currentPage()->objectName() == QStringLiteral("settings"));
        auto* settings = shell->stack()->currentPage();
        // The pill is looked up anew on each try, as it may not exist yet, and the && keeps a null
        // from being dereferenced. The static_cast relies on the widget of this name being a Pill.
        QTRY_VERIFY_WITH_TIMEOUT(settings->findChild<QWidget*>(QStringLiteral("settings.admin.status")) &&
                                     static_cast<Pill*>(settings->findChild<QWidget*>(QStringLiteral("settings.admin.status")))->label() ==
                                         QStringLiteral("Connected"),
                                 10000);
        QTest::qWait(1100);  // the tab's entrance has played
        QVERIFY(app->window->grab().save(dir + QStringLiteral("/settings_live_wide_light.png")));
        settings->findChild<QPushButton*>(QStringLiteral("settings.account.manage"))->click();
        // Depth 2 is the account page on top of the main window's own page.
        QTRY_COMPARE(app->window->navigator()->depth(), 2);
        QTest::qWait(1000);
        QVERIFY(app->window->grab().save(dir + QStringLiteral("/account_live_wide_light.png")));
        app->window->navigator()->findChild<QPushButton*>(QStringLiteral("account.logOut"))->click();
        // Logging out closes the account page, clears the user and makes the gate drop the shell,
        // in checks of their own. After that, shell and settings point to destroyed widgets and
        // must not be used.
        QTRY_COMPARE(app->window->navigator()->depth(), 1);
        QTRY_VERIFY(!app->auth->user());
        QTRY_VERIFY(!qobject_cast<HomeShell*>(gate->child()));
    }
};

// Q_OBJECT classes are defined in this source file, so their generated meta-object code has to be
// included below, after the class definitions.
TIVORN_TEST_MAIN(TestShell)
#include "test_shell.moc"
