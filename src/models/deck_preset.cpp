#include "models/deck_preset.h"

#include "platform/json.h"

#include <initializer_list>

namespace {

using Keys = std::initializer_list<const char*>;

// The lenient readers: the keys are tried in order and a value that does not qualify is passed over.

std::optional<QString> readString(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json& v = json::at(object, key);
        if (!v.is_string()) continue;
        const QString s = v.get<QString>();
        if (!s.trimmed().isEmpty()) return s;
    }
    return std::nullopt;
}

// 64-bit: an integer qualifies exactly, a fraction truncated; past the 64-bit range nothing qualifies.
std::optional<qint64> readInt(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json& v = json::at(object, key);
        if (const auto n = json::integer(v)) return n;
    }
    return std::nullopt;
}

std::optional<bool> readBool(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json& v = json::at(object, key);
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number()) return v.get<double>() != 0.0;
        if (v.is_string()) {
            const QString s = v.get<QString>().trimmed().toLower();
            if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
            if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
        }
    }
    return std::nullopt;
}

const Json* readList(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json& v = json::at(object, key);
        if (v.is_array()) return &v;
    }
    return nullptr;
}

const Json* readMap(const Json& object, Keys keys) {
    // JSON objects have text keys only, so no copying into a text-keyed object is needed.
    for (const char* key : keys) {
        const Json& v = json::at(object, key);
        if (v.is_object()) return &v;
    }
    return nullptr;
}

bool isBlank(const std::optional<QString>& s) { return !s || s->trimmed().isEmpty(); }

std::optional<QString> resolveTemplate(const std::optional<QString>& templ, const QString& language,
                                       const QString& answerLanguage, const QString& topic) {
    if (isBlank(templ)) return std::nullopt;
    return DeckPreset::applyTemplate(templ->trimmed(), language, answerLanguage, topic);
}

DeckPresetField field(DeckPresetFieldType type, const char* label, const char* hint) {
    return DeckPresetField{type, QString::fromUtf8(label), QString::fromUtf8(hint)};
}

DeckPresetField topicField() { return field(DeckPresetFieldType::topic, "Topic", "e.g., Portuguese grocery shopping"); }
DeckPresetField languageField() { return field(DeckPresetFieldType::language, "Language", "Select a deck language"); }
DeckPresetField topLanguageField() {
    return field(DeckPresetFieldType::topLanguage, "Learning language", "Language being learned");
}
DeckPresetField bottomLanguageField() {
    return field(DeckPresetFieldType::bottomLanguage, "Native language", "Translation language");
}
DeckPresetField focusField() { return field(DeckPresetFieldType::focus, "Focus", "Key phrases, 2-3 examples each"); }
DeckPresetField imageStyleField() {
    return field(DeckPresetFieldType::imageStyle, "Image style", "Warm watercolor illustration");
}

DeckPresetFormSpec derivedForm(const DeckPreset& preset) {
    DeckPresetFormSpec form;
    form.fields.append(topicField());
    if (preset.usesLanguagePair) {
        form.fields.append(topLanguageField());
        form.fields.append(bottomLanguageField());
    } else {
        form.fields.append(languageField());
    }
    if (!preset.hideFocusField) form.fields.append(focusField());
    if (!preset.hideImageStyleField) form.fields.append(imageStyleField());
    form.showStylePicker = !preset.styles.isEmpty();
    return form;
}

