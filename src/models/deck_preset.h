#pragma once
// Deck presets: named recipes for a kind of deck (templates for focus, format rules and image
// style, image styles to choose from, which inputs the creation form shows, generation defaults).
// One definition JSON serves both the built-in preset and the backend's preset table; its reader
// is lenient member by member, so a malformed member falls back to its default and never fails
// the preset. All records are immutable values.

#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <optional>

enum class DeckPresetFieldType { topic, language, topLanguage, bottomLanguage, focus, imageStyle };

// The key the definition JSON writes for a field type ("top_language").
QString deckPresetFieldTypeKey(DeckPresetFieldType type);
// "DeckPresetFieldType.topLanguage".
QString toString(DeckPresetFieldType type);
// Trimmed and lower-cased; the snake, joined and dashed spellings; none for anything else.
std::optional<DeckPresetFieldType> deckPresetFieldTypeFromKey(const std::optional<QString>& key);

struct DeckPresetField {
    DeckPresetFieldType type = DeckPresetFieldType::topic;
    QString label;
    std::optional<QString> hint;

    static DeckPresetField fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const DeckPresetField&) const = default;
};

struct DeckPresetFormSpec {
    QList<DeckPresetField> fields;
    bool showStylePicker = false;

    bool hasField(DeckPresetFieldType type) const;

    static DeckPresetFormSpec fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const DeckPresetFormSpec&) const = default;
};

struct DeckPresetStyle {
    QString id;
    QString title;
    QString description;
    QString imageStyleTemplate;  // empty when the style has none

    static DeckPresetStyle fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const DeckPresetStyle&) const = default;
};

// Generation defaults; an absent member sets no default.
struct DeckPresetSettings {
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<bool> batchImageMode;
    std::optional<qint64> batchGridSize;
    std::optional<qint64> batchCount;
    std::optional<qint64> cardCount;

    // The settings with every member absent.
    static const DeckPresetSettings& empty();

    static DeckPresetSettings fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const DeckPresetSettings&) const = default;
};

struct DeckPreset {
    QString id;
    QString title;
    QString description;
    std::optional<QString> focusTemplate;
    std::optional<QString> formatRulesTemplate;
    std::optional<QString> imageStyleTemplate;
    QList<DeckPresetStyle> styles;
    std::optional<QString> defaultStyleId;
    bool usesLanguagePair = false;
    bool hideFocusField = false;
    bool hideImageStyleField = false;
    std::optional<DeckPresetFormSpec> form;
    DeckPresetSettings settings;

    // The preset of a definition object. The fallbacks stand in for a missing "id", "title"
    // ("Preset" without one) and "description" (the backend row's own columns).
    static DeckPreset fromJson(const Json& definition, const std::optional<QString>& fallbackId = std::nullopt,
                               const std::optional<QString>& fallbackTitle = std::nullopt,
                               const std::optional<QString>& fallbackDescription = std::nullopt);
    Json toJson() const;

    // The first style with exactly this id; none for an absent or empty id.
    std::optional<DeckPresetStyle> styleById(const std::optional<QString>& styleId) const;
    // The template trimmed and filled; none when it is absent or blank.
    std::optional<QString> resolveFocus(const QString& language, const QString& answerLanguage, const QString& topic) const;
    std::optional<QString> resolveFormatRules(const QString& language, const QString& answerLanguage,
                                              const QString& topic) const;
    // The chosen style's template when it has a non-blank one, else the preset's own.
    std::optional<QString> resolveImageStyle(const QString& language, const QString& answerLanguage, const QString& topic,
                                             const std::optional<DeckPresetStyle>& style = std::nullopt) const;

    // Fills "{language}", "{top_language}" (both the language), "{bottom_language}" (the answer
    // language) and "{topic}" (trimmed; "the topic" when empty), in that order over the whole text.
    static QString applyTemplate(const QString& templ, const QString& language, const QString& answerLanguage,
                                 const QString& topic);

    bool operator==(const DeckPreset&) const = default;
};

namespace DeckPresetForms {
// The form when no preset is chosen.
const DeckPresetFormSpec& defaultForm();
// No preset: the default form; else the preset's own form, else one derived from its switches.
DeckPresetFormSpec forPreset(const std::optional<DeckPreset>& preset);
}  // namespace DeckPresetForms

namespace DeckPresets {
// The one preset compiled into the application ("nouns-bilingual").
const QList<DeckPreset>& builtIn();
// The first preset of the list with exactly this id; none for an absent or empty id.
std::optional<DeckPreset> byIdIn(const QList<DeckPreset>& presets, const std::optional<QString>& id);
}  // namespace DeckPresets

// Handing a record to the JSON encoder writes its definition form.
void to_json(Json& j, const DeckPresetField& v);
void to_json(Json& j, const DeckPresetFormSpec& v);
void to_json(Json& j, const DeckPresetStyle& v);
void to_json(Json& j, const DeckPresetSettings& v);
void to_json(Json& j, const DeckPreset& v);
