#pragma once
// Starts, stops and asks the state of the remote generation worker through the "fly-worker"
// edge function, always on the signed-in user's own access token. Instances share one
// process-wide cooldown that automatic callers consult before a request and stamp after it.

#include "models/worker_status.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

class Clock;
class SupabaseClient;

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
    static bool canTriggerAction(int cooldownSeconds);
    // Stamps now as the time of the last worker action.
    static void recordAction();

    // Tests: the clock the cooldown reads (none: the system clock), and a cooldown without any
    // recorded action.
    static void setCooldownClock(const Clock* clock);
    static void resetCooldown();

private:
    QCoro::Task<WorkerStatus> invoke(QString action);

    QPointer<SupabaseClient> m_client;
};
