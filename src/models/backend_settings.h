#pragma once
// The backend and worker settings carried by the server-side settings row, decoded with their
// built-in defaults. No field is nullable: a missing or unreadable column takes its default.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>
#include <QStringList>

#include <optional>

struct BackendSettings {
    bool allowUserBackendGeneration = false;
    bool forceBackendGeneration = false;
    bool backendGenerationDisabled = false;
    bool audioGenerationDisabled = false;
    bool backendWorkerControlDisabled = false;
    bool masterLanguageBackfillEnabled = false;
    bool masterLanguageBackfillAuto = false;
    bool masterLanguageBackfillAudio = false;
    QStringList masterLanguageTargets;
    bool autoManageWorker = false;
    bool workerStartOnQueue = true;
    int workerMinInstances = 0;
    int workerMaxInstances = 1;
    int workerIdleShutdownMinutes = 5;
    int workerCooldownSeconds = 60;
    int workerMaxParallelJobs = 1;
    int workerMaxInflightImages = 2;
    int workerMaxInflightAudio = 2;
    int workerMaxInflightText = 1;
    int workerMaxInflightRequestsTotal = 4;

    // The fields a copyWith replaces; a field left empty keeps its value. Written with designated
    // initialisers: settings.copyWith({.workerCooldownSeconds = 30}).
    struct Changes {
        std::optional<bool> allowUserBackendGeneration = std::nullopt;
        std::optional<bool> forceBackendGeneration = std::nullopt;
        std::optional<bool> backendGenerationDisabled = std::nullopt;
        std::optional<bool> audioGenerationDisabled = std::nullopt;
        std::optional<bool> backendWorkerControlDisabled = std::nullopt;
        std::optional<bool> masterLanguageBackfillEnabled = std::nullopt;
        std::optional<bool> masterLanguageBackfillAuto = std::nullopt;
        std::optional<bool> masterLanguageBackfillAudio = std::nullopt;
        std::optional<QStringList> masterLanguageTargets = std::nullopt;
        std::optional<bool> autoManageWorker = std::nullopt;
        std::optional<bool> workerStartOnQueue = std::nullopt;
        std::optional<int> workerMinInstances = std::nullopt;
        std::optional<int> workerMaxInstances = std::nullopt;
        std::optional<int> workerIdleShutdownMinutes = std::nullopt;
        std::optional<int> workerCooldownSeconds = std::nullopt;
        std::optional<int> workerMaxParallelJobs = std::nullopt;
        std::optional<int> workerMaxInflightImages = std::nullopt;
        std::optional<int> workerMaxInflightAudio = std::nullopt;
        std::optional<int> workerMaxInflightText = std::nullopt;
        std::optional<int> workerMaxInflightRequestsTotal = std::nullopt;
    };

    // The 20 column names in field order: the order of every select list and payload.
    static const QStringList& columns();
    // The columns joined by ", ", as a select list.
    static QString selectList();

    // Decodes a row (an object from column name to value). Never fails.
    static BackendSettings fromRow(const Json& row);
    // The 20 columns in order, then "updated_at" (UTC, ISO-8601 with "Z").
    Json toPayload(Timestamp updatedAt = Timestamp::nowUtc()) const;
    BackendSettings copyWith(const Changes& changes) const;

    friend bool operator==(const BackendSettings&, const BackendSettings&) = default;

    // The row readers. A flag is true for a boolean true, a number other than 0, or the text
    // "true", "1" or "yes" in any case (not trimmed); anything else is false.
    static bool readFlag(const Json& value);
    // Like readFlag, but a missing or null column is true.
    static bool readFlagWithDefault(const Json& value);
    static int readInt(const Json& value, int fallback);
    static QStringList readStringList(const Json& value);
};
