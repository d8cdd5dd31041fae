#include "models/admin_ai_models.h"

#include "platform/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Absent or null: none; anything else its text, trimmed (may be empty).
std::optional<QString> trimmedText(const Json& object, std::string_view key) {
    const std::optional<QString> value = json::text(json::at(object, key));
    if (!value) return std::nullopt;
    return value->trimmed();
}

QString requiredText(const Json& object, std::string_view key) {
    return trimmedText(object, key).value_or(QString());
}

std::optional<QString> nonEmpty(std::optional<QString> text) {
    if (text && text->isEmpty()) return std::nullopt;
    return text;
}

bool includeSubcategories(const Json& command) {
    const Json& value = json::at(command, "include_subcategories");
    return !(value.is_boolean() && !value.get<bool>());
}

QString requiredCategory(const Json& command) {
    const QString category = requiredText(command, "category");
    if (category.isEmpty()) fail("Command is missing a category.");
    return category;
}

// The per-entry settings, read from an entry object or from the command object itself.
void readEntrySettings(const Json& source, AdminAiTopicPlanEntry& entry) {
    entry.cardCount = adminai::readInt(source, "card_count");
    entry.batchGridSize = adminai::readInt(source, "batch_grid_size");
    entry.batchCount = adminai::readInt(source, "batch_count");
    entry.batchMode = adminai::readBool(source, "batch_mode");
    entry.generateImages = adminai::readBool(source, "generate_images");
    entry.generateAudio = adminai::readBool(source, "generate_audio");
    entry.difficulty = trimmedText(source, "difficulty");
}

AdminAiAddTopicPlanCommand readTopicPlan(const Json& command) {
    AdminAiAddTopicPlanCommand plan;
    plan.target = adminAiPlanTargetFromString(trimmedText(command, "target")).value_or(AdminAiPlanTarget::topicPlan);
    const std::optional<QString> preset = trimmedText(command, "preset_id");
    const std::optional<QString> style = trimmedText(command, "style_id");

    const Json& entries = json::at(command, "entries");
    if (entries.is_array()) {
        for (const Json& element : entries) {
            if (!element.is_object()) continue;
            AdminAiTopicPlanEntry entry;
            entry.topic = requiredText(element, "topic");
            entry.category = requiredText(element, "category");
            if (entry.topic.isEmpty() || entry.category.isEmpty()) continue;
            entry.presetId = json::at(element, "preset_id").is_null() ? preset : trimmedText(element, "preset_id");
            entry.styleId = json::at(element, "style_id").is_null() ? style : trimmedText(element, "style_id");
            readEntrySettings(element, entry);
            plan.entries.append(entry);
        }
    }
    if (plan.entries.isEmpty()) {
        const QString base = requiredText(command, "base_category");
        const Json& topics = json::at(command, "topics");
        if (!base.isEmpty() && topics.is_array()) {
            for (const Json& element : topics) {
                const QString topic = json::text(element).value_or(QString()).trimmed();
                if (topic.isEmpty()) continue;
                AdminAiTopicPlanEntry entry;
                entry.category = base;
                entry.topic = topic;
                entry.presetId = preset;
                entry.styleId = style;
                readEntrySettings(command, entry);
                plan.entries.append(entry);
            }
        }
    }
    if (plan.entries.isEmpty()) fail("Command is missing topic entries.");
    return plan;
}

}  // namespace

std::optional<AdminAiAction> adminAiActionFromString(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString value = text->trimmed().toLower();
    if (value == u"delete_category" || value == u"delete_curated_category") return AdminAiAction::deleteCategory;
    if (value == u"add_topic_plan") return AdminAiAction::addTopicPlan;
    if (value == u"expand_decks" || value == u"expand_curated_decks") return AdminAiAction::expandDecks;
    if (value == u"audit_images") return AdminAiAction::auditImages;
    return std::nullopt;
}

std::optional<AdminAiPlanTarget> adminAiPlanTargetFromString(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString value = text->trimmed().toLower();
    if (value == u"topic_plan" || value == u"plan") return AdminAiPlanTarget::topicPlan;
    if (value == u"run_progress" || value == u"queue") return AdminAiPlanTarget::runProgress;
    return std::nullopt;
}

QString AdminAiPlanTargetLabel::label(AdminAiPlanTarget target) {
    return target == AdminAiPlanTarget::topicPlan ? QStringLiteral("topic plan") : QStringLiteral("run progress");
}

