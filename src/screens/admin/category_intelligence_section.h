#pragma once
// The "Category intelligence" panel at the end of the "Deck catalog" card: it writes the
// catalogue's category tree as a plain-text snapshot and asks the AI advisor either to assess it
// (one paragraph) or to suggest new category paths and subcategories of existing ones. The
// suggestions become explicit topic entries for the topic plan or the run-progress queue; nothing
// here writes to the backend.

#include "models/admin_advisor_models.h"
#include "models/deck_summary.h"
#include "platform/async.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/topic_entry_format.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class ActionPillBar;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QVBoxLayout;
class ToneLabel;

namespace category_hierarchy {

// "Total topics", "Total categories", then one line per category node, depth first, siblings in
// case-insensitive name order. Decks with a blank topic are left out entirely; decks without a
// category stand under "Uncategorized". Segments are compared exactly, topics ignoring case.
QString buildSnapshot(const QList<DeckSummary>& decks);

// New categories first (last segment as the topic under the rest of the path), then one entry per
// non-blank subcategory of each expansion; every entry names its category, none overrides
// anything, and duplicates stay (the receivers drop them).
QList<TopicPlanEntry> suggestionEntries(const CategorySuggestionResult& result);

// A suggested path as a card title: parsed and joined, or unchanged when that leaves nothing.
QString displayPath(const QString& path);

}  // namespace category_hierarchy

class CategoryIntelligenceSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    enum class Action { suggest, assess };

    static constexpr int kMinCount = 2;
    static constexpr int kMaxCount = 12;
    static constexpr int kDefaultCount = 6;

    // The advisor calls; tests hand in their own.
    struct Advisor {
        std::function<QCoro::Task<CategorySuggestionResult>(int, QString, std::optional<QString>)> suggest;
        std::function<QCoro::Task<CategoryAssessmentResult>(QString, std::optional<QString>)> assess;
        std::function<bool()> hasKey;
    };

    explicit CategoryIntelligenceSection(AdminContext& context, QWidget* parent = nullptr);
    CategoryIntelligenceSection(AdminContext& context, Advisor advisor, QWidget* parent = nullptr);
    ~CategoryIntelligenceSection() override;

    QCoro::Task<> assessHierarchy();
    QCoro::Task<> suggestHierarchy();
    void appendSuggestionsToPlan();
    void addSuggestionsToRunProgress();

    std::optional<Action> action() const { return m_action; }
    std::optional<QString> error() const { return m_error; }
    std::optional<QString> assessment() const { return m_assessment; }
    const std::optional<CategorySuggestionResult>& suggestions() const { return m_suggestions; }
    int suggestionCount() const { return m_count; }
    void setSuggestionCount(int count);

private:
    void build();
    void refresh();
    void rebuildResults();
    bool canCall() const;
    std::optional<QString> guidance() const;

    LifetimeToken m_lifetime;
    Advisor m_advisor;
    int m_count = kDefaultCount;
    std::optional<Action> m_action;
    std::optional<QString> m_error;
    std::optional<QString> m_assessment;
    std::optional<CategorySuggestionResult> m_suggestions;

    QPlainTextEdit* m_guidance = nullptr;
    admin_widgets::ErrorLine* m_notice = nullptr;
    QLabel* m_countLabel = nullptr;
    QSlider* m_slider = nullptr;
    ActionPillBar* m_pills = nullptr;
    QProgressBar* m_busy = nullptr;
    admin_widgets::ErrorLine* m_errorLine = nullptr;
    QWidget* m_results = nullptr;
    QVBoxLayout* m_resultsLayout = nullptr;
    QPushButton* m_toPlan = nullptr;
    QPushButton* m_toRuns = nullptr;
};
