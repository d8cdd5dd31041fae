/*
 * Keeps one drain of the job queue going at a time. The start, the poll timer and the database
 * listener all call wake(), which starts a drain or, while one runs, marks that the queue must be
 * looked at again. The drain claims and runs jobs in turn until none is left. A stop cancels the
 * running job and lets the drain finish.
 */
#include "worker_loop.h"

#include "realtime_listener.h"

#include "platform/async.h"

#include <QDebug>

WorkerLoop::WorkerLoop(PgLogin login, JobQueue& queue, JobRunner& runner, int pollIntervalMs, QObject* parent)
    : QObject(parent), m_queue(queue), m_runner(runner), m_listener(new RealtimeListener(std::move(login), "tivorn_changes", this)) {
    m_poll.setInterval(pollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &WorkerLoop::wake);
    connect(m_listener, &RealtimeListener::notified, this, &WorkerLoop::onNotification);
    // Whatever was queued while nobody listened is looked at once the listener is (back) in place.
    connect(m_listener, &RealtimeListener::listening, this, &WorkerLoop::wake);
}

WorkerLoop::~WorkerLoop() {
    // The listener must have ended before the QObject base deletes it as a child.
    m_listener->stop();
    m_listener->wait();
}

void WorkerLoop::start() {
    m_listener->start();
    m_poll.start();
    wake();
}

void WorkerLoop::stop() {
    m_stopping = true;
    m_poll.stop();
    if (const auto current = m_runner.currentJobId())
        m_runner.cancel(*current, QStringLiteral("The worker stopped before the job finished."));
    // While a drain is running, it emits the signal itself once its job has ended; emitting here
    // would let the process quit under that job.
    if (!m_draining) emit stopped();
}

void WorkerLoop::wake() {
    if (m_stopping) return;
    if (m_draining) {
        m_again = true;
        return;
    }
    m_draining = true;
    detach(drain(), "worker queue");
}

void WorkerLoop::onNotification(const QByteArray& payload) {
    // Every change of every published table comes here; only the queue's matter.
    const Json change = json::parse(payload);
    if (json::text(json::at(change, "table")) != std::optional(QStringLiteral("generation_jobs"))) return;
    const Json& record = json::at(change, "record");
    const auto status = json::text(json::at(record, "status"));
    if (status == std::optional(QStringLiteral("queued"))) {
        wake();
    } else if (status == std::optional(QStringLiteral("canceled"))) {
        if (const auto id = json::text(json::at(record, "id"))) m_runner.cancel(*id);
    } else if (json::at(change, "truncated") == Json(true) && !status) {
        wake();
    }
}

QCoro::Task<> WorkerLoop::drain() {
    for (;;) {
        // Cleared before the claim, so a wake that comes later is not lost.
        m_again = false;
        std::optional<ClaimedJob> job;
        try {
            if (!m_stopping) job = m_queue.claim();
        } catch (const std::exception& e) {
            qWarning().noquote() << "claiming a job failed:" << e.what();
        }
        // A failed claim also lands here and waits for the next wake instead of retrying at once.
        if (!job) {
            if (m_again && !m_stopping) continue;
            break;
        }
        qInfo().noquote() << "job" << job->id << "claimed";
        co_await m_runner.run(std::move(*job));
    }
    m_draining = false;
    if (m_stopping) emit stopped();
}
