#pragma once
// The backend and worker settings carried by the server-side settings row, decoded with their
// built-in defaults. No field is nullable: a missing or unreadable column takes its default. The
// worker numbers are 64-bit whole numbers, as their columns are.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>
#include <QtGlobal>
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
    qint64 workerMinInstances = 0;
    qint64 workerMaxInstances = 1;
    qint64 workerIdleShutdownMinutes = 5;
    qint64 workerCooldownSeconds = 60;
    qint64 workerMaxParallelJobs = 1;
    qint64 workerMaxInflightImages = 2;
    qint64 workerMaxInflightAudio = 2;
    qint64 workerMaxInflightText = 1;
    qint64 workerMaxInflightRequestsTotal = 4;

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
        std::optional<qint64> workerMinInstances = std::nullopt;
        std::optional<qint64> workerMaxInstances = std::nullopt;
        std::optional<qint64> workerIdleShutdownMinutes = std::nullopt;
        std::optional<qint64> workerCooldownSeconds = std::nullopt;
        std::optional<qint64> workerMaxParallelJobs = std::nullopt;
        std::optional<qint64> workerMaxInflightImages = std::nullopt;
        std::optional<qint64> workerMaxInflightAudio = std::nullopt;
        std::optional<qint64> workerMaxInflightText = std::nullopt;
        std::optional<qint64> workerMaxInflightRequestsTotal = std::nullopt;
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
    // A whole number (a fraction cut toward zero, or trimmed text); the fallback for anything else,
    // a number past the 64-bit range included.
    static qint64 readInt(const Json& value, qint64 fallback);
    static QStringList readStringList(const Json& value);
};
