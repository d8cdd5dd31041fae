/*
 * Assembles the user message that asks a model for new deck topics, as a list of lines joined at
 * the end. Fixed instructions and the JSON shape come first, then the existing topics, then the
 * dismissed topics and guidance when there are any. buildPrompt writes dismissed topics just as it
 * gets them, so blank bullets stay out only if the caller ran the list through cleanDismissed
 * beforehand.
 */
#include "services/topic_coverage_advisor.h"

QStringList TopicCoverageAdvisor::cleanDismissed(const QStringList& dismissed) {
    QStringList cleaned;
    for (const QString& topic : dismissed) {
        const QString trimmed = topic.trimmed();
        if (!trimmed.isEmpty()) {
            cleaned.append(trimmed);
        }
    }
    return cleaned;
}

QString TopicCoverageAdvisor::buildPrompt(int count, const QStringList& dismissedTopics,
                                          const QStringList& existingTopics, const QString& guidance) {
    const QStringList listed = existingTopics.mid(0, kListedTopicLimit);
    QStringList lines;
    lines << QStringLiteral("You are recommending new language-learning deck topics.");
    lines << QStringLiteral("Return JSON with this shape:");
    lines << QStringLiteral("{");
    lines << QStringLiteral("  \"summary\": \"one short paragraph\",");
    lines << QStringLiteral("  \"topics\": [");
    lines << QStringLiteral("    {");
    lines << QStringLiteral("      \"topic\": \"Topic name\",");
    lines << QStringLiteral("      \"reason\": \"Why this expands coverage\",");
    lines << QStringLiteral("      \"neighbors\": [\"Closest existing topics\"]");
    lines << QStringLiteral("    }");
    lines << QStringLiteral("  ]");
    lines << QStringLiteral("}");
    lines << QString();
    lines << QStringLiteral("Provide exactly %1 topics that expand diversity and avoid near-duplicates.").arg(count);
    lines << QStringLiteral("Topics must be in English and use title case.");
    lines << QStringLiteral("Do not include categories or language names in the topic.");
    lines << QStringLiteral("Avoid items already covered or dismissed.");
    lines << QString();
    // The number is that of the listed topics, so it matches the bullets below: 300 existing
    // topics give a heading of 240 and the note about truncation, while exactly 240 give the same
    // heading without the note.
    lines << QStringLiteral("Existing topics (%1):").arg(listed.size());
    for (const QString& topic : listed) {
        lines << QStringLiteral("- ") + topic;
    }
    if (existingTopics.size() > kListedTopicLimit) {
        lines << QString();
        lines << QStringLiteral("Note: List truncated for brevity; avoid duplicates anyway.");
    }
    if (!dismissedTopics.isEmpty()) {
        lines << QString();
        lines << QStringLiteral("Dismissed topics (do not suggest):");
        for (const QString& topic : dismissedTopics) {
            lines << QStringLiteral("- ") + topic;
        }
    }
    // Guidance made only of whitespace counts as none, so its heading never stands without text
    // under it.
    const QString trimmedGuidance = guidance.trimmed();
    if (!trimmedGuidance.isEmpty()) {
        lines << QString();
        lines << QStringLiteral("Additional guidance:");
        lines << trimmedGuidance;
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