DeckPreset makeBuiltInNouns() {
    DeckPreset p;
    p.id = QStringLiteral("nouns-bilingual");
    p.title = QStringLiteral("Nouns (Bilingual)");
    p.description = QStringLiteral("Shows nouns in the target language with an English translation.");
    p.focusTemplate = QStringLiteral("Nouns only, showing the name in {top_language} and the translation only in {bottom_language}.");
    p.formatRulesTemplate = QStringLiteral(
        "Question must be only a single noun or short noun phrase in {top_language}.\n"
        "Answer must be only the direct translation in {bottom_language}.\n"
        "Do not write full sentences or question phrasing.\n"
        "Do not include both languages in the same field.\n"
        "Do not add labels, extra descriptors, or examples.\n"
        "Audio text must exactly match the question.\n");
    p.styles = {
        DeckPresetStyle{QStringLiteral("nouns-ink"), QStringLiteral("Ink + Cell Shade"),
                        QStringLiteral("Bold black outlines with clean, cell-shaded color."),
                        QStringLiteral("Black-lined simple pictures with a transparent background outside of the black outline. "
                                       "Inside is colored in realistic colors with a cell-shaded effect. Don't include a drawn "
                                       "grid, and make sure they are evenly separated enough so that if split into a grid in "
                                       "future, the items won't overlap their allocated.")},
        DeckPresetStyle{QStringLiteral("nouns-watercolor"), QStringLiteral("Soft Watercolor"),
                        QStringLiteral("Gentle watercolor washes with soft pencil lines."),
                        QStringLiteral("Soft watercolor illustration with subtle pencil outlines. Light, airy washes and natural "
                                       "color bleed. Keep the background transparent outside the outline. Don't include any text "
                                       "or labels, and keep elements separated enough for future tiling.")},
        DeckPresetStyle{QStringLiteral("nouns-sticker"), QStringLiteral("Flat Sticker"),
                        QStringLiteral("Crisp vector stickers with a playful pop."),
                        QStringLiteral("Flat vector sticker style with clean outlines and bold, solid fills. Minimal shading with "
                                       "a few highlight accents. Transparent background outside the outline. No text or borders, "
                                       "and keep elements separated enough for future tiling.")},
        DeckPresetStyle{QStringLiteral("nouns-vintage"), QStringLiteral("Vintage Classroom"),
                        QStringLiteral("Muted textbook illustrations with gentle shading."),
                        QStringLiteral("Vintage classroom illustration style with muted colors and subtle shaded details. Clean "
                                       "outlines and lightly textured fill. Transparent background outside the outline. No text "
                                       "or borders, and keep elements separated enough for future tiling.")},
    };
    p.defaultStyleId = QStringLiteral("nouns-ink");
    p.usesLanguagePair = true;
    p.hideFocusField = true;
    p.hideImageStyleField = true;
    p.form = DeckPresetFormSpec{{field(DeckPresetFieldType::topic, "Topic", "French vegetables"), topLanguageField(),
                                 bottomLanguageField()},
                                true};
    p.settings.generateImages = true;
    p.settings.generateAudio = true;
    p.settings.batchImageMode = true;
    p.settings.batchGridSize = 2;
    p.settings.batchCount = 1;
    p.settings.cardCount = 4;
    return p;
}

}  // namespace

// Field types --------------------------------------------------------------------------------

QString deckPresetFieldTypeKey(DeckPresetFieldType type) {
    switch (type) {
    case DeckPresetFieldType::topic: return QStringLiteral("topic");
    case DeckPresetFieldType::language: return QStringLiteral("language");
    case DeckPresetFieldType::topLanguage: return QStringLiteral("top_language");
    case DeckPresetFieldType::bottomLanguage: return QStringLiteral("bottom_language");
    case DeckPresetFieldType::focus: return QStringLiteral("focus");
    case DeckPresetFieldType::imageStyle: return QStringLiteral("image_style");
    }
    return QStringLiteral("topic");
}

QString toString(DeckPresetFieldType type) {
    switch (type) {
    case DeckPresetFieldType::topic: return QStringLiteral("DeckPresetFieldType.topic");
    case DeckPresetFieldType::language: return QStringLiteral("DeckPresetFieldType.language");
    case DeckPresetFieldType::topLanguage: return QStringLiteral("DeckPresetFieldType.topLanguage");
    case DeckPresetFieldType::bottomLanguage: return QStringLiteral("DeckPresetFieldType.bottomLanguage");
    case DeckPresetFieldType::focus: return QStringLiteral("DeckPresetFieldType.focus");
    case DeckPresetFieldType::imageStyle: return QStringLiteral("DeckPresetFieldType.imageStyle");
    }
    return {};
}

std::optional<DeckPresetFieldType> deckPresetFieldTypeFromKey(const std::optional<QString>& key) {
    if (!key) return std::nullopt;
    const QString k = key->trimmed().toLower();
    if (k == QLatin1String("topic")) return DeckPresetFieldType::topic;
    if (k == QLatin1String("language")) return DeckPresetFieldType::language;
    if (k == QLatin1String("top_language") || k == QLatin1String("toplanguage") || k == QLatin1String("top-language"))
        return DeckPresetFieldType::topLanguage;
    if (k == QLatin1String("bottom_language") || k == QLatin1String("bottomlanguage") || k == QLatin1String("bottom-language"))
        return DeckPresetFieldType::bottomLanguage;
    if (k == QLatin1String("focus")) return DeckPresetFieldType::focus;
    if (k == QLatin1String("image_style") || k == QLatin1String("imagestyle") || k == QLatin1String("image-style"))
        return DeckPresetFieldType::imageStyle;
    return std::nullopt;
}

// Records --------------------------------------------------------------------------------------

