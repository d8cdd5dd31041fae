#pragma once
// Starts, stops and asks the state of the remote generation worker through the "fly-worker"
// edge function, always on the signed-in user's own access token. Instances share one
// process-wide cooldown that automatic callers consult before a request and stamp after it.

#include "models/generation_progress.h"
#include "models/worker_status.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

class Clock;
class SupabaseClient;
class Timers;

class SupabaseWorkerService {
public:
    static constexpr const char* kFunction = "fly-worker";

    // `client` is none when the backend is not configured; every call then fails.
    explicit SupabaseWorkerService(SupabaseClient* client);

    QCoro::Task<WorkerStatus> startWorker();
    QCoro::Task<WorkerStatus> stopWorker();
    QCoro::Task<WorkerStatus> stopWorkerIfIdle();
    QCoro::Task<WorkerStatus> fetchStatus();

    // Whether an automatic request may go out now: always with a cooldown of 0 or less or when no
    // action was recorded; otherwise when at least `cooldownSeconds` whole seconds (truncated)
    // have passed since the last recorded action.
    static bool canTriggerAction(qint64 cooldownSeconds);
    // Stamps now as the time of the last worker action (a stop, or any action but a start).
    static void recordAction();
    // Stamps now as the time of the last worker action, a start that went through.
    static void recordStart();
    // An automatic start the cooldown refused. When the action that holds the cooldown was a
    // start, the worker is running and nothing more is sent. Otherwise (a stop a moment ago) the
    // start is not lost: `retry` runs on the event loop once the cooldown has run out
    // (`cooldownSeconds` after the last recorded action); one retry waits at a time, a later one
    // taking the place of the one waiting. Whether `retry` will run.
    static bool retryWhenCooldownEnds(qint64 cooldownSeconds, std::function<void()> retry);

    // Tests: the clock the cooldown reads and the timers a retry waits on (none: the system's),
    // and a cooldown without any recorded action or waiting retry.
    static void setCooldownClock(const Clock* clock);
    static void setCooldownTimers(Timers* timers);
    static void resetCooldown();

private:
    QCoro::Task<WorkerStatus> invoke(QString action);

    QPointer<SupabaseClient> m_client;
};
