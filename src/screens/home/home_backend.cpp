#include "screens/home/home_backend.h"

#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"

namespace {

class ServiceBackend final : public HomeGoalsBackend {
public:
    explicit ServiceBackend(SupabaseClient* client)
        : m_goals(ApiConfig::hasSupabase() ? client : nullptr), m_feed(ApiConfig::hasSupabase() ? client : nullptr) {}

    bool configured() const override { return ApiConfig::hasSupabase(); }
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) override { return m_goals.fetchGoals(std::move(userId)); }
    QCoro::Task<StudyGoal> createGoal(QString text, QString userId, StudyGoalFields fields) override {
        return m_goals.createGoal(std::move(text), std::move(userId), std::move(fields));
    }
    QCoro::Task<> updateGoalPath(QString categoryPath, QString goalId) override {
        co_await m_goals.updateGoal(std::move(categoryPath), std::move(goalId));
    }
    QCoro::Task<> deleteGoal(QString goalId) override { return m_goals.deleteGoal(std::move(goalId)); }
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString userId) override {
        return m_goals.fetchGoalDecks(std::move(userId));
    }
    QCoro::Task<BackendSettings> loadSettings() override {
        co_await AppConfigStore::instance().ensureLoaded();
        co_await BackendSettingsStore::instance().ensureLoaded();
        co_return BackendSettingsStore::instance().settings().value();
    }
    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput input) override {
        return m_feed.syncFeed(std::move(input));
    }

private:
    StudyGoalService m_goals;
    StudyFeedService m_feed;
};

}  // namespace

std::unique_ptr<HomeGoalsBackend> HomeGoalsBackend::make(SupabaseClient* client) {
    return std::make_unique<ServiceBackend>(client);
}
