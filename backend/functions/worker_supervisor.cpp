#include "worker_supervisor.h"

#include "platform/json.h"

#include <QMetaObject>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

WorkerSupervisor::WorkerSupervisor(QString command, QStringList environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)) {
    QStringList parts = QProcess::splitCommand(command);
    if (!parts.isEmpty()) {
        m_program = parts.takeFirst();
        m_arguments = parts;
    }
}

WorkerSupervisor::~WorkerSupervisor() { stopHere(); }

template <typename F>
auto WorkerSupervisor::onOwnThread(F f) {
    using R = decltype(f());
    if (QThread::currentThread() == thread()) return f();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
    } else {
        R result{};
        QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection, &result);
        return result;
    }
}

QString WorkerSupervisor::start() {
    if (!configured()) return QStringLiteral("No worker is configured.");
    return onOwnThread([this] { return startHere(); });
}

void WorkerSupervisor::stop() {
    onOwnThread([this] { stopHere(); });
}

// Whether the worker process is alive now. QProcess learns of a child's end from the event loop,
// so a worker that died a moment ago may still read as running; its end is collected here first.
bool WorkerSupervisor::alive(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return false;
    if (process.state() == QProcess::Running && process.waitForFinished(0)) return false;
    return process.state() != QProcess::NotRunning;
}

int WorkerSupervisor::runningHere() {
    std::erase_if(m_processes, [](const auto& p) { return !alive(*p); });
    return int(m_processes.size());
}

QString WorkerSupervisor::startHere() {
    // Dead processes are forgotten; one live worker is what "start" asks for.
    if (runningHere() > 0) return {};
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : m_environment) {
        const qsizetype eq = kv.indexOf('=');
        if (eq > 0) env.insert(kv.left(eq), kv.mid(eq + 1));
    }
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Workers end with the gateway, even when it is killed.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->setProgram(m_program);
    process->setArguments(m_arguments);
    process->start();
    if (!process->waitForStarted(5000)) {
        const QString reason = process->errorString();
        process->kill();
        process->waitForFinished(5000);
        return reason.isEmpty() ? QStringLiteral("The worker process did not start.") : reason;
    }
    m_processes.push_back(std::move(process));
    return {};
}

void WorkerSupervisor::stopHere() {
    for (auto& p : m_processes) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(10000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    m_processes.clear();
}

Json WorkerSupervisor::status() {
    if (!configured()) return Json{{"status", "absent"}, {"machine", Json::object()}};
    const int running = onOwnThread([this] { return runningHere(); });
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    Json machine = Json::object();
    machine["region"] = "local";
    machine["cpus"] = QThread::idealThreadCount();
    machine["memory_mb"] = pages > 0 && pageSize > 0 ? static_cast<qint64>(pages) * pageSize / (1024 * 1024) : 0;
    machine["cpu_kind"] = "shared";
    machine["size"] = "local";
    return Json{{"status", running > 0 ? "running" : "stopped"}, {"machine", machine}, {"workers", running}};
}
