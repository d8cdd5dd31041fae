#pragma once
// One running generation as the shell's progress card lists it.

#include "models/generation_progress.h"

#include <QString>

#include <optional>

struct GenerationTaskSnapshot {
    QString id{};  // "local" for the local generation, else the backend job id
    std::optional<QString> topic{};
    GenerationProgress progress{};
    bool isRemote = false;

    friend bool operator==(const GenerationTaskSnapshot&, const GenerationTaskSnapshot&) = default;
};
