#include "models/backend_settings.h"

#include "platform/json.h"

#include <QRegularExpression>

#include <limits>

bool BackendSettings::readFlag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    const auto t = json::text(value);
    if (!t) return false;
    const QString word = t->toLower();
    return word == QLatin1String("true") || word == QLatin1String("1") || word == QLatin1String("yes");
}

bool BackendSettings::readFlagWithDefault(const Json& value) {
    if (value.is_null() || value.is_discarded()) return true;
    return readFlag(value);
}

qint64 BackendSettings::readInt(const Json& value, qint64 fallback) {
    // An unsigned number past the signed range has no 64-bit value to give.
    if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max())) return fallback;
    return json::integer(value).value_or(fallback);
}

QStringList BackendSettings::readStringList(const Json& value) {
    QStringList out;
    if (value.is_null() || value.is_discarded()) return out;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (auto t = json::nonBlankText(element)) out.append(*t);
        }
        return out;
    }
    const auto t = json::text(value);
    if (!t) return out;
    static const QRegularExpression separators(QStringLiteral("[,\\r\\n]"));
    for (const QString& part : t->split(separators)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) out.append(trimmed);
    }
    return out;
}

const QStringList& BackendSettings::columns() {
    static const QStringList names{
        QStringLiteral("allow_user_backend_generation"),
        QStringLiteral("force_backend_generation"),
        QStringLiteral("backend_generation_disabled"),
        QStringLiteral("audio_generation_disabled"),
        QStringLiteral("backend_worker_control_disabled"),
        QStringLiteral("master_language_backfill_enabled"),
        QStringLiteral("master_language_backfill_auto"),
        QStringLiteral("master_language_backfill_audio"),
        QStringLiteral("master_language_targets"),
        QStringLiteral("auto_manage_worker"),
        QStringLiteral("worker_start_on_queue"),
        QStringLiteral("worker_min_instances"),
        QStringLiteral("worker_max_instances"),
        QStringLiteral("worker_idle_shutdown_minutes"),
        QStringLiteral("worker_cooldown_seconds"),
        QStringLiteral("worker_max_parallel_jobs"),
        QStringLiteral("worker_max_inflight_images"),
        QStringLiteral("worker_max_inflight_audio"),
        QStringLiteral("worker_max_inflight_text"),
        QStringLiteral("worker_max_inflight_requests_total"),
    };
    return names;
}

QString BackendSettings::selectList() { return columns().join(QStringLiteral(", ")); }

BackendSettings BackendSettings::fromRow(const Json& row) {
    auto col = [&row](const char* name) -> const Json& { return json::at(row, name); };
    const BackendSettings d;
    BackendSettings s;
    s.allowUserBackendGeneration = readFlag(col("allow_user_backend_generation"));
    s.forceBackendGeneration = readFlag(col("force_backend_generation"));
    s.backendGenerationDisabled = readFlag(col("backend_generation_disabled"));
    s.audioGenerationDisabled = readFlag(col("audio_generation_disabled"));
    s.backendWorkerControlDisabled = readFlag(col("backend_worker_control_disabled"));
    s.masterLanguageBackfillEnabled = readFlag(col("master_language_backfill_enabled"));
    s.masterLanguageBackfillAuto = readFlag(col("master_language_backfill_auto"));
    s.masterLanguageBackfillAudio = readFlag(col("master_language_backfill_audio"));
    s.masterLanguageTargets = readStringList(col("master_language_targets"));
    s.autoManageWorker = readFlag(col("auto_manage_worker"));
    s.workerStartOnQueue = readFlagWithDefault(col("worker_start_on_queue"));
    s.workerMinInstances = readInt(col("worker_min_instances"), d.workerMinInstances);
    s.workerMaxInstances = readInt(col("worker_max_instances"), d.workerMaxInstances);
    s.workerIdleShutdownMinutes = readInt(col("worker_idle_shutdown_minutes"), d.workerIdleShutdownMinutes);
    s.workerCooldownSeconds = readInt(col("worker_cooldown_seconds"), d.workerCooldownSeconds);
    s.workerMaxParallelJobs = readInt(col("worker_max_parallel_jobs"), d.workerMaxParallelJobs);
    s.workerMaxInflightImages = readInt(col("worker_max_inflight_images"), d.workerMaxInflightImages);
    s.workerMaxInflightAudio = readInt(col("worker_max_inflight_audio"), d.workerMaxInflightAudio);
    s.workerMaxInflightText = readInt(col("worker_max_inflight_text"), d.workerMaxInflightText);
    s.workerMaxInflightRequestsTotal =
        readInt(col("worker_max_inflight_requests_total"), d.workerMaxInflightRequestsTotal);
    return s;
}

