#pragma once
// The process-wide store of the configuration overrides in the server-side settings row (row 1
// of "app_settings"). It loads and saves only the override columns and publishes each record it
// loads or saves to ApiConfig, where the overrides win over the configuration file.

#include "models/app_config_overrides.h"
#include "platform/observable.h"
#include "services/settings_row_store.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class Clock;
class SupabaseClient;

class AppConfigStore final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kTable = "app_settings";

    // The store of the process, created on first use.
    static AppConfigStore& instance();
    // Drops the store of the process; the next instance() starts afresh (tests only).
    static void resetInstance();

    explicit AppConfigStore(QObject* parent = nullptr);
    ~AppConfigStore() override;

    // The backend client the store reads and writes through; start-up hands it over when the
    // backend is configured. Without one the store behaves as if no backend were configured.
    void setClient(SupabaseClient* client);
    // The clock that stamps "updated_at" (tests); none: the system clock.
    void setClock(const Clock* clock);

    const Observable<AppConfigOverrides>& overrides() const { return m_row.value(); }
    const Observable<bool>& isLoading() const { return m_row.isLoading(); }
    const Observable<std::optional<QString>>& error() const { return m_row.error(); }
    bool isLoaded() const { return m_row.isLoaded(); }

    // Loads the row unless it was loaded before. A call that arrives while a load is running waits
    // for that load instead of returning with the values as they stand.
    QCoro::Task<> ensureLoaded();
    // Loads the row; with `force` also when it was loaded before. Never fails: a failure is told
    // in error() and leaves the empty record in force.
    QCoro::Task<> refresh(bool force = false);
    // Saves `overrides` (absent fields clear their columns) and answers the row as stored. Fails
    // with "Supabase is not configured." without a backend, and with the backend's or the
    // payload's failure (the previous overrides then stay in force). While a load or save is
    // running it answers the current overrides and saves nothing.
    QCoro::Task<AppConfigOverrides> update(AppConfigOverrides overrides);

private:
    SettingsRowStore<AppConfigOverrides> m_row;
};
