// Which realtime sockets give way when a budget they share would be passed: those whose unsent
// bytes have waited longest, so a socket that reads at once is closed for its own bytes only,
// however large its momentary charge. And what a socket's send buffer is charged, against what it
// was measured to take.

#include "realtime_budget.h"

#include <QTest>
#include "test_main.h"

#include <vector>

namespace {

using realtime_budget::Holder;

struct GiveWayCase {
    std::vector<Holder> holders;
    qint64 incoming = 0;
    qint64 budget = 0;
    std::vector<size_t> closed;  // in order
};

constexpr qint64 kKiB = 1024;

}  // namespace

Q_DECLARE_METATYPE(GiveWayCase)

class TestRealtimePolicy final : public QObject {
    Q_OBJECT

private slots:
    void theLongestWaitingGiveWayFirst_data() {
        QTest::addColumn<GiveWayCase>("c");
        QTest::addRow("everything fits: nobody is closed") << GiveWayCase{{{100 * kKiB, 1}, {200 * kKiB, 2}}, 100 * kKiB, 1024 * kKiB, {}};
        // Ten sockets holding a little since long, a reader holding its first large row now.
        std::vector<Holder> flood;
        for (qint64 t = 1; t <= 10; ++t) flood.push_back({8 * kKiB, t * 1000});
        flood.push_back({600 * kKiB, 50000});
        QTest::addRow("those holding a little for long give way before a reader's large row")
            << GiveWayCase{flood, 300 * kKiB, 900 * kKiB, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
        QTest::addRow("only as many as make room, oldest first")
            << GiveWayCase{{{50 * kKiB, 3000}, {50 * kKiB, 1000}, {50 * kKiB, 2000}, {500 * kKiB, 9000}}, 400 * kKiB, 1000 * kKiB, {1}};
        QTest::addRow("a reader is closed for its own bytes once the others are gone")
            << GiveWayCase{{{900 * kKiB, 9000}, {10 * kKiB, 1000}}, 200 * kKiB, 1024 * kKiB, {1, 0}};
        QTest::addRow("equally old: the larger charge first")
            << GiveWayCase{{{10 * kKiB, 5000}, {50 * kKiB, 5000}}, 0, 30 * kKiB, {1}};
        QTest::addRow("a socket that keeps up comes last")
            << GiveWayCase{{{40 * kKiB, realtime_budget::kKeepsUp}, {30 * kKiB, 7000}}, 10 * kKiB, 50 * kKiB, {1}};
        QTest::addRow("a socket charged nothing is never named") << GiveWayCase{{{0, 1}, {100 * kKiB, 2}}, 10, 50 * kKiB, {1}};
    }

    void theLongestWaitingGiveWayFirst() {
        QFETCH(GiveWayCase, c);
        QCOMPARE(realtime_budget::toClose(c.holders, c.incoming, c.budget), c.closed);
    }

    // What a socket's send buffer took, measured (the heap's growth per socket of twenty that read
    // nothing, after what the kernel took): the charge is at least that, and a socket holding a few
    // bytes is charged a few KiB, not a block of its largest frame's size.
    void aSendBufferIsChargedWhatItTakes_data() {
        QTest::addColumn<qint64>("buffered");
        QTest::addColumn<qint64>("measured");
        QTest::addRow("nothing") << qint64(0) << qint64(0);
        QTest::addRow("a heartbeat's reply") << qint64(10) << qint64(180);
        QTest::addRow("one frame of 64 kB") << qint64(67204) << qint64(69313);
        QTest::addRow("two frames of 300 kB") << qint64(690023) << qint64(733348);
    }

    void aSendBufferIsChargedWhatItTakes() {
        QFETCH(qint64, buffered);
        QFETCH(qint64, measured);
        const qint64 charged = realtime_budget::socketBufferCost(buffered);
        QVERIFY2(charged >= measured, qPrintable(QString::number(charged)));
        QVERIFY2(charged <= measured + measured / 4 + 8 * kKiB, qPrintable(QString::number(charged)));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimePolicy)
#include "test_realtime_policy.moc"
