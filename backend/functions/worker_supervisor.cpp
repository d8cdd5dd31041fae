#include "worker_supervisor.h"

#include "platform/json.h"

#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include <algorithm>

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

WorkerSupervisor::~WorkerSupervisor() { stopAndWaitHere(); }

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
    const std::shared_future<void> stopped = onOwnThread([this] { return stopHere(); });
    if (QThread::currentThread() != thread()) {
        // The kill comes after the grace period; a little more is the end's own time.
        (void)stopped.wait_for(std::chrono::milliseconds(kStopGraceMs + 5000));
        return;
    }
    // Called on the supervisor's own thread (no gateway serving on it): its events deliver the
    // workers' ends.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
    });
    QTimer::singleShot(kStopGraceMs + 5000, &loop, &QEventLoop::quit);
    poll.start(10);
    if (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.exec();
}

// Whether the process has begun to end, as the kernel shows it: a fatal signal sent to it (a
// "kill -9" is pending from the moment it was sent until the process is reaped), a thread that
// took such a signal or is exiting, or an exit already complete. A process killed a moment ago
// may still be tearing itself down (threads, memory, files) for a while before its end can be
// collected; it does no more work.
bool WorkerSupervisor::ending(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // "pid (name) state ppid pgrp session tty tpgid flags ...": the name may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 7) return true;
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return true;
    constexpr quint64 kExiting = 0x4, kSignaled = 0x400;  // PF_EXITING, PF_SIGNALED
    if (fields[6].toULongLong() & (kExiting | kSignaled)) return true;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return true;
    constexpr quint64 kKill = quint64(1) << (SIGKILL - 1);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigPnd:") && !line.startsWith("ShdPnd:")) continue;
        if (line.mid(7).trimmed().toULongLong(nullptr, 16) & kKill) return true;
    }
    return false;
}

// Whether the worker process is alive and working now, decided from the process itself:
// QProcess learns of a child's end only from the event loop, so a worker that died or was
// killed a moment ago may still read as running there.
bool WorkerSupervisor::alive(QProcess& process) {
    if (process.state() == QProcess::NotRunning || process.waitForFinished(0)) return false;
    return !ending(process.processId());
}

int WorkerSupervisor::runningHere() {
    for (auto it = m_processes.begin(); it != m_processes.end();) {
        if (alive(**it)) {
            ++it;
            continue;
        }
        // One that is still ending is kept until its end has been collected (destroying it now
        // would wait for that here).
        if ((*it)->state() != QProcess::NotRunning) {
            QProcess* process = it->release();
            connect(process, &QProcess::finished, this, [this, process] { endedHere(process); });
            m_ending.emplace_back(process);
        }
        it = m_processes.erase(it);
    }
    return int(m_processes.size());
}

void WorkerSupervisor::endedHere(QProcess* process) {
    const auto it = std::find_if(m_ending.begin(), m_ending.end(), [process](const auto& p) { return p.get() == process; });
    if (it == m_ending.end()) return;
    it->release()->deleteLater();
    m_ending.erase(it);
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
    QProcess* started = process.get();
    connect(started, &QProcess::finished, this,
            [this, started](int exitCode, QProcess::ExitStatus status) { finishedHere(started, exitCode, status); });
    m_startedAt.start();
    m_processes.push_back(std::move(process));
    return {};
}

void WorkerSupervisor::finishedHere(QProcess* process, int exitCode, QProcess::ExitStatus status) {
    // Asked to end by stop(), or ended by itself as a stop request ends it (a SIGTERM from
    // elsewhere): nothing to restart.
    if (std::any_of(m_stopping.begin(), m_stopping.end(), [process](const auto& p) { return p.get() == process; })) return;
    if (status == QProcess::NormalExit && exitCode == 0) return;
    // The ended process is left where it is: this may run inside runningHere() (a finish noticed by
    // waitForFinished there), which forgets it itself.
    const QString how = status == QProcess::CrashExit ? QStringLiteral("killed by signal %1").arg(exitCode)
                                                      : QStringLiteral("exited with code %1").arg(exitCode);
    if (m_startedAt.isValid() && m_startedAt.elapsed() >= kSteadyRunMs) m_restartPauseMs = kRestartPauseMs;
    std::fprintf(stderr, "tivorn-backend: the worker ended: %s; starting it again in %d s\n", qUtf8Printable(how),
                 m_restartPauseMs / 1000);
    restartLater();
}

