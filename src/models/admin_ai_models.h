#pragma once
// The admin planner's command: the one catalogue command a language-model reply describes.
// `AdminAiCommand::fromJson` reads the decoded reply object leniently (numbers and flags in
// whatever form a model writes them) and fails with one line of English when the reply does not
// name a usable command. Resolving the command against the catalogue happens elsewhere.

#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <optional>

enum class AdminAiAction { deleteCategory, addTopicPlan, expandDecks, auditImages };
enum class AdminAiPlanTarget { topicPlan, runProgress };

// Trimmed and lower-cased first; none for none or an unknown text.
std::optional<AdminAiAction> adminAiActionFromString(const std::optional<QString>& text);
std::optional<AdminAiPlanTarget> adminAiPlanTargetFromString(const std::optional<QString>& text);

struct AdminAiPlanTargetLabel {
    // "topic plan" or "run progress".
    static QString label(AdminAiPlanTarget target);
};

struct AdminAiDeleteCategoryCommand {
    QString category;
    bool includeSubcategories = true;

    friend bool operator==(const AdminAiDeleteCategoryCommand&, const AdminAiDeleteCategoryCommand&) = default;
};

struct AdminAiTopicPlanEntry {
    QString category;
    QString topic;
    std::optional<QString> presetId;
    std::optional<QString> styleId;
    std::optional<qint64> cardCount;
    std::optional<qint64> batchGridSize;
    std::optional<qint64> batchCount;
    std::optional<bool> batchMode;
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<QString> difficulty;

    friend bool operator==(const AdminAiTopicPlanEntry&, const AdminAiTopicPlanEntry&) = default;
};

struct AdminAiAddTopicPlanCommand {
    QList<AdminAiTopicPlanEntry> entries;  // never empty
    AdminAiPlanTarget target = AdminAiPlanTarget::topicPlan;

    friend bool operator==(const AdminAiAddTopicPlanCommand&, const AdminAiAddTopicPlanCommand&) = default;
};

struct AdminAiExpandDecksCommand {
    QString category;
    std::optional<QString> topic;  // never empty
    bool includeSubcategories = true;
    std::optional<qint64> addCards;
    std::optional<qint64> targetTotal;  // at least one of the two is above 0

    friend bool operator==(const AdminAiExpandDecksCommand&, const AdminAiExpandDecksCommand&) = default;
};

struct AdminAiAuditImagesCommand {
    QString category;
    std::optional<QString> topic;  // never empty
    bool includeSubcategories = true;
    bool regenerateMismatches = false;
    std::optional<qint64> maxCards;
    std::optional<double> confidenceThreshold;  // unbounded here; clamped when resolved
    std::optional<QString> criteria;            // never empty

    friend bool operator==(const AdminAiAuditImagesCommand&, const AdminAiAuditImagesCommand&) = default;
};

struct AdminAiCommand {
    AdminAiAction action = AdminAiAction::deleteCategory;
    QString summary;  // never empty
    bool requiresApproval = false;
    // Exactly the payload of `action` is set.
    std::optional<AdminAiDeleteCategoryCommand> deleteCategoryCommand;
    std::optional<AdminAiAddTopicPlanCommand> addTopicPlanCommand;
    std::optional<AdminAiExpandDecksCommand> expandDecksCommand;
    std::optional<AdminAiAuditImagesCommand> auditImagesCommand;

    // Throws std::runtime_error with exactly one of "Missing command payload.", "Unknown command
    // action.", "Command is missing a category.", "Command is missing topic entries.", "Command is
    // missing card count instructions.".
    static AdminAiCommand fromJson(const Json& reply);

    friend bool operator==(const AdminAiCommand&, const AdminAiCommand&) = default;
};

namespace adminai {
// The lenient readers behind fromJson (absent or null always gives none).
// Numbers round half away from zero; other values give their first run of decimal digits.
std::optional<qint64> readInt(const Json& object, std::string_view key);
// Booleans as they are; numbers true unless 0; texts true/yes/on/1 and false/no/off/0.
std::optional<bool> readBool(const Json& object, std::string_view key);
// "confidence_threshold" as a number, or its text parsed as one; none when not finite.
std::optional<double> readDouble(const Json& object);
}  // namespace adminai
