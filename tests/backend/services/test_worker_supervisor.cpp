// The stand-in worker machine behind fly-worker. A worker that has just died may not have been
// collected yet (that happens on the event loop), and one killed a moment ago may still be
// tearing itself down: "start" and "status" must still see it as gone, so a start gives a live
// worker again instead of answering "running" for a dead one.

#include "worker_supervisor.h"

#include "platform/json.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>
#include "test_main.h"

#include <algorithm>

#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The stand-in worker's argument, unique to this test, tells its processes apart.
const QByteArray kSupervisorTestCommandLine = QByteArrayLiteral("/bin/sleep\0" "613\0");

// This process's children as /proc shows them: their state and command line (empty when it cannot
// be read, or while a new program is being set up in the child).
struct SupervisorTestChild {
    qint64 pid = 0;
    QByteArray state;
    QByteArray commandLine;
};
QList<SupervisorTestChild> supervisorTestChildren() {
    QList<SupervisorTestChild> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ...": the name may hold blanks, so read after its last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != ::getpid()) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        children.append({pid, fields[0], cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray()});
    }
    return children;
}

// This process's children running the stand-in worker, alive (not dead, not a zombie).
QList<qint64> supervisorTestLiveWorkers() {
    QList<qint64> pids;
    for (const SupervisorTestChild& child : supervisorTestChildren())
        if (child.state != "Z" && child.state != "X" && child.commandLine == kSupervisorTestCommandLine) pids.append(child.pid);
    return pids;
}

// The stand-in workers once every child of this process has become one: a child just started may
// still be between its fork and the end of its exec (its command line is this program's, or empty
// while the new program is being set up), so the workers are counted only once each child has
// settled; a child ending (dead, or held at its exit by the test) is not waited for. Waits without
// running the event loop.
QList<qint64> supervisorTestStartedWorkers() {
    const auto settled = [] {
        const QList<SupervisorTestChild> children = supervisorTestChildren();
        return std::all_of(children.begin(), children.end(), [](const SupervisorTestChild& child) {
            return child.commandLine == kSupervisorTestCommandLine || child.state == "Z" || child.state == "X" || child.state == "t" ||
                   child.state == "T";
        });
    };
    for (int i = 0; i < 100000 && !settled(); ++i) QThread::yieldCurrentThread();
    return supervisorTestLiveWorkers();
}

// Waits, without running the event loop, until the process has ended (a zombie or gone).
bool supervisorTestWaitForEnd(qint64 pid) {
    for (int i = 0; i < 1000; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return true;
        const QByteArray text = stat.readAll();
        if (text.isEmpty() || text.mid(text.lastIndexOf(')') + 2, 1) == "Z") return true;
        QThread::msleep(10);
    }
    return false;
}

}  // namespace

class TestWorkerSupervisor final : public QObject {
    Q_OBJECT

private slots:
    void aWorkerThatDiedIsStartedAgain() {
        WorkerSupervisor supervisor(QStringLiteral("/bin/sleep 613"), {});
        QVERIFY(supervisor.configured());
        QCOMPARE(supervisor.start(), QString());
        const QList<qint64> first = supervisorTestStartedWorkers();
        QCOMPARE(first.size(), 1);
        QCOMPARE(json::text(json::at(supervisor.status(), "status")), std::optional(QStringLiteral("running")));

        // The worker dies; no event loop runs before the next requests.
        QCOMPARE(::kill(pid_t(first[0]), SIGKILL), 0);
        QVERIFY(supervisorTestWaitForEnd(first[0]));
        const Json status = supervisor.status();
        QCOMPARE(json::text(json::at(status, "status")), std::optional(QStringLiteral("stopped")));
        QCOMPARE(json::integer(json::at(status, "workers")), std::optional<qint64>(0));

        QCOMPARE(supervisor.start(), QString());
        const QList<qint64> second = supervisorTestStartedWorkers();
        QCOMPARE(second.size(), 1);
        QVERIFY(second[0] != first[0]);
        QCOMPARE(json::integer(json::at(supervisor.status(), "workers")), std::optional<qint64>(1));

        // A second start while it lives starts no other.
        QCOMPARE(supervisor.start(), QString());
        QCOMPARE(supervisorTestLiveWorkers(), second);

        supervisor.stop();
        QVERIFY(supervisorTestLiveWorkers().isEmpty());
        QCOMPARE(json::text(json::at(supervisor.status(), "status")), std::optional(QStringLiteral("stopped")));
    }

