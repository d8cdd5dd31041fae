#include "models/app_config_overrides.h"

#include "platform/json.h"

#include <cmath>
#include <stdexcept>

namespace {

// Row readers: each takes one column value of any type and answers the field's type or none.

std::optional<QString> readString(const Json& v) { return json::nonBlankText(v); }

std::optional<QString> readJsonString(const Json& v) {
    if (v.is_null() || v.is_discarded()) return std::nullopt;
    if (v.is_string()) return json::nonBlankText(v);
    return json::dumpText(v);
}

std::optional<double> readDouble(const Json& v) {
    std::optional<double> d;
    if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) d = json::parseNumber(QString::fromStdString(v.get_ref<const std::string&>()));
    if (d && !std::isfinite(*d)) return std::nullopt;
    return d;
}

// 64-bit throughout: an integer is kept exactly, a fraction truncated, anything out of range (or
// no number, a boolean included) absent.
std::optional<qint64> readInt(const Json& v) { return json::integer(v); }

std::optional<bool> readBool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    const auto t = json::text(v);
    if (!t) return std::nullopt;
    return configBoolWord(t->toLower());  // not trimmed: " yes" is no word of the list
}

std::optional<QStringList> listFromArray(const Json& array) {
    QStringList out;
    for (const Json& element : array) {
        if (auto t = json::nonBlankText(element)) out.append(*t);
    }
    return out;
}

std::optional<QStringList> readStringList(const Json& v) {
    if (v.is_array()) return listFromArray(v);
    if (!v.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(v.get_ref<const std::string&>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    const Json parsed = json::parse(text);
    if (!parsed.is_discarded()) {
        if (parsed.is_array()) return listFromArray(parsed);
        return std::nullopt;
    }
    QStringList out;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString p = part.trimmed();
        if (!p.isEmpty()) out.append(p);
    }
    return out;
}

// Payload writers.

Json cleaned(const std::optional<QString>& v) {
    if (!v) return nullptr;
    const QString t = v->trimmed();
    return t.isEmpty() ? Json(nullptr) : Json(t);
}

Json decodedJson(const std::optional<QString>& v) {
    if (!v) return nullptr;
    const QString t = v->trimmed();
    if (t.isEmpty()) return nullptr;
    Json parsed = json::parse(t);
    if (parsed.is_discarded()) throw std::runtime_error("Invalid JSON");
    return parsed;
}

Json listJson(const std::optional<QStringList>& v) {
    if (!v) return nullptr;
    Json array = Json::array();
    for (const QString& s : *v) array.push_back(s);
    return array;
}

}  // namespace

std::optional<bool> configBoolWord(const QString& word) {
    static const QStringList yes{QStringLiteral("true"), QStringLiteral("1"), QStringLiteral("yes"),
                                 QStringLiteral("y"), QStringLiteral("on")};
    static const QStringList no{QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"),
                                QStringLiteral("n"), QStringLiteral("off")};
    if (yes.contains(word)) return true;
    if (no.contains(word)) return false;
    return std::nullopt;
}

const QStringList& AppConfigOverrides::columns() {
    static const QStringList names{
        QStringLiteral("openai_text_model"),
        QStringLiteral("openai_image_model"),
        QStringLiteral("openai_vision_model"),
        QStringLiteral("openai_embedding_model"),
        QStringLiteral("openai_base_url"),
        QStringLiteral("openai_text_pricing_json"),
        QStringLiteral("openai_image_pricing_json"),
        QStringLiteral("openai_text_input_per_million"),
        QStringLiteral("openai_text_output_per_million"),
        QStringLiteral("openai_image_1024_cost"),
        QStringLiteral("elevenlabs_model_id"),
        QStringLiteral("elevenlabs_base_url"),
        QStringLiteral("elevenlabs_voice_id"),
        QStringLiteral("elevenlabs_voice_id_en"),
        QStringLiteral("elevenlabs_voice_id_es"),
        QStringLiteral("elevenlabs_voice_id_fr"),
        QStringLiteral("generator_text_default"),
        QStringLiteral("generator_image_default"),
        QStringLiteral("generator_audio_default"),
        QStringLiteral("generator_batch_mode_default"),
        QStringLiteral("generator_batch_grid_default"),
        QStringLiteral("generator_card_count_default"),
        QStringLiteral("generator_batch_count_default"),
        QStringLiteral("studio_generation_disabled"),
        QStringLiteral("category_cover_style_prompt"),
        QStringLiteral("topic_advisor_limit"),
        QStringLiteral("topic_advisor_dismissed"),
        QStringLiteral("home_goal_limit"),
        QStringLiteral("home_feed_buffer"),
    };
    return names;
}

QString AppConfigOverrides::selectList() { return columns().join(QStringLiteral(", ")); }

