/*
 * Reads the worker's reply into a WorkerStatus and names its power states. fromJson settles the
 * state before the machine details, so a reply without a usable machine still carries its state.
 */
#include "models/worker_status.h"

#include "platform/json.h"

#include <limits>

namespace {

std::optional<int> readInt(const Json& value) {
    const auto v = json::integer(value);
    // Out-of-range numbers give none instead of being mangled by the cast: a count of 3000000000
    // reads as unset.
    if (!v || *v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()) return std::nullopt;
    return int(*v);
}

}  // namespace

QString toString(WorkerPowerState state) {
    switch (state) {
    case WorkerPowerState::running: return QStringLiteral("running");
    case WorkerPowerState::stopped: return QStringLiteral("stopped");
    case WorkerPowerState::absent: return QStringLiteral("absent");
    case WorkerPowerState::unknown: break;
    }
    return QStringLiteral("unknown");
}

WorkerStatus WorkerStatus::fromJson(const Json& reply) {
    WorkerStatus status;
    // Lower-cased but not trimmed, so "Running" matches. A word that matches nothing leaves the
    // member's default state in place.
    const QString word = json::text(json::at(reply, "status")).value_or(QString()).toLower();
    if (word == QLatin1String("running")) status.state = WorkerPowerState::running;
    else if (word == QLatin1String("stopped")) status.state = WorkerPowerState::stopped;
    else if (word == QLatin1String("absent")) status.state = WorkerPowerState::absent;

    const Json& machine = json::at(reply, "machine");
    if (!machine.is_object()) return status;
    status.region = json::text(json::at(machine, "region"));
    status.cpus = readInt(json::at(machine, "cpus"));
    status.memoryMb = readInt(json::at(machine, "memory_mb"));
    status.cpuKind = json::text(json::at(machine, "cpu_kind"));
    status.size = json::text(json::at(machine, "size"));
    return status;
}
