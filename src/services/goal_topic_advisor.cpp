/*
 * Turns the model's loosely shaped reply into tidy records and builds the text that asks for it.
 * Replies pass through TopicAdvisorResult::fromJson, which hands each object in the list to
 * TopicAdvisorSuggestion::fromJson; both read text through trimmedText, so missing or blank fields
 * become empty or are dropped instead of raising an error. For the request, topics go through
 * cleanTopics() first and then into buildPrompt(), which inserts them as they are. Nothing here
 * keeps state between calls.
 */
#include "services/goal_topic_advisor.h"

#include "platform/json.h"

#include <algorithm>

namespace {

QString trimmedText(const Json& value) {
    return json::text(value).value_or(QString()).trimmed();
}

}  // namespace

TopicAdvisorSuggestion TopicAdvisorSuggestion::fromJson(const Json& object) {
    TopicAdvisorSuggestion suggestion;
    suggestion.topic = trimmedText(json::at(object, "topic"));
    suggestion.reason = trimmedText(json::at(object, "reason"));
    const Json& neighbors = json::at(object, "neighbors");
    if (neighbors.is_array()) {
        for (const Json& entry : neighbors) {
            const QString neighbor = trimmedText(entry);
            // Blanks go, but order and repeats stay: ["Verbs ", " ", "Verbs"] gives Verbs twice.
            if (!neighbor.isEmpty()) {
                suggestion.neighbors.append(neighbor);
            }
        }
    }
    return suggestion;
}

TopicAdvisorResult TopicAdvisorResult::fromJson(const Json& object) {
    TopicAdvisorResult result;
    const Json& topics = json::at(object, "topics");
    if (topics.is_array()) {
        for (const Json& entry : topics) {
            if (!entry.is_object()) {
                continue;
            }
            TopicAdvisorSuggestion suggestion = TopicAdvisorSuggestion::fromJson(entry);
            // The suggestion parser accepts an object without a topic, so the rule that a result
            // holds no empty topic is kept here. The number of topics is not checked against the
            // five the prompt asks for.
            if (!suggestion.topic.isEmpty()) {
                result.topics.append(std::move(suggestion));
            }
        }
    }
    const QString summary = trimmedText(json::at(object, "summary"));
    if (!summary.isEmpty()) {
        result.summary = summary;
    }
    return result;
}

QStringList GoalTopicAdvisor::cleanTopics(const QStringList& topics) {
    QStringList cleaned;
    for (const QString& topic : topics) {
        const QString trimmed = topic.trimmed();
        // The comparison is case-sensitive: " Verbs", "verbs" and "Verbs" leave Verbs and verbs.
        if (!trimmed.isEmpty() && !cleaned.contains(trimmed)) {
            cleaned.append(trimmed);
        }
    }
    // Stable, so topics that differ only in case keep their input order and the same input gives
    // the same prompt.
    std::stable_sort(cleaned.begin(), cleaned.end(), [](const QString& a, const QString& b) {
        return a.toLower() < b.toLower();
    });
    return cleaned;
}

// The keys in the sample shape are the ones the fromJson functions read, so change both together.
// The goal type decides its own line and two lines of guidance; whatever is not Language gets the
// subject wording.
QString GoalTopicAdvisor::buildPrompt(const QStringList& existingTopics, const QString& goal,
                                      StudyGoalType goalType) {
    const bool language = goalType == StudyGoalType::Language;
    QStringList lines;
    lines << QStringLiteral("Goal: ") + goal;
    lines << (language ? QStringLiteral("Goal type: Language learning") : QStringLiteral("Goal type: Subject study"));
    lines << QString();
    lines << QStringLiteral("Return JSON with this shape:");
    lines << QStringLiteral("{");
    lines << QStringLiteral("  \"summary\": \"one short paragraph\",");
    lines << QStringLiteral("  \"topics\": [");
    lines << QStringLiteral("    {");
    lines << QStringLiteral("      \"topic\": \"Topic name\",");
    lines << QStringLiteral("      \"reason\": \"Why this helps the goal\",");
    lines << QStringLiteral("      \"neighbors\": [\"Closest existing topics\"]");
    lines << QStringLiteral("    }");
    lines << QStringLiteral("  ]");
    lines << QStringLiteral("}");
    lines << QString();
    lines << QStringLiteral("Provide exactly 5 topics.");
    lines << QStringLiteral("Topics must be in English and use title case.");
    lines << QStringLiteral("Avoid duplicates or near-duplicates.");
    lines << QStringLiteral("Do not include categories or language names in the topic.");
    if (language) {
        lines << QStringLiteral("Focus on vocabulary/grammar subtopics that expand language learning coverage.");
        lines << QStringLiteral("Assume decks are bilingual flashcards.");
    } else {
        lines << QStringLiteral("Focus on subtopics suitable for term-definition study decks.");
        lines << QStringLiteral("Avoid trivia; prefer structured study topics.");
    }
    lines << QString();
    if (existingTopics.isEmpty()) {
        lines << QStringLiteral("Existing topics: none.");
    } else {
        lines << QStringLiteral("Existing topics (%1):").arg(existingTopics.size());
        for (const QString& topic : existingTopics) {
            lines << QStringLiteral("- ") + topic;
        }
    }
    // join() only puts breaks between lines; the added one ends the last.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
