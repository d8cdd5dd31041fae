// A stop request from outside (terminal, session end) quits through the event loop, so that the
// work hung on quitting — the stores' final flush — runs instead of the process dying mid-write.

#include "platform/quit_signals.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"
#include <QTimer>

#include <csignal>

class TestQuitSignals final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(quitsignals::install(this));
        QVERIFY(quitsignals::install(this));  // a second call changes nothing
    }

    void stopRequestQuitsTheLoop_data() {
        QTest::addColumn<int>("signal");
        QTest::addRow("SIGTERM") << int(SIGTERM);
        QTest::addRow("SIGINT") << int(SIGINT);
        QTest::addRow("SIGHUP") << int(SIGHUP);
    }

    void stopRequestQuitsTheLoop() {
        QFETCH(int, signal);
        QSignalSpy quitting(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
        bool stillRunning = false;
        QTimer::singleShot(0, [signal] { ::raise(signal); });
        // Had the signal not been caught the test process would be gone; a loop that never
        // quits is ended by this guard and fails the test below.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, this, [&stillRunning] {
            stillRunning = true;
            QCoreApplication::exit(1);
        });
        guard.start(5000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!stillRunning);
        QCOMPARE(quitting.count(), 1);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
