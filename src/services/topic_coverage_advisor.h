#pragma once
// The prompt of the admin console's topic coverage advisor: new language-learning deck topics
// given the catalogue's existing topics, the ones the owner dismissed and optional guidance.

#include <QString>
#include <QStringList>

class TopicCoverageAdvisor {
public:
    TopicCoverageAdvisor() = delete;

    static inline const QString kLabel = QStringLiteral("OpenAI topics");
    static inline const QString kSystemMessage =
        QStringLiteral("You are a curriculum coverage advisor. Respond with valid JSON only.");
    static constexpr double kTemperature = 0.35;
    // Longer lists are cut to keep the prompt small; the model is told so.
    static constexpr qsizetype kListedTopicLimit = 240;

    // Dismissed topics trimmed, blanks dropped, order and repeats kept.
    static QStringList cleanDismissed(const QStringList& dismissed);

    // The user message for cleaned, non-empty existing topics; every line ends with a line break.
    static QString buildPrompt(int count, const QStringList& dismissedTopics, const QStringList& existingTopics,
                               const QString& guidance);
};