AppConfigOverrides AppConfigOverrides::fromRow(const Json& row) {
    auto col = [&row](const char* name) -> const Json& { return json::at(row, name); };
    AppConfigOverrides o;
    o.openAiTextModel = readString(col("openai_text_model"));
    o.openAiImageModel = readString(col("openai_image_model"));
    o.openAiVisionModel = readString(col("openai_vision_model"));
    o.openAiEmbeddingModel = readString(col("openai_embedding_model"));
    o.openAiBaseUrl = readString(col("openai_base_url"));
    o.openAiTextPricingJson = readJsonString(col("openai_text_pricing_json"));
    o.openAiImagePricingJson = readJsonString(col("openai_image_pricing_json"));
    o.openAiTextInputPerMillion = readDouble(col("openai_text_input_per_million"));
    o.openAiTextOutputPerMillion = readDouble(col("openai_text_output_per_million"));
    o.openAiImage1024Cost = readDouble(col("openai_image_1024_cost"));
    o.elevenLabsModelId = readString(col("elevenlabs_model_id"));
    o.elevenLabsBaseUrl = readString(col("elevenlabs_base_url"));
    o.elevenLabsVoiceId = readString(col("elevenlabs_voice_id"));
    o.elevenLabsVoiceIdEnglish = readString(col("elevenlabs_voice_id_en"));
    o.elevenLabsVoiceIdSpanish = readString(col("elevenlabs_voice_id_es"));
    o.elevenLabsVoiceIdFrench = readString(col("elevenlabs_voice_id_fr"));
    o.generatorTextDefault = readBool(col("generator_text_default"));
    o.generatorImageDefault = readBool(col("generator_image_default"));
    o.generatorAudioDefault = readBool(col("generator_audio_default"));
    o.generatorBatchModeDefault = readBool(col("generator_batch_mode_default"));
    o.generatorBatchGridDefault = readInt(col("generator_batch_grid_default"));
    o.generatorCardCountDefault = readInt(col("generator_card_count_default"));
    o.generatorBatchCountDefault = readInt(col("generator_batch_count_default"));
    o.studioGenerationDisabled = readBool(col("studio_generation_disabled"));
    o.categoryCoverStylePrompt = readString(col("category_cover_style_prompt"));
    o.topicAdvisorLimit = readInt(col("topic_advisor_limit"));
    o.topicAdvisorDismissed = readStringList(col("topic_advisor_dismissed"));
    o.homeGoalLimit = readInt(col("home_goal_limit"));
    o.homeFeedBuffer = readInt(col("home_feed_buffer"));
    return o;
}

Json AppConfigOverrides::toPayload() const {
    Json p = Json::object();
    p["openai_text_model"] = cleaned(openAiTextModel);
    p["openai_image_model"] = cleaned(openAiImageModel);
    p["openai_vision_model"] = cleaned(openAiVisionModel);
    p["openai_embedding_model"] = cleaned(openAiEmbeddingModel);
    p["openai_base_url"] = cleaned(openAiBaseUrl);
    p["openai_text_pricing_json"] = decodedJson(openAiTextPricingJson);
    p["openai_image_pricing_json"] = decodedJson(openAiImagePricingJson);
    p["openai_text_input_per_million"] = json::orNull(openAiTextInputPerMillion);
    p["openai_text_output_per_million"] = json::orNull(openAiTextOutputPerMillion);
    p["openai_image_1024_cost"] = json::orNull(openAiImage1024Cost);
    p["elevenlabs_model_id"] = cleaned(elevenLabsModelId);
    p["elevenlabs_base_url"] = cleaned(elevenLabsBaseUrl);
    p["elevenlabs_voice_id"] = cleaned(elevenLabsVoiceId);
    p["elevenlabs_voice_id_en"] = cleaned(elevenLabsVoiceIdEnglish);
    p["elevenlabs_voice_id_es"] = cleaned(elevenLabsVoiceIdSpanish);
    p["elevenlabs_voice_id_fr"] = cleaned(elevenLabsVoiceIdFrench);
    p["generator_text_default"] = json::orNull(generatorTextDefault);
    p["generator_image_default"] = json::orNull(generatorImageDefault);
    p["generator_audio_default"] = json::orNull(generatorAudioDefault);
    p["generator_batch_mode_default"] = json::orNull(generatorBatchModeDefault);
    p["generator_batch_grid_default"] = json::orNull(generatorBatchGridDefault);
    p["generator_card_count_default"] = json::orNull(generatorCardCountDefault);
    p["generator_batch_count_default"] = json::orNull(generatorBatchCountDefault);
    p["studio_generation_disabled"] = json::orNull(studioGenerationDisabled);
    p["category_cover_style_prompt"] = cleaned(categoryCoverStylePrompt);
    p["topic_advisor_limit"] = json::orNull(topicAdvisorLimit);
    p["topic_advisor_dismissed"] = listJson(topicAdvisorDismissed);
    p["home_goal_limit"] = json::orNull(homeGoalLimit);
    p["home_feed_buffer"] = json::orNull(homeFeedBuffer);
    return p;
}

AppConfigOverrides AppConfigOverrides::copyWith(std::optional<QString> categoryCoverStylePrompt,
                                                std::optional<qint64> topicAdvisorLimit,
                                                std::optional<QStringList> topicAdvisorDismissed) const {
    AppConfigOverrides copy = *this;
    if (categoryCoverStylePrompt) copy.categoryCoverStylePrompt = std::move(categoryCoverStylePrompt);
    if (topicAdvisorLimit) copy.topicAdvisorLimit = topicAdvisorLimit;
    if (topicAdvisorDismissed) copy.topicAdvisorDismissed = std::move(topicAdvisorDismissed);
    return copy;
}
