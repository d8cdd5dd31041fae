/*
 * Three chat-model requests share one path: check the input, build a plain-text prompt, await
 * advisorChat, and hand the parsed JSON object to a reader that makes the typed result. The domain
 * prompt and its reader live here, while the two topic requests take prompts, labels and cleaning
 * from their own advisor classes and share one result type. No state is kept between calls; a
 * failure leaves as an exception through the awaited task.
 */
#include "services/openai_advisors.h"

#include "platform/json.h"
#include "services/openai_service.h"
#include "services/topic_coverage_advisor.h"
#include "utils/category_path.h"

#include <stdexcept>

OpenAiAdvisors::OpenAiAdvisors(OpenAiService& openAi) : m_openAi(openAi) {}

QString OpenAiAdvisors::buildDomainPrompt(const QString& labelLanguage, const QString& learningLanguage,
                                          const QString& skill, const QString& topic) {
    // Caller texts are joined with + rather than put in through arg(), so a "%1" inside a topic
    // stays as typed. The empty entry leaves a blank line between the rules and the values.
    const QStringList lines{
        QStringLiteral("Suggest a short, reusable domain label for this deck."),
        QStringLiteral("Return JSON only: {\"domain\":\"...\"}"),
        QStringLiteral("Rules:"),
        QStringLiteral("- Domain should be 2-4 words."),
        QStringLiteral("- Domain should be broader than the topic."),
        QStringLiteral("- Do not repeat the topic in the domain."),
        QStringLiteral("- Use title case."),
        QStringLiteral("- Domain must be written only in the domain label language."),
        QStringLiteral("- Do not use learning-language words unless it matches the domain label language."),
        QStringLiteral("- Prefer broad, reusable categories over niche subtopics."),
        QStringLiteral("- If the topic is a single item, choose its broader family."),
        QString(),
        QStringLiteral("Learning language: ") + learningLanguage,
        QStringLiteral("Domain label language: ") + labelLanguage,
        QStringLiteral("Skill: ") + skill,
        QStringLiteral("Topic: ") + topic,
    };
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> OpenAiAdvisors::readDomain(const Json& reply, const QString& topic) {
    QString domain = json::text(json::at(reply, "domain")).value_or(QString()).trimmed();
    if (!domain.isEmpty()) {
        domain = CategoryPath::normalize(domain);
    }
    // Both sides are compared in normalised form, so a label that differs from the topic only in
    // what normalising removes still counts as the topic repeated. The empty test covers a missing
    // label too.
    if (domain.isEmpty() || domain == CategoryPath::normalize(topic)) {
        return std::nullopt;
    }
    return domain;
}

QCoro::Task<std::optional<QString>> OpenAiAdvisors::suggestDomain(QString labelLanguage, QString learningLanguage,
                                                                  QString skill, QString topic) {
    // The returned key is not used, since chatJson reads it again for the request. The parameters
    // are taken by value because the coroutine still needs them after it suspends; topic is read
    // once the reply is in.
    OpenAiService::requireApiKey();
    const Json reply = co_await m_openAi.advisorChat(kDomainLabel, kDomainSystemMessage, kDomainTemperature,
                                                     buildDomainPrompt(labelLanguage, learningLanguage, skill, topic));
    co_return readDomain(reply, topic);
}

QCoro::Task<TopicAdvisorResult> OpenAiAdvisors::suggestGoalTopics(QStringList existingTopics, QString goalText,
                                                                  StudyGoalType goalType) {
    OpenAiService::requireApiKey();
    const QString goal = goalText.trimmed();
    if (goal.isEmpty()) {
        throw std::runtime_error("Goal is required.");
    }
    // An empty topic list is accepted here, unlike in suggestTopicCoverage, because the goal alone
    // is enough to ask about.
    const QString prompt = GoalTopicAdvisor::buildPrompt(GoalTopicAdvisor::cleanTopics(existingTopics), goal, goalType);
    const Json reply = co_await m_openAi.advisorChat(GoalTopicAdvisor::kLabel, GoalTopicAdvisor::kSystemMessage,
                                                     GoalTopicAdvisor::kTemperature, prompt);
    co_return TopicAdvisorResult::fromJson(reply);
}

QCoro::Task<TopicAdvisorResult> OpenAiAdvisors::suggestTopicCoverage(int count, QStringList dismissedTopics,
                                                                     QStringList existingTopics,
                                                                     std::optional<QString> guidance) {
    OpenAiService::requireApiKey();
    const QStringList existing = GoalTopicAdvisor::cleanTopics(existingTopics);
    // Tested after cleaning, so a list whose entries are all dropped by cleanTopics fails before
    // any request is sent.
    if (existing.isEmpty()) {
        throw std::runtime_error("No master topics to analyze.");
    }
    const QString prompt = TopicCoverageAdvisor::buildPrompt(
        count, TopicCoverageAdvisor::cleanDismissed(dismissedTopics), existing, guidance.value_or(QString()));
    const Json reply = co_await m_openAi.advisorChat(TopicCoverageAdvisor::kLabel, TopicCoverageAdvisor::kSystemMessage,
                                                     TopicCoverageAdvisor::kTemperature, prompt);
    co_return TopicAdvisorResult::fromJson(reply);
}
