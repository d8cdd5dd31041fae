#pragma once
// The local stand-in for the remote worker machine: worker processes started from a configured
// command line. The processes belong to the thread the supervisor lives on (the gateway's main
// thread); request threads reach it through blocking queued calls.

#include "platform/json_fwd.h"

#include <QObject>
#include <QProcess>
#include <QStringList>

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
    // Start one worker when none runs; stop every worker. Both may be called from any thread.
    // `start` answers why the worker could not be started (empty: it runs).
    QString start();
    void stop();
    // {"status": "running"|"stopped"|"absent", "machine": {...}, "workers": n}
    Json status();

private:
    QString startHere();
    void stopHere();
    int runningHere();
    static bool alive(QProcess& process);
    template <typename F>
    auto onOwnThread(F f);

    QString m_program;
    QStringList m_arguments;
    QStringList m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};
