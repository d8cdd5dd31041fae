#pragma once
// One worker process's loop: wake on the queue table's change notifications (and by a polling
// timer, in case a notification is missed while the listening connection is down), claim jobs
// one at a time until none is left, and pass a cancellation of the running job to the runner.

#include "job_queue.h"
#include "job_runner.h"

#include <QObject>
#include <QTimer>

#include <memory>

class RealtimeListener;

class WorkerLoop final : public QObject {
    Q_OBJECT
public:
    WorkerLoop(PgLogin login, JobQueue& queue, JobRunner& runner, int pollIntervalMs, QObject* parent = nullptr);
    ~WorkerLoop() override;

    void start();
    // No new job is claimed; `stopped` follows once the running job (if any) has ended, which a
    // stop request makes fail with a message of its own.
    void stop();

signals:
    void stopped();

private:
    void wake();
    void onNotification(const QByteArray& payload);
    QCoro::Task<> drain();

    JobQueue& m_queue;
    JobRunner& m_runner;
    RealtimeListener* m_listener;
    QTimer m_poll;
    bool m_draining = false;
    bool m_again = false;
    bool m_stopping = false;
};
