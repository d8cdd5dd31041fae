/*
 * Turns the text of a topic plan into entries and back, and merges further entries into an
 * existing plan. Parsing splits each line into a head and override parts, cleans the values and
 * stores them through one alias table, while formatting writes the same settings back under names
 * that table accepts. Appending and counting share one walk that parses the plan, compares lookup
 * keys and reports the entries that are new. No state outlives a call except the constant lookup
 * tables and the digit pattern.
 */
#include "screens/admin/topic_entry_format.h"

#include "screens/admin/admin_rules.h"
#include "utils/category_path.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace topic_entry_format {

namespace {

// The first run of decimal digits, so "-5" reads 5 and "1.5" reads 1.
std::optional<qint64> firstDigits(const QString& value) {
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    const auto match = digits.match(value);
    if (!match.hasMatch()) return std::nullopt;
    // A run too long for 64 bits, such as twenty nines, fails the conversion and gives none
    // instead of a wrapped or clipped number.
    bool ok = false;
    const qint64 number = match.captured(0).toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

// Expects a lower-cased key and a value already stripped of quotes, as parseTopicEntries passes
// them. An unknown key changes nothing. A later part for the same setting replaces the earlier one
// even when its value does not parse: "cards=20 | cards=x" ends with no card count.
void applyOverride(TopicPlanEntry& entry, const QString& key, const QString& value) {
    static const QSet<QString> preset{QStringLiteral("preset"), QStringLiteral("preset_id"), QStringLiteral("preset-id")};
    static const QSet<QString> style{QStringLiteral("style"), QStringLiteral("style_id"), QStringLiteral("style-id")};
    static const QSet<QString> cards{QStringLiteral("cards"), QStringLiteral("card_count"), QStringLiteral("card-count")};
    static const QSet<QString> batch{QStringLiteral("batch"), QStringLiteral("batch_mode"), QStringLiteral("batch-mode")};
    static const QSet<QString> grid{QStringLiteral("grid"), QStringLiteral("batch_grid"), QStringLiteral("batch_grid_size"),
                                    QStringLiteral("batch-grid"), QStringLiteral("batch-grid-size")};
    static const QSet<QString> batches{QStringLiteral("batches"), QStringLiteral("batch_count"), QStringLiteral("batch-count")};
    static const QSet<QString> images{QStringLiteral("images"), QStringLiteral("image"), QStringLiteral("generate_images"),
                                      QStringLiteral("generate-images")};
    static const QSet<QString> audio{QStringLiteral("audio"), QStringLiteral("generate_audio"), QStringLiteral("generate-audio")};
    static const QSet<QString> difficulty{QStringLiteral("difficulty"), QStringLiteral("level")};
    if (preset.contains(key)) entry.presetId = value;
    else if (style.contains(key)) entry.styleId = value;
    else if (cards.contains(key)) entry.cardCount = firstDigits(value);
    else if (batch.contains(key)) entry.batchMode = parseBoolOverride(value);
    else if (grid.contains(key)) entry.batchGridSize = firstDigits(value);
    else if (batches.contains(key)) entry.batchCount = firstDigits(value);
    else if (images.contains(key)) entry.generateImages = parseBoolOverride(value);
    else if (audio.contains(key)) entry.generateAudio = parseBoolOverride(value);
    else if (difficulty.contains(key)) entry.difficulty = value;
}

// Both words are ones parseBoolOverride reads, so a written flag parses back to the same value.
QString onOff(bool value) { return value ? QStringLiteral("on") : QStringLiteral("off"); }

// Every explicit key is also in allKeys. The two sets are separate because an entry that names its
// category is tested against the explicit ones alone, while one without is tested against all.
struct KeySets {
    QSet<QString> explicitKeys;
    QSet<QString> allKeys;
};

KeySets keysOf(const QList<TopicPlanEntry>& entries) {
    KeySets sets;
    for (const auto& e : entries) {
        const QString key = topicEntryKey(e.category, e.topic);
        if (e.hasExplicitCategory) sets.explicitKeys.insert(key);
        sets.allKeys.insert(key);
    }
    return sets;
}

// Tests each entry against the plan's keys and records the new ones, so duplicates within the
// list count once. Calls `onNew` with each new entry, its topic trimmed.
template<typename F>
void forEachNew(const QString& planText, const QList<TopicPlanEntry>& entries, const QString& fallback, F onNew) {
    // The plan is parsed with the same fallback that keys the entries below, so a bare "Food" line
    // and a bare "Food" entry share a key.
    KeySets sets = keysOf(parseTopicEntries(planText, fallback));
    for (TopicPlanEntry entry : entries) {
        entry.topic = entry.topic.trimmed();
        if (entry.topic.isEmpty()) continue;
        const QString key = topicEntryKey(entry.category.isEmpty() ? fallback : entry.category, entry.topic);
        const bool isNew = entry.hasExplicitCategory ? !sets.explicitKeys.contains(key) : !sets.allKeys.contains(key);
        if (!isNew) continue;
        // Recorded before the callback, so a second equal entry in the same list is already known
        // when its turn comes.
        sets.allKeys.insert(key);
        if (entry.hasExplicitCategory) sets.explicitKeys.insert(key);
        onNew(entry);
    }
}

}  // namespace

std::optional<bool> parseBoolOverride(const QString& value) {
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("y") || v == QLatin1String("on") ||
        v == QLatin1String("1")) {
        return true;
    }
    if (v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("n") || v == QLatin1String("off") ||
        v == QLatin1String("0")) {
        return false;
    }
    return std::nullopt;
}

