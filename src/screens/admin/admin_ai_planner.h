#pragma once
// The admin planner: the system context sent with an owner's typed task, and the resolution of the
// model's command against the loaded catalogue into a plan (matched decks, topic entries,
// expansion amounts, audit totals) with the texts of its card and approval dialog.

#include "models/admin_ai_models.h"
#include "models/deck_preset.h"
#include "models/deck_summary.h"
#include "platform/async.h"
#include "screens/admin/planner_shared.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

struct AdminAiExpansionPlan {
    DeckSummary deck;
    qint64 addCards = 0;  // above 0
    std::optional<qint64> targetTotal;
};

struct AdminAiAuditPlan {
    qint64 totalCards = 0;
    double confidenceThreshold = 0.6;  // 0..1
    std::optional<qint64> maxCards;
    std::optional<QString> criteria;
};

struct AdminAiAuditMismatch {
    QString deckId;
    QString topic;
    QString category;  // may be empty
    QString cardId;
    QString question;
    QString answer;
    double confidence = 0.0;
    QString reason;
};

struct AdminAiPlan {
    AdminAiCommand command;
    QList<DeckSummary> targetDecks;
    QList<TopicPlanEntry> topicEntries;
    QList<AdminAiExpansionPlan> expansions;
    std::optional<AdminAiAuditPlan> audit;
};

// What the planner section shows and the executor changes.
struct AdminAiState {
    bool loading = false;
    bool executing = false;
    std::optional<QString> error;
    std::optional<AdminAiPlan> plan;
    qint64 progress = 0;
    bool regenerationReady = false;
    QList<AdminAiAuditMismatch> mismatches;
};

namespace adminplanner {

QString presetSummary(const QList<DeckPreset>& presets);
QString buildContext(const QList<DeckSummary>& decks, const QList<DeckPreset>& presets);

std::optional<QString> resolvePresetId(const QList<DeckPreset>& presets, const std::optional<QString>& idOrTitle);
std::optional<QString> resolveStyleIdForPreset(const std::optional<DeckPreset>& preset,
                                               const std::optional<QString>& idOrTitle);

// Throws with one line when the command cannot be resolved (a negative maximum card count).
AdminAiPlan buildPlan(const AdminAiCommand& command, const QList<DeckSummary>& decks, const QList<DeckPreset>& presets,
                      const std::optional<QString>& selectedPresetId);
// "No decks match this command." for a delete, expand or audit that found nothing.
std::optional<QString> noMatchError(const AdminAiPlan& plan);

QString actionLabel(const AdminAiCommand& command, bool regenerationReady);
qint64 planCount(const AdminAiPlan& plan, const AdminAiState& state);
QStringList detailChips(const AdminAiPlan& plan, const AdminAiState& state);
QString sampleTargets(const AdminAiPlan& plan);
QString approvalText(const AdminAiPlan& plan, const AdminAiState& state);
// The progress line under a running plan: "Processing 2/5".
QString progressLine(const AdminAiPlan& plan, const AdminAiState& state);
QString mismatchTitle(const AdminAiAuditMismatch& mismatch);
QString mismatchPlace(const AdminAiAuditMismatch& mismatch);

}  // namespace adminplanner

class AdminRunServices;

// Plans a typed task: checks the preconditions, loads the catalogue when it is empty, asks the
// model for a command and resolves it into the plan the section shows.
class AdminAiPlanner final : public QObject {
    Q_OBJECT
public:
    struct Console {
        std::function<QList<DeckSummary>()> catalogDecks;
        std::function<bool()> catalogLoading;
        std::function<QCoro::Task<>()> loadCatalog;
        std::function<QList<DeckPreset>()> presets;
        std::function<std::optional<QString>()> selectedPresetId;
        std::function<bool()> hasOpenAiKey;
    };

    AdminAiPlanner(AdminAiState& state, AdminRunServices& services, Console console, QObject* parent = nullptr);
    ~AdminAiPlanner() override;

    QCoro::Task<> plan(QString task);
    // "Clear": no plan, no error, no mismatches.
    void clear();

signals:
    void message(const QString& text);
    void changed();

private:
    LifetimeToken m_lifetime;
    AdminAiState& m_state;
    AdminRunServices& m_services;
    Console m_console;
};
