#pragma once
// The deck presets the application offers: the built-in preset merged with the active presets of
// the backend's preset table. SupabasePresetService reads the table; PresetCatalog is the
// process-wide holder of the current list, which listeners follow through presets().changed().

#include "models/deck_preset.h"
#include "platform/observable.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class SupabaseClient;

class SupabasePresetService {
public:
    // `client` may be null: fetchPresets() then fails with "Supabase is not configured.".
    explicit SupabasePresetService(SupabaseClient* client);

    // The active presets, ordered by title descending; a table without "is_active" (42703 or
    // PGRST204) or a missing table (PGRST205) is read whole instead. Rows whose preset has no
    // id are dropped. A "definition" text that is not JSON fails the whole load.
    QCoro::Task<QList<DeckPreset>> fetchPresets();

    // A row's "definition" as an object: an object as is, text holding a JSON object decoded,
    // anything else an empty object. Text that is not JSON throws.
    static Json definitionOf(const Json& row);
    static std::optional<DeckPreset> presetOf(const Json& row);

private:
    QPointer<SupabaseClient> m_client;
};

class PresetCatalog {
public:
    static PresetCatalog& instance();
    // Drops the catalogue of the process; the next instance() starts afresh (tests).
    static void resetInstance();

    // Start-up hands over the backend client when the backend is configured; none: the catalogue
    // serves the built-in list and counts as loaded after its first refresh.
    void setClient(SupabaseClient* client);

    // Told on every refresh that sets a list, even an equal one.
    const Observable<QList<DeckPreset>>& presets() const { return *m_presets; }
    const QList<DeckPreset>& current() const { return m_presets->value(); }
    std::optional<DeckPreset> byId(const std::optional<QString>& id) const;

    bool isLoaded() const { return m_loaded; }
    bool isLoading() const { return m_loading; }

    // Runs the first refresh; returns at once when loaded or while a refresh runs.
    QCoro::Task<> ensureLoaded();
    // Merges the built-in and remote presets by id (a remote preset replaces the built-in one of
    // its id) and sorts them by title, comparing character codes. Any failure leaves the built-in
    // list. Never fails; a second call while one runs returns at once.
    QCoro::Task<> refresh();

    // The merge and sort of a refresh.
    static QList<DeckPreset> merge(const QList<DeckPreset>& builtIn, const QList<DeckPreset>& remote);

private:
    PresetCatalog();

    std::unique_ptr<Observable<QList<DeckPreset>>> m_presets;
    std::unique_ptr<SupabasePresetService> m_source;
    bool m_loaded = false;
    bool m_loading = false;
};
