#pragma once
// The records of the backend job queue as the client observes them.

#include "models/generation_progress.h"
#include "platform/json_fwd.h"

#include <QString>
#include <QStringView>

#include <optional>

enum class GenerationJobStatus { Queued, Running, Completed, Failed, Canceled };

// "queued", "running", "completed", "failed", "canceled".
QString toString(GenerationJobStatus status);
// Trimmed, any case; anything unknown, "cancelled" and a missing value included, is queued.
GenerationJobStatus parseGenerationJobStatus(QStringView text);
GenerationJobStatus parseGenerationJobStatus(const std::optional<QString>& text);
// Completed, failed and canceled jobs never change again.
bool isTerminal(GenerationJobStatus status);

// The worker's progress object: lenient integers, a stage word, and the stage's label for a
// missing message.
GenerationProgress generationProgressFromJson(const Json& object);

// One observed state of a job.
struct GenerationJobUpdate {
    QString id{};
    GenerationJobStatus status = GenerationJobStatus::Queued;
    std::optional<GenerationProgress> progress{};  // none when the row's "progress" is not an object
    std::optional<QString> error{};
    std::optional<QString> resultDeckId{};
    std::optional<QString> topic{};  // the request's "topic", trimmed; none when blank
    std::optional<QString> jobType{};

    // Reads one queue row; `fallbackId` is used when the row carries no id.
    static GenerationJobUpdate fromRow(const Json& row, const QString& fallbackId);

    friend bool operator==(const GenerationJobUpdate&, const GenerationJobUpdate&) = default;
};

// What listeners learn when a backend job has ended.
struct RemoteJobNotice {
    GenerationJobStatus status = GenerationJobStatus::Queued;
    std::optional<QString> resultDeckId{};
    std::optional<QString> jobType{};

    friend bool operator==(const RemoteJobNotice&, const RemoteJobNotice&) = default;
};
