// The stand-in worker machine behind fly-worker. A worker that has just died may not have been
// collected yet (that happens on the event loop): "start" and "status" must still see it as dead,
// so a start gives a live worker again instead of answering "running" for a dead one.

#include "worker_supervisor.h"

#include "platform/json.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include "test_main.h"

#include <signal.h>
#include <unistd.h>

namespace {

// The stand-in worker's argument, unique to this test, tells its processes apart.
const QByteArray kSupervisorTestCommandLine = QByteArrayLiteral("/bin/sleep\0" "613\0");

// This process's children running the stand-in worker, alive (not dead, not a zombie).
QList<qint64> supervisorTestLiveWorkers() {
    QList<qint64> pids;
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
        if (fields.size() < 2 || fields[1].toLongLong() != ::getpid() || fields[0] == "Z") continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll() == kSupervisorTestCommandLine) pids.append(pid);
    }
    return pids;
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
        const QList<qint64> first = supervisorTestLiveWorkers();
        QCOMPARE(first.size(), 1);
        QCOMPARE(json::text(json::at(supervisor.status(), "status")), std::optional(QStringLiteral("running")));

        // The worker dies; no event loop runs before the next requests.
        QCOMPARE(::kill(pid_t(first[0]), SIGKILL), 0);
        QVERIFY(supervisorTestWaitForEnd(first[0]));
        const Json status = supervisor.status();
        QCOMPARE(json::text(json::at(status, "status")), std::optional(QStringLiteral("stopped")));
        QCOMPARE(json::integer(json::at(status, "workers")), std::optional<qint64>(0));

        QCOMPARE(supervisor.start(), QString());
        const QList<qint64> second = supervisorTestLiveWorkers();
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
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerSupervisor)
#include "test_worker_supervisor.moc"