namespace adminai {

std::optional<qint64> readInt(const Json& object, std::string_view key) {
    const Json& value = json::at(object, key);
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) {
        // Past the signed 64-bit range there is no count to give (a cast would wrap it negative).
        const quint64 u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number()) {
        const double rounded = std::round(value.get<double>());  // halves away from zero
        if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return std::nullopt;
        return static_cast<qint64>(rounded);
    }
    const QString text = json::text(value).value_or(QString());
    const auto isDigit = [&text](qsizetype i) { return text.at(i) >= u'0' && text.at(i) <= u'9'; };
    qsizetype start = 0;
    while (start < text.size() && !isDigit(start)) ++start;
    if (start == text.size()) return std::nullopt;
    qsizetype end = start;
    while (end < text.size() && isDigit(end)) ++end;
    bool ok = false;
    const qint64 parsed = QStringView(text).mid(start, end - start).toLongLong(&ok);
    // A run too long for 64 bits is no usable count.
    return ok ? std::optional<qint64>(parsed) : std::nullopt;
}

std::optional<bool> readBool(const Json& object, std::string_view key) {
    const Json& value = json::at(object, key);
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    const QString text = json::text(value).value_or(QString()).trimmed().toLower();
    if (text == u"true" || text == u"yes" || text == u"on" || text == u"1") return true;
    if (text == u"false" || text == u"no" || text == u"off" || text == u"0") return false;
    return std::nullopt;
}

std::optional<double> readDouble(const Json& object) {
    const Json& value = json::at(object, "confidence_threshold");
    if (value.is_null()) return std::nullopt;
    const std::optional<double> number =
        value.is_number() ? value.get<double>() : json::parseNumber(json::text(value).value_or(QString()));
    // "nan" and "inf" parse, but are no threshold: read as absent, so the default applies.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

}  // namespace adminai

AdminAiCommand AdminAiCommand::fromJson(const Json& reply) {
    AdminAiCommand result;
    const QString summary = trimmedText(reply, "summary").value_or(QString());
    const Json& approval = json::at(reply, "requires_approval");
    result.requiresApproval = approval.is_boolean() && approval.get<bool>();

    const Json& command = json::at(reply, "command");
    if (!command.is_object()) fail("Missing command payload.");
    const std::optional<AdminAiAction> action = adminAiActionFromString(json::text(json::at(command, "action")));
    if (!action) fail("Unknown command action.");
    result.action = *action;

    QString fallback;
    switch (*action) {
    case AdminAiAction::deleteCategory: {
        AdminAiDeleteCategoryCommand payload{requiredCategory(command), includeSubcategories(command)};
        fallback = QStringLiteral("Delete decks in ") + payload.category;
        result.deleteCategoryCommand = payload;
        break;
    }
    case AdminAiAction::addTopicPlan: {
        AdminAiAddTopicPlanCommand payload = readTopicPlan(command);
        fallback = QStringLiteral("Add %1 topics to %2")
                       .arg(payload.entries.size())
                       .arg(AdminAiPlanTargetLabel::label(payload.target));
        result.addTopicPlanCommand = payload;
        break;
    }
    case AdminAiAction::expandDecks: {
        AdminAiExpandDecksCommand payload;
        payload.category = requiredCategory(command);
        payload.topic = nonEmpty(trimmedText(command, "topic"));
        payload.includeSubcategories = includeSubcategories(command);
        payload.addCards = adminai::readInt(command, "add_cards");
        payload.targetTotal = adminai::readInt(command, "target_total");
        if (payload.addCards.value_or(0) <= 0 && payload.targetTotal.value_or(0) <= 0) {
            fail("Command is missing card count instructions.");
        }
        fallback = QStringLiteral("Expand decks in ") + payload.category;
        result.expandDecksCommand = payload;
        break;
    }
    case AdminAiAction::auditImages: {
        AdminAiAuditImagesCommand payload;
        payload.category = requiredCategory(command);
        payload.topic = nonEmpty(trimmedText(command, "topic"));
        payload.includeSubcategories = includeSubcategories(command);
        const Json& regenerate = json::at(command, "regenerate_mismatches");
        payload.regenerateMismatches = regenerate.is_boolean() && regenerate.get<bool>();
        payload.maxCards = adminai::readInt(command, "max_cards");
        payload.confidenceThreshold = adminai::readDouble(command);
        payload.criteria = nonEmpty(trimmedText(command, "criteria"));
        fallback = QStringLiteral("Audit images in ") + payload.category;
        result.auditImagesCommand = payload;
        break;
    }
    }
    result.summary = summary.isEmpty() ? fallback : summary;
    return result;
}
