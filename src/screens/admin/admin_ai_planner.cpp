#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/admin_rules.h"
#include "utils/failure_text.h"

#include "platform/json.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/deck_catalog_rules.h"
#include "utils/category_path.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace adminplanner {
namespace {

QString norm(const QString& text) { return text.trimmed().toLower(); }

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

QStringList firstDistinct(const QList<TopicPlanEntry>& entries, bool styles) {
    QStringList result;
    for (const TopicPlanEntry& entry : entries) {
        const auto& value = styles ? entry.styleId : entry.presetId;
        if (!value || value->trimmed().isEmpty() || result.contains(*value)) continue;
        result.append(*value);
        if (result.size() == 3) break;
    }
    return result;
}

}  // namespace

QString presetSummary(const QList<DeckPreset>& presets) {
    Json list = Json::array();
    for (const DeckPreset& preset : presets) {
        Json styles = Json::array();
        for (const DeckPresetStyle& style : preset.styles) styles.push_back(Json{{"id", style.id}, {"title", style.title}});
        Json item = Json::object();
        item["id"] = preset.id;
        item["title"] = preset.title;
        item["description"] = preset.description;
        item["uses_language_pair"] = preset.usesLanguagePair;
        item["styles"] = styles;
        list.push_back(item);
    }
    return QString::fromUtf8(json::dumpPretty(list));
}