    // Killed, or ended by a signal, but not yet done ending, so that its end cannot be collected
    // yet: just killed, before it has run again (it shares one processor with this thread, which
    // keeps that processor while it asks), or held at its exit by a tracer for as long as the test
    // likes.
    void aWorkerThatIsStillEndingIsStartedAgain_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("beforeItRuns");
        QTest::addRow("killed, not run since") << int(SIGKILL) << true;
        QTest::addRow("killed, at its exit") << int(SIGKILL) << false;
        QTest::addRow("terminated, at its exit") << int(SIGTERM) << false;
    }
    void aWorkerThatIsStillEndingIsStartedAgain() {
        QFETCH(int, signal);
        QFETCH(bool, beforeItRuns);
        WorkerSupervisor supervisor(QStringLiteral("/bin/sleep 613"), {});
        QCOMPARE(supervisor.start(), QString());
        const QList<qint64> first = supervisorTestStartedWorkers();
        QCOMPARE(first.size(), 1);
        const pid_t ending = pid_t(first[0]);
        bool traced = false;
        // A failing check lets it go, so that it can end, and gives this thread back its share.
        cpu_set_t allowed;
        QCOMPARE(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
        const auto letGo = qScopeGuard([&] {
            if (traced) ::ptrace(PTRACE_DETACH, ending, nullptr, nullptr);
            const sched_param normal{};
            ::sched_setscheduler(0, SCHED_OTHER, &normal);
            ::sched_setaffinity(0, sizeof allowed, &allowed);
        });
        Json status;
        if (beforeItRuns) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(::sched_getcpu(), &one);
            QCOMPARE(::sched_setaffinity(ending, sizeof one, &one), 0);
            QCOMPARE(::sched_setaffinity(0, sizeof one, &one), 0);
            sched_param fifo{};
            fifo.sched_priority = 1;
            if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) QSKIP("this process may not take a processor for itself");
            QCOMPARE(::kill(ending, signal), 0);
            status = supervisor.status();
            const sched_param normal{};
            QCOMPARE(::sched_setscheduler(0, SCHED_OTHER, &normal), 0);
            QCOMPARE(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
        } else {
            if (::ptrace(PTRACE_SEIZE, ending, nullptr, reinterpret_cast<void*>(quintptr(PTRACE_O_TRACEEXIT))) != 0)
                QSKIP("this process may not trace its children");
            traced = true;
            QCOMPARE(::kill(ending, signal), 0);
            int how = 0;
            QCOMPARE(::waitpid(ending, &how, __WALL), ending);
            if (signal != SIGKILL) {
                // The tracer sees the signal first and passes it on.
                QVERIFY(WIFSTOPPED(how) && WSTOPSIG(how) == signal);
                QCOMPARE(::ptrace(PTRACE_CONT, ending, nullptr, reinterpret_cast<void*>(qintptr(signal))), 0);
                QCOMPARE(::waitpid(ending, &how, __WALL), ending);
            }
            QVERIFY(WIFSTOPPED(how) && (how >> 16) == PTRACE_EVENT_EXIT);
            status = supervisor.status();
        }
        QCOMPARE(json::text(json::at(status, "status")), std::optional(QStringLiteral("stopped")));
        QCOMPARE(json::integer(json::at(status, "workers")), std::optional<qint64>(0));

        QCOMPARE(supervisor.start(), QString());
        QList<qint64> second = supervisorTestStartedWorkers();
        second.removeAll(qint64(ending));
        QCOMPARE(second.size(), 1);
        QCOMPARE(json::integer(json::at(supervisor.status(), "workers")), std::optional<qint64>(1));

        // Let go, it ends; the new one is the only worker a stop has to end.
        if (traced) {
            QCOMPARE(::ptrace(PTRACE_DETACH, ending, nullptr, nullptr), 0);
            traced = false;
        }
        QVERIFY(supervisorTestWaitForEnd(ending));
        QCOMPARE(supervisorTestLiveWorkers(), second);
        supervisor.stop();
        QVERIFY(supervisorTestLiveWorkers().isEmpty());
    }

    // A stop waits for a worker found ending as well (killed, held at its exit here): it returns
    // once the worker's end has been collected, so no process of it is left.
    void aStopWaitsForAWorkerStillEnding() {
        WorkerSupervisor supervisor(QStringLiteral("/bin/sleep 613"), {});
        QCOMPARE(supervisor.start(), QString());
        const QList<qint64> first = supervisorTestStartedWorkers();
        QCOMPARE(first.size(), 1);
        const pid_t ending = pid_t(first[0]);
        if (::ptrace(PTRACE_SEIZE, ending, nullptr, reinterpret_cast<void*>(quintptr(PTRACE_O_TRACEEXIT))) != 0)
            QSKIP("this process may not trace its children");
        bool traced = true;
        const auto letGo = qScopeGuard([&] {
            if (traced) ::ptrace(PTRACE_DETACH, ending, nullptr, nullptr);
        });
        QCOMPARE(::kill(ending, SIGKILL), 0);
        int how = 0;
        QCOMPARE(::waitpid(ending, &how, __WALL), ending);
        QVERIFY(WIFSTOPPED(how) && (how >> 16) == PTRACE_EVENT_EXIT);
        QCOMPARE(json::text(json::at(supervisor.status(), "status")), std::optional(QStringLiteral("stopped")));

        // Let go once the stop is under way (its wait runs this thread's events).
        QTimer::singleShot(50, [&] {
            ::ptrace(PTRACE_DETACH, ending, nullptr, nullptr);
            traced = false;
        });
        supervisor.stop();
        QVERIFY(!traced);
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(ending)));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerSupervisor)
#include "test_worker_supervisor.moc"
