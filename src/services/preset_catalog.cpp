#include "services/preset_catalog.h"

#include "services/api_config.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <algorithm>
#include <stdexcept>

namespace {

std::unique_ptr<PresetCatalog>& holder() {
    static std::unique_ptr<PresetCatalog> catalog;
    return catalog;
}

}  // namespace

// The preset table ---------------------------------------------------------------------------

SupabasePresetService::SupabasePresetService(SupabaseClient* client) : m_client(client) {}

Json SupabasePresetService::definitionOf(const Json& row) {
    const Json& definition = json::at(row, "definition");
    if (definition.is_object()) return definition;
    if (definition.is_string()) {
        // Malformed JSON text fails the whole load, as the decoder's error.
        const Json decoded = Json::parse(definition.get<std::string>());
        if (decoded.is_object()) return decoded;
    }
    return Json::object();
}

std::optional<DeckPreset> SupabasePresetService::presetOf(const Json& row) {
    DeckPreset preset = DeckPreset::fromJson(definitionOf(row), json::text(json::at(row, "id")),
                                             json::text(json::at(row, "title")), json::text(json::at(row, "description")));
    if (preset.id.isEmpty()) return std::nullopt;
    return preset;
}

QCoro::Task<QList<DeckPreset>> SupabasePresetService::fetchPresets() {
    // A copy: the catalogue may replace this service while a request is under way.
    const QPointer<SupabaseClient> client = m_client;
    if (!client || !ApiConfig::hasSupabase()) throw std::runtime_error("Supabase is not configured.");
    const QString table = ApiConfig::supabasePresetsTable();
    Json rows;
    bool fallback = false;
    try {
        rows = co_await client->from(table).select().eq(QStringLiteral("is_active"), true).order(QStringLiteral("title")).execute();
    } catch (const PostgrestError& e) {
        // PostgREST reports a filter or order on a missing column as 42703, not PGRST204, so an
        // older table without "is_active" takes the fallback through that code too.
        if (e.code() != QLatin1String("PGRST204") && e.code() != QLatin1String("PGRST205") &&
            e.code() != QLatin1String("42703"))
            throw;
        fallback = true;
    }
    // A table without the active switch is read whole; the client is checked again after the wait.
    if (fallback) {
        if (!client) throw std::runtime_error("Supabase is not configured.");
        rows = co_await client->from(table).select().execute();
    }
    QList<DeckPreset> presets;
    if (rows.is_array()) {
        for (const Json& row : rows) {
            if (auto preset = presetOf(row)) presets.append(std::move(*preset));
        }
    }
    co_return presets;
}

// The catalogue --------------------------------------------------------------------------------

PresetCatalog& PresetCatalog::instance() {
    auto& catalog = holder();
    if (!catalog) catalog.reset(new PresetCatalog());
    return *catalog;
}

void PresetCatalog::resetInstance() { holder().reset(); }

PresetCatalog::PresetCatalog() : m_presets(std::make_unique<Observable<QList<DeckPreset>>>(DeckPresets::builtIn())) {}

void PresetCatalog::setClient(SupabaseClient* client) {
    m_source = client ? std::make_unique<SupabasePresetService>(client) : nullptr;
}

std::optional<DeckPreset> PresetCatalog::byId(const std::optional<QString>& id) const {
    return DeckPresets::byIdIn(current(), id);
}

QCoro::Task<> PresetCatalog::ensureLoaded() {
    if (m_loaded || m_loading) co_return;
    co_await refresh();
}

QList<DeckPreset> PresetCatalog::merge(const QList<DeckPreset>& builtIn, const QList<DeckPreset>& remote) {
    QList<DeckPreset> merged;
    auto put = [&merged](const DeckPreset& preset) {
        for (auto& held : merged) {
            if (held.id == preset.id) {
                held = preset;  // keeps the earlier position
                return;
            }
        }
        merged.append(preset);
    };
    for (const auto& p : builtIn) put(p);
    for (const auto& p : remote) put(p);
    // QString's operator< compares UTF-16 code units, so upper-case titles sort first.
    std::stable_sort(merged.begin(), merged.end(), [](const DeckPreset& a, const DeckPreset& b) { return a.title < b.title; });
    return merged;
}

QCoro::Task<> PresetCatalog::refresh() {
    if (m_loading) co_return;
    if (!m_source || !ApiConfig::hasSupabase()) {
        m_loaded = true;
        co_return;
    }
    m_loading = true;
    // The catalogue lives for the process (tests reset it only between cases), so `this` stays valid.
    try {
        const QList<DeckPreset> remote = co_await m_source->fetchPresets();
        m_presets->replace(merge(DeckPresets::builtIn(), remote));
    } catch (...) {
        m_presets->replace(DeckPresets::builtIn());
    }
    m_loaded = true;
    m_loading = false;
}
