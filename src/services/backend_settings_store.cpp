/*
 * Hands the calls of the process-wide settings store to a SettingsRowStore, which holds the value,
 * the loading flag and the error. The code here adds the table name, the payload of a save and the
 * two failure messages. Loads and saves can reach a backend only after setClient() was given a
 * client.
 */
#include "services/backend_settings_store.h"

#include <memory>

namespace {

// A pointer instead of a plain static object, so that resetInstance() can destroy the store and
// instance() can build another.
std::unique_ptr<BackendSettingsStore>& storeSlot() {
    static std::unique_ptr<BackendSettingsStore> store;
    return store;
}

SettingsRowStore<BackendSettings>::Hooks rowHooks() {
    SettingsRowStore<BackendSettings>::Hooks hooks;
    hooks.payload = [](const BackendSettings& settings, const Timestamp& now) {
        Json payload = settings.toPayload(now);
        // The id ties the save to the one settings row.
        payload["id"] = settingsrow::kRowId;
        return payload;
    };
    hooks.loadFailed = QStringLiteral("Loading the backend settings failed.");
    hooks.saveFailed = QStringLiteral("Saving the backend settings failed.");
    return hooks;
}

}  // namespace

BackendSettingsStore& BackendSettingsStore::instance() {
    auto& slot = storeSlot();
    if (!slot) slot = std::make_unique<BackendSettingsStore>();
    return *slot;
}

void BackendSettingsStore::resetInstance() { storeSlot().reset(); }

BackendSettingsStore::BackendSettingsStore(QObject* parent) : QObject(parent), m_row(QString::fromLatin1(kTable), rowHooks()) {}

BackendSettingsStore::~BackendSettingsStore() = default;

void BackendSettingsStore::setClient(SupabaseClient* client) { m_row.setClient(client); }

void BackendSettingsStore::setClock(const Clock* clock) { m_row.setClock(clock); }

QCoro::Task<> BackendSettingsStore::ensureLoaded() { return m_row.ensureLoaded(); }

QCoro::Task<> BackendSettingsStore::refresh() { return m_row.refresh(); }

QCoro::Task<BackendSettings> BackendSettingsStore::update(BackendSettings settings) { return m_row.update(std::move(settings)); }
