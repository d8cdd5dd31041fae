#pragma once
// The configuration overrides carried by the server-side settings row: one nullable field per
// column; an absent field leaves the value to the configuration file and its default.

#include "platform/json_fwd.h"

#include <QString>
#include <QStringList>

#include <optional>

struct AppConfigOverrides {
    std::optional<QString> openAiTextModel;
    std::optional<QString> openAiImageModel;
    std::optional<QString> openAiVisionModel;
    std::optional<QString> openAiEmbeddingModel;
    std::optional<QString> openAiBaseUrl;
    std::optional<QString> openAiTextPricingJson;
    std::optional<QString> openAiImagePricingJson;
    std::optional<double> openAiTextInputPerMillion;
    std::optional<double> openAiTextOutputPerMillion;
    std::optional<double> openAiImage1024Cost;
    std::optional<QString> elevenLabsModelId;
    std::optional<QString> elevenLabsBaseUrl;
    std::optional<QString> elevenLabsVoiceId;
    std::optional<QString> elevenLabsVoiceIdEnglish;
    std::optional<QString> elevenLabsVoiceIdSpanish;
    std::optional<QString> elevenLabsVoiceIdFrench;
    std::optional<bool> generatorTextDefault;
    std::optional<bool> generatorImageDefault;
    std::optional<bool> generatorAudioDefault;
    std::optional<bool> generatorBatchModeDefault;
    std::optional<qint64> generatorBatchGridDefault;
    std::optional<qint64> generatorCardCountDefault;
    std::optional<qint64> generatorBatchCountDefault;
    std::optional<bool> studioGenerationDisabled;
    std::optional<QString> categoryCoverStylePrompt;
    std::optional<qint64> topicAdvisorLimit;
    std::optional<QStringList> topicAdvisorDismissed;
    std::optional<qint64> homeGoalLimit;
    std::optional<qint64> homeFeedBuffer;

    // The 29 column names in field order: the order of every select list and payload.
    static const QStringList& columns();
    // The columns joined by ", ", as a select list.
    static QString selectList();

    // Decodes a row (an object from column name to value); a missing or unreadable column reads
    // as absent. Never fails.
    static AppConfigOverrides fromRow(const Json& row);
    // All 29 columns in order, absent fields as null. Throws std::runtime_error("Invalid JSON")
    // when a pricing field holds text that does not parse.
    Json toPayload() const;

    // A copy in which each given argument replaces its field; none keeps the current value.
    AppConfigOverrides copyWith(std::optional<QString> categoryCoverStylePrompt = std::nullopt,
                                std::optional<qint64> topicAdvisorLimit = std::nullopt,
                                std::optional<QStringList> topicAdvisorDismissed = std::nullopt) const;

    bool isEmpty() const { return *this == AppConfigOverrides{}; }
    friend bool operator==(const AppConfigOverrides&, const AppConfigOverrides&) = default;
};

// The boolean words of the configuration: "true", "1", "yes", "y", "on" and "false", "0", "no",
// "n", "off", compared exactly (callers trim and lower-case as their reader requires).
std::optional<bool> configBoolWord(const QString& word);