Json BackendSettings::toPayload(Timestamp updatedAt) const {
    Json targets = Json::array();
    for (const QString& t : masterLanguageTargets) targets.push_back(t);
    Json p = Json::object();
    p["allow_user_backend_generation"] = allowUserBackendGeneration;
    p["force_backend_generation"] = forceBackendGeneration;
    p["backend_generation_disabled"] = backendGenerationDisabled;
    p["audio_generation_disabled"] = audioGenerationDisabled;
    p["backend_worker_control_disabled"] = backendWorkerControlDisabled;
    p["master_language_backfill_enabled"] = masterLanguageBackfillEnabled;
    p["master_language_backfill_auto"] = masterLanguageBackfillAuto;
    p["master_language_backfill_audio"] = masterLanguageBackfillAudio;
    p["master_language_targets"] = std::move(targets);
    p["auto_manage_worker"] = autoManageWorker;
    p["worker_start_on_queue"] = workerStartOnQueue;
    p["worker_min_instances"] = workerMinInstances;
    p["worker_max_instances"] = workerMaxInstances;
    p["worker_idle_shutdown_minutes"] = workerIdleShutdownMinutes;
    p["worker_cooldown_seconds"] = workerCooldownSeconds;
    p["worker_max_parallel_jobs"] = workerMaxParallelJobs;
    p["worker_max_inflight_images"] = workerMaxInflightImages;
    p["worker_max_inflight_audio"] = workerMaxInflightAudio;
    p["worker_max_inflight_text"] = workerMaxInflightText;
    p["worker_max_inflight_requests_total"] = workerMaxInflightRequestsTotal;
    p["updated_at"] = updatedAt.toUtc().toIso();
    return p;
}

BackendSettings BackendSettings::copyWith(const Changes& c) const {
    BackendSettings s = *this;
    auto take = [](auto& field, const auto& change) {
        if (change) field = *change;
    };
    take(s.allowUserBackendGeneration, c.allowUserBackendGeneration);
    take(s.forceBackendGeneration, c.forceBackendGeneration);
    take(s.backendGenerationDisabled, c.backendGenerationDisabled);
    take(s.audioGenerationDisabled, c.audioGenerationDisabled);
    take(s.backendWorkerControlDisabled, c.backendWorkerControlDisabled);
    take(s.masterLanguageBackfillEnabled, c.masterLanguageBackfillEnabled);
    take(s.masterLanguageBackfillAuto, c.masterLanguageBackfillAuto);
    take(s.masterLanguageBackfillAudio, c.masterLanguageBackfillAudio);
    take(s.masterLanguageTargets, c.masterLanguageTargets);
    take(s.autoManageWorker, c.autoManageWorker);
    take(s.workerStartOnQueue, c.workerStartOnQueue);
    take(s.workerMinInstances, c.workerMinInstances);
    take(s.workerMaxInstances, c.workerMaxInstances);
    take(s.workerIdleShutdownMinutes, c.workerIdleShutdownMinutes);
    take(s.workerCooldownSeconds, c.workerCooldownSeconds);
    take(s.workerMaxParallelJobs, c.workerMaxParallelJobs);
    take(s.workerMaxInflightImages, c.workerMaxInflightImages);
    take(s.workerMaxInflightAudio, c.workerMaxInflightAudio);
    take(s.workerMaxInflightText, c.workerMaxInflightText);
    take(s.workerMaxInflightRequestsTotal, c.workerMaxInflightRequestsTotal);
    return s;
}
