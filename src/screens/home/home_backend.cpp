/*
 * Adapts the interface the Home tab awaits onto the app's services, so the tab deals with a single
 * object for goals, feed, catalogue, topic advice and previews. Goal, feed and catalogue requests
 * go to three services built with the object, while settings and previews come from process-wide
 * singletons. The topic advisor stands apart: its chain of HTTP client, OpenAI service and advisor
 * is built by the first request for suggestions and reused by later ones. Failures are not caught
 * here, so an exception from a service reaches the awaiting caller.
 */
#include "screens/home/home_backend.h"

#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/deck_preview_service.h"
#include "services/openai_advisors.h"
#include "services/openai_service.h"
#include "services/supabase_deck_service.h"
#include "platform/http_client.h"
#include "state/app_state.h"

namespace {

class ServiceBackend final : public HomeGoalsBackend {
public:
    // Without a Supabase configuration the three services get a null client even if the caller
    // passed one. configured() asks the same question, so callers can test it before awaiting
    // requests.
    explicit ServiceBackend(SupabaseClient* client)
        : m_goals(ApiConfig::hasSupabase() ? client : nullptr), m_feed(ApiConfig::hasSupabase() ? client : nullptr),
          m_decks(ApiConfig::hasSupabase() ? client : nullptr) {}

    bool configured() const override { return ApiConfig::hasSupabase(); }
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) override { return m_goals.fetchGoals(std::move(userId)); }
    QCoro::Task<StudyGoal> createGoal(QString text, QString userId, StudyGoalFields fields) override {
        return m_goals.createGoal(std::move(text), std::move(userId), std::move(fields));
    }
    // Both arguments are QString, path first and goal id second, so a swapped pair would still
    // compile. The await passes on completion or an exception, but no value.
    QCoro::Task<> updateGoalPath(QString categoryPath, QString goalId) override {
        co_await m_goals.updateGoal(std::move(categoryPath), std::move(goalId));
    }
    QCoro::Task<> deleteGoal(QString goalId) override { return m_goals.deleteGoal(std::move(goalId)); }
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString userId) override {
        return m_goals.fetchGoalDecks(std::move(userId));
    }
    QCoro::Task<BackendSettings> loadSettings() override {
        // Both stores are awaited, one after the other, before the settings are read, so the
        // returned value is a snapshot taken after loading.
        co_await AppConfigStore::instance().ensureLoaded();
        co_await BackendSettingsStore::instance().ensureLoaded();
        co_return BackendSettingsStore::instance().settings().value();
    }
    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput input) override {
        return m_feed.syncFeed(std::move(input));
    }
    QCoro::Task<QList<DeckSummary>> fetchCategoryDecks(QString categoryPath, qint64 limit, qint64 offset) override {
        return m_decks.fetchBrowseDecksByCategory(std::move(categoryPath), limit, offset);
    }
    QCoro::Task<QList<DeckSummary>> searchPublicDecks(QString text, qint64 limit) override {
        return m_decks.searchPublicDecks(std::move(text), limit);
    }
    QCoro::Task<DeckDraft> fetchDeck(QString deckId) override { return m_decks.fetchDeckById(std::move(deckId)); }
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> rows) override { return m_goals.upsertGoalDecks(std::move(rows)); }
    QCoro::Task<TopicAdvisorResult> suggestGoalTopics(QStringList existingTopics, QString goalText,
                                                      StudyGoalType goalType) override {
        // The HTTP client and the OpenAI service are made on first use and live with this object,
        // which the screen holds across every request.
        if (!m_openAi) {
            // Each object takes a reference to the one made just before it, so this order is
            // fixed.
            m_http = std::make_unique<HttpClient>();
            m_openAi = std::make_unique<OpenAiService>(*m_http);
            m_advisors = std::make_unique<OpenAiAdvisors>(*m_openAi);
        }
        return m_advisors->suggestGoalTopics(std::move(existingTopics), std::move(goalText), goalType);
    }
    QCoro::Task<std::optional<QString>> queueGoalTopic(bool audioAllowed, AppState* state, StudyGoal goal, bool unlimitedTokens,
                                                       StudyLanguagePair pair, std::optional<qint64> tokenBalance, QString topic,
                                                       QString userId) override {
        return m_feed.queueGoalTopic(audioAllowed, state, std::move(goal), unlimitedTokens, std::move(pair), tokenBalance,
                                     std::move(topic), std::move(userId));
    }
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck) override {
        return DeckPreviewService::instance().loadPreviewBytes(std::move(deck), false);
    }

    // The body runs before any member is destroyed, so the client is closed while the service and
    // advisors that refer to it still exist. It is null if no suggestions were ever requested.
    ~ServiceBackend() override {
        if (m_http) m_http->close();
    }

private:
    StudyGoalService m_goals;
    StudyFeedService m_feed;
    SupabaseDeckService m_decks;
    // Members are destroyed in reverse order of declaration: advisors, then service, then client.
    // Reordering these three would leave a reference to a destroyed object during teardown.
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<OpenAiService> m_openAi;
    std::unique_ptr<OpenAiAdvisors> m_advisors;
};

}  // namespace

std::unique_ptr<HomeGoalsBackend> HomeGoalsBackend::make(SupabaseClient* client) {
    return std::make_unique<ServiceBackend>(client);
}
