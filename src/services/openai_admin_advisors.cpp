#include "services/openai_admin_advisors.h"

#include "platform/json.h"
#include "services/openai_service.h"

#include <algorithm>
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

namespace {

[[noreturn]] void failShape(const QString& what) {
    throw std::runtime_error(QStringLiteral("Unexpected OpenAI reply: %1.").arg(what).toStdString());
}

QString trimmedText(const Json& object, std::string_view key) {
    return json::text(json::at(object, key)).value_or(QString()).trimmed();
}

// A member that must be a list when present; absent or null reads as empty.
const Json& listOrEmpty(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    const Json& value = json::at(object, key);
    if (value.is_null()) return empty;
    if (!value.is_array()) failShape(QStringLiteral("\"%1\" is not a list").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    return value;
}

void appendContext(QStringList& out, const QString& hierarchy, const std::optional<QString>& guidance,
                   const QString& summaries) {
    if (!summaries.isEmpty()) out += {QStringLiteral("Available presets (summaries):"), summaries, QString()};
    out += {QStringLiteral("Hierarchy:"), hierarchy};
    const QString trimmed = guidance.value_or(QString()).trimmed();
    if (!trimmed.isEmpty()) out += {QString(), QStringLiteral("Additional guidance:"), trimmed};
}

}  // namespace

Json OpenAiAdminAdvisors::presetSummary(const DeckPreset& preset) {
    Json summary = Json::object();
    summary["id"] = preset.id;
    summary["title"] = preset.title;
    summary["description"] = preset.description;
    Json fields = Json::array();
    for (const DeckPresetField& field : DeckPresetForms::forPreset(preset).fields) {
        fields.push_back(deckPresetFieldTypeKey(field.type));
    }
    summary["fields"] = std::move(fields);
    summary["uses_language_pair"] = preset.usesLanguagePair;
    Json styles = Json::array();
    for (const DeckPresetStyle& style : preset.styles) {
        styles.push_back(Json{{"id", style.id}, {"title", style.title}, {"description", style.description}});
    }
    summary["styles"] = std::move(styles);
    summary["settings"] = preset.settings.toJson();
    return summary;
}

QString OpenAiAdminAdvisors::renderPresetSummaries(const QList<DeckPreset>& presets) {
    if (presets.isEmpty()) return {};
    Json list = Json::array();
    for (const DeckPreset& preset : presets) {
        if (preset.id.trimmed().isEmpty()) continue;
        list.push_back(presetSummary(preset));
        if (list.size() == kMaxPresetSummaries) break;
    }
    return QString::fromUtf8(json::dumpPretty(list));
}

QString OpenAiAdminAdvisors::buildSuggestionPrompt(int count, const QString& hierarchy,
                                                   const std::optional<QString>& guidance,
                                                   const QList<DeckPreset>& presets) {
    QStringList out{
        QStringLiteral("You are proposing new curriculum categories."),
        QStringLiteral("Return JSON with this shape:"),
        QStringLiteral("{"),
        QStringLiteral("  \"new_categories\": ["),
        QStringLiteral("    {\"path\": \"A > B > C\", \"reason\": \"short why\"}"),
        QStringLiteral("  ],"),
        QStringLiteral("  \"expansions\": ["),
        QStringLiteral("    {\"path\": \"Existing > Category\", \"subcategories\": [\"...\"], \"reason\": \"short why\"}"),
        QStringLiteral("  ]"),
        QStringLiteral("}"),
        QStringLiteral("Provide exactly %1 new category paths. Use \" > \" between levels.").arg(count),
        QStringLiteral("Expansions should suggest new subcategories for existing paths."),
        QStringLiteral("Consider the available presets when suggesting categories."),
        QStringLiteral("Keep reasons brief."),
        QString(),
        QString(),
    };
    appendContext(out, hierarchy, guidance, renderPresetSummaries(presets));
    return lines(out);
}

QString OpenAiAdminAdvisors::buildAssessmentPrompt(const QString& hierarchy, const std::optional<QString>& guidance,
                                                   const QList<DeckPreset>& presets) {
    QStringList out{
        QStringLiteral("You are reviewing a category hierarchy for the deck catalog."),
        QStringLiteral("Return JSON with this shape:"),
        QStringLiteral("{"),
        QStringLiteral("  \"summary\": \"one short paragraph\""),
        QStringLiteral("}"),
        QStringLiteral("Summarize what is covered and the biggest gaps. Keep it concise."),
        QStringLiteral("Use the hierarchy below (paths use \" > \")."),
        QString(),
    };
    appendContext(out, hierarchy, guidance, renderPresetSummaries(presets));
    return lines(out);
}

CategorySuggestionResult OpenAiAdminAdvisors::readSuggestions(const Json& reply) {
    CategorySuggestionResult result;
    for (const Json& entry : listOrEmpty(reply, "new_categories")) {
        if (!entry.is_object()) failShape(QStringLiteral("a new category is not an object"));
        CategoryPathSuggestion suggestion{trimmedText(entry, "path"), trimmedText(entry, "reason")};
        if (!suggestion.path.isEmpty()) result.newCategories.append(suggestion);
    }
    for (const Json& entry : listOrEmpty(reply, "expansions")) {
        if (!entry.is_object()) failShape(QStringLiteral("an expansion is not an object"));
        CategoryExpansionSuggestion expansion;
        expansion.path = trimmedText(entry, "path");
        expansion.reason = trimmedText(entry, "reason");
        for (const Json& sub : listOrEmpty(entry, "subcategories")) {
            const QString text = json::text(sub).value_or(QString()).trimmed();
            if (!text.isEmpty()) expansion.subcategories.append(text);
        }
        if (!expansion.path.isEmpty()) result.expansions.append(expansion);
    }
    return result;
}

QCoro::Task<CategorySuggestionResult> OpenAiAdminAdvisors::suggestCategoryHierarchy(int count, QString hierarchy,
                                                                                    std::optional<QString> guidance,
                                                                                    QList<DeckPreset> presets) {
    OpenAiService::requireApiKey();
    const QString trimmed = hierarchy.trimmed();
    if (trimmed.isEmpty()) throw std::runtime_error("Category hierarchy is required.");
    const int clamped = std::clamp(count, 1, 20);
    const Json reply = co_await m_openAi.advisorChat(kCategoriesLabel, kCategoriesSystemMessage, kSuggestTemperature,
                                                     buildSuggestionPrompt(clamped, trimmed, guidance, presets));
    co_return readSuggestions(reply);
}

QCoro::Task<CategoryAssessmentResult> OpenAiAdminAdvisors::assessCategoryHierarchy(QString hierarchy,
                                                                                   std::optional<QString> guidance,
                                                                                   QList<DeckPreset> presets) {
    OpenAiService::requireApiKey();
    const QString trimmed = hierarchy.trimmed();
    if (trimmed.isEmpty()) throw std::runtime_error("Category hierarchy is required.");
    const Json reply = co_await m_openAi.advisorChat(kCategoriesLabel, kCategoriesSystemMessage, kAssessTemperature,
                                                     buildAssessmentPrompt(trimmed, guidance, presets));
    const QString summary = trimmedText(reply, "summary");
    if (summary.isEmpty()) throw std::runtime_error("OpenAI did not return an assessment.");
    co_return CategoryAssessmentResult{summary};
}
