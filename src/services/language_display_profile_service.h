#pragma once
// How a language is shown (plain text or ruby readings), from the backend's display-profile table
// or three built-in profiles. The backend lookup goes through LanguageDisplayProfileSource, so the
// service does not depend on the backend client and tests hand in a fake.

#include "platform/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

struct LanguageDisplayProfile {
    QString displayMode = QStringLiteral("plain");  // "plain" or "ruby"
    std::optional<QString> readingSystem;           // "furigana", "pinyin", ...
    std::optional<QString> rubySegmentHint;         // "per_char", ...
    bool enabled = false;

    // Only an enabled profile whose mode is exactly "ruby" asks for readings.
    bool usesRuby() const { return enabled && displayMode == QStringLiteral("ruby"); }

    // A table row: "display_mode" (text form, "plain" when absent or null), "reading_system" and
    // "ruby_segment_hint" (text forms or none); "enabled" only when it is the JSON value true.
    static LanguageDisplayProfile fromJson(const Json& row);

    friend bool operator==(const LanguageDisplayProfile&, const LanguageDisplayProfile&) = default;
};

// The backend side of the lookup: at most one row of `table` whose "language_key" equals `key`,
// with the given columns. Answers none when there is no row; throws on a failed query, including
// one that matched more than one row.
class LanguageDisplayProfileSource {
public:
    virtual ~LanguageDisplayProfileSource() = default;
    virtual QCoro::Task<std::optional<Json>> fetchProfileRow(QString table, QString columns, QString key) = 0;
};

class LanguageDisplayProfileService {
public:
    static inline const QString kColumns =
        QStringLiteral("language_key,language_label,display_mode,reading_system,ruby_segment_hint,enabled");

    static LanguageDisplayProfileService& instance();

    // The table lookup is made only when the backend is configured and a source is set.
    void setSource(std::shared_ptr<LanguageDisplayProfileSource> source);

    // The profile of a language (trimmed, lower-cased as the key) or none. A table row wins over
    // the built-in profile and is kept for the process; a failed query is swallowed and falls back
    // to the built-in profile. Never throws.
    QCoro::Task<std::optional<LanguageDisplayProfile>> resolveProfile(QString language);

    // "japanese" (furigana), "chinese" and "mandarin chinese" (pinyin), or none.
    static std::optional<LanguageDisplayProfile> fallbackProfile(const QString& key);

    // Tests only: forgets the cache and the source.
    void resetForTesting();

private:
    LanguageDisplayProfileService() = default;

    QHash<QString, LanguageDisplayProfile> m_cache;
    std::shared_ptr<LanguageDisplayProfileSource> m_source;
};
