// The threads that work for the window in the background: how many the pool has for the cores the
// calling thread may use (also after the process is moved to fewer), the lowered priority and class
// being the calling thread's alone and never lowered twice, the pool for pages in sight at the
// window's priority, and values let go there.

#include "platform/background_threads.h"

#include <QTest>
#include <QThreadPool>
#include "cpu_sets.h"
#include "test_main.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

int niceOf(pid_t thread) { return getpriority(PRIO_PROCESS, id_t(thread)); }

struct Priority {
    pid_t thread = 0;
    int nice = 0;
    int policy = 0;
};

Priority priorityHere() { return {gettid(), niceOf(gettid()), sched_getscheduler(0)}; }

// The future's result once its pool ran it: asking at once could run a task not started yet on
// the asking thread.
template <typename T>
T finished(QFuture<T> future) {
    while (!future.isFinished()) QThread::msleep(1);
    return future.result();
}

// Counts its copies gone and on which thread the last went.
struct Tracked {
    std::shared_ptr<std::atomic<pid_t>> freedOn = std::make_shared<std::atomic<pid_t>>(0);
    struct Owner {
        std::shared_ptr<std::atomic<pid_t>> freedOn;
        ~Owner() {
            if (freedOn) freedOn->store(gettid());
        }
    };
    std::shared_ptr<Owner> owner = std::make_shared<Owner>(freedOn);
};

}  // namespace

class TestBackgroundThreads final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void workerCountLeavesTheUiThreadACore_data() {
        QTest::addColumn<int>("cores");
        QTest::addColumn<int>("workers");
        QTest::addRow("one core") << 1 << 1;
        QTest::addRow("two cores") << 2 << 1;
        QTest::addRow("three cores") << 3 << 2;
        QTest::addRow("eight cores") << 8 << 7;
    }
    void workerCountLeavesTheUiThreadACore() {
        QFETCH(int, cores);
        QFETCH(int, workers);
        QCOMPARE(background_threads::workerCount(cores), workers);
    }

    // The pool's work runs lowered, in the batch class; the thread that handed it over keeps its
    // priority. A thread a lowered one starts (as the pool starts its threads) is lowered once,
    // not again from where it started.
    void workRunsLoweredAndTheCallerKeepsItsPriority() {
        const Priority caller = priorityHere();
        const int lowered = std::min(19, caller.nice + background_threads::kNiceAbove);
        QCOMPARE(background_threads::pool()->maxThreadCount(), background_threads::workerCount(background_threads::usableCores()));
        const auto [worker, nice, policy] = finished(background_threads::run(priorityHere));
        QVERIFY(worker != caller.thread);
        QCOMPARE(nice, lowered);
        QCOMPARE(policy, SCHED_BATCH);
        const Priority started = finished(background_threads::run([] {
            Priority inner;
            std::thread([&] {
                background_threads::lowerCurrentThread();
                inner = priorityHere();
            }).join();
            return inner;
        }));
        QCOMPARE(started.nice, lowered);
        QCOMPARE(started.policy, SCHED_BATCH);
        const Priority after = priorityHere();
        QCOMPARE(after.nice, caller.nice);
        QCOMPARE(after.policy, caller.policy);
    }

    // A process held to two cores after the pool was made gets one worker, and its cores back
    // the workers again.
    void thePoolFollowsTheCoresTheProcessIsHeldTo() {
        cpu_set_t before;
        QCOMPARE(sched_getaffinity(0, sizeof(before), &before), 0);
        if (CPU_COUNT(&before) < 3) QSKIP("needs three cores");
        (void)finished(background_threads::run([] { return 0; }));
        (void)finished(background_threads::runInSight([] { return 0; }));
        const cpu_set_t two = cpu_sets::firstOf(before, 2);
        QCOMPARE(sched_setaffinity(0, sizeof(two), &two), 0);
        (void)finished(background_threads::run([] { return 0; }));
        (void)finished(background_threads::runInSight([] { return 0; }));
        const int heldWorkers = background_threads::pool()->maxThreadCount();
        const int heldSight = background_threads::sightPool()->maxThreadCount();
        sched_setaffinity(0, sizeof(before), &before);
        QCOMPARE(heldWorkers, 1);
        QCOMPARE(heldSight, 1);
        (void)finished(background_threads::run([] { return 0; }));
        (void)finished(background_threads::runInSight([] { return 0; }));
        QCOMPARE(background_threads::pool()->maxThreadCount(), CPU_COUNT(&before) - 1);
        QCOMPARE(background_threads::sightPool()->maxThreadCount(), CPU_COUNT(&before) - 1);
    }

    // What the learner waits to see runs on a thread of its own at the caller's priority.
    void sightWorkRunsAtTheCallersPriority() {
        const Priority caller = priorityHere();
        const auto [worker, nice, policy] = finished(background_threads::runInSight(priorityHere));
        QVERIFY(worker != caller.thread);
        QCOMPARE(nice, caller.nice);
        QCOMPARE(policy, caller.policy);
    }

    // The UI thread (the one the process started with) is never lowered, even when it runs the
    // pool's work itself while waiting for it.
    void theMainThreadIsNeverLowered() {
        const Priority caller = priorityHere();
        QCOMPARE(caller.thread, getpid());
        background_threads::lowerCurrentThread();
        const Priority after = priorityHere();
        QCOMPARE(after.nice, caller.nice);
        QCOMPARE(after.policy, caller.policy);
    }

    // A value let go is freed on a pool thread, not the caller's.
    void aReleasedValueGoesOnThePool() {
        Tracked tracked;
        const auto freedOn = tracked.freedOn;
        background_threads::release(std::move(tracked));
        QTRY_VERIFY(freedOn->load() != 0);
        QVERIFY(freedOn->load() != gettid());
    }
};

TIVORN_TEST_APPLESS_MAIN(TestBackgroundThreads)
#include "test_background_threads.moc"