DeckPresetField DeckPresetField::fromJson(const Json& object) {
    DeckPresetField f;
    f.type = deckPresetFieldTypeFromKey(readString(object, {"type", "field_type"})).value_or(DeckPresetFieldType::topic);
    f.label = readString(object, {"label"}).value_or(QStringLiteral("Topic"));
    f.hint = readString(object, {"hint"});
    return f;
}

Json DeckPresetField::toJson() const {
    Json j = Json::object();
    j["type"] = deckPresetFieldTypeKey(type);
    j["label"] = label;
    if (!isBlank(hint)) j["hint"] = *hint;
    return j;
}

bool DeckPresetFormSpec::hasField(DeckPresetFieldType type) const {
    for (const auto& f : fields)
        if (f.type == type) return true;
    return false;
}

DeckPresetFormSpec DeckPresetFormSpec::fromJson(const Json& object) {
    DeckPresetFormSpec form;
    if (const Json* list = readList(object, {"fields"})) {
        for (const Json& entry : *list)
            if (entry.is_object()) form.fields.append(DeckPresetField::fromJson(entry));
    }
    form.showStylePicker = readBool(object, {"show_style_picker", "showStylePicker"}).value_or(false);
    return form;
}

Json DeckPresetFormSpec::toJson() const {
    Json list = Json::array();
    for (const auto& f : fields) list.push_back(f.toJson());
    Json j = Json::object();
    j["fields"] = std::move(list);
    j["show_style_picker"] = showStylePicker;
    return j;
}

DeckPresetStyle DeckPresetStyle::fromJson(const Json& object) {
    DeckPresetStyle s;
    s.id = readString(object, {"id"}).value_or(QString());
    s.title = readString(object, {"title"}).value_or(QStringLiteral("Style"));
    s.description = readString(object, {"description"}).value_or(QString());
    s.imageStyleTemplate = readString(object, {"image_style_template", "imageStyleTemplate"}).value_or(QString());
    return s;
}

Json DeckPresetStyle::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["description"] = description;
    j["image_style_template"] = imageStyleTemplate;
    return j;
}

const DeckPresetSettings& DeckPresetSettings::empty() {
    static const DeckPresetSettings none;
    return none;
}

DeckPresetSettings DeckPresetSettings::fromJson(const Json& object) {
    DeckPresetSettings s;
    s.generateImages = readBool(object, {"generate_images", "generateImages"});
    s.generateAudio = readBool(object, {"generate_audio", "generateAudio"});
    s.batchImageMode = readBool(object, {"batch_image_mode", "batchImageMode"});
    s.batchGridSize = readInt(object, {"batch_grid_size", "batchGridSize"});
    s.batchCount = readInt(object, {"batch_count", "batchCount"});
    s.cardCount = readInt(object, {"card_count", "cardCount"});
    return s;
}

Json DeckPresetSettings::toJson() const {
    Json j = Json::object();
    if (generateImages) j["generate_images"] = *generateImages;
    if (generateAudio) j["generate_audio"] = *generateAudio;
    if (batchImageMode) j["batch_image_mode"] = *batchImageMode;
    if (batchGridSize) j["batch_grid_size"] = *batchGridSize;
    if (batchCount) j["batch_count"] = *batchCount;
    if (cardCount) j["card_count"] = *cardCount;
    return j;
}

DeckPreset DeckPreset::fromJson(const Json& definition, const std::optional<QString>& fallbackId,
                                const std::optional<QString>& fallbackTitle,
                                const std::optional<QString>& fallbackDescription) {
    DeckPreset p;
    p.id = readString(definition, {"id"}).value_or(fallbackId.value_or(QString()));
    p.title = readString(definition, {"title"}).value_or(fallbackTitle.value_or(QStringLiteral("Preset")));
    p.description = readString(definition, {"description"}).value_or(fallbackDescription.value_or(QString()));
    p.focusTemplate = readString(definition, {"focus_template", "focusTemplate"});
    p.formatRulesTemplate = readString(definition, {"format_rules_template", "formatRulesTemplate"});
    p.imageStyleTemplate = readString(definition, {"image_style_template", "imageStyleTemplate"});
    if (const Json* list = readList(definition, {"styles"})) {
        for (const Json& entry : *list)
            if (entry.is_object()) p.styles.append(DeckPresetStyle::fromJson(entry));
    }
    p.defaultStyleId = readString(definition, {"default_style_id", "defaultStyleId"});
    p.usesLanguagePair = readBool(definition, {"uses_language_pair", "usesLanguagePair"}).value_or(false);
    p.hideFocusField = readBool(definition, {"hide_focus_field", "hideFocusField"}).value_or(false);
    p.hideImageStyleField = readBool(definition, {"hide_image_style_field", "hideImageStyleField"}).value_or(false);
    if (const Json* form = readMap(definition, {"form"})) p.form = DeckPresetFormSpec::fromJson(*form);
    if (const Json* settings = readMap(definition, {"settings"})) p.settings = DeckPresetSettings::fromJson(*settings);
    return p;
}

