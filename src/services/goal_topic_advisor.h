#pragma once
// The topic advisors' shared reply records and the prompt of the goal topic advisor, which asks
// the model for five deck topics that widen a learner's study goal.

#include "models/study_goal.h"
#include "platform/json_fwd.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct TopicAdvisorSuggestion {
    QString topic{};             // never empty in a result
    QString reason{};            // may be empty
    QStringList neighbors{};     // the closest existing topics; entries never empty

    // "topic" and "reason" as trimmed text (empty when missing); "neighbors" as trimmed texts of
    // every present entry, blanks dropped, when it is a list.
    static TopicAdvisorSuggestion fromJson(const Json& object);

    friend bool operator==(const TopicAdvisorSuggestion&, const TopicAdvisorSuggestion&) = default;
};

struct TopicAdvisorResult {
    std::optional<QString> summary{};  // trimmed; none when missing or blank
    QList<TopicAdvisorSuggestion> topics{};

    // Object entries of "topics" only, suggestions without a topic dropped; a "topics" that is
    // not a list gives no suggestions.
    static TopicAdvisorResult fromJson(const Json& object);

    friend bool operator==(const TopicAdvisorResult&, const TopicAdvisorResult&) = default;
};

class GoalTopicAdvisor {
public:
    GoalTopicAdvisor() = delete;

    static inline const QString kLabel = QStringLiteral("OpenAI topics");
    static inline const QString kSystemMessage =
        QStringLiteral("You are a study goal expansion assistant. Respond with valid JSON only.");
    static constexpr double kTemperature = 0.4;

    // Trimmed, blanks dropped, exact repeats dropped, sorted by the lower-cased text (UTF-16 code
    // units). Both topic advisors clean the learner's or the catalogue's topics this way.
    static QStringList cleanTopics(const QStringList& topics);

    // The user message for a trimmed, non-empty goal and already cleaned topics; every line ends
    // with a line break.
    static QString buildPrompt(const QStringList& existingTopics, const QString& goal, StudyGoalType goalType);
};
