#pragma once
// The remote generation worker's state as the worker-control function reports it.

#include "platform/json_fwd.h"

#include <QString>

#include <optional>

enum class WorkerPowerState { running, stopped, absent, unknown };

QString toString(WorkerPowerState state);

struct WorkerStatus {
    WorkerPowerState state = WorkerPowerState::unknown;
    std::optional<QString> region;
    std::optional<int> cpus;
    std::optional<int> memoryMb;
    std::optional<QString> cpuKind;
    std::optional<QString> size;

    // Reads a reply {"status", "machine": {"region", "cpus", "memory_mb", "cpu_kind", "size"}}.
    // An unknown or differently written status (" running") is unknown; a "machine" that is not
    // an object reads as an empty one. Never fails.
    static WorkerStatus fromJson(const Json& reply);

    friend bool operator==(const WorkerStatus&, const WorkerStatus&) = default;
};
