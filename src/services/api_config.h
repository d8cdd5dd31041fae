#pragma once
// Every configuration value of the application, worked out afresh on each read from the
// server-side overrides (where the settings row carries the value), then the packaged ".env"
// file, then a built-in default. Reads never fail.

#include "models/app_config_overrides.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

class ApiConfig {
public:
    ApiConfig() = delete;

    static inline const QString kDefaultOpenAiBaseUrl = QStringLiteral("https://api.openai.com/v1");
    static inline const QString kDefaultElevenLabsBaseUrl = QStringLiteral("https://api.elevenlabs.io/v1");

    // Loads the configuration file. A missing, unreadable or unparsable file leaves every key
    // absent and answers false; start-up carries on either way. `problem` (when given) receives
    // why a file that exists could not be used, naming the file and the line; empty otherwise.
    static bool load(const QString& path, QString* problem = nullptr);
    // Replaces the configuration map (start-up from another source, tests).
    static void setValues(QHash<QString, QString> values);
    // The overrides currently in force, replaced whole; none means nothing is overridden.
    static void setOverrides(std::optional<AppConfigOverrides> overrides);
    static std::optional<AppConfigOverrides> overrides();

    // OpenAI
    static std::optional<QString> openAiKey();
    static bool hasOpenAiKey();
    // As configured. Requests go out only to an allowed address (see requestUrl).
    static QString openAiBaseUrl();
    static QString openAiTextModel();
    static QString openAiImageModel();
    static QString openAiVisionModel();
    static QString openAiEmbeddingModel();
    static std::optional<QString> openAiTextPricingJson();
    static std::optional<QString> openAiImagePricingJson();
    static std::optional<double> openAiTextInputPerMillion();
    static std::optional<double> openAiTextOutputPerMillion();
    static std::optional<double> openAiImage1024Cost();

    // ElevenLabs
    static std::optional<QString> elevenLabsKey();
    static bool hasElevenLabsKey();
    // As configured. Requests go out only to an allowed address (see requestUrl).
    static QString elevenLabsBaseUrl();
    static QString elevenLabsModelId();
    static std::optional<QString> elevenLabsVoiceId();
    static std::optional<QString> elevenLabsVoiceIdEnglish();
    static std::optional<QString> elevenLabsVoiceIdSpanish();
    static std::optional<QString> elevenLabsVoiceIdFrench();
    // A non-blank `override` wins (trimmed); else the voice of the language ("en…", "es…"/"spa…",
    // "fr…") when configured; else the general voice. Null or empty texts count as not given.
    static std::optional<QString> resolveElevenLabsVoiceId(const QString& language = {}, const QString& override = {});

    // Every provider exchange (chat, images and their downloads, speech, embeddings) of the
    // application and of the worker: the whole deadline of one request, and the bytes of one
    // answer read at most. Read from the configuration file only (no override column).
    static inline constexpr double kDefaultProviderDeadlineSeconds = 300;
    static inline constexpr qint64 kDefaultProviderMaxResponseBytes = 32LL * 1024 * 1024;
    static std::chrono::milliseconds providerRequestDeadline();
    static qint64 providerMaxResponseBytes();

    // Generator defaults and studio switch (64-bit and not clamped here; callers apply their own bounds)
    static bool generatorTextDefault();
    static bool generatorImageDefault();
    static bool generatorAudioDefault();
    static bool generatorBatchModeDefault();
    static qint64 generatorBatchGridDefault();
    static qint64 generatorCardCountDefault();
    static qint64 generatorBatchCountDefault();
    static bool studioGenerationDisabled();

    // Home, covers, topic advisor and accounts
    static qint64 homeGoalLimit();
    static qint64 homeFeedBuffer();
    static QString categoryCoverStylePrompt();
    static qint64 topicAdvisorLimit();
    static QStringList topicAdvisorDismissed();
    static double freeSignupBalanceUsd();
    static std::optional<QString> demoEmail();
    static std::optional<QString> demoPassword();

    // Backend connection
    static std::optional<QString> supabaseUrl();
    static std::optional<QString> supabaseAnonKey();
    static bool hasSupabase();

    // Table and bucket names: the file's value as it stands (even empty); the default only when
    // the key is missing.
    static QString supabaseDecksTable();
    static QString supabaseDeckCardsTable();
    static QString supabaseDeckMastersTable();
    static QString supabaseDeckCardMastersTable();
    static QString supabaseDeckPreviewsTable();
    static QString supabaseDeckRatingsTable();
    static QString supabaseDeckReportsTable();
    static QString supabaseDeckSharesTable();
    static QString supabaseUserGoalsTable();
    static QString supabaseUserGoalDecksTable();
    static QString supabasePresetsTable();
    static QString supabaseAnalyticsTable();
    static QString supabaseCategoryCoversTable();
    static QString supabaseCategoryCoverCandidatesTable();
    static QString supabaseLanguageDisplayProfilesTable();
    static QString supabaseTopicPolicyRulesTable();
    static QString supabaseTopicPolicyDecisionsTable();
    static QString supabaseTopicPolicyPromptsTable();
    static QString supabaseGrammarDomainsTable();
    static QString supabaseGrammarAuditTable();
    static QString supabaseGrammarAuditResultsTable();
    static QString supabaseGrammarTopicOverridesTable();
    static QString supabaseImagesBucket();
    static QString supabaseAudioBucket();

    // Every key of the configuration file the accessors above read, found by calling each of them
    // once: a settings file that carries the application's settings (the worker's, the gateway's)
    // knows these keys. An accessor added above is called in fileKeys() too.
    static QStringList fileKeys();

    // The configuration's boolean words, ignoring case and surrounding blanks; none otherwise.
    static std::optional<bool> parseBool(const QString& value);
    // https, or http to localhost / a loopback address, with a host.
    static bool isAllowedBaseUrl(const QString& url);
    // `path` under a provider's base address, which receives the provider key: throws
    // std::runtime_error naming the setting when the address is not an allowed one, so nothing is
    // sent to a host the user did not mean.
    static QUrl openAiRequestUrl(const QString& path);
    static QUrl elevenLabsRequestUrl(const QString& path);
};