std::optional<QString> normalizeOverrideValue(const QString& value) {
    QString v = value.trimmed();
    if (v.isEmpty()) return std::nullopt;
    // The size check matters for a lone quote, which is its own first and last character: it stays
    // as the value instead of being stripped to nothing. Only one pair goes, and blanks inside it
    // go too, so "' vocab '" reads vocab.
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\''))) {
        v = v.mid(1, v.size() - 2).trimmed();
        if (v.isEmpty()) return std::nullopt;
    }
    return v;
}

// Parsing and the newness test both build their keys here; if one of them keyed entries
// differently, lines already in the plan would be taken for new.
QString topicEntryKey(const QString& category, const QString& topic) { return admin_rules::buildLookupKey(category, topic); }

// Lines without a topic are dropped silently, and a repeated key keeps the first line with its
// overrides; the later line's overrides are not merged in.
QList<TopicPlanEntry> parseTopicEntries(const QString& planText, const QString& categoryFallback) {
    QList<TopicPlanEntry> out;
    QSet<QString> seen;
    for (QString line : planText.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        line = line.trimmed();
        if (line.isEmpty()) continue;
        const QStringList parts = line.split(QLatin1Char('|'));
        const QString head = parts.first().trimmed();
        if (head.isEmpty()) continue;

        TopicPlanEntry entry;
        const QStringList pieces = head.split(QStringLiteral("::"));
        if (pieces.size() == 1) {
            entry.topic = head;
            entry.category = categoryFallback;
        } else {
            // Only the first "::" separates the category, so "A :: B :: C" gives category A and
            // topic "B :: C".
            entry.topic = pieces.mid(1).join(QStringLiteral("::")).trimmed();
            entry.category = CategoryPath::join(CategoryPath::parse(pieces.first().trimmed()));
            // A path that comes out empty, as in ":: Food", does not count as naming a category.
            entry.hasExplicitCategory = !entry.category.isEmpty();
        }
        // Catches a head that has a category but nothing after the separator, such as "Languages
        // ::".
        if (entry.topic.isEmpty()) continue;

        for (int i = 1; i < parts.size(); ++i) {
            const QString part = parts[i].trimmed();
            if (part.isEmpty()) continue;
            const int eq = int(part.indexOf(QLatin1Char('=')));
            // Skips a part with no "=" as well as one that begins with it and so has no key. The
            // split is at the first "=", so the value may hold more of them.
            if (eq <= 0) continue;
            const QString key = part.left(eq).trimmed().toLower();
            const auto value = normalizeOverrideValue(part.mid(eq + 1));
            // A blank value is skipped before it reaches the entry, so "cards=20 | cards=" keeps
            // 20, unlike a value that is there but does not parse.
            if (!value) continue;
            applyOverride(entry, key, *value);
        }

        const QString key = topicEntryKey(entry.category, entry.topic);
        if (seen.contains(key)) continue;
        seen.insert(key);
        out << entry;
    }
    return out;
}

