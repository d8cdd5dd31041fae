#pragma once
// The advisors of the owner's admin console, on the shared advisor chat call: the command
// planner (a typed instruction into one catalogue command, read by AdminAiCommand::fromJson;
// the console decides what runs), the master-domain label clean-up, and proposals for and an
// assessment of the category hierarchy (given the preset recipes, so the model knows what decks
// can be made).

#include "models/admin_advisor_models.h"
#include "models/admin_ai_models.h"
#include "models/deck_preset.h"
#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

class OpenAiService;

class OpenAiAdminAdvisors {
public:
    // The service belongs to the caller and must outlive this.
    explicit OpenAiAdminAdvisors(OpenAiService& openAi);

    // Throws "Admin instruction is required." for a blank instruction (after the key check) and
    // the command reader's texts unchanged.
    QCoro::Task<AdminAiCommand> planAdminCommand(QString systemContext, QString instruction);
    // Throws "No master domains to normalize." for no stats, and "OpenAI did not return a
    // normalization plan." when the reply has neither usable domains nor usable mappings.
    QCoro::Task<MasterDomainNormalization> normalizeMasterDomains(QList<MasterDomainStat> stats);

    // `count` clamped to 1..20. Throws "Category hierarchy is required." for a blank hierarchy
    // (after the key check); a reply list or entry of the wrong kind fails the whole call.
    QCoro::Task<CategorySuggestionResult> suggestCategoryHierarchy(int count, QString hierarchy,
                                                                   std::optional<QString> guidance,
                                                                   QList<DeckPreset> presets);
    // Throws "OpenAI did not return an assessment." for a reply without a summary.
    QCoro::Task<CategoryAssessmentResult> assessCategoryHierarchy(QString hierarchy, std::optional<QString> guidance,
                                                                  QList<DeckPreset> presets);

    static inline const QString kPlannerLabel = QStringLiteral("OpenAI admin");
    static inline const QString kPlannerSystemMessage =
        QStringLiteral("You are an admin operations planner. Respond with valid JSON only.");
    static constexpr double kPlannerTemperature = 0.2;
    static inline const QString kDomainCleanupLabel = QStringLiteral("OpenAI domain cleanup");
    static inline const QString kDomainCleanupSystemMessage =
        QStringLiteral("You are a taxonomy assistant. Respond with valid JSON only.");
    static constexpr double kDomainCleanupTemperature = 0.2;

    static inline const QString kCategoriesLabel = QStringLiteral("OpenAI categories");
    static inline const QString kCategoriesSystemMessage =
        QStringLiteral("You are a curriculum taxonomy assistant. Respond with valid JSON only.");
    static constexpr double kSuggestTemperature = 0.4;
    static constexpr double kAssessTemperature = 0.3;
    static constexpr int kMaxPresetSummaries = 16;

    // `instruction` already trimmed; every line ends with a line break.
    static QString buildPlannerPrompt(const QString& systemContext, const QString& instruction);
    static QString buildNormalizationPrompt(const QList<MasterDomainStat>& stats);
    static MasterDomainNormalization readNormalization(const Json& reply);

    // One preset as the model sees it: ids, texts, form field keys, styles without templates and
    // the settings that are set.
    static Json presetSummary(const DeckPreset& preset);
    // Empty for no presets; otherwise the summaries of the first 16 presets with an id, as
    // two-space indented JSON ("[]" when none has an id).
    static QString renderPresetSummaries(const QList<DeckPreset>& presets);
    // `hierarchy` already trimmed, `count` already clamped.
    static QString buildSuggestionPrompt(int count, const QString& hierarchy, const std::optional<QString>& guidance,
                                         const QList<DeckPreset>& presets);
    static QString buildAssessmentPrompt(const QString& hierarchy, const std::optional<QString>& guidance,
                                         const QList<DeckPreset>& presets);
    static CategorySuggestionResult readSuggestions(const Json& reply);

private:
    OpenAiService& m_openAi;
};
