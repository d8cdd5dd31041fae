// Start-up as the executable runs it: the configuration file, the backend client, the root window
// with its scopes, and the gate's first page.

#include "utils/build_config.h"
#include "app/startup.h"
#include "platform/signal_wait.h"
#include "app/tivorn_app.h"
#include "shell/home_shell.h"
#include "state/app_context.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "supabase/auth_session.h"
#include "supabase/session_storage.h"
#include "theme/theme_controller.h"
#include "widgets/app_scopes.h"
#include "uikit/snackbar_host.h"
#include "screens/auth_gate.h"
#include "services/api_config.h"
#include "silent_server.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace {

// Runs startup::start with prepared configuration files and in-memory session storage, then
// inspects the StartedApp it yields: the backend client, the auth controller, the window and the
// gate. The gate's state is judged by the object name of its stack's current page, an empty string
// meaning that there is no stack or page. A few cases do without a started application and test
// the configuration path, scope lookups or the playback speed directly. The cases share one
// temporary folder, and the settings and theme objects belong to the whole process.
QString currentPage(const StartedApp& app) {
    auto* stack = app.window->gate()->findChild<QStackedWidget*>();
    return stack && stack->currentWidget() ? stack->currentWidget()->objectName() : QString();
}

// A label that is not found yields a text such as "<missing authGate.notConfiguredTitle>", so the
// comparison fails with the name in its output instead of dereferencing null.
QString startupLabelText(const QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// The default argument is evaluated at each call, so a case that passes nothing gets fresh, empty
// storage. A case that passes its own pointer shares that storage with the client and can fill it
// beforehand.
SupabaseClientOptions memoryOnly(std::shared_ptr<SessionStorage> storage = std::make_shared<MemorySessionStorage>()) {
    SupabaseClientOptions options;
    options.sessionStorage = std::move(storage);
    options.autoRefreshToken = false;
    return options;
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data
// supplies the rows for the slot of the same name, which then runs once for each row.
class TestStartup final : public QObject {
    Q_OBJECT

private:
    // Shared by all cases and removed with its contents when the test object goes. Its "missing"
    // subfolder is never created, so a path below it stands for an absent file.
    QTemporaryDir m_dir;

    // Truncating drops what an earlier case wrote under the same name. The QFile closes on return,
    // which flushes the text to disk before the caller hands the path to startup.
    QString writeConfig(const QByteArray& text) {
        const QString path = m_dir.filePath(QStringLiteral(".env"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return path;
    }

private slots:
    // Qt's test mode redirects the standard paths, so the cases do not touch the user's own
    // settings and data folders. It must be on before the first application is started.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // The configuration read is the one packaged beside the executable, never a ".env" in the
    // folder the application happens to be started from.
    void configurationIsThePackagedFileOnly() {
        QTemporaryDir startFolder;
        QVERIFY(startFolder.isValid());
        QFile stray(QDir(startFolder.path()).filePath(QStringLiteral(".env")));
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.write("SUPABASE_URL=https://elsewhere.example\n");
        stray.close();
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(startFolder.path()));
        const QString path = startup::configPath();
        // The working directory belongs to the process, so it is put back before the comparison: a
        // failing QCOMPARE returns at once and would leave later cases in a folder that is being
        // deleted.
        QDir::setCurrent(before);
        QCOMPARE(path, QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(".env")));
    }

    void withoutConfigurationTheGateSaysAuthIsNotConfigured() {
        // waitFor runs an event loop until the task has finished, then gives its result.
        auto app = QCoro::waitFor(startup::start(m_dir.filePath(QStringLiteral("missing/.env")), memoryOnly()));
        QVERIFY(!app->client);
        // Ready without a user means that there is nothing left to restore, which lets the gate
        // leave its loading page.
        QVERIFY(app->auth->isReady());
        QVERIFY(!app->auth->user());
        QCOMPARE(app->window->windowTitle(), QStringLiteral("Tivorn"));
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.notConfiguredPage"));
        QCOMPARE(startupLabelText(app->window.get(), "authGate.notConfiguredTitle"), QStringLiteral("Auth not configured"));
        QCOMPARE(startupLabelText(app->window.get(), "authGate.notConfiguredLine"),
                 QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env to enable login."));
        // isHidden is asked rather than isVisible, because a child of a window that is not shown
        // is invisible even when nobody has hidden it.
        QVERIFY(app->window->findChild<QLabel*>(QStringLiteral("authGate.notConfiguredDetail"))->isHidden());

        // Sign-in operations answer without a client instead of failing.
        QCoro::waitFor(app->auth->signInWithPassword(QStringLiteral("a@b.test"), QStringLiteral("pw")));
        QCOMPARE(app->auth->errorMessage(), std::optional(QStringLiteral("Supabase is not configured.")));
        QVERIFY(!app->auth->isLoading());
    }

    void aMalformedBackendAddressIsToldOnTheGate_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addRow("not an address") << QByteArray("not a url at all");
        QTest::addRow("other scheme") << QByteArray("ftp://backend.example");
        QTest::addRow("plain http off this machine") << QByteArray("http://backend.example");
        QTest::addRow("no host") << QByteArray("https://");
    }

    void aMalformedBackendAddressIsToldOnTheGate() {
        QFETCH(QByteArray, url);
        const QString path = writeConfig("SUPABASE_URL=" + url + "\nSUPABASE_ANON_KEY=test-anon-key\n");
        auto app = QCoro::waitFor(startup::start(path, memoryOnly()));
        QVERIFY(!app->client);
        QVERIFY(app->auth->isReady());
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.notConfiguredPage"));
        auto* detail = app->window->findChild<QLabel*>(QStringLiteral("authGate.notConfiguredDetail"));
        QVERIFY(!detail->isHidden());
        QVERIFY2(detail->text().contains(QStringLiteral("SUPABASE_URL")), qPrintable(detail->text()));
        // The detail may name the faulty key but must not put the value of the other one on
        // screen.
        QVERIFY(!detail->text().contains(QStringLiteral("test-anon-key")));
    }

    void aConfiguredBackendShowsTheSignInForm() {
        const QString path = writeConfig("SUPABASE_URL=http://127.0.0.1:9\nSUPABASE_ANON_KEY=test-anon-key\n");
        auto app = QCoro::waitFor(startup::start(path, memoryOnly()));
        QVERIFY(app->client);
        QCOMPARE(app->auth->client(), app->client.get());
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.signInPage"));

        // The form checks its inputs before it asks the controller.
        app->window->findChild<QPushButton*>(QStringLiteral("signIn.primaryButton"))->click();
        // The message may appear only after the event loop has turned, so the comparison is
        // repeated until it holds or its time runs out.
        QTRY_COMPARE(SnackbarHost::find(app->window->gate()->findChild<QWidget*>(QStringLiteral("authGate.signInPage")))->shownMessages(),
                     QStringList{QStringLiteral("Enter your email to continue.")});
        QVERIFY(!app->auth->isLoading());
    }

    // At quit the event loop has returned before the application's objects go: a coroutine still
    // waiting on one of them (the Home feed pass waits for the library's read) ends all the same,
    // without another turn of the loop.
    void waitsOnTheApplicationsObjectsEndWithIt() {
        auto app = QCoro::waitFor(startup::start(writeConfig("SUPABASE_URL=http://127.0.0.1:9\nSUPABASE_ANON_KEY=test-anon-key\n"), memoryOnly()));
        bool ended = false;
        // The lambda captures nothing and takes its inputs as parameters, because a coroutine
        // keeps its parameters in its own frame but not the captures of its closure. The task runs
        // at once up to the co_await and is suspended there when the call returns.
        auto waiting = [](AppState* state, bool& done) -> QCoro::Task<> {
            co_await async::signalled(state, &AppState::changed);
            done = true;
        }(app->appState.get(), ended);
        // No event loop runs between this line and the check, so the coroutine can only have been
        // resumed while the objects were being destroyed.
        app.reset();
        QVERIFY(ended);
    }

    void aStoredSessionOpensTheShell() {
        AuthSession session;
        session.accessToken = QStringLiteral("access");
        session.refreshToken = QStringLiteral("refresh");
        // An hour ahead, so the session is still valid and can be restored without a refresh from
        // the backend.
        session.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
        session.user = Json{{"id", "11111111-1111-1111-1111-111111111111"}, {"email", "stored@example.test"},
                            {"app_metadata", {{"role", "subscriber"}}}, {"user_metadata", {{"balance_tokens", 4}, {"total_spend_usd", 1}}}};
        auto storage = std::make_shared<MemorySessionStorage>();
        // Saved in the stored form before the start, since startup reads the session from this
        // same storage object.
        QCoro::waitFor(storage->save(json::dump(session.toStored())));

        const QString path = writeConfig("SUPABASE_URL=http://127.0.0.1:9\nSUPABASE_ANON_KEY=test-anon-key\n");
        auto app = QCoro::waitFor(startup::start(path, memoryOnly(storage)));
        QVERIFY(app->auth->user());
        QVERIFY(app->auth->effectiveRole() == UserRole::Subscriber);
        auto* shell = qobject_cast<HomeShell*>(app->window->gate()->child());
        QVERIFY(shell);
        QCOMPARE(currentPage(*app), QStringLiteral("homeShell"));
        // The shell takes over the user after it has been created, hence the polling.
        QTRY_COMPARE(shell->syncedUserId(), std::optional(QStringLiteral("11111111-1111-1111-1111-111111111111")));

        // Signing out drops the frame and returns to the form.
        QCoro::waitFor(app->auth->signOut());
        // Brings the gate up to date now, so the checks below do not depend on when the event loop
        // would get to it.
        app->window->gate()->flushRefresh();
        QVERIFY(!app->window->gate()->child());
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.signInPage"));
    }

    // A configuration file that does not read counts as none: every key is absent and the gate
    // shows its one line, with no detail (the reason goes to the log only).
    void anUnreadableConfigurationFileCountsAsNone() {
        // The first and last lines are well formed on their own. The line without a key voids the
        // whole file, so neither of them may take effect.
        const QString path = writeConfig("SUPABASE_URL=http://127.0.0.1:9\nthis line has no key\nSUPABASE_ANON_KEY=k\n");
        auto app = QCoro::waitFor(startup::start(path, memoryOnly()));
        QVERIFY(!app->client);
        // ApiConfig is asked through a static function, so this also shows that no values remain
        // from a configuration loaded by an earlier case.
        QVERIFY(!ApiConfig::hasSupabase());
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.notConfiguredPage"));
        auto* detail = app->window->findChild<QLabel*>(QStringLiteral("authGate.notConfiguredDetail"));
        QVERIFY(detail);
        QVERIFY(detail->isHidden());
    }

    // The window does not wait for a backend that accepts and never answers: the gate shows its
    // loading page while the stored session is restored, and moves on when the request times out.
    void aSilentBackendNeverHoldsBackTheWindow() {
        // Declared before the application, so it is destroyed after it and outlives the client's
        // connections.
        SilentServer server;
        QVERIFY(server.start());
        AuthSession session;
        session.accessToken = QStringLiteral("access");
        session.refreshToken = QStringLiteral("refresh");
        session.expiresAt = QDateTime::currentSecsSinceEpoch() - 60;  // needs a refresh
        session.user = Json{{"id", "22222222-2222-2222-2222-222222222222"}, {"email", "stored@example.test"}};
        auto storage = std::make_shared<MemorySessionStorage>();
        QCoro::waitFor(storage->save(json::dump(session.toStored())));

        const QString path = writeConfig(("SUPABASE_URL=" + server.baseUrl() + "\nSUPABASE_ANON_KEY=test-anon-key\n").toUtf8());
        SupabaseClientOptions options = memoryOnly(storage);
        // The server accepts the connection, so it is the idle limit of 300 ms that ends the wait,
        // not the connect limit.
        options.timeouts = HttpTimeouts{.connect = std::chrono::seconds(5), .idle = std::chrono::milliseconds(300)};
        auto app = QCoro::waitFor(startup::start(path, options));
        QVERIFY(app->client);
        // Startup has already returned here while the restore is still waiting for its answer.
        QVERIFY(!app->auth->isReady());
        QCOMPARE(currentPage(*app), QStringLiteral("authGate.loadingPage"));
        QTRY_VERIFY(app->auth->isReady());
        app->window->gate()->flushRefresh();
        QVERIFY(currentPage(*app) != QStringLiteral("authGate.loadingPage"));
        // Shows that the restore really reached the server and did not fail before connecting.
        QCOMPARE(server.connections() >= 1, true);

        // Every request of the backend client has the same limit.
        HttpRequest request;
        request.url = app->client->endpoint(QStringLiteral("rest/v1/decks"));
        // The anon key makes the request independent of the stored session and its expired token.
        request.bearer = HttpRequest::Bearer::AnonKey;
        QString failure;
        // This coroutine does use captures. That holds because the closure is a temporary that
        // lives until the end of the full expression, and waitFor returns only when the task is
        // done.
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                co_await app->client->send(request);
            } catch (const SupabaseError& e) {
                failure = QString::fromUtf8(e.what());
            }
        }());
        // The 300 ms idle limit appears as 0.3 s. If nothing were thrown, the text would stay
        // empty and the comparison would fail.
        QCOMPARE(failure, QStringLiteral("Network request failed: the backend did not answer within 0.3 s."));
    }

    // The lookups start from a label deep inside the gate and compare addresses, so each scope
    // must hand out the very object in use and not an equal copy.
    void scopesReachTheRootsObjects() {
        auto app = QCoro::waitFor(startup::start(m_dir.filePath(QStringLiteral("missing/.env")), memoryOnly()));
        const QWidget* inner = app->window->findChild<QLabel*>(QStringLiteral("authGate.notConfiguredTitle"));
        QVERIFY(inner);
        QCOMPARE(&AuthControllerScope::of(inner), app->auth.get());
        QCOMPARE(&AppSettingsScope::of(inner), &TivornApp::processSettings());
        QCOMPARE(&AppStateScope::of(inner), app->appState.get());
        QCOMPARE(&ThemeControllerScope::of(inner), &ThemeController::instance());
        QCOMPARE(AnalyticsControllerScope::maybeOf(inner), app->analytics.get());
        // Without this check the line above would also pass if both pointers were null.
        QVERIFY(app->analytics);
        QCOMPARE(toString(ThemeController::instance().mode()), toString(ThemeMode::light));
        QCOMPARE(BuildConfig::flavor(), QStringLiteral("prod"));
        QVERIFY(!BuildConfig::isDemoMode());
    }

    void scopesOutsideTheRootRaise_data() {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("text");
        QTest::addRow("settings") << 0 << QStringLiteral("AppSettingsScope not found in context");
        QTest::addRow("auth") << 1 << QStringLiteral("AuthControllerScope not found in context");
        QTest::addRow("theme") << 2 << QStringLiteral("ThemeControllerScope not found in context");
        // A lookup of the state outside the root is a programming error, without a text of its own.
        QTest::addRow("state") << 3 << QString();
    }

    void scopesOutsideTheRootRaise() {
        QFETCH(int, scope);
        QFETCH(QString, text);
        QWidget orphan;
        // The optional keeps "nothing was thrown" apart from "thrown with an empty text", so the
        // row for the state still demands an exception.
        std::optional<QString> raised;
        try {
            if (scope == 0) AppSettingsScope::of(&orphan);
            if (scope == 1) AuthControllerScope::of(&orphan);
            if (scope == 2) ThemeControllerScope::of(&orphan);
            if (scope == 3) AppStateScope::of(&orphan);
        } catch (const std::logic_error& e) {
            raised = QString::fromUtf8(e.what());
        }
        QCOMPARE(raised, std::optional(text));
        // maybeOf is the lenient lookup: outside the root it returns null where the others throw.
        QCOMPARE(AnalyticsControllerScope::maybeOf(&orphan), nullptr);
    }

    void playbackSpeedIsClampedAndNotifiesOnChangeOnly_data() {
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("stored");
        QTest::addColumn<int>("notices");
        QTest::addRow("above the range") << 2.0 << 1.4 << 1;
        QTest::addRow("below the range") << 0.1 << 0.6 << 1;
        QTest::addRow("inside") << 0.8 << 0.8 << 1;
        // Relies on new settings starting at 1.0, so setting that value changes nothing and gives
        // no notice.
        QTest::addRow("unchanged") << 1.0 << 1.0 << 0;
    }

    void playbackSpeedIsClampedAndNotifiesOnChangeOnly() {
        QFETCH(double, speed);
        QFETCH(double, stored);
        QFETCH(int, notices);
        AppSettings settings;
        QSignalSpy changed(&settings, &AppSettings::changed);
        settings.setPlaybackSpeed(speed);
        QCOMPARE(settings.playbackSpeed(), stored);
        QCOMPARE(changed.count(), notices);
        // The same request again must stay silent, so the clamped value is what counts: 2.0
        // becomes 1.4, equal to the stored speed, whereas comparing the raw 2.0 with 1.4 would
        // report a change each time.
        settings.setPlaybackSpeed(speed);
        QCOMPARE(changed.count(), notices);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class is complete.
TIVORN_TEST_MAIN(TestStartup)
#include "test_startup.moc"
