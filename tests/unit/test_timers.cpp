// The one-shot timer seam: any delay, however long, fires once at its end and never earlier;
// Qt's timers count milliseconds in an int, so longer delays are waited out in steps.

#include "fake_timers.h"
#include "platform/timers.h"

#include <QRegularExpression>
#include <QTest>
#include "test_main.h"

#include <climits>

using namespace std::chrono_literals;

class TestTimers final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anyDelayFiresOnceAtItsEnd_data() {
        QTest::addColumn<qint64>("delayMs");
        QTest::addRow("none") << qint64(0);
        QTest::addRow("a day") << qint64(86'400'000);
        QTest::addRow("one step") << qint64(INT_MAX);
        QTest::addRow("one step and 1 ms") << qint64(INT_MAX) + 1;
        QTest::addRow("two steps") << 2 * qint64(INT_MAX);
        QTest::addRow("worker cooldown of 2,600,000 s") << qint64(2'600'000'000);
        QTest::addRow("a century") << qint64(100) * 365 * 86'400'000;
    }
    void anyDelayFiresOnceAtItsEnd() {
        QFETCH(qint64, delayMs);
        FakeTimers timers;
        int runs = 0;
        const auto handle = timers.singleShot(std::chrono::milliseconds(delayMs), [&runs] { ++runs; });
        if (delayMs > 0) {
            timers.advance(std::chrono::milliseconds(delayMs - 1));
            QCOMPARE(runs, 0);
            QVERIFY(timers.longestArmedMs() <= INT_MAX);
        }
        timers.advance(1ms);
        QCOMPARE(runs, 1);
        timers.advance(std::chrono::milliseconds(delayMs) + 1ms);
        QCOMPARE(runs, 1);
        QCOMPARE(timers.armed(), 0);
        QVERIFY(timers.longestArmedMs() <= INT_MAX);
    }

    // Dropping the handle cancels a long delay in any of its steps.
    void aLongDelayIsCancelledInAnyStep_data() {
        QTest::addColumn<qint64>("dropAfterMs");
        QTest::addRow("in the first step") << qint64(1000);
        QTest::addRow("in a later step") << qint64(INT_MAX) + 1000;
    }
    void aLongDelayIsCancelledInAnyStep() {
        QFETCH(qint64, dropAfterMs);
        FakeTimers timers;
        int runs = 0;
        auto handle = timers.singleShot(std::chrono::milliseconds(2'600'000'000), [&runs] { ++runs; });
        timers.advance(std::chrono::milliseconds(dropAfterMs));
        handle.reset();
        QCOMPARE(timers.armed(), 0);
        timers.advance(std::chrono::milliseconds(2'600'000'000));
        QCOMPARE(runs, 0);
    }

    // The system's timers take the same delays without a complaint from Qt and without firing
    // early; a negative delay fires at once.
    void systemTimersTakeAnyDelay() {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        int longRuns = 0;
        int soonRuns = 0;
        const auto far = Timers::system().singleShot(std::chrono::milliseconds(2'600'000'000), [&longRuns] { ++longRuns; });
        const auto soon = Timers::system().singleShot(-5ms, [&soonRuns] { ++soonRuns; });
        QTRY_COMPARE(soonRuns, 1);
        QTest::qWait(50);
        QCOMPARE(longRuns, 0);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestTimers)
#include "test_timers.moc"
