// The threads that work for the window in the background: how many the pool has for the cores the
// process may use, and the lowered priority being the calling thread's alone.

#include "platform/background_threads.h"

#include <QTest>
#include <QThreadPool>
#include "test_main.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

int niceOf(pid_t thread) { return getpriority(PRIO_PROCESS, id_t(thread)); }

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

    // The pool's work runs lowered; the thread that handed it over keeps its priority.
    void workRunsLoweredAndTheCallerKeepsItsPriority() {
        const pid_t caller = gettid();
        const int before = niceOf(caller);
        QCOMPARE(background_threads::pool()->maxThreadCount(), background_threads::workerCount(background_threads::usableCores()));
        QFuture<std::pair<pid_t, int>> ran = background_threads::run([] { return std::pair(gettid(), niceOf(gettid())); });
        const auto [worker, nice] = ran.result();
        QVERIFY(worker != caller);
        QCOMPARE(nice, std::min(19, before + background_threads::kNiceAbove));
        QCOMPARE(niceOf(caller), before);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestBackgroundThreads)
#include "test_background_threads.moc"