Json DeckPreset::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["description"] = description;
    if (!isBlank(focusTemplate)) j["focus_template"] = *focusTemplate;
    if (!isBlank(formatRulesTemplate)) j["format_rules_template"] = *formatRulesTemplate;
    if (!isBlank(imageStyleTemplate)) j["image_style_template"] = *imageStyleTemplate;
    if (!styles.isEmpty()) {
        Json list = Json::array();
        for (const auto& s : styles) list.push_back(s.toJson());
        j["styles"] = std::move(list);
    }
    if (!isBlank(defaultStyleId)) j["default_style_id"] = *defaultStyleId;
    j["uses_language_pair"] = usesLanguagePair;
    j["hide_focus_field"] = hideFocusField;
    j["hide_image_style_field"] = hideImageStyleField;
    if (form) j["form"] = form->toJson();
    j["settings"] = settings.toJson();
    return j;
}

std::optional<DeckPresetStyle> DeckPreset::styleById(const std::optional<QString>& styleId) const {
    if (!styleId || styleId->isEmpty()) return std::nullopt;
    for (const auto& s : styles)
        if (s.id == *styleId) return s;
    return std::nullopt;
}

std::optional<QString> DeckPreset::resolveFocus(const QString& language, const QString& answerLanguage,
                                                 const QString& topic) const {
    return resolveTemplate(focusTemplate, language, answerLanguage, topic);
}

std::optional<QString> DeckPreset::resolveFormatRules(const QString& language, const QString& answerLanguage,
                                                       const QString& topic) const {
    return resolveTemplate(formatRulesTemplate, language, answerLanguage, topic);
}

std::optional<QString> DeckPreset::resolveImageStyle(const QString& language, const QString& answerLanguage,
                                                      const QString& topic,
                                                      const std::optional<DeckPresetStyle>& style) const {
    const std::optional<QString> templ =
        (style && !style->imageStyleTemplate.trimmed().isEmpty()) ? std::optional<QString>(style->imageStyleTemplate)
                                                                 : imageStyleTemplate;
    return resolveTemplate(templ, language, answerLanguage, topic);
}

QString DeckPreset::applyTemplate(const QString& templ, const QString& language, const QString& answerLanguage,
                                  const QString& topic) {
    const QString trimmedTopic = topic.trimmed();
    QString s = templ;
    s.replace(QStringLiteral("{language}"), language);
    s.replace(QStringLiteral("{top_language}"), language);
    s.replace(QStringLiteral("{bottom_language}"), answerLanguage);
    s.replace(QStringLiteral("{topic}"), trimmedTopic.isEmpty() ? QStringLiteral("the topic") : trimmedTopic);
    return s;
}

// Forms and lists ----------------------------------------------------------------------------

const DeckPresetFormSpec& DeckPresetForms::defaultForm() {
    static const DeckPresetFormSpec form{{topicField(), languageField(), focusField(), imageStyleField()}, false};
    return form;
}

DeckPresetFormSpec DeckPresetForms::forPreset(const std::optional<DeckPreset>& preset) {
    if (!preset) return defaultForm();
    if (preset->form) return *preset->form;
    return derivedForm(*preset);
}

const QList<DeckPreset>& DeckPresets::builtIn() {
    static const QList<DeckPreset> list{makeBuiltInNouns()};
    return list;
}

std::optional<DeckPreset> DeckPresets::byIdIn(const QList<DeckPreset>& presets, const std::optional<QString>& id) {
    if (!id || id->isEmpty()) return std::nullopt;
    for (const auto& p : presets)
        if (p.id == *id) return p;
    return std::nullopt;
}

void to_json(Json& j, const DeckPresetField& v) { j = v.toJson(); }
void to_json(Json& j, const DeckPresetFormSpec& v) { j = v.toJson(); }
void to_json(Json& j, const DeckPresetStyle& v) { j = v.toJson(); }
void to_json(Json& j, const DeckPresetSettings& v) { j = v.toJson(); }
void to_json(Json& j, const DeckPreset& v) { j = v.toJson(); }
