#pragma once
// The small chat-model advisors that ride on the OpenAI client: a domain label for a generated
// deck, deck topics that widen a study goal, and new topics for the catalogue's coverage. Each
// is one JSON-object chat completion (OpenAiService::advisorChat) that checks the key first,
// then its own input, and words provider failures with its own label.

#include "models/study_goal.h"
#include "services/goal_topic_advisor.h"

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <optional>

class OpenAiService;

class OpenAiAdvisors {
public:
    // The service (and the HTTP client under it) belongs to the caller and must outlive this.
    explicit OpenAiAdvisors(OpenAiService& openAi);

    // A short, broad label (normalised as a category path) to file a deck under, written in the
    // label language; none when the model gives nothing usable or just the topic back.
    QCoro::Task<std::optional<QString>> suggestDomain(QString labelLanguage, QString learningLanguage, QString skill,
                                                      QString topic);

    // Five topics that widen a study goal beyond the learner's existing topics.
    // Throws "Goal is required." for a blank goal (after the key check).
    QCoro::Task<TopicAdvisorResult> suggestGoalTopics(QStringList existingTopics, QString goalText,
                                                      StudyGoalType goalType);

    // `count` new language-learning topics for the catalogue. `count` goes into the prompt as it
    // is. Throws "No master topics to analyze." when no existing topic is left after cleaning.
    QCoro::Task<TopicAdvisorResult> suggestTopicCoverage(int count, QStringList dismissedTopics,
                                                         QStringList existingTopics,
                                                         std::optional<QString> guidance = std::nullopt);

    static inline const QString kDomainLabel = QStringLiteral("OpenAI domain");
    static inline const QString kDomainSystemMessage =
        QStringLiteral("You are a taxonomy assistant. Respond with valid JSON only.");
    static constexpr double kDomainTemperature = 0.2;

    // Sixteen lines joined by line breaks, without a final one.
    static QString buildDomainPrompt(const QString& labelLanguage, const QString& learningLanguage,
                                     const QString& skill, const QString& topic);
    // The reply's "domain" trimmed and normalised; none when empty or equal to the normalised topic.
    static std::optional<QString> readDomain(const Json& reply, const QString& topic);

private:
    OpenAiService& m_openAi;
};
