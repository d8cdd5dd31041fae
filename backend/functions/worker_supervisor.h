#pragma once
// The local stand-in for the remote worker machine: worker processes started from a configured
// command line. The processes belong to the thread the supervisor lives on (the gateway's main
// thread); request threads reach it through blocking queued calls, which that thread answers at
// once: it never waits for a worker to end (a worker asked to stop gets its grace period from a
// timer, and the caller of stop() waits on its own thread).

#include "platform/json_fwd.h"

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <future>
#include <memory>
#include <vector>

class WorkerSupervisor final : public QObject {
    Q_OBJECT
public:
    // `command` is a command line (split like a shell would, without expansion); empty: no worker.
    // `environment` is added to the worker's environment (e.g. where its configuration is).
    WorkerSupervisor(QString command, QStringList environment, QObject* parent = nullptr);
    ~WorkerSupervisor() override;

    // One more NAME=value for workers started from now on; call before serving.
    void addEnvironment(const QString& entry) { m_environment.append(entry); }

    bool configured() const { return !m_program.isEmpty(); }
    // How long a worker asked to stop (SIGTERM) may take before it is killed.
    static constexpr int kStopGraceMs = 10000;
    // A worker that ends unasked (a crash, a kill, an exit with an error) is started again after
    // this pause, doubled while the restarted ones end again within kSteadyRunMs, up to the longest.
    static constexpr int kRestartPauseMs = 1000;
    static constexpr int kLongestRestartPauseMs = 10000;
    static constexpr int kSteadyRunMs = 30000;

    // Start one worker when none runs; stop every worker. Both may be called from any thread.
    // `start` answers why the worker could not be started (empty: it runs). `stop` asks every
    // worker to end, kills the ones still running after the grace period, and returns when all
    // have ended and been collected, those found ending already included; the supervisor's own
    // thread goes on serving meanwhile.
    QString start();
    void stop();
    // {"status": "running"|"stopped"|"absent", "machine": {...}, "workers": n}
    Json status();

private:
    QString startHere();
    // Asks every running worker to end and arms its kill; the future is ready when every
    // worker asked to end so far has ended.
    std::shared_future<void> stopHere();
    void stoppedHere(QProcess* process);
    // At destruction: every worker ended before the supervisor goes, waiting here.
    void stopAndWaitHere();
    int runningHere();
    void endedHere(QProcess* process);
    // A worker's end: one nobody asked to end is said and started again after a pause.
    void finishedHere(QProcess* process, int exitCode, QProcess::ExitStatus status);
    void restartLater();
    static bool ending(qint64 pid);
    static bool alive(QProcess& process);
    template <typename F>
    auto onOwnThread(F f);

    QString m_program;
    QStringList m_arguments;
    QStringList m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    // Workers asked to end, until they have; the promise is kept while there are any.
    std::vector<std::unique_ptr<QProcess>> m_stopping;
    // Workers found ending (killed, or exiting) whose end has not been collected yet; they no
    // longer count as running.
    std::vector<std::unique_ptr<QProcess>> m_ending;
    std::shared_ptr<std::promise<void>> m_allStopped;
    // The pause before the next restart; a stop cancels a restart not yet made.
    int m_restartPauseMs = kRestartPauseMs;
    quint64 m_restartGeneration = 0;
    bool m_restartPending = false;
    QElapsedTimer m_startedAt;
    std::shared_future<void> m_allStoppedFuture;
};
