#pragma once
// The run-progress queue: the console's list of planned topics that are to become public catalogue
// decks, one task per topic, and the backend run that hands every waiting task to the worker.
// Also how a task's generation settings are resolved from its overrides, the chosen preset and
// the console's defaults, and the two requests built from them (local and backend).

#include "models/deck_preset.h"
#include "models/deck_request.h"
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "screens/admin/planner_shared.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AdminRunServices;
class AppState;
class GenerationJobWatch;
struct GenerationJobUpdate;
struct OpenAiCostEstimate;

enum class AdminTaskStatus { pending, queued, running, uploading, complete, failed, skipped, paused };

struct AdminTopicTask {
    QString topic;
    QString category;  // as the entry gave it, not normalised; may be empty
    std::optional<QString> presetId;
    std::optional<QString> styleId;
    std::optional<qint64> cardCount;
    std::optional<qint64> batchGridSize;
    std::optional<qint64> batchCount;
    std::optional<bool> batchMode;
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<QString> difficulty;
    AdminTaskStatus status = AdminTaskStatus::pending;
    std::optional<QString> backendJobId;

    static AdminTopicTask fromEntry(const TopicPlanEntry& entry, const QString& category, AdminTaskStatus status);
};

// The console's generation defaults and the texts without an input field that runs read.
struct AdminGenerationDefaults {
    bool generateImages = true;
    bool generateAudio = true;
    bool batchImageMode = false;
    qint64 batchGridSize = 5;
    double batchCount = 1.0;
    double cardCount = 12.0;
    std::optional<QString> selectedPresetId;
    std::optional<QString> selectedStyleId;
    QString language = QStringLiteral("English");
    QString answerLanguage = QStringLiteral("English");
    QString categoryBase;
    QString focus;
    QString imageStyle;
    QString voiceId;
};

struct ResolvedTaskSettings {
    std::optional<DeckPreset> preset;
    std::optional<DeckPresetStyle> style;
    bool generateImages = false;
    bool generateAudio = false;
    bool batchMode = false;
    qint64 batchGridSize = 2;  // 2..10
    qint64 batchCount = 1;     // 1..10
    qint64 cardCount = 1;      // 1..25
    qint64 totalCards = 1;     // the cards one generation produces
    QString difficulty;
    bool languagePair = false;
    QString language;
    QString answerLanguage;
    QString focus;       // may be empty
    QString imageStyle;  // may be empty
    QString voiceId;     // may be empty
};

namespace runprogress {
ResolvedTaskSettings resolveTaskSettings(const AdminTopicTask& task, const AdminGenerationDefaults& defaults,
                                         const QList<DeckPreset>& presets, bool audioGenerationDisabled);
bool shouldAutoSkillCategory(const std::optional<DeckPreset>& preset, bool languagePair);
DeckRequest buildRequestForTask(const AdminTopicTask& task, const ResolvedTaskSettings& settings);
// Every key present, none as null, in the worker's fixed order; "category" from the request.
Json buildBackendRequestFromRequest(const DeckRequest& request, const ResolvedTaskSettings& settings);
Json buildBackendRequestForTask(const AdminTopicTask& task, const ResolvedTaskSettings& settings);
// The token batches and the rounded cost the backend run adds to a request.
void addEstimate(Json& request, const OpenAiCostEstimate& estimate);
}  // namespace runprogress

class RunProgressQueue final : public QObject {
    Q_OBJECT
public:
    // What the queue reads of the console at the moment it needs it.
    struct Console {
        std::function<AdminGenerationDefaults()> defaults;
        std::function<QList<DeckPreset>()> presets;
        std::function<QSet<QString>()> catalogLookup;
        // The topic plan text parsed (with the normalised category base as fallback).
        std::function<QList<TopicPlanEntry>()> topicPlan;
    };

    RunProgressQueue(AdminRunServices& services, AppState* appState, Console console, QObject* parent = nullptr);
    ~RunProgressQueue() override;

    const QList<AdminTopicTask>& tasks() const { return m_tasks; }
    bool runActive() const { return m_runActive; }
    void setRunActive(bool active);
    void setStatus(qsizetype index, AdminTaskStatus status);
    ResolvedTaskSettings resolve(const AdminTopicTask& task) const;
    AdminGenerationDefaults defaults() const { return m_console.defaults(); }

    // Adds the entries not yet queued; answers how many tasks were added (0 while a run is active).
    int addTopicEntries(const QList<TopicPlanEntry>& entries);
    // When the list is empty, fills it from the topic plan; false (with the message) when that
    // has nothing either.
    bool ensureTasks();

    // Enqueues every waiting task as a backend job, in order, and follows each job.
    QCoro::Task<> queueBackendGeneration();
    void watchBackendJob(const QString& jobId, qsizetype index);
    bool isWatching(const QString& jobId) const { return m_watches.contains(jobId); }

    AdminRunServices& services() const { return m_services; }
    AppState* appState() const { return m_appState; }
    LifetimeToken::Guard guard() const { return m_lifetime.guard(); }

signals:
    void message(const QString& text);
    void changed();

private:
    void applyUpdate(const GenerationJobUpdate& update, qsizetype index);
    void stopWatching(const QString& jobId);

    LifetimeToken m_lifetime;
    AdminRunServices& m_services;
    AppState* m_appState;
    Console m_console;
    QList<AdminTopicTask> m_tasks;
    bool m_runActive = false;
    QHash<QString, GenerationJobWatch*> m_watches;
};
