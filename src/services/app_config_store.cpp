/*
 * Owns the single application-wide store for configuration overrides and passes its work on to a
 * SettingsRowStore. The hooks built by rowHooks supply what is particular to this record: the
 * payload that is written, and the step that puts a published record into force in ApiConfig.
 */
#include "services/app_config_store.h"

#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"

#include <memory>

namespace {

std::unique_ptr<AppConfigStore>& storeSlot() {
    static std::unique_ptr<AppConfigStore> store;
    return store;
}

SettingsRowStore<AppConfigOverrides>::Hooks rowHooks() {
    SettingsRowStore<AppConfigOverrides>::Hooks hooks;
    hooks.payload = [](const AppConfigOverrides& overrides, const Timestamp& now) {
        Json payload = overrides.toPayload();
        // Set after toPayload, so these two fields replace any the record's own payload might
        // carry.
        payload["id"] = settingsrow::kRowId;
        payload["updated_at"] = now.toIso();
        return payload;
    };
    hooks.published = [](const AppConfigOverrides& record) {
        // Comes before the clearing below; in the opposite order, an estimate made in between
        // could cache the old pricing again.
        ApiConfig::setOverrides(record);
        // The estimator keeps the pricing it parsed; it must read the new values.
        OpenAiCostEstimator::clearPricingCaches();
    };
    hooks.loadFailed = QStringLiteral("Loading the configuration overrides failed.");
    hooks.saveFailed = QStringLiteral("Saving the configuration overrides failed.");
    return hooks;
}

}  // namespace

AppConfigStore& AppConfigStore::instance() {
    auto& slot = storeSlot();
    if (!slot) slot = std::make_unique<AppConfigStore>();
    return *slot;
}

void AppConfigStore::resetInstance() {
    storeSlot().reset();
    // ApiConfig holds its own snapshot, so destroying the store alone would leave the old
    // overrides in force.
    ApiConfig::setOverrides(std::nullopt);
}

AppConfigStore::AppConfigStore(QObject* parent) : QObject(parent), m_row(QString::fromLatin1(kTable), rowHooks()) {}

AppConfigStore::~AppConfigStore() = default;

void AppConfigStore::setClient(SupabaseClient* client) { m_row.setClient(client); }

void AppConfigStore::setClock(const Clock* clock) { m_row.setClock(clock); }

QCoro::Task<> AppConfigStore::ensureLoaded() { return m_row.ensureLoaded(); }

QCoro::Task<> AppConfigStore::refresh(bool force) { return m_row.refresh(force); }

QCoro::Task<AppConfigOverrides> AppConfigStore::update(AppConfigOverrides overrides) { return m_row.update(std::move(overrides)); }
