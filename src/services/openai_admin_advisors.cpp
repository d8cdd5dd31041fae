#include "services/openai_admin_advisors.h"

#include "services/openai_service.h"

#include <stdexcept>

namespace {

QString lines(const QStringList& list) {
    QString text;
    for (const QString& line : list) text += line + QLatin1Char('\n');
    return text;
}

QStringList shape(const QStringList& own) {
    QStringList result{QStringLiteral("{"), QStringLiteral("  \"summary\": \"Short human-readable summary\","),
                       QStringLiteral("  \"requires_approval\": true,"), QStringLiteral("  \"command\": {")};
    result += own;
    result += {QStringLiteral("  }"), QStringLiteral("}")};
    return result;
}

}  // namespace

OpenAiAdminAdvisors::OpenAiAdminAdvisors(OpenAiService& openAi) : m_openAi(openAi) {}

QString OpenAiAdminAdvisors::buildPlannerPrompt(const QString& systemContext, const QString& instruction) {
    QStringList out{QStringLiteral("You control admin tasks for Tivorn."),
                    QStringLiteral("Instruction:"),
                    instruction,
                    QString(),
                    QStringLiteral("System context:"),
                    systemContext,
                    QString(),
                    QStringLiteral("Return JSON only with one of these exact shapes:")};
    out += shape({QStringLiteral("    \"action\": \"delete_category\","), QStringLiteral("    \"category\": \"Category path\","),
                  QStringLiteral("    \"include_subcategories\": true")});
    out += shape({QStringLiteral("    \"action\": \"add_topic_plan\","), QStringLiteral("    \"base_category\": \"A > B > C\","),
                  QStringLiteral("    \"topics\": [\"Topic 1\", \"Topic 2\"],"), QStringLiteral("    \"preset_id\": \"preset-id\","),
                  QStringLiteral("    \"style_id\": \"style-id\","), QStringLiteral("    \"target\": \"topic_plan\"")});
    out += shape({QStringLiteral("    \"action\": \"expand_decks\","), QStringLiteral("    \"category\": \"A > B > C\","),
                  QStringLiteral("    \"topic\": \"Optional deck topic\","), QStringLiteral("    \"include_subcategories\": true,"),
                  QStringLiteral("    \"add_cards\": 10,"), QStringLiteral("    \"target_total\": 20")});
    out += shape({QStringLiteral("    \"action\": \"audit_images\","), QStringLiteral("    \"category\": \"A > B > C\","),
                  QStringLiteral("    \"topic\": \"Optional deck topic\","), QStringLiteral("    \"include_subcategories\": true,"),
                  QStringLiteral("    \"max_cards\": 120,"), QStringLiteral("    \"confidence_threshold\": 0.6,"),
                  QStringLiteral("    \"regenerate_mismatches\": true,"),
                  QStringLiteral("    \"criteria\": \"Optional evaluation criteria from the instruction\"")});
    out += {QStringLiteral("Only output commands that match the allowed actions."),
            QStringLiteral("Use target \"run_progress\" when the instruction asks to create or generate decks now."),
            QStringLiteral("Use target \"topic_plan\" when the instruction is only planning or organizing topics."),
            QStringLiteral("Use add_cards for \"add N new cards\"."),
            QStringLiteral("Use target_total for \"increase to N total cards\"."),
            QStringLiteral("For expand_decks, put the deck leaf name in \"topic\" and the path above it in \"category\"."),
            QStringLiteral("Use audit_images to scan images for mismatches with card terms."),
            QStringLiteral("Use regenerate_mismatches only when asked to fix or regenerate images."),
            QStringLiteral("Set max_cards when the instruction asks for a sample or limit."),
            QStringLiteral("Never output free-form text.")};
    return lines(out);
}

