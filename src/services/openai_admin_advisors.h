#pragma once
// The advisors of the owner's admin console, on the shared advisor chat call: the command
// planner (a typed instruction into one catalogue command, read by AdminAiCommand::fromJson;
// the console decides what runs), and the master-domain label clean-up.

#include "models/admin_advisor_models.h"
#include "models/admin_ai_models.h"
#include "platform/json.h"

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

    static inline const QString kPlannerLabel = QStringLiteral("OpenAI admin");
    static inline const QString kPlannerSystemMessage =
        QStringLiteral("You are an admin operations planner. Respond with valid JSON only.");
    static constexpr double kPlannerTemperature = 0.2;
    static inline const QString kDomainCleanupLabel = QStringLiteral("OpenAI domain cleanup");
    static inline const QString kDomainCleanupSystemMessage =
        QStringLiteral("You are a taxonomy assistant. Respond with valid JSON only.");
    static constexpr double kDomainCleanupTemperature = 0.2;

    // `instruction` already trimmed; every line ends with a line break.
    static QString buildPlannerPrompt(const QString& systemContext, const QString& instruction);
    static QString buildNormalizationPrompt(const QList<MasterDomainStat>& stats);
    static MasterDomainNormalization readNormalization(const Json& reply);

private:
    OpenAiService& m_openAi;
};
