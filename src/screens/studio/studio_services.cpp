/*
 * Joins the studio to the application's own stores and services. Settings come from process-wide
 * stores, generation runs in a member that lives as long as this object, and the backend calls go
 * through one client pointer that stays null when no backend is configured. The job service is
 * built at its first use and kept, while the worker and catalogue services exist for a single
 * call.
 */
#include "screens/studio/studio_services.h"

#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/category_domain_supabase_store.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "services/supabase_worker_service.h"
#include "supabase/supabase_client.h"

#include <QPointer>

#include <stdexcept>

namespace {

class ApplicationStudioServices final : public StudioServices {
public:
    // With the backend configured the generator resolves each deck's category domain through the
    // shared domain table on the backend client.
    explicit ApplicationStudioServices(SupabaseClient* client)
        : m_client(ApiConfig::hasSupabase() ? client : nullptr),
          m_generation(m_client ? std::make_shared<SupabaseCategoryDomainStore>(*m_client) : nullptr) {}

    bool backendConfigured() const override { return ApiConfig::hasSupabase(); }
    BackendSettings currentSettings() const override { return BackendSettingsStore::instance().settings().value(); }
    // Both stores are awaited before the settings are read, so the result reflects what they
    // loaded.
    QCoro::Task<BackendSettings> loadSettings() override {
        co_await AppConfigStore::instance().ensureLoaded();
        co_await BackendSettingsStore::instance().ensureLoaded();
        co_return BackendSettingsStore::instance().settings().value();
    }

    QStringList missingProviders(const DeckRequest& request) const override {
        return DeckGenerationService::missingProviders(request);
    }
    // Hands on the generator's own task instead of awaiting it here, so the caller must keep this
    // object, which owns the generator, alive until the task ends.
    QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress) override {
        return m_generation.generateDeck(std::move(request), std::move(onProgress));
    }

    QCoro::Task<QString> enqueueJob(Json payload, QString userId) override {
        // Created at the first queueing and kept for the studio's life.
        if (!m_jobs) m_jobs = std::make_unique<GenerationJobService>(m_client.data());
        return m_jobs->enqueueJob(std::move(payload), std::move(userId));
    }
    QCoro::Task<> startWorker() override {
        // Thrown inside the coroutine, so the caller sees the failure when it awaits the task.
        if (!m_client) throw std::runtime_error("Supabase is not configured.");
        // The worker service is a local, so its call is awaited here: returning the task directly
        // would destroy the service while the task was still running.
        SupabaseWorkerService worker(m_client.data());
        co_await worker.startWorker();
    }
    QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) override {
        SupabaseDeckService decks(m_client.data());
        co_return co_await decks.syncDeck(std::move(deck));
    }

private:
    // Must be declared before m_generation, whose initializer reads it: members are initialised in
    // declaration order. The pointer turns null if the client is destroyed first.
    QPointer<SupabaseClient> m_client;
    DeckGenerationService m_generation;
    std::unique_ptr<GenerationJobService> m_jobs;
};

}  // namespace

std::shared_ptr<StudioServices> StudioServices::make(SupabaseClient* client) {
    return std::make_shared<ApplicationStudioServices>(client);
}
