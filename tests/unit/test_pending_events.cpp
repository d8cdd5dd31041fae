// Delivering what waits in the event queue once no event loop runs (platform/pending_events.h): the
// resumes of answered waits and deleteLater, and what those post in turn, to the end of the chain;
// and the test runner doing it for what a test object's going answers.

#include "platform/async.h"
#include "platform/pending_events.h"
#include "platform/signal_wait.h"

#include <QTest>
#include "test_main.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

struct PendingChainRecord {
    int steps = 0;
    bool ended = false;
};

// Waits `steps` times for an object handed to deleteLater to go: each step is a deferred delete and
// then the resume it answers, both posted. The first is posted from outside any delivered event.
QCoro::Task<> deletionChain(int steps, std::shared_ptr<PendingChainRecord> record) {
    for (int i = 0; i < steps; ++i) {
        auto* doomed = new QObject;
        doomed->deleteLater();
        co_await async::signalled(doomed, &QObject::destroyed);
        ++record->steps;
    }
    record->ended = true;
}

// Set when the wait that the test object's going answers has ended; checked as the application goes.
bool g_waitOnTheTestObjectEnded = false;

QCoro::Task<> waitForTheTestObject(QObject* test) {
    co_await async::signalled(test, &QObject::destroyed);
    g_waitOnTheTestObjectEnded = true;
}

void checkTheWaitOnTheTestObjectEnded() {
    if (g_waitOnTheTestObjectEnded) return;
    std::fputs("FAIL: a wait answered by the test object's going was still open when the application went\n", stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

class TestPendingEvents final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deliversToTheEndOfTheChain_data() {
        QTest::addColumn<int>("steps");
        QTest::addRow("%s", "nothing pending") << 0;
        QTest::addRow("%s", "one deletion and its resume") << 1;
        QTest::addRow("%s", "each resume posts the next deletion") << 40;
    }
    void deliversToTheEndOfTheChain() {
        QFETCH(int, steps);
        auto record = std::make_shared<PendingChainRecord>();
        detach(deletionChain(steps, record));
        QCOMPARE(record->ended, steps == 0);
        async::deliverPending();
        QCOMPARE(record->steps, steps);
        QVERIFY(record->ended);
    }

    // Something that posts itself again at every delivery does not hold the end for ever.
    void endsWhenDeliveriesNeverStop() {
        QObject context;
        int delivered = 0;
        std::function<void()> again = [&] {
            ++delivered;
            QMetaObject::invokeMethod(&context, again, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(&context, again, Qt::QueuedConnection);
        async::deliverPending();
        QVERIFY(delivered > 1);
        QCoreApplication::removePostedEvents(&context);
    }

    // The runner delivers, after the last case, what the test object's going answers: the check runs
    // when the application object goes and ends the program with a failure when the wait is open.
    void waitOnTheTestObjectEndsWithTheProgram() {
        detach(waitForTheTestObject(this));
        qAddPostRoutine(checkTheWaitOnTheTestObjectEnded);
        QVERIFY(!g_waitOnTheTestObjectEnded);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestPendingEvents)
#include "test_pending_events.moc"
