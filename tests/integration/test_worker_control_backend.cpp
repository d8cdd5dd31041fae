// Worker control against the local backend: the worker service calls the real worker function
// of tivorn-backend, whose stand-in worker is a local process. A refusal reaches the user as the
// function's own words, and a worker that cannot start is a failure with its reason.

#include "gateway_accounts.h"
#include "test_checks.h"

#include "models/worker_status.h"
#include "services/api_config.h"
#include "services/supabase_worker_service.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <QTest>
#include "test_main.h"

#include <QFile>

#include <memory>

#include <signal.h>

// The supervisor's first pause before it starts a dead worker again.
constexpr int WorkerSupervisorPause = 1000;

using testsupport::failureOf;
using testsupport::waitTask;

class TestWorkerControlBackend final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    int m_users = 0;

    // A signed-in client for a fresh account; `role` is set in its application metadata, which
    // the worker service's session refresh then carries.
    std::unique_ptr<SupabaseClient> signUp(GatewayFixture& backend, const QString& role = {}) {
        const QString email = QStringLiteral("worker%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
        std::unique_ptr<SupabaseClient> client(testsupport::signUpClient(backend, email, nullptr).client);
        if (!role.isEmpty() && !backend.setAppRole(email, role)) qFatal("%s", qPrintable(backend.error()));
        return client;
    }

    static void useBackend(const GatewayFixture& backend) {
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), backend.anonKey()}});
    }

private slots:
    void initTestCase() {
        // The stand-in worker: a process that stays up until it is stopped.
        QVERIFY2(m_backend.start({}, {QStringLiteral("worker_command=/bin/sleep 600")}), qPrintable(m_backend.error()));
    }

    void cleanup() { ApiConfig::setValues({}); }

    void cleanupTestCase() { m_backend.stop(); }

    void onlyOwnersStopTheWorker() {
        useBackend(m_backend);
        const auto owner = signUp(m_backend, QStringLiteral("owner"));
        const auto member = signUp(m_backend);
        SupabaseWorkerService asOwner(owner.get());
        SupabaseWorkerService asMember(member.get());

        QVERIFY(waitTask(asMember.startWorker()).state == WorkerPowerState::running);
        QCOMPARE(failureOf(asMember.stopWorker()), QStringLiteral("Only owners can stop the worker."));
        QVERIFY(waitTask(asMember.fetchStatus()).state == WorkerPowerState::running);  // still up

        QVERIFY(waitTask(asOwner.stopWorker()).state == WorkerPowerState::stopped);
        QVERIFY(waitTask(asMember.fetchStatus()).state == WorkerPowerState::stopped);
    }

    // A worker that dies unasked (a crash, a kill) is started again after a pause, its end said in
    // the gateway's log; one an owner stopped stays stopped.
    void aWorkerThatDiesIsStartedAgain() {
        useBackend(m_backend);
        const auto owner = signUp(m_backend, QStringLiteral("owner"));
        SupabaseWorkerService service(owner.get());
        QVERIFY(waitTask(service.startWorker()).state == WorkerPowerState::running);
        const auto worker = [&]() -> pid_t {
            QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(m_backend.processId()));
            if (!children.open(QIODevice::ReadOnly)) return 0;
            for (const QByteArray& pid : children.readAll().split(' ')) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep") return pid_t(pid.trimmed().toLongLong());
            }
            return 0;
        };
        const pid_t first = worker();
        QVERIFY(first > 0);
        QCOMPARE(::kill(first, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(worker() > 0 && worker() != first, 20000);
        QVERIFY2(m_backend.log().contains("the worker ended: killed by signal 9; starting it again in 1 s"), m_backend.log().constData());
        QVERIFY(waitTask(service.fetchStatus()).state == WorkerPowerState::running);

        // Dead again soon after its start: the pause doubles. Stopped meanwhile, it stays stopped.
        const pid_t second = worker();
        QCOMPARE(::kill(second, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_backend.log().contains("the worker ended: killed by signal 9; starting it again in 2 s"), 20000);
        QVERIFY(waitTask(service.stopWorker()).state == WorkerPowerState::stopped);
        // Past the pause a restart would have waited: still stopped.
        QTest::qWait(3 * WorkerSupervisorPause);
        QCOMPARE(worker(), pid_t(0));
        QVERIFY(waitTask(service.fetchStatus()).state == WorkerPowerState::stopped);
    }

    void aWorkerThatCannotStartIsAFailure() {
        GatewayFixture broken(m_backend.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(broken.start({}, {QStringLiteral("worker_command=/nonexistent/tivorn-worker --once")}), qPrintable(broken.error()));
        useBackend(broken);
        const auto owner = signUp(broken, QStringLiteral("owner"));
        SupabaseWorkerService service(owner.get());

        const QString failure = failureOf(service.startWorker());
        QVERIFY2(failure.startsWith(QStringLiteral("The worker could not be started: ")), qPrintable(failure));
        QVERIFY2(failure.size() > QStringLiteral("The worker could not be started: ").size(), qPrintable(failure));
        QVERIFY(waitTask(service.fetchStatus()).state == WorkerPowerState::stopped);
        broken.stop();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerControlBackend)
#include "test_worker_control_backend.moc"
