// What a test starts beside itself ends with it: a process started through the fixtures' helper
// goes when the test program is killed outright, as CTest kills a program at its time-out (no
// destructor, no cleanupTestCase runs then). The test runs its own program once more as the one
// that is killed: started with TIVORN_OWNED_PROCESS_PROBE set, that copy starts a long sleep
// through the helper, writes the sleep's process id and waits to be killed.

#include "owned_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTest>
#include "test_main.h"

#include <cstdio>

#include <signal.h>
#include <unistd.h>

namespace {

const char* const kOwnedProcessProbe = "TIVORN_OWNED_PROCESS_PROBE";

// Running, and not merely a zombie no one has reaped yet.
bool ownedProcessRuns(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z' && line.at(close + 2) != 'X';
}

[[noreturn]] void runOwnedProcessProbe() {
    auto* sleeper = new QProcess;
    testsupport::endWithTestProgram(*sleeper);
    sleeper->start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    if (!sleeper->waitForStarted()) ::_exit(3);
    std::printf("owned-pid=%lld\n", static_cast<long long>(sleeper->processId()));
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

class TestOwnedProcesses final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsSet(kOwnedProcessProbe)) runOwnedProcessProbe();
    }

    void aStartedProcessEndsWithAKilledProgram() {
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kOwnedProcessProbe), QStringLiteral("1"));
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::SeparateChannels);
        testsupport::endWithTestProgram(probe);
        probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("test_owned_processes")});
        QVERIFY(probe.waitForStarted());
        // QtTest writes its own lines on the same output; the probe's is the one naming the pid.
        const QByteArray key = "owned-pid=";
        QByteArray out;
        while (!out.contains(key) && probe.state() == QProcess::Running && probe.waitForReadyRead(30000))
            out += probe.readAllStandardOutput();
        while (out.contains(key) && !out.mid(out.indexOf(key)).contains('\n') && probe.waitForReadyRead(30000))
            out += probe.readAllStandardOutput();
        const QByteArray rest = out.mid(out.indexOf(key) + key.size());
        bool ok = false;
        const qint64 sleeper = out.contains(key) ? rest.left(rest.indexOf('\n')).trimmed().toLongLong(&ok) : 0;
        QVERIFY2(ok && sleeper > 0, out.constData());
        // Left over after a failure, it is ended here.
        const auto leftover = qScopeGuard([sleeper] {
            if (ownedProcessRuns(sleeper)) ::kill(pid_t(sleeper), SIGKILL);
        });
        QVERIFY(ownedProcessRuns(sleeper));

        ::kill(pid_t(probe.processId()), SIGKILL);
        QVERIFY(probe.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!ownedProcessRuns(sleeper), 10000);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestOwnedProcesses)
#include "test_owned_processes.moc"
