#include "services/supabase_worker_service.h"

#include "platform/clock.h"
#include "platform/timers.h"
#include "services/function_session.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_functions.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

struct Cooldown {
    const Clock* clock = nullptr;
    Timers* timers = nullptr;
    std::optional<Timestamp> lastAction;
    bool lastWasStart = false;  // the last recorded action was a start that went through
    std::unique_ptr<TimerHandle> retry;  // the automatic request waiting for the cooldown's end

    const Clock& now() const { return clock ? *clock : Clock::system(); }
};

Cooldown& cooldown() {
    // Never destroyed: a waiting retry's timer must not be torn down after the event loop is gone.
    static Cooldown* state = new Cooldown;
    return *state;
}

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

}  // namespace

SupabaseWorkerService::SupabaseWorkerService(SupabaseClient* client) : m_client(client) {}

QCoro::Task<WorkerStatus> SupabaseWorkerService::startWorker() { return invoke(QStringLiteral("start")); }
QCoro::Task<WorkerStatus> SupabaseWorkerService::stopWorker() { return invoke(QStringLiteral("stop")); }
QCoro::Task<WorkerStatus> SupabaseWorkerService::stopWorkerIfIdle() { return invoke(QStringLiteral("stop_if_idle")); }
QCoro::Task<WorkerStatus> SupabaseWorkerService::fetchStatus() { return invoke(QStringLiteral("status")); }

QCoro::Task<WorkerStatus> SupabaseWorkerService::invoke(QString action) {
    // The service may go away while a request is out; the client is held on its own.
    QPointer<SupabaseClient> client = m_client;
    if (!client) fail(QStringLiteral("Supabase is not configured."));

    const QString token =
        co_await functionsession::freshAccessToken(client, QStringLiteral("Sign in again to use admin controls."));
    if (!client) fail(QStringLiteral("Supabase is not configured."));

    Json body = Json::object();
    body["action"] = action;
    body["token"] = token;
    const auto headers = functionsession::headers(token);

    const Json data = co_await client->functions().invoke(QString::fromLatin1(kFunction), body, headers);
    if (!data.is_object()) fail(QStringLiteral("Invalid response from fly-worker."));
    const Json& error = json::at(data, "error");
    // The value's own text, as it came: a string as is, anything else as its JSON.
    if (!error.is_null()) fail(json::text(error).value_or(QString()));
    co_return WorkerStatus::fromJson(data);
}

bool SupabaseWorkerService::canTriggerAction(qint64 cooldownSeconds) {
    if (cooldownSeconds <= 0) return true;
    const Cooldown& state = cooldown();
    if (!state.lastAction) return true;
    const qint64 elapsedSeconds = state.lastAction->microsTo(state.now().now()) / Timestamp::kMicrosPerSecond;
    return elapsedSeconds >= cooldownSeconds;
}

namespace {

void stamp(bool start) {
    Cooldown& state = cooldown();
    const Timestamp now = state.now().now();
    // The stamp only ever moves forward, even if the wall clock is set back.
    if (!state.lastAction || *state.lastAction < now) state.lastAction = now;
    state.lastWasStart = start;
}

}  // namespace

void SupabaseWorkerService::recordAction() { stamp(false); }

void SupabaseWorkerService::recordStart() { stamp(true); }

bool SupabaseWorkerService::retryWhenCooldownEnds(qint64 cooldownSeconds, std::function<void()> retry) {
    Cooldown& state = cooldown();
    if (state.lastWasStart) return false;
    qint64 waitMicros = 0;
    if (cooldownSeconds > 0 && state.lastAction) {
        // The setting is any 64-bit number of seconds; in microseconds it stops at the type's end.
        const qint64 cooldownMicros =
            std::min(cooldownSeconds, std::numeric_limits<qint64>::max() / Timestamp::kMicrosPerSecond) * Timestamp::kMicrosPerSecond;
        waitMicros = std::clamp(cooldownMicros - state.lastAction->microsTo(state.now().now()), qint64(0), cooldownMicros);
    }
    Timers& timers = state.timers ? *state.timers : Timers::system();
    // Rounded up: the whole seconds the cooldown counts have all passed when the retry runs.
    const std::chrono::milliseconds wait((waitMicros + 999) / 1000);
    state.retry = timers.singleShot(wait, [retry = std::move(retry)] {
        // The handle goes first: the retry may be refused again and wait anew.
        const std::unique_ptr<TimerHandle> done = std::move(cooldown().retry);
        retry();
    });
    return true;
}

void SupabaseWorkerService::setCooldownClock(const Clock* clock) { cooldown().clock = clock; }

void SupabaseWorkerService::setCooldownTimers(Timers* timers) { cooldown().timers = timers; }

void SupabaseWorkerService::resetCooldown() {
    cooldown().lastAction.reset();
    cooldown().lastWasStart = false;
    cooldown().retry.reset();
}