QString buildContext(const QList<DeckSummary>& decks, const QList<DeckPreset>& presets) {
    QStringList lines{
        QStringLiteral("Allowed commands:"),
        QStringLiteral("- delete_category: delete decks by category path. Fields: category (string), "
                       "include_subcategories (bool, default true)."),
        QStringLiteral("- add_topic_plan: add new topics under a category. Fields: base_category (string), topics "
                       "(list), preset_id (string), style_id (string, optional), target (topic_plan or run_progress)."),
        QStringLiteral("- expand_decks: add cards to existing decks. Fields: category (string), topic (string, "
                       "optional), include_subcategories (bool, default true), add_cards (int) or target_total (int)."),
        QStringLiteral("- audit_images: check if card images match the term. Fields: category (string), topic "
                       "(string, optional), include_subcategories (bool, default true), max_cards (int, optional), "
                       "confidence_threshold (0-1), regenerate_mismatches (bool, optional), criteria (string, optional)."),
        QStringLiteral("For expand_decks, \"topic\" is the deck topic (leaf). Use \"category\" for the path above the topic."),
        QStringLiteral("Use audit_images when asked to verify images or fix mismatches."),
        QStringLiteral("All commands require approval before execution."),
        QStringLiteral("Category path format: \"A > B > C\"."),
    };
    if (!presets.isEmpty()) {
        lines.append(QStringLiteral("Preset catalog (id/title/styles):"));
        lines.append(presetSummary(presets));
    }
    if (decks.isEmpty()) {
        lines.append(QStringLiteral("Deck catalog is empty."));
    } else {
        lines.append(QStringLiteral("Decks loaded: %1.").arg(decks.size()));
        QStringList roots;  // first appearance breaks ties between equal counts
        QHash<QString, int> rootCounts;
        // Distinct paths, ordered by their lower-cased text (then by the text itself): two paths
        // that differ only in letter case are both listed.
        QMap<std::pair<QString, QString>, QString> paths;
        for (const DeckSummary& deck : decks) {
            const QString path = adminshared::deckPath(deck);
            if (path.isEmpty()) continue;
            const QString root = CategoryPath::parse(path).first();
            if (!rootCounts.contains(root)) roots.append(root);
            rootCounts[root] += 1;
            paths.insert({path.toLower(), path}, path);
        }
        if (!roots.isEmpty()) {
            std::stable_sort(roots.begin(), roots.end(),
                             [&](const QString& a, const QString& b) { return rootCounts[a] > rootCounts[b]; });
            QStringList parts;
            for (const QString& root : roots.mid(0, 12)) parts.append(QStringLiteral("%1 (%2)").arg(root).arg(rootCounts[root]));
            lines.append(QStringLiteral("Top categories: ") + parts.join(QStringLiteral(", ")));
        }
        if (!paths.isEmpty()) {
            lines.append(QStringLiteral("Known category paths (sample): ") +
                         QStringList(paths.values()).mid(0, 18).join(QStringLiteral(", ")));
        }
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<QString> resolvePresetId(const QList<DeckPreset>& presets, const std::optional<QString>& idOrTitle) {
    const QString text = idOrTitle.value_or(QString()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    for (const DeckPreset& preset : presets) {
        if (preset.id == text) return preset.id;
    }
    for (const DeckPreset& preset : presets) {
        if (norm(preset.title) == norm(text)) return preset.id;
    }
    return std::nullopt;
}

std::optional<QString> resolveStyleIdForPreset(const std::optional<DeckPreset>& preset,
                                               const std::optional<QString>& idOrTitle) {
    const QString text = idOrTitle.value_or(QString()).trimmed();
    if (text.isEmpty() || !preset) return std::nullopt;
    for (const DeckPresetStyle& style : preset->styles) {
        if (style.id == text) return style.id;
    }
    for (const DeckPresetStyle& style : preset->styles) {
        if (norm(style.title) == norm(text)) return style.id;
    }
    return std::nullopt;
}

AdminAiPlan buildPlan(const AdminAiCommand& command, const QList<DeckSummary>& decks, const QList<DeckPreset>& presets,
                      const std::optional<QString>& selectedPresetId) {
    AdminAiPlan plan;
    plan.command = command;
    switch (command.action) {
    case AdminAiAction::deleteCategory: {
        const auto& payload = *command.deleteCategoryCommand;
        const QString category = CategoryPath::normalize(payload.category);
        if (category.isEmpty()) break;
        for (const DeckSummary& deck : decks) {
            const QString path = adminshared::deckPath(deck);
            if (path.isEmpty()) continue;
            const bool match = payload.includeSubcategories ? deck_catalog_rules::categoryMatches(path, category)
                                                            : norm(path) == norm(category);
            if (match) plan.targetDecks.append(deck);
        }
        break;
    }
    case AdminAiAction::addTopicPlan: {
        for (const AdminAiTopicPlanEntry& source : command.addTopicPlanCommand->entries) {
            const QString category = CategoryPath::join(CategoryPath::parse(source.category));
            const QString topic = source.topic.trimmed();
            if (category.isEmpty() || topic.isEmpty()) continue;
            std::optional<QString> preset = resolvePresetId(presets, source.presetId);
            if (!preset) preset = resolvePresetId(presets, selectedPresetId);
            if (!preset && !presets.isEmpty()) preset = presets.first().id;
            TopicPlanEntry entry;
            entry.topic = topic;
            entry.category = category;
            entry.hasExplicitCategory = true;
            entry.presetId = preset;
            entry.styleId = resolveStyleIdForPreset(DeckPresets::byIdIn(presets, preset), source.styleId);
            entry.cardCount = source.cardCount;
            entry.batchGridSize = source.batchGridSize;
            entry.batchCount = source.batchCount;
            entry.batchMode = source.batchMode;
            entry.generateImages = source.generateImages;
            entry.generateAudio = source.generateAudio;
            entry.difficulty = source.difficulty;
            plan.topicEntries.append(entry);
        }
        break;
    }
    case AdminAiAction::expandDecks: {
        const auto& payload = *command.expandDecksCommand;
        for (const DeckSummary& deck :
             deck_catalog_rules::matchDecks(decks, payload.category, payload.includeSubcategories, payload.topic)) {
            const qint64 target = payload.targetTotal.value_or(0);
            const qint64 amount = target > 0 ? target - deck.cardCount : payload.addCards.value_or(0);
            if (amount <= 0) continue;
            plan.targetDecks.append(deck);
            plan.expansions.append(AdminAiExpansionPlan{deck, amount, payload.targetTotal});
        }
        break;
    }
    case AdminAiAction::auditImages: {
        const auto& payload = *command.auditImagesCommand;
        if (payload.maxCards && *payload.maxCards < 0) {
            throw std::runtime_error("The maximum card count cannot be negative.");
        }
        plan.targetDecks =
            deck_catalog_rules::matchDecks(decks, payload.category, payload.includeSubcategories, payload.topic);
        AdminAiAuditPlan audit;
        for (const DeckSummary& deck : std::as_const(plan.targetDecks)) audit.totalCards += deck.cardCount;
        if (payload.maxCards) audit.totalCards = std::clamp<qint64>(audit.totalCards, 0, *payload.maxCards);
        audit.confidenceThreshold = std::clamp(payload.confidenceThreshold.value_or(0.6), 0.0, 1.0);
        audit.maxCards = payload.maxCards;
        audit.criteria = payload.criteria;
        plan.audit = audit;
        break;
    }
    }
    return plan;
}

std::optional<QString> noMatchError(const AdminAiPlan& plan) {
    const bool none = (plan.command.action == AdminAiAction::deleteCategory && plan.targetDecks.isEmpty()) ||
                      (plan.command.action == AdminAiAction::expandDecks && plan.expansions.isEmpty()) ||
                      (plan.command.action == AdminAiAction::auditImages && plan.targetDecks.isEmpty());
    if (none) return QStringLiteral("No decks match this command.");
    return std::nullopt;
}

QString actionLabel(const AdminAiCommand& command, bool regenerationReady) {
    switch (command.action) {
    case AdminAiAction::deleteCategory:
        return QStringLiteral("Delete category");
    case AdminAiAction::addTopicPlan:
        return QStringLiteral("Add topic plan");
    case AdminAiAction::expandDecks:
        return QStringLiteral("Expand decks");
    case AdminAiAction::auditImages:
        return regenerationReady ? QStringLiteral("Regenerate images") : QStringLiteral("Audit images");
    }
    return {};
}

qint64 planCount(const AdminAiPlan& plan, const AdminAiState& state) {
    switch (plan.command.action) {
    case AdminAiAction::deleteCategory:
        return plan.targetDecks.size();
    case AdminAiAction::addTopicPlan:
        return plan.topicEntries.size();
    case AdminAiAction::expandDecks:
        return plan.expansions.size();
    case AdminAiAction::auditImages:
        if (state.regenerationReady) return state.mismatches.size();
        return plan.audit ? plan.audit->totalCards : 0;
    }
    return 0;
}

QStringList detailChips(const AdminAiPlan& plan, const AdminAiState& state) {
    const AdminAiCommand& command = plan.command;
    const bool audit = command.action == AdminAiAction::auditImages;
    QStringList chips{QStringLiteral("Action: ") + actionLabel(command, state.regenerationReady),
                      (audit ? QStringLiteral("Cards: ") : QStringLiteral("Targets: ")) +
                          QString::number(planCount(plan, state))};
    if (audit) {
        chips.append(QStringLiteral("Decks: %1").arg(plan.targetDecks.size()));
        if (state.regenerationReady) chips.append(QStringLiteral("Mismatches: %1").arg(state.mismatches.size()));
    }
    auto placeChips = [&](const QString& category, const std::optional<QString>& topic, bool subcategories) {
        chips.append(QStringLiteral("Category: ") + CategoryPath::normalize(category));
        if (topic && !topic->trimmed().isEmpty()) chips.append(QStringLiteral("Topic: ") + *topic);
        chips.append(QStringLiteral("Include subcategories: ") + yesNo(subcategories));
    };
    switch (command.action) {
    case AdminAiAction::deleteCategory:
        placeChips(command.deleteCategoryCommand->category, std::nullopt,
                   command.deleteCategoryCommand->includeSubcategories);
        break;
    case AdminAiAction::addTopicPlan: {
        chips.append(QStringLiteral("Target: ") + AdminAiPlanTargetLabel::label(command.addTopicPlanCommand->target));
        const QStringList presetIds = firstDistinct(plan.topicEntries, false);
        if (!presetIds.isEmpty()) chips.append(QStringLiteral("Preset: ") + presetIds.join(QStringLiteral(", ")));
        const QStringList styleIds = firstDistinct(plan.topicEntries, true);
        if (!styleIds.isEmpty()) chips.append(QStringLiteral("Style: ") + styleIds.join(QStringLiteral(", ")));
        break;
    }
    case AdminAiAction::expandDecks: {
        const auto& payload = *command.expandDecksCommand;
        placeChips(payload.category, payload.topic, payload.includeSubcategories);
        if (payload.targetTotal.value_or(0) > 0) {
            chips.append(QStringLiteral("Target total: %1").arg(*payload.targetTotal));
        } else if (payload.addCards.value_or(0) > 0) {
            chips.append(QStringLiteral("Add cards: %1").arg(*payload.addCards));
        }
        break;
    }
    case AdminAiAction::auditImages: {
        const auto& payload = *command.auditImagesCommand;
        placeChips(payload.category, payload.topic, payload.includeSubcategories);
        if (payload.maxCards.value_or(0) > 0) chips.append(QStringLiteral("Max cards: %1").arg(*payload.maxCards));
        chips.append(QStringLiteral("Threshold: ") +
                     QString::number(plan.audit ? plan.audit->confidenceThreshold : 0.6, 'f', 2));
        chips.append(QStringLiteral("Regenerate: ") + (payload.regenerateMismatches ? QStringLiteral("Requested")
                                                       : state.regenerationReady ? QStringLiteral("Optional")
                                                                                 : QStringLiteral("No")));
        const QString criteria = plan.audit ? plan.audit->criteria.value_or(QString()).trimmed() : QString();
        if (!criteria.isEmpty()) chips.append(QStringLiteral("Criteria: ") + criteria);
        break;
    }
    }
    return chips;
}

QString sampleTargets(const AdminAiPlan& plan) {
    QStringList topics;
    switch (plan.command.action) {
    case AdminAiAction::deleteCategory:
    case AdminAiAction::auditImages:
        for (const DeckSummary& deck : plan.targetDecks.mid(0, 6)) topics.append(deck.topic);
        break;
    case AdminAiAction::addTopicPlan:
        for (const TopicPlanEntry& entry : plan.topicEntries.mid(0, 6)) topics.append(entry.topic);
        break;
    case AdminAiAction::expandDecks:
        for (const AdminAiExpansionPlan& expansion : plan.expansions.mid(0, 6)) {
            if (expansion.deck.topic.trimmed().isEmpty()) continue;
            topics.append(QStringLiteral("%1 (+%2)").arg(expansion.deck.topic).arg(expansion.addCards));
        }
        break;
    }
    topics.removeIf([](const QString& topic) { return topic.trimmed().isEmpty(); });
    return topics.join(QStringLiteral(", "));
}

QString approvalText(const AdminAiPlan& plan, const AdminAiState& state) {
    const AdminAiCommand& command = plan.command;
    if (command.action == AdminAiAction::auditImages && state.regenerationReady) {
        return QStringLiteral("Regenerate %1 mismatched image(s)?").arg(state.mismatches.size());
    }
    switch (command.action) {
    case AdminAiAction::deleteCategory:
        return command.summary + QStringLiteral("\nThis will affect %1 deck(s).").arg(plan.targetDecks.size());
    case AdminAiAction::expandDecks:
        return command.summary + QStringLiteral("\nThis will expand %1 deck(s).").arg(plan.expansions.size());
    case AdminAiAction::auditImages:
        return command.summary + QStringLiteral("\nThis will audit %1 card(s) across %2 deck(s).")
                                     .arg(plan.audit ? plan.audit->totalCards : 0)
                                     .arg(plan.targetDecks.size());
    case AdminAiAction::addTopicPlan:
        return command.summary + QStringLiteral("\nThis will add %1 topic(s).").arg(plan.topicEntries.size());
    }
    return command.summary;
}

QString progressLine(const AdminAiPlan& plan, const AdminAiState& state) {
    return QStringLiteral("%1 %2/%3")
        .arg(state.regenerationReady ? QStringLiteral("Regenerating") : QStringLiteral("Processing"))
        .arg(state.progress)
        .arg(planCount(plan, state));
}

QString mismatchTitle(const AdminAiAuditMismatch& mismatch) {
    const QString question = mismatch.question.trimmed();
    const QString answer = mismatch.answer.trimmed();
    QString title = question;
    if (!answer.isEmpty()) {
        title = norm(answer) != norm(question) ? question + QStringLiteral(" → ") + answer : answer;
    }
    return title.isEmpty() ? QStringLiteral("Untitled card") : title;
}

QString mismatchPlace(const AdminAiAuditMismatch& mismatch) {
    const QString category = mismatch.category.trimmed();
    return category.isEmpty() ? mismatch.topic : category + QStringLiteral(" • ") + mismatch.topic;
}

}  // namespace adminplanner

AdminAiPlanner::AdminAiPlanner(AdminAiState& state, AdminRunServices& services, Console console, QObject* parent)
    : QObject(parent), m_state(state), m_services(services), m_console(std::move(console)) {}

AdminAiPlanner::~AdminAiPlanner() { m_lifetime.end(); }

void AdminAiPlanner::clear() {
    m_state.plan.reset();
    m_state.error.reset();
    m_state.regenerationReady = false;
    m_state.mismatches.clear();
    emit changed();
}

QCoro::Task<> AdminAiPlanner::plan(QString task) {
    if (m_state.loading || m_state.executing) co_return;
    if (!m_console.hasOpenAiKey || !m_console.hasOpenAiKey()) {
        emit message(QStringLiteral("Add an OpenAI API key to use Admin AI."));
        co_return;
    }
    const QString text = task.trimmed();
    if (text.isEmpty()) {
        emit message(QStringLiteral("Enter a task for Admin AI."));
        co_return;
    }
    if (!m_services.hasDeckService()) {
        emit message(admin_rules::kNotConfigured);
        co_return;
    }
    const auto alive = m_lifetime.guard();
    m_state.loading = true;
    m_state.error.reset();
    m_state.plan.reset();
    m_state.progress = 0;
    m_state.regenerationReady = false;
    m_state.mismatches.clear();
    emit changed();

    std::optional<AdminAiPlan> resolved;
    std::optional<QString> failure;
    try {
        if (m_console.catalogDecks().isEmpty() && !(m_console.catalogLoading && m_console.catalogLoading()) &&
            m_console.loadCatalog) {
            co_await m_console.loadCatalog();
            if (!alive) co_return;
        }
        const QList<DeckSummary> decks = m_console.catalogDecks();
        const QList<DeckPreset> presets = m_console.presets();
        const AdminAiCommand command = co_await m_services.planAdminCommand(adminplanner::buildContext(decks, presets), text);
        if (!alive) co_return;
        resolved = adminplanner::buildPlan(command, m_console.catalogDecks(), m_console.presets(),
                                           m_console.selectedPresetId ? m_console.selectedPresetId() : std::nullopt);
    } catch (const std::exception& error) {
        if (!alive) co_return;
        failure = failure_text::withoutMarker(QString::fromUtf8(error.what()));
    }
    if (resolved) {
        m_state.plan = resolved;
        m_state.error = adminplanner::noMatchError(*resolved);
    } else {
        m_state.error = failure;
    }
    m_state.loading = false;
    emit changed();
}
