#include "services/backend_settings_store.h"

#include "platform/clock.h"
#include "services/api_config.h"
#include "supabase/supabase_client.h"

#include <stdexcept>

namespace {

std::unique_ptr<BackendSettingsStore>& storeSlot() {
    static std::unique_ptr<BackendSettingsStore> store;
    return store;
}

QString failureText(const std::exception& e) {
    QString text = QString::fromUtf8(e.what());
    static const QString prefix = QStringLiteral("Exception: ");
    if (text.startsWith(prefix)) text.remove(0, prefix.size());
    return text;
}

}  // namespace

BackendSettingsStore& BackendSettingsStore::instance() {
    auto& slot = storeSlot();
    if (!slot) slot = std::make_unique<BackendSettingsStore>();
    return *slot;
}

void BackendSettingsStore::resetInstance() { storeSlot().reset(); }

BackendSettingsStore::BackendSettingsStore(QObject* parent) : QObject(parent) {}

BackendSettingsStore::~BackendSettingsStore() { m_life.end(); }

void BackendSettingsStore::setClient(SupabaseClient* client) { m_client = client; }

void BackendSettingsStore::setClock(const Clock* clock) { m_clock = clock; }

bool BackendSettingsStore::hasBackend() const { return ApiConfig::hasSupabase() && m_client; }

void BackendSettingsStore::finishLoading() {
    m_isLoading.set(false);
    for (auto& waiter : std::exchange(m_waiters, {})) waiter->resolve(true);
}

QCoro::Task<> BackendSettingsStore::ensureLoaded() {
    const auto alive = m_life.guard();
    while (!m_loaded) {
        if (!m_isLoading.value()) {
            co_await refresh();
            co_return;
        }
        auto waiter = std::make_shared<Promise<bool>>();
        m_waiters.push_back(waiter);
        co_await waiter->future();
        if (!alive) co_return;
    }
}

QCoro::Task<> BackendSettingsStore::refresh() {
    if (m_isLoading.value() || m_loaded) co_return;
    if (!hasBackend()) {
        m_settings.set(BackendSettings{});
        m_loaded = true;
        co_return;
    }
    const auto alive = m_life.guard();
    m_isLoading.set(true);
    m_error.set(std::nullopt);

    Json row;
    std::optional<QString> failure;
    try {
        PostgrestQuery query = m_client->from(QString::fromLatin1(kTable));
        query.select(BackendSettings::selectList()).eq(QStringLiteral("id"), 1).maybeSingle();
        row = co_await query.execute();
    } catch (const std::exception& e) {
        failure = failureText(e);
    } catch (...) {
        failure = QStringLiteral("Loading the backend settings failed.");
    }
    if (!alive) co_return;

    if (failure) {
        m_error.set(failure);
        m_settings.set(BackendSettings{});
    } else if (row.is_object()) {
        m_settings.replace(BackendSettings::fromRow(row));
    } else {
        m_settings.set(BackendSettings{});
    }
    m_loaded = true;
    finishLoading();
}

QCoro::Task<BackendSettings> BackendSettingsStore::update(BackendSettings settings) {
    if (!hasBackend()) throw std::runtime_error("Supabase is not configured.");
    if (m_isLoading.value()) co_return m_settings.value();
    const auto alive = m_life.guard();
    m_isLoading.set(true);
    m_error.set(std::nullopt);

    const Clock& clock = m_clock ? *m_clock : Clock::system();
    Json row;
    std::exception_ptr failure;
    std::optional<QString> failureMessage;
    try {
        Json payload = settings.toPayload(clock.nowUtc());
        payload["id"] = 1;
        PostgrestQuery query = m_client->from(QString::fromLatin1(kTable));
        query.upsert(payload, QStringLiteral("id")).select(BackendSettings::selectList()).single();
        row = co_await query.execute();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failureMessage = failureText(e);
    } catch (...) {
        failure = std::current_exception();
        failureMessage = QStringLiteral("Saving the backend settings failed.");
    }
    if (failure) {
        if (alive) {
            m_error.set(failureMessage);
            finishLoading();
        }
        std::rethrow_exception(failure);
    }
    const BackendSettings stored = BackendSettings::fromRow(row);
    if (alive) {
        m_settings.replace(stored);
        m_loaded = true;
        finishLoading();
    }
    co_return stored;
}
