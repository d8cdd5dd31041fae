/*
 * Answers a language lookup from the process-wide cache first, then from the table, then from the
 * built-in profiles. The cache and the table query share one trimmed, lower-case key, and what the
 * table or the fallback yields after a query is stored under it.
 */
#include "services/language_display_profile_service.h"

#include "platform/json.h"
#include "services/api_config.h"

LanguageDisplayProfile LanguageDisplayProfile::fromJson(const Json& row) {
    LanguageDisplayProfile profile;
    profile.displayMode = json::text(json::at(row, "display_mode")).value_or(QStringLiteral("plain"));
    profile.readingSystem = json::text(json::at(row, "reading_system"));
    profile.rubySegmentHint = json::text(json::at(row, "ruby_segment_hint"));
    const Json& enabled = json::at(row, "enabled");
    // The type is tested before the read, so a row holding 1 or "true" counts as disabled.
    profile.enabled = enabled.is_boolean() && enabled.get<bool>();
    return profile;
}

LanguageDisplayProfileService& LanguageDisplayProfileService::instance() {
    static LanguageDisplayProfileService service;
    return service;
}

void LanguageDisplayProfileService::setSource(std::shared_ptr<LanguageDisplayProfileSource> source) {
    // The cache is left as it is: languages already resolved keep their profile under the new
    // source.
    m_source = std::move(source);
}

void LanguageDisplayProfileService::resetForTesting() {
    m_cache.clear();
    m_source.reset();
}

std::optional<LanguageDisplayProfile> LanguageDisplayProfileService::fallbackProfile(const QString& key) {
    const auto ruby = [](const QString& readingSystem) {
        return LanguageDisplayProfile{QStringLiteral("ruby"), readingSystem, QStringLiteral("per_char"), true};
    };
    if (key == QStringLiteral("japanese")) return ruby(QStringLiteral("furigana"));
    if (key == QStringLiteral("chinese") || key == QStringLiteral("mandarin chinese")) return ruby(QStringLiteral("pinyin"));
    return std::nullopt;
}

QCoro::Task<std::optional<LanguageDisplayProfile>> LanguageDisplayProfileService::resolveProfile(QString language) {
    const QString key = language.trimmed().toLower();
    if (key.isEmpty()) co_return std::nullopt;
    // " Japanese " and "japanese" meet in the same entry, and a hit skips both the configuration
    // check and the query.
    if (const auto cached = m_cache.constFind(key); cached != m_cache.cend()) co_return *cached;

    const std::optional<LanguageDisplayProfile> fallback = fallbackProfile(key);
    // Without the backend the built-in answer is not cached, so a later lookup can still see a row.
    if (!ApiConfig::hasSupabase() || !m_source) co_return fallback;

    // Keep the source alive across the wait even if it is replaced meanwhile.
    const std::shared_ptr<LanguageDisplayProfileSource> source = m_source;
    try {
        const std::optional<Json> row =
            co_await source->fetchProfileRow(ApiConfig::supabaseLanguageDisplayProfilesTable(), kColumns, key);
        if (row && row->is_object()) {
            const LanguageDisplayProfile profile = LanguageDisplayProfile::fromJson(*row);
            m_cache.insert(key, profile);
            co_return profile;
        }
    } catch (...) {
        // A failed or ambiguous query falls back like a missing row.
    }
    // Reached after a missing row, a row that is not an object, or a failed query. A built-in
    // profile is then cached and ends further queries for that key; a language without one is not
    // cached and is queried again on the next call.
    if (fallback) m_cache.insert(key, *fallback);
    co_return fallback;
}
