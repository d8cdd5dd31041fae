/*
 * Checks which view the gate settles on, first through its pure decision function and then with
 * real widgets as a session starts and ends. Each widget case gives the gate an AuthController and
 * a factory for the signed-in shell, changes the session through the backend or controller, and
 * reads the outcome from view(), current() or the widget tree. Changes of session are polled with
 * the QTRY macros, which keep the event loop turning until the gate has caught up. Sign-out needs
 * its logout reply registered on the test server first.
 */
#include "auth_test_backend.h"
#include "screens/auth_gate.h"
#include "screens/sign_in_screen.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "wait_task.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include "test_main.h"

class TestAuthGate final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this once before the first test, so the override is in place before a gate or
    // navigator is built, and it stays on for the whole run.
    void initTestCase() { Motion::setReducedOverride(true); }

    void decisionOrder_data() {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("user");
        QTest::addColumn<bool>("client");
        QTest::addColumn<int>("expected");
        // The views travel as int so the expected column needs no metatype for the enum.
        const int loading = int(AuthGateView::loading), shell = int(AuthGateView::signedIn),
                  unavailable = int(AuthGateView::unavailable), signIn = int(AuthGateView::signIn);
        QTest::addRow("not ready wins over a known user") << false << true << true << loading;
        QTest::addRow("not ready without a client") << false << false << false << loading;
        QTest::addRow("a user gets the shell") << true << true << true << shell;
        // Differs from the next row only in the user, which shows that a known user is looked at
        // before the missing client.
        QTest::addRow("a user gets the shell even without a client") << true << true << false << shell;
        QTest::addRow("no client: not configured") << true << false << false << unavailable;
        QTest::addRow("otherwise sign-in") << true << false << true << signIn;
    }
    void decisionOrder() {
        QFETCH(bool, ready);
        QFETCH(bool, user);
        QFETCH(bool, client);
        QFETCH(int, expected);
        QCOMPARE(int(AuthGate::decide(ready, user, client)), expected);
    }

    void withoutBackendShowsNotConfiguredAndNeverSignIn() {
        AuthController auth(nullptr);
        int shells = 0;
        AuthGate gate(&auth, [&](QWidget*) { ++shells; return new QWidget; }, false);
        gate.resize(800, 600);
        gate.show();
        // Flushing here lets the view be compared at once instead of polled.
        gate.flushRefresh();
        QCOMPARE(int(gate.view()), int(AuthGateView::unavailable));
        auto* title = gate.findChild<QLabel*>(QStringLiteral("authGate.notConfiguredTitle"));
        auto* message = gate.findChild<QLabel*>(QStringLiteral("authGate.notConfiguredLine"));
        QVERIFY(title && message);
        QCOMPARE(title->text(), QStringLiteral("Auth not configured"));
        QCOMPARE(message->text(), QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env to enable login."));
        QVERIFY(title->isVisible());
        // findChild searches the whole tree, so a sign-in screen that was built but left hidden
        // would fail this as well.
        QVERIFY(!gate.findChild<AuthScreen*>());
        QCOMPARE(shells, 0);
    }

    void signInShowsAFreshShellAndSignOutBringsSignInBack() {
        AuthTestBackend backend;
        int shells = 0;
        AuthGate gate(&backend.auth(), [&](QWidget*) {
            auto* shell = new QLabel(QStringLiteral("shell"));
            shell->setObjectName(QStringLiteral("testShell"));
            ++shells;
            return shell;
        }, false);
        gate.resize(900, 700);
        gate.show();
        gate.flushRefresh();
        QCOMPARE(int(gate.view()), int(AuthGateView::signIn));
        QVERIFY(qobject_cast<AuthScreen*>(gate.current()));
        // QPointer turns null when its widget is destroyed, so disposal can be tested later
        // without touching a dangling pointer.
        QPointer<QWidget> signIn = gate.current();

        backend.signInAs(QStringLiteral("u-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(int(gate.view()), int(AuthGateView::signedIn));
        QCOMPARE(gate.current()->objectName(), QStringLiteral("testShell"));
        QVERIFY(gate.current()->isVisible());
        QTRY_VERIFY(signIn.isNull());  // the sign-in screen is disposed
        QCOMPARE(shells, 1);
        QPointer<QWidget> firstShell = gate.current();

        backend.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, {}));
        // Nothing waits for this task; the QTRY below turns the event loop until the gate has
        // moved.
        detach(backend.auth().signOut(), "test sign-out");
        QTRY_COMPARE(int(gate.view()), int(AuthGateView::signIn));
        QVERIFY(qobject_cast<AuthScreen*>(gate.current()));
        QTRY_VERIFY(firstShell.isNull());

        backend.signInAs(QStringLiteral("u-2"), QStringLiteral("other@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(int(gate.view()), int(AuthGateView::signedIn));
        // A count of two proves the factory ran again for u-2 and the shell of u-1 was not reused.
        QCOMPARE(shells, 2);
    }

    // Signing out from a page pushed over the gate (the account page) leaves the keyboard on the
    // sign-in screen once that page has closed, not with a widget that went.
    void signOutFromAPushedPageKeepsTheKeyboardOnTheSignInScreen() {
        // Locals are destroyed in reverse order, so the controller behind the gate outlives the
        // navigator.
        AuthTestBackend backend;
        Navigator navigator;
        auto* gate = new AuthGate(&backend.auth(), [](QWidget*) {
            auto* shell = new QWidget;
            auto* manage = new QPushButton(QStringLiteral("Manage"), shell);
            manage->setObjectName(QStringLiteral("testShell.manage"));
            return shell;
        }, false);
        navigator.setRoot(gate);
        navigator.resize(900, 700);
        navigator.show();
        // QApplication::focusWidget() is null unless one of the application's windows is active,
        // so the focus checks below depend on this activation.
        QApplication::setActiveWindow(&navigator);
        QVERIFY(QTest::qWaitForWindowActive(&navigator));
        backend.signInAs(QStringLiteral("u-1"), QStringLiteral("learner@example.com"), QStringLiteral("free"));
        QTRY_COMPARE(int(gate->view()), int(AuthGateView::signedIn));
        auto* manage = gate->findChild<QPushButton*>(QStringLiteral("testShell.manage"));
        manage->setFocus();
        auto* page = new QWidget;
        auto* logOut = new QPushButton(QStringLiteral("Log out"), page);
        navigator.push(page);
        logOut->setFocus();
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(logOut));

        backend.server().serve(QStringLiteral("/auth/v1/logout"), AuthTestBackend::reply(204, {}));
        // The sign-out is finished and the gate has switched before the page is popped, so the
        // shell button that had focus earlier is no longer there to return to.
        testsupport::waitTask(backend.auth().signOut());
        QTRY_COMPARE(int(gate->view()), int(AuthGateView::signIn));
        navigator.popToRoot();
        auto* email = gate->findChild<QLineEdit*>(QStringLiteral("signIn.email"));
        QVERIFY(email);
        QWidget* signIn = email->window() == gate->window() ? gate : nullptr;
        QVERIFY(signIn);
        // Focus may be null for a moment, hence the check before use. Any visible widget inside
        // the gate passes, not just the email field.
        QTRY_VERIFY(QApplication::focusWidget() && signIn->isAncestorOf(QApplication::focusWidget()) &&
                    QApplication::focusWidget()->isVisible());
    }
};

TIVORN_TEST_MAIN(TestAuthGate)
#include "test_auth_gate.moc"
