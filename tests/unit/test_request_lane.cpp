// The background lane: never more permits out than its capacity, handed on in the order they
// were asked for, and waiters released (without a slot) when the lane goes.

#include "platform/async.h"
#include "platform/request_lane.h"

#include <QTest>
#include "test_main.h"

#include <memory>
#include <vector>

namespace {

// One holder of the lane: takes a permit, notes its turn, keeps the permit until told to go.
struct LaneHolder {
    std::shared_ptr<Promise<bool>> go = std::make_shared<Promise<bool>>();
    bool holding = false;
    bool done = false;
};

QCoro::Task<> holdLane(RequestLane& lane, LaneHolder& holder, std::vector<int>& turns, int index) {
    RequestLane::Permit permit = co_await lane.acquire();
    holder.holding = true;
    turns.push_back(index);
    co_await holder.go->future();
    holder.holding = false;
    holder.done = true;
}

}  // namespace

class TestRequestLane final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void permitsNeverExceedTheCapacity_data() {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("holders");
        QTest::addRow("two of six") << 2 << 6;
        QTest::addRow("one of three") << 1 << 3;
        QTest::addRow("more room than holders") << 4 << 3;
    }
    void permitsNeverExceedTheCapacity() {
        QFETCH(int, capacity);
        QFETCH(int, holders);
        RequestLane lane(capacity);
        std::vector<LaneHolder> held(holders);
        std::vector<int> turns;
        for (int i = 0; i < holders; ++i) detach(holdLane(lane, held[i], turns, i));
        const int first = std::min(capacity, holders);
        QCOMPARE(lane.inUse(), first);
        QCOMPARE(lane.waiting(), holders - first);
        // Each one that ends lets exactly the next in, in the order they asked.
        for (int i = 0; i < holders; ++i) {
            held[i].go->resolve(true);
            QTRY_VERIFY(held[i].done);
            const int expected = std::min(i + 1 + capacity, holders);
            QTRY_COMPARE(int(turns.size()), expected);
            QVERIFY(lane.inUse() <= capacity);
        }
        std::vector<int> inOrder(holders);
        for (int i = 0; i < holders; ++i) inOrder[i] = i;
        QCOMPARE(turns, inOrder);
        QCOMPARE(lane.peakInUse(), first);
        QCOMPARE(lane.inUse(), 0);
    }

    // A lane that goes while requests wait lets them go on (they find their client gone) rather
    // than leave them hanging for ever.
    void waitersGoOnWhenTheLaneGoes() {
        auto lane = std::make_unique<RequestLane>(1);
        LaneHolder first, second;
        std::vector<int> turns;
        detach(holdLane(*lane, first, turns, 0));
        detach(holdLane(*lane, second, turns, 1));
        QCOMPARE(lane->waiting(), 1);
        lane.reset();
        QTRY_VERIFY(second.holding);
        first.go->resolve(true);
        second.go->resolve(true);
        QTRY_VERIFY(first.done && second.done);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRequestLane)
#include "test_request_lane.moc"