void WorkerSupervisor::restartLater() {
    if (m_restartPending) return;
    m_restartPending = true;
    const quint64 generation = m_restartGeneration;
    const int pause = m_restartPauseMs;
    m_restartPauseMs = std::min(m_restartPauseMs * 2, kLongestRestartPauseMs);
    QTimer::singleShot(pause, this, [this, generation] {
        m_restartPending = false;
        // Stopped meanwhile: it stays stopped.
        if (generation != m_restartGeneration) return;
        const QString reason = startHere();
        if (reason.isEmpty()) return;
        std::fprintf(stderr, "tivorn-backend: the worker did not start again: %s; trying again in %d s\n", qUtf8Printable(reason),
                     m_restartPauseMs / 1000);
        restartLater();
    });
}

std::shared_future<void> WorkerSupervisor::stopHere() {
    // A restart not yet made is not made; the next start is a first one again.
    ++m_restartGeneration;
    m_restartPauseMs = kRestartPauseMs;
    // Every worker is asked to end, and the stop is over once each has ended and been collected:
    // one found ending already (killed, or exiting) is waited for as well.
    runningHere();
    for (auto* list : {&m_processes, &m_ending}) {
        for (auto& p : *list) {
            QProcess* process = p.get();
            disconnect(process, &QProcess::finished, this, nullptr);
            if (process->state() == QProcess::NotRunning) {
                p.release()->deleteLater();
                continue;
            }
            m_stopping.push_back(std::move(p));
            connect(process, &QProcess::finished, this, [this, process] { stoppedHere(process); });
            process->terminate();
            QTimer::singleShot(kStopGraceMs, process, [process] {
                if (process->state() != QProcess::NotRunning) process->kill();
            });
        }
        list->clear();
    }
    if (m_stopping.empty()) {
        std::promise<void> done;
        done.set_value();
        return done.get_future().share();
    }
    if (!m_allStopped) {
        m_allStopped = std::make_shared<std::promise<void>>();
        m_allStoppedFuture = m_allStopped->get_future().share();
    }
    return m_allStoppedFuture;
}

void WorkerSupervisor::stoppedHere(QProcess* process) {
    const auto it = std::find_if(m_stopping.begin(), m_stopping.end(), [process](const auto& p) { return p.get() == process; });
    if (it == m_stopping.end()) return;
    // Its own signal is being delivered: the process object goes once that is over.
    it->release()->deleteLater();
    m_stopping.erase(it);
    if (m_stopping.empty() && m_allStopped) {
        m_allStopped->set_value();
        m_allStopped.reset();
    }
}

void WorkerSupervisor::stopAndWaitHere() {
    for (auto* list : {&m_processes, &m_stopping, &m_ending}) {
        for (auto& p : *list) {
            disconnect(p.get(), nullptr, this, nullptr);
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(kStopGraceMs)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        list->clear();
    }
    if (m_allStopped) {
        m_allStopped->set_value();
        m_allStopped.reset();
    }
}

Json WorkerSupervisor::status() {
    if (!configured()) return Json{{"status", "absent"}, {"machine", Json::object()}};
    // A worker asked to stop runs until it has ended.
    const int running = onOwnThread([this] {
        return runningHere() + int(std::count_if(m_stopping.begin(), m_stopping.end(), [](const auto& p) { return p->state() != QProcess::NotRunning; }));
    });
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