// Each key written here has to stay among the names applyOverride accepts, or the setting would be
// lost when the line is parsed again.
QStringList formatTopicOverrides(const TopicPlanEntry& entry) {
    QStringList out;
    auto text = [&](const char* key, const std::optional<QString>& value) {
        if (value && !value->trimmed().isEmpty()) out << QString::fromLatin1(key) + QLatin1Char('=') + value->trimmed();
    };
    auto number = [&](const char* key, const std::optional<qint64>& value) {
        if (value) out << QString::fromLatin1(key) + QLatin1Char('=') + QString::number(*value);
    };
    auto flag = [&](const char* key, const std::optional<bool>& value) {
        if (value) out << QString::fromLatin1(key) + QLatin1Char('=') + onOff(*value);
    };
    text("preset", entry.presetId);
    text("style", entry.styleId);
    number("cards", entry.cardCount);
    flag("batch", entry.batchMode);
    number("grid", entry.batchGridSize);
    number("batches", entry.batchCount);
    flag("images", entry.generateImages);
    flag("audio", entry.generateAudio);
    text("difficulty", entry.difficulty);
    return out;
}

// An entry that does not name its category is written as the bare topic, even when it carries a
// category, and takes the fallback of whoever parses it next. With the category named, French,
// Food, 20 cards and images off give "French :: Food | cards=20 | images=off".
QString formatTopicEntry(const TopicPlanEntry& entry, const QString& fallbackCategory) {
    const QString category = entry.category.isEmpty() ? fallbackCategory : entry.category;
    const QString head =
        entry.hasExplicitCategory && !category.isEmpty() ? category + QStringLiteral(" :: ") + entry.topic : entry.topic;
    const QStringList overrides = formatTopicOverrides(entry);
    return overrides.isEmpty() ? head : head + QStringLiteral(" | ") + overrides.join(QStringLiteral(" | "));
}

// Existing lines stay as typed; only blanks at the two ends of the plan are trimmed, and new lines
// follow in list order. The plan "Food" with the bare entries Food and Travel becomes "Food", then
// "Travel", with added 1.
AppendResult appendTopicEntries(const QString& planText, const QList<TopicPlanEntry>& entries, const QString& fallbackCategory) {
    QString text = planText.trimmed();
    if (!text.isEmpty()) text += QLatin1Char('\n');
    int added = 0;
    forEachNew(planText, entries, fallbackCategory, [&](const TopicPlanEntry& entry) {
        text += formatTopicEntry(entry, fallbackCategory) + QLatin1Char('\n');
        ++added;
    });
    // Hands back the caller's text itself, not the trimmed copy, so a call that adds nothing
    // leaves even the outer blanks alone.
    if (added == 0) return {planText, 0};
    return {text.trimmed(), added};
}

// Uses the same walk as appendTopicEntries, so for equal arguments the count is the number that
// call would add.
int countNewTopicEntries(const QString& planText, const QList<TopicPlanEntry>& entries, const QString& fallbackCategory) {
    if (entries.isEmpty()) return 0;
    int count = 0;
    forEachNew(planText, entries, fallbackCategory, [&](const TopicPlanEntry&) { ++count; });
    return count;
}

QString formatTopicPreview(const QStringList& names) {
    QStringList kept;
    for (const auto& name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty()) kept << trimmed;
    }
    // The stable sort keeps names that differ only in case in the order they came; repeated names
    // are not merged and each counts towards the total.
    std::stable_sort(kept.begin(), kept.end(), [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    if (kept.isEmpty()) return {};
    if (kept.size() <= 6) return kept.join(QStringLiteral(", "));
    // Eight names show the first six and ", +2 more". The number is filled into the suffix alone,
    // before joining, so a "%1" within a name is left as it is.
    return kept.mid(0, 6).join(QStringLiteral(", ")) + QStringLiteral(", +%1 more").arg(kept.size() - 6);
}

}  // namespace topic_entry_format
