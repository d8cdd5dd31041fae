/*
 * Turns raw console input, such as field text, configured numbers and a remembered preset choice,
 * into values the admin sections can use. Fields that do not parse throw AdminFormatError, while
 * out-of-range defaults are clamped and stale selections replaced without an error. Nothing is
 * kept between calls.
 */
#include "screens/admin/admin_rules.h"

#include "services/api_config.h"
#include "uikit/snackbar_host.h"
#include "utils/category_path.h"

#include <algorithm>
#include <limits>

namespace admin_rules {

// An empty field is no error, so callers must tell none from 0. " 42 " gives 42; "12.5" throws,
// and so does a number too long for 64 bits, with the same message.
std::optional<qint64> readIntField(const QString& text, const QString& label) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok) throw AdminFormatError((label + QStringLiteral(" must be a whole number.")).toStdString());
    return value;
}

// The range is checked on the 64-bit value, before the cast could change it: 3000000000 is refused
// as too large.
std::optional<int> readIntColumnField(const QString& text, const QString& label) {
    const std::optional<qint64> value = readIntField(text, label);
    if (!value) return std::nullopt;
    if (*value > std::numeric_limits<int>::max()) throw AdminFormatError((label + QStringLiteral(" is too large.")).toStdString());
    if (*value < std::numeric_limits<int>::min()) throw AdminFormatError((label + QStringLiteral(" is too small.")).toStdString());
    return int(*value);
}

QString normalizeText(const QString& text) { return text.trimmed().toLower(); }

// With the normalised path "languages", the topic " Verbs " gives "languages::verbs". Both sides
// of a comparison must build their keys here, or case and blanks would make equal topics differ.
QString buildLookupKey(const QString& categoryPath, const QString& topic) {
    const QString path = normalizeText(CategoryPath::normalize(categoryPath));
    const QString name = normalizeText(topic);
    return path.isEmpty() ? name : path + QStringLiteral("::") + name;
}

GenerationDefaults resolveGenerationDefaults(const ConfiguredDefaults& configured) {
    GenerationDefaults out;
    out.generateImages = configured.imageDefault;
    out.generateAudio = configured.audioDefault;
    out.batchImageMode = configured.batchModeDefault && out.generateImages;
    // Clamped while still 64 bits wide, so a huge setting cannot wrap when narrowed to int: 1
    // becomes 2 and 50 becomes 10.
    out.batchGridSize = int(std::clamp<qint64>(configured.batchGridDefault, 2, 10));
    out.batchCount = double(std::clamp<qint64>(configured.batchCountDefault, 1, 10));
    out.cardCount = double(std::clamp<qint64>(configured.cardCountDefault, 1, 25));
    return out;
}

GenerationDefaults configuredGenerationDefaults() {
    ConfiguredDefaults configured;
    configured.imageDefault = ApiConfig::generatorImageDefault();
    configured.audioDefault = ApiConfig::generatorAudioDefault();
    configured.batchModeDefault = ApiConfig::generatorBatchModeDefault();
    configured.batchGridDefault = ApiConfig::generatorBatchGridDefault();
    configured.batchCountDefault = ApiConfig::generatorBatchCountDefault();
    configured.cardCountDefault = ApiConfig::generatorCardCountDefault();
    return resolveGenerationDefaults(configured);
}

namespace {

// The default style counts only if the preset really lists it; a preset without styles yields
// none.
std::optional<QString> fallbackStyle(const DeckPreset& preset) {
    if (preset.defaultStyleId) {
        for (const auto& style : preset.styles) {
            if (style.id == *preset.defaultStyleId) return style.id;
        }
    }
    if (!preset.styles.isEmpty()) return preset.styles.first().id;
    return std::nullopt;
}

}  // namespace

PresetSelection resolvePresetSelection(const QList<DeckPreset>& presets, const PresetSelection& current) {
    if (presets.isEmpty()) return current;
    const auto found = std::find_if(presets.begin(), presets.end(),
                                    [&](const DeckPreset& p) { return current.presetId && p.id == *current.presetId; });
    // An unset preset id matches nothing, so it lands here too and the first preset is chosen; the
    // old style is dropped with the old preset.
    if (found == presets.end()) {
        const DeckPreset& first = presets.first();
        return {first.id, fallbackStyle(first)};
    }
    // For a known preset, no style is a valid choice and stays so; only a style id the preset
    // lacks is replaced.
    if (!current.styleId) return {found->id, std::nullopt};
    const QString style = *current.styleId;
    const bool known =
        std::any_of(found->styles.begin(), found->styles.end(), [&](const DeckPresetStyle& s) { return s.id == style; });
    return {found->id, known ? std::optional<QString>(style) : fallbackStyle(*found)};
}

QString errorLineText(const QString& failure) {
    return failureMessage(failure).trimmed();
}

QString errorLineText(const std::exception& failure) { return errorLineText(QString::fromUtf8(failure.what())); }

}  // namespace admin_rules
