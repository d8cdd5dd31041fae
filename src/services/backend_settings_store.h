#pragma once
// The process-wide store of the backend and worker settings in the server-side settings row (row
// 1 of "app_settings"). It loads the row once per process and saves only its own columns.

#include "models/backend_settings.h"
#include "platform/observable.h"
#include "services/settings_row_store.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class Clock;
class SupabaseClient;

class BackendSettingsStore final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kTable = "app_settings";

    // The store of the process, created on first use.
    static BackendSettingsStore& instance();
    // Drops the store of the process; the next instance() starts afresh (tests only).
    static void resetInstance();

    explicit BackendSettingsStore(QObject* parent = nullptr);
    ~BackendSettingsStore() override;

    // The backend client the store reads and writes through; start-up hands it over when the
    // backend is configured. Without one the store behaves as if no backend were configured.
    void setClient(SupabaseClient* client);
    // The clock that stamps "updated_at" (tests); none: the system clock.
    void setClock(const Clock* clock);

    const Observable<BackendSettings>& settings() const { return m_row.value(); }
    const Observable<bool>& isLoading() const { return m_row.isLoading(); }
    const Observable<std::optional<QString>>& error() const { return m_row.error(); }
    bool isLoaded() const { return m_row.isLoaded(); }

    // Loads the row unless it was loaded before. A call that arrives while a load is running waits
    // for that load instead of returning with the defaults.
    QCoro::Task<> ensureLoaded();
    // Loads the row once per process. Never fails: a failure is told in error() and leaves the
    // default settings in force.
    QCoro::Task<> refresh();
    // Saves `settings` and answers the row as stored. Fails with "Supabase is not configured."
    // without a backend, and with the backend's failure (the settings then keep their value).
    // While a load or save is running it answers the current settings and saves nothing.
    QCoro::Task<BackendSettings> update(BackendSettings settings);

private:
    SettingsRowStore<BackendSettings> m_row;
};
