#pragma once
// The topic plan's line format: one topic entry per line, an optional category path and "::",
// the topic, then "| key=value" settings overrides.
//
//   Languages > French :: Food | preset=vocab | cards=20 | images=off
//
// Entries are the same when their keys are (the category and topic lower-cased, as the
// catalogue's lookup keys); the first of equal lines wins. "|" cannot stand in a category or a
// topic; a second "::" stays in the topic. Override keys are case-insensitive with aliases;
// an override whose value does not parse leaves its setting to the run's default.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct TopicPlanEntry {
    QString topic;
    // The path written in the line, else the fallback category; may be empty.
    QString category;
    // The line (or the producer of the entry) names the category itself.
    bool hasExplicitCategory = false;
    std::optional<QString> presetId;
    std::optional<QString> styleId;
    std::optional<qint64> cardCount;
    std::optional<qint64> batchGridSize;
    std::optional<qint64> batchCount;
    std::optional<bool> batchMode;
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<QString> difficulty;

    friend bool operator==(const TopicPlanEntry&, const TopicPlanEntry&) = default;
};

namespace topic_entry_format {

QList<TopicPlanEntry> parseTopicEntries(const QString& planText, const QString& categoryFallback);
QString topicEntryKey(const QString& category, const QString& topic);
QString formatTopicEntry(const TopicPlanEntry& entry, const QString& fallbackCategory);
// "key=value" parts in the fixed order preset, style, cards, batch, grid, batches, images, audio,
// difficulty; unset and blank ones left out.
QStringList formatTopicOverrides(const TopicPlanEntry& entry);

struct AppendResult {
    QString text;  // the plan text, unchanged when nothing was new
    int added = 0;
};
// Appends the entries the plan does not hold yet. An entry with its own category is new unless an
// entry with its own category has its key; one without is new unless any entry has its key.
AppendResult appendTopicEntries(const QString& planText, const QList<TopicPlanEntry>& entries, const QString& fallbackCategory);
int countNewTopicEntries(const QString& planText, const QList<TopicPlanEntry>& entries, const QString& fallbackCategory);

// true/yes/y/on/1 and false/no/n/off/0, ignoring case and blanks; anything else none.
std::optional<bool> parseBoolOverride(const QString& value);
// Trimmed, one pair of matching surrounding quotes dropped; none when empty.
std::optional<QString> normalizeOverrideValue(const QString& value);
// Up to six names sorted ignoring case, then ", +N more".
QString formatTopicPreview(const QStringList& names);

}  // namespace topic_entry_format
