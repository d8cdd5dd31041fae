#include "services/app_config_store.h"

#include "platform/clock.h"
#include "services/api_config.h"
#include "supabase/supabase_client.h"

#if __has_include("services/open_ai_cost_estimator.h")
#include "services/open_ai_cost_estimator.h"
#define TIVORN_HAS_COST_ESTIMATOR 1
#endif

#include <stdexcept>

namespace {

std::unique_ptr<AppConfigStore>& storeSlot() {
    static std::unique_ptr<AppConfigStore> store;
    return store;
}

QString failureText(const std::exception& e) {
    QString text = QString::fromUtf8(e.what());
    static const QString prefix = QStringLiteral("Exception: ");
    if (text.startsWith(prefix)) text.remove(0, prefix.size());
    return text;
}

}  // namespace

AppConfigStore& AppConfigStore::instance() {
    auto& slot = storeSlot();
    if (!slot) slot = std::make_unique<AppConfigStore>();
    return *slot;
}

void AppConfigStore::resetInstance() {
    storeSlot().reset();
    ApiConfig::setOverrides(std::nullopt);
}

AppConfigStore::AppConfigStore(QObject* parent) : QObject(parent) {}

AppConfigStore::~AppConfigStore() {
    m_life.end();
}

void AppConfigStore::setClient(SupabaseClient* client) { m_client = client; }

void AppConfigStore::setClock(const Clock* clock) { m_clock = clock; }

bool AppConfigStore::hasBackend() const { return ApiConfig::hasSupabase() && m_client; }

void AppConfigStore::publish(const AppConfigOverrides& record, bool decoded) {
    if (decoded) {
        m_overrides.replace(record);
    } else {
        m_overrides.set(record);
    }
    ApiConfig::setOverrides(record);
#ifdef TIVORN_HAS_COST_ESTIMATOR
    // The estimator keeps the pricing it parsed; it must read the new values.
    OpenAiCostEstimator::clearPricingCaches();
#endif
    m_loaded = true;
}

void AppConfigStore::finishLoading() {
    m_isLoading.set(false);
    for (auto& waiter : std::exchange(m_waiters, {})) waiter->resolve(true);
}

QCoro::Task<> AppConfigStore::ensureLoaded() {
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

QCoro::Task<> AppConfigStore::refresh(bool force) {
    if (m_isLoading.value()) co_return;
    if (m_loaded && !force) co_return;
    if (!hasBackend()) {
        publish(AppConfigOverrides{}, false);
        co_return;
    }
    const auto alive = m_life.guard();
    m_isLoading.set(true);
    m_error.set(std::nullopt);

    Json row;
    std::optional<QString> failure;
    try {
        PostgrestQuery query = m_client->from(QString::fromLatin1(kTable));
        query.select(AppConfigOverrides::selectList()).eq(QStringLiteral("id"), 1).maybeSingle();
        row = co_await query.execute();
    } catch (const std::exception& e) {
        failure = failureText(e);
    } catch (...) {
        failure = QStringLiteral("Loading the configuration overrides failed.");
    }
    if (!alive) co_return;

    if (failure) {
        m_error.set(failure);
        publish(AppConfigOverrides{}, false);
    } else if (row.is_object()) {
        publish(AppConfigOverrides::fromRow(row), true);
    } else {
        publish(AppConfigOverrides{}, false);
    }
    finishLoading();
}

QCoro::Task<AppConfigOverrides> AppConfigStore::update(AppConfigOverrides overrides) {
    if (!hasBackend()) throw std::runtime_error("Supabase is not configured.");
    if (m_isLoading.value()) co_return m_overrides.value();
    const auto alive = m_life.guard();
    m_isLoading.set(true);
    m_error.set(std::nullopt);

    const Clock& clock = m_clock ? *m_clock : Clock::system();
    Json row;
    std::exception_ptr failure;
    std::optional<QString> failureMessage;
    try {
        Json payload = overrides.toPayload();
        payload["id"] = 1;
        payload["updated_at"] = clock.nowUtc().toIso();
        PostgrestQuery query = m_client->from(QString::fromLatin1(kTable));
        query.upsert(payload, QStringLiteral("id")).select(AppConfigOverrides::selectList()).single();
        row = co_await query.execute();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failureMessage = failureText(e);
    } catch (...) {
        failure = std::current_exception();
        failureMessage = QStringLiteral("Saving the configuration overrides failed.");
    }
    if (failure) {
        if (alive) {
            m_error.set(failureMessage);
            finishLoading();
        }
        std::rethrow_exception(failure);
    }
    const AppConfigOverrides stored = AppConfigOverrides::fromRow(row);
    if (alive) {
        publish(stored, true);
        finishLoading();
    }
    co_return stored;
}
