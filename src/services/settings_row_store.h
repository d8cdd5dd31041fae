#pragma once
// The load/save flow of a store that owns some columns of the server-side settings row (row 1 of
// "app_settings"): one load per process unless forced, callers that arrive during a load wait for
// it, a save answers the row as stored, and failures are told in error() without losing the
// values in force. `Record` supplies `selectList()` and `fromRow(const Json&)`; the owning store
// supplies how a record becomes a payload and what else happens when a record is published.

#include "platform/async.h"
#include "platform/clock.h"
#include "platform/json_fwd.h"
#include "platform/observable.h"
#include "services/api_config.h"
#include "supabase/supabase_client.h"
#include "utils/failure_text.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace settingsrow {

inline constexpr int kRowId = 1;

// The backend's message without the generic prefix the client puts before it.
inline QString failureText(const std::exception& e) { return failure_text::withoutMarker(QString::fromUtf8(e.what())); }

}  // namespace settingsrow

template <typename Record>
class SettingsRowStore final {
public:
    struct Hooks {
        // The upsert payload of `record`, row id included, stamped with `now`.
        std::function<Json(const Record& record, const Timestamp& now)> payload;
        // Runs after each loaded or saved record is in value(), before the store counts as loaded.
        std::function<void(const Record& record)> published;
        // Told in error() when the failure carries no message of its own.
        QString loadFailed;
        QString saveFailed;
    };

    SettingsRowStore(QString table, Hooks hooks) : m_table(std::move(table)), m_hooks(std::move(hooks)) {}
    // Coroutines still waiting on the backend must find the store gone before its members go.
    ~SettingsRowStore() { m_life.end(); }
    SettingsRowStore(const SettingsRowStore&) = delete;
    SettingsRowStore& operator=(const SettingsRowStore&) = delete;

    void setClient(SupabaseClient* client) { m_client = client; }
    void setClock(const Clock* clock) { m_clock = clock; }

    const Observable<Record>& value() const { return m_value; }
    const Observable<bool>& isLoading() const { return m_isLoading; }
    const Observable<std::optional<QString>>& error() const { return m_error; }
    bool isLoaded() const { return m_loaded; }

    QCoro::Task<> ensureLoaded() {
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

    QCoro::Task<> refresh(bool force = false) {
        if (m_isLoading.value()) co_return;
        if (m_loaded && !force) co_return;
        if (!hasBackend()) {
            publish(Record{}, false);
            co_return;
        }
        const auto alive = m_life.guard();
        m_isLoading.set(true);
        m_error.set(std::nullopt);

        Json row;
        std::optional<QString> failure;
        try {
            PostgrestQuery query = m_client->from(m_table);
            query.select(Record::selectList()).eq(QStringLiteral("id"), settingsrow::kRowId).maybeSingle();
            row = co_await query.execute();
        } catch (const std::exception& e) {
            failure = settingsrow::failureText(e);
        } catch (...) {
            failure = m_hooks.loadFailed;
        }
        if (!alive) co_return;

        if (failure) {
            m_error.set(failure);
            publish(Record{}, false);
        } else if (row.is_object()) {
            publish(Record::fromRow(row), true);
        } else {
            publish(Record{}, false);
        }
        finishLoading();
    }

    QCoro::Task<Record> update(Record record) {
        if (!hasBackend()) throw std::runtime_error("Supabase is not configured.");
        if (m_isLoading.value()) co_return m_value.value();
        const auto alive = m_life.guard();
        m_isLoading.set(true);
        m_error.set(std::nullopt);

        const Clock& clock = m_clock ? *m_clock : Clock::system();
        Json row;
        std::exception_ptr failure;
        std::optional<QString> failureMessage;
        try {
            const Json payload = m_hooks.payload(record, clock.nowUtc());
            PostgrestQuery query = m_client->from(m_table);
            query.upsert(payload, QStringLiteral("id")).select(Record::selectList()).single();
            row = co_await query.execute();
        } catch (const std::exception& e) {
            failure = std::current_exception();
            failureMessage = settingsrow::failureText(e);
        } catch (...) {
            failure = std::current_exception();
            failureMessage = m_hooks.saveFailed;
        }
        if (failure) {
            if (alive) {
                m_error.set(failureMessage);
                finishLoading();
            }
            std::rethrow_exception(failure);
        }
        const Record stored = Record::fromRow(row);
        if (alive) {
            publish(stored, true);
            finishLoading();
        }
        co_return stored;
    }

private:
    bool hasBackend() const { return ApiConfig::hasSupabase() && m_client; }

    // A decoded row always notifies; the defaults only when they change what is shown.
    void publish(const Record& record, bool decoded) {
        if (decoded) {
            m_value.replace(record);
        } else {
            m_value.set(record);
        }
        if (m_hooks.published) m_hooks.published(record);
        m_loaded = true;
    }

    void finishLoading() {
        m_isLoading.set(false);
        for (auto& waiter : std::exchange(m_waiters, {})) waiter->resolve(true);
    }

    QString m_table;
    Hooks m_hooks;
    QPointer<SupabaseClient> m_client;
    const Clock* m_clock = nullptr;
    Observable<Record> m_value;
    Observable<bool> m_isLoading{false};
    Observable<std::optional<QString>> m_error;
    bool m_loaded = false;
    std::vector<std::shared_ptr<Promise<bool>>> m_waiters;
    LifetimeToken m_life;
};
