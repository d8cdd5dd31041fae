#pragma once
// The topic coverage advisor of the "Deck catalog" card: it sends every topic of the language
// decks and their masters, the titles the owner dismissed before and optional guidance to the
// model, shows the suggestions that are really new, and queues one as a backend job for a
// bilingual language deck or dismisses it. The number of suggestions to ask for and the dismissed
// titles live in the server-side configuration overrides.

#include "models/app_config_overrides.h"
#include "models/deck_request.h"
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/run_progress_queue.h"
#include "services/goal_topic_advisor.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class BusyButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;
class ToneLabel;
struct OpenAiCostEstimate;

namespace topic_coverage {

inline constexpr int kDefaultLimit = 12;
inline const QString kImageStyle = QStringLiteral(
    "Flat sticker illustration, clean bold shapes, soft drop shadow, bright but balanced colors, transparent background.");

// The suggestions whose trimmed, lower-cased topic is not empty and is neither an existing topic
// nor a dismissed title in that form, in the order received.
QList<TopicAdvisorSuggestion> keepNewSuggestions(const QList<TopicAdvisorSuggestion>& suggestions,
                                                 const QStringList& existingTopics, const QStringList& dismissed);

// The category base text normalised, unless that is empty or just "languages"; then
// "Languages > " + the language.
QString resolveCategoryBase(const QString& categoryBase, const QString& language);
// The base (put under "Languages" when it is not already) with the topic as the last segment;
// empty for an empty base.
QString languageTopicCategory(const QString& base, const QString& topic);

// A bilingual language deck on the topic in the resolved languages, filed under
// Languages > language > topic.
DeckRequest buildTopicAdvisorRequest(const AdminTopicTask& task, const ResolvedTaskSettings& settings);
// The job's request object: the backend request with the estimate's token batches and cost.
Json buildTopicAdvisorJob(const DeckRequest& request, const ResolvedTaskSettings& settings,
                          const OpenAiCostEstimate& estimate);
// The insufficient-tokens text when a limited user's balance does not cover the batches.
std::optional<QString> tokenShortfall(bool unlimitedTokens, std::optional<qint64> balance, qint64 tokenBatches);

}  // namespace topic_coverage

class TopicCoverageSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    static constexpr int kListHeight = 320;

    // What the advisor asks of the outside world; unset members use the console's live services.
    struct Console {
        std::function<bool()> hasKey;
        std::function<bool()> hasBackend;
        std::function<QCoro::Task<QStringList>()> existingTopics;
        std::function<QCoro::Task<TopicAdvisorResult>(int, QStringList, QStringList, std::optional<QString>)> suggest;
        std::function<AppConfigOverrides()> overrides;
        std::function<QCoro::Task<AppConfigOverrides>(AppConfigOverrides)> saveOverrides;
        // Whether the stored settings are being reloaded (a save then writes nothing).
        std::function<bool()> reloading;
        // Queues the job and answers its id.
        std::function<QCoro::Task<QString>(QString category, QString topic)> queueJob;
    };

    explicit TopicCoverageSection(AdminContext& context, QWidget* parent = nullptr);
    TopicCoverageSection(AdminContext& context, Console console, QWidget* parent = nullptr);
    ~TopicCoverageSection() override;

    QCoro::Task<> runAdvisor();
    QCoro::Task<> queueSuggestion(TopicAdvisorSuggestion suggestion);
    QCoro::Task<> dismissSuggestion(TopicAdvisorSuggestion suggestion);
    QCoro::Task<> clearDismissed();
    // Fails as the save fails (and with the limit field's format failure).
    QCoro::Task<> saveSettings(std::optional<int> limit = std::nullopt, std::optional<QStringList> dismissed = std::nullopt,
                               bool showMessage = true);

    bool isLoading() const { return m_loading; }
    bool isSaving() const { return m_saving; }
    std::optional<QString> error() const { return m_error; }
    const std::optional<TopicAdvisorResult>& result() const { return m_result; }
    int topicCount() const { return m_topicCount; }
    QStringList dismissed() const { return context().topicAdvisorDismissed(); }
    bool isQueued(const QString& topic) const;
    QLineEdit* limitField() const { return m_limit; }
    QPlainTextEdit* guidanceField() const { return m_guidance; }

private:
    void build();
    void refresh();
    void rebuildCards();
    void fillFromOverrides();
    QWidget* suggestionCard(const TopicAdvisorSuggestion& suggestion, QWidget* parent);
    QCoro::Task<QString> queueLiveJob(QString category, QString topic);

    LifetimeToken m_lifetime;
    Console m_console;
    bool m_loading = false;
    bool m_saving = false;
    bool m_fillingLimit = false;  // the limit field is being filled, not typed in
    std::optional<QString> m_error;
    std::optional<TopicAdvisorResult> m_result;
    int m_topicCount = 0;
    QSet<QString> m_queuing;

    QLineEdit* m_limit = nullptr;
    BusyButton* m_save = nullptr;
    BusyButton* m_analyze = nullptr;
    QLabel* m_topicsChip = nullptr;
    QLabel* m_dismissedChip = nullptr;
    QWidget* m_clear = nullptr;
    QPlainTextEdit* m_guidance = nullptr;
    admin_widgets::ErrorLine* m_noKey = nullptr;
    QProgressBar* m_busy = nullptr;
    admin_widgets::ErrorLine* m_errorLine = nullptr;
    ToneLabel* m_summary = nullptr;
    QWidget* m_listBox = nullptr;
    QVBoxLayout* m_cards = nullptr;
};
