#include "services/supabase_worker_service.h"

#include "platform/clock.h"
#include "services/function_session.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_functions.h"

#include <optional>
#include <stdexcept>

namespace {

struct Cooldown {
    const Clock* clock = nullptr;
    std::optional<Timestamp> lastAction;

    const Clock& now() const { return clock ? *clock : Clock::system(); }
};

Cooldown& cooldown() {
    static Cooldown state;
    return state;
}

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// The text of a reply's non-null "error" value, read as the functions client reads refusals.
QString errorText(const Json& error) {
    Json reply = Json::object();
    reply["error"] = error;
    return FunctionsError::replyText(reply).value_or(json::text(error).value_or(QString()));
}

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
    if (!error.is_null()) fail(errorText(error));
    co_return WorkerStatus::fromJson(data);
}

bool SupabaseWorkerService::canTriggerAction(int cooldownSeconds) {
    if (cooldownSeconds <= 0) return true;
    const Cooldown& state = cooldown();
    if (!state.lastAction) return true;
    const qint64 elapsedSeconds = state.lastAction->microsTo(state.now().now()) / Timestamp::kMicrosPerSecond;
    return elapsedSeconds >= cooldownSeconds;
}

void SupabaseWorkerService::recordAction() {
    Cooldown& state = cooldown();
    const Timestamp now = state.now().now();
    // The stamp only ever moves forward, even if the wall clock is set back.
    if (!state.lastAction || *state.lastAction < now) state.lastAction = now;
}

void SupabaseWorkerService::setCooldownClock(const Clock* clock) { cooldown().clock = clock; }

void SupabaseWorkerService::resetCooldown() { cooldown().lastAction.reset(); }