QCoro::Task<AdminAiCommand> OpenAiAdminAdvisors::planAdminCommand(QString systemContext, QString instruction) {
    OpenAiService::requireApiKey();
    const QString trimmed = instruction.trimmed();
    if (trimmed.isEmpty()) throw std::runtime_error("Admin instruction is required.");
    const Json reply = co_await m_openAi.advisorChat(kPlannerLabel, kPlannerSystemMessage, kPlannerTemperature,
                                                     buildPlannerPrompt(systemContext, trimmed));
    co_return AdminAiCommand::fromJson(reply);
}

QString OpenAiAdminAdvisors::buildNormalizationPrompt(const QList<MasterDomainStat>& stats) {
    QStringList out{QStringLiteral("Normalize master domain labels for flashcard decks."),
                    QStringLiteral("Provide broad, reusable domain labels in English with minimal overlap."),
                    QStringLiteral("Return JSON only with this shape:"),
                    QStringLiteral("{"),
                    QStringLiteral("  \"summary\": \"Short summary\","),
                    QStringLiteral("  \"canonical_domains\": [\"Food & Drink\", \"Everyday Life\"],"),
                    QStringLiteral("  \"mappings\": ["),
                    QStringLiteral("    {\"from\": \"Food and Cooking\", \"to\": \"Food & Drink\", \"reason\": \"Overlap\"}"),
                    QStringLiteral("  ]"),
                    QStringLiteral("}"),
                    QStringLiteral("Rules:"),
                    QStringLiteral("- Keep labels 2-4 words, title case."),
                    QStringLiteral("- Avoid near-duplicate categories."),
                    QStringLiteral("- Do not include topic names or specific items."),
                    QStringLiteral("- Merge overlapping domains into a single canonical label."),
                    QStringLiteral("- Only include mappings that change an existing label."),
                    QString(),
                    QStringLiteral("Existing master domains:")};
    for (const MasterDomainStat& stat : stats) {
        QString line = QStringLiteral("- %1 (%2)").arg(stat.domain, QString::number(stat.deckCount));
        if (!stat.sampleTopics.isEmpty()) line += QStringLiteral(" (e.g., ") + stat.sampleTopics.join(QStringLiteral(", ")) + u')';
        out.append(line);
    }
    return lines(out);
}

MasterDomainNormalization OpenAiAdminAdvisors::readNormalization(const Json& reply) {
    MasterDomainNormalization result;
    const Json& domains = json::at(reply, "canonical_domains");
    if (domains.is_array()) {
        for (const Json& entry : domains) {
            const QString text = json::text(entry).value_or(QString()).trimmed();
            if (!text.isEmpty()) result.canonicalDomains.append(text);
        }
    }
    const Json& mappings = json::at(reply, "mappings");
    if (mappings.is_array()) {
        for (const Json& entry : mappings) {
            if (!entry.is_object()) continue;
            MasterDomainMapping mapping;
            mapping.from = json::text(json::at(entry, "from")).value_or(QString()).trimmed();
            mapping.to = json::text(json::at(entry, "to")).value_or(QString()).trimmed();
            if (mapping.from.isEmpty() || mapping.to.isEmpty()) continue;
            if (const auto reason = json::text(json::at(entry, "reason"))) mapping.reason = reason->trimmed();
            result.mappings.append(mapping);
        }
    }
    if (result.canonicalDomains.isEmpty() && result.mappings.isEmpty()) {
        throw std::runtime_error("OpenAI did not return a normalization plan.");
    }
    result.summary = json::text(json::at(reply, "summary")).value_or(QString()).trimmed();
    if (result.summary.isEmpty()) result.summary = QStringLiteral("Normalized %1 domains.").arg(result.mappings.size());
    return result;
}

QCoro::Task<MasterDomainNormalization> OpenAiAdminAdvisors::normalizeMasterDomains(QList<MasterDomainStat> stats) {
    OpenAiService::requireApiKey();
    if (stats.isEmpty()) throw std::runtime_error("No master domains to normalize.");
    const Json reply = co_await m_openAi.advisorChat(kDomainCleanupLabel, kDomainCleanupSystemMessage,
                                                     kDomainCleanupTemperature, buildNormalizationPrompt(stats));
    co_return readNormalization(reply);
}
