/*
 * Answers each configuration read by looking first at the overrides in force, then at the values
 * loaded from the configuration file, then at a built-in default; some settings skip the overrides
 * or the file. The accessors hold no values of their own: small typed helpers fetch, trim and
 * parse the text on every call. Both sources live in one mutex-guarded object as shared pointers
 * to constant snapshots, which load, setValues and setOverrides replace. A text that is absent or
 * cannot be parsed falls through to the next source instead of failing; only the request address
 * builders throw.
 */
#include "services/api_config.h"

#include "platform/env_file.h"
#include "platform/json.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QSet>
#include <QUrl>

#include <cmath>
#include <memory>
#include <mutex>

namespace {

using Values = QHash<QString, QString>;
using Overrides = std::optional<AppConfigOverrides>;

// Both are replaced whole and read as snapshots, so a reader never sees half of an update even
// if a background worker reads while the UI thread publishes.
struct Sources {
    // Guards the two pointers, not the data behind them. The snapshots are const, so they can be
    // read after the lock is released.
    std::mutex mutex;
    // Starts as an empty map, not a null pointer, so fileValue can search it before load or
    // setValues has run.
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
    // There are two layers here: the pointer is set from the start, and the optional inside it is
    // empty while no record is in force.
    std::shared_ptr<const Overrides> overrides = std::make_shared<const Overrides>();
};

// A function-local static is built on first use, and C++ makes that first use thread-safe, so code
// that runs during static initialisation can read the configuration too.
Sources& sources() {
    static Sources s;
    return s;
}

// The returned pointer keeps its snapshot alive even if setValues replaces the map a moment later.
// Each call takes the current snapshot, so two reads in a row can see different maps.
std::shared_ptr<const Values> values() {
    std::lock_guard lock(sources().mutex);
    return sources().values;
}

std::shared_ptr<const Overrides> currentOverrides() {
    std::lock_guard lock(sources().mutex);
    return sources().overrides;
}

// The value of one override field, or none when no record is in force.
template <typename T>
std::optional<T> overrideOf(std::optional<T> AppConfigOverrides::*field) {
    // Holding the pointer in a local keeps the record alive until the field has been copied out.
    // The first dereference reaches the optional, the second the record itself.
    const auto o = currentOverrides();
    if (!*o) return std::nullopt;
    return (**o).*field;
}

// While fileKeys() runs on this thread: every key asked for.
thread_local QSet<QString>* g_keysAsked = nullptr;

// Tells a missing key from an empty one: a key stored with an empty value comes back as an empty
// string, not as none. Callers that treat the two alike have to say so, as nonBlankTrimmed and
// presentAndNotEmpty do.
std::optional<QString> fileValue(const QString& key) {
    // Noted before the lookup, so that fileKeys also learns of keys the loaded file does not
    // contain.
    if (g_keysAsked) g_keysAsked->insert(key);
    const auto v = values();
    const auto it = v->constFind(key);
    if (it == v->constEnd()) return std::nullopt;
    return *it;
}

// Makes blank text count as missing: "  abc " gives "abc", while a value of spaces alone gives
// none and lets the next source answer.
std::optional<QString> nonBlankTrimmed(const std::optional<QString>& v) {
    if (!v) return std::nullopt;
    QString t = v->trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

// A blank override does not hide the file's value, because it is reduced to none before the choice
// is made. With an override of "  " and a file value of " x ", the result is "x".
std::optional<QString> preferOverrideString(std::optional<QString> AppConfigOverrides::*field, const QString& key) {
    if (auto o = nonBlankTrimmed(overrideOf(field))) return o;
    return nonBlankTrimmed(fileValue(key));
}

// The fallback is returned as given, without trimming, and is used when the override and the file
// value are both missing or blank.
QString valueOrDefault(std::optional<QString> AppConfigOverrides::*field, const QString& key, const QString& fallback) {
    return preferOverrideString(field, key).value_or(fallback);
}

// Lets a voice be set under two file keys. The override and the short key are tried first, and the
// long key is read only when both of those are missing or blank.
std::optional<QString> languageVoice(std::optional<QString> AppConfigOverrides::*field, const QString& shortKey,
                                     const QString& longKey) {
    if (auto v = preferOverrideString(field, shortKey)) return v;
    return fileValue(longKey);
}

std::optional<qint64> parseInt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return json::parseInteger(*text);
}

// An override wins whatever its number is, zero and negatives included, since only its presence is
// tested. File text that does not parse as an integer is treated like a missing key, so
// HOME_GOAL_LIMIT=abc gives the fallback of 10.
qint64 integerValue(std::optional<qint64> AppConfigOverrides::*field, const QString& key, qint64 fallback) {
    if (auto o = overrideOf(field)) return *o;
    return parseInt(fileValue(key)).value_or(fallback);
}

std::optional<double> parseDouble(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const auto v = json::parseNumber(*text);
    // Infinity and NaN are turned down here, so a file value cannot carry them into costs,
    // balances or the deadline calculation.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Has no fallback, unlike integerValue: none tells the caller that no usable number is configured.
std::optional<double> decimalValue(std::optional<double> AppConfigOverrides::*field, const QString& key) {
    if (auto o = overrideOf(field)) return o;
    return parseDouble(fileValue(key));
}

// An override of false is still an override and beats a true in the file. A word that parseBool
// does not know gives the fallback, not false.
bool booleanValue(std::optional<bool> AppConfigOverrides::*field, const QString& key, bool fallback) {
    if (auto o = overrideOf(field)) return *o;
    const auto v = fileValue(key);
    if (!v) return fallback;
    return ApiConfig::parseBool(*v).value_or(fallback);
}

// Reads the file only, so the overrides cannot redirect the application to another table or
// bucket.
QString tableName(const QString& key, const QString& fallback) { return fileValue(key).value_or(fallback); }

// fileValue reports an empty value as present; for the "has" checks both a missing and an empty
// value mean no.
bool presentAndNotEmpty(const std::optional<QString>& v) { return v && !v->isEmpty(); }

QString baseUrl(std::optional<QString> AppConfigOverrides::*field, const QString& key, const QString& fallback) {
    return valueOrDefault(field, key, fallback);
}

// Builds the address for a provider request and is the gate that the plain base address accessors
// do not have. Code that sends a provider key should get its address through here, because
// openAiBaseUrl and elevenLabsBaseUrl return whatever is configured.
QUrl requestUrl(const QString& base, const QString& path, const QString& provider, const QString& key) {
    // The three texts are passed to one arg call, which fills all placeholders in a single pass.
    // Chained calls would search the inserted address again, and an escape such as %20 in it could
    // be mistaken for a placeholder.
    if (!ApiConfig::isAllowedBaseUrl(base))
        throw std::runtime_error(QStringLiteral("The %1 base address \"%2\" (%3) is not an https address (http only to this "
                                                "machine), so nothing was sent.")
                                     .arg(provider, base, key)
                                     .toStdString());
    return QUrl(base + path);
}

}  // namespace

bool ApiConfig::load(const QString& path, QString* problem) {
    int badLine = 0;
    auto loaded = envfile::load(path, &badLine);
    // A failed load also publishes, with an empty map, so values from an earlier load do not stay
    // in force.
    setValues(loaded ? std::move(*loaded) : Values{});
    if (problem) {
        problem->clear();
        // A file that does not exist is not reported as a problem; the caller sees only the false
        // result and an empty text.
        if (!loaded && QFileInfo::exists(path)) {
            *problem = badLine > 0 ? QStringLiteral("Line %1 of \"%2\" could not be read (expected KEY=value), so the "
                                                    "file was ignored.")
                                         .arg(badLine)
                                         .arg(path)
                                   : QStringLiteral("\"%1\" could not be opened, so it was ignored.").arg(path);
        }
    }
    // Still correct after the move above: moving the map out leaves the optional engaged, so this
    // keeps telling whether the file was read.
    return loaded.has_value();
}

void ApiConfig::setValues(QHash<QString, QString> v) {
    // Built before the lock is taken, so readers are not held up by the allocation. The map is
    // never changed after this point; a new setting means a new snapshot.
    auto snapshot = std::make_shared<const Values>(std::move(v));
    std::lock_guard lock(sources().mutex);
    sources().values = std::move(snapshot);
}

void ApiConfig::setOverrides(std::optional<AppConfigOverrides> o) {
    // Passing none stores an empty optional behind a valid pointer, which is what lets overrideOf
    // dereference without a null check.
    auto snapshot = std::make_shared<const Overrides>(std::move(o));
    std::lock_guard lock(sources().mutex);
    sources().overrides = std::move(snapshot);
}

// Returns a copy, so changing it has no effect until it is handed to setOverrides.
std::optional<AppConfigOverrides> ApiConfig::overrides() { return *currentOverrides(); }

// Works by recording: while g_keysAsked is set, fileValue notes each key it is asked for, and the
// results of the accessors are thrown away. The request address builders are left out because they
// can throw and read the same keys as the base address accessors.
QStringList ApiConfig::fileKeys() {
    // A set, because several accessors read the same key: openAiKey and hasOpenAiKey both ask for
    // OPENAI_API_KEY, which is listed once.
    QSet<QString> asked;
    // The pointer is thread-local, so reads made by other threads in the meantime are not
    // recorded.
    g_keysAsked = &asked;
    static_cast<void>(openAiKey());
    static_cast<void>(hasOpenAiKey());
    static_cast<void>(openAiBaseUrl());
    static_cast<void>(openAiTextModel());
    static_cast<void>(openAiImageModel());
    static_cast<void>(openAiVisionModel());
    static_cast<void>(openAiEmbeddingModel());
    static_cast<void>(openAiTextPricingJson());
    static_cast<void>(openAiImagePricingJson());
    static_cast<void>(openAiTextInputPerMillion());
    static_cast<void>(openAiTextOutputPerMillion());
    static_cast<void>(openAiImage1024Cost());
    static_cast<void>(elevenLabsKey());
    static_cast<void>(hasElevenLabsKey());
    static_cast<void>(elevenLabsBaseUrl());
    static_cast<void>(elevenLabsModelId());
    static_cast<void>(elevenLabsVoiceId());
    static_cast<void>(elevenLabsVoiceIdEnglish());
    static_cast<void>(elevenLabsVoiceIdSpanish());
    static_cast<void>(elevenLabsVoiceIdFrench());
    static_cast<void>(providerRequestDeadline());
    static_cast<void>(providerMaxResponseBytes());
    static_cast<void>(generatorTextDefault());
    static_cast<void>(generatorImageDefault());
    static_cast<void>(generatorAudioDefault());
    static_cast<void>(generatorBatchModeDefault());
    static_cast<void>(generatorBatchGridDefault());
    static_cast<void>(generatorCardCountDefault());
    static_cast<void>(generatorBatchCountDefault());
    static_cast<void>(studioGenerationDisabled());
    static_cast<void>(homeGoalLimit());
    static_cast<void>(homeFeedBuffer());
    static_cast<void>(categoryCoverStylePrompt());
    static_cast<void>(topicAdvisorLimit());
    static_cast<void>(topicAdvisorDismissed());
    static_cast<void>(freeSignupBalanceUsd());
    static_cast<void>(demoEmail());
    static_cast<void>(demoPassword());
    static_cast<void>(supabaseUrl());
    static_cast<void>(supabaseAnonKey());
    static_cast<void>(hasSupabase());
    static_cast<void>(supabaseDecksTable());
    static_cast<void>(supabaseDeckCardsTable());
    static_cast<void>(supabaseDeckMastersTable());
    static_cast<void>(supabaseDeckCardMastersTable());
    static_cast<void>(supabaseDeckPreviewsTable());
    static_cast<void>(supabaseDeckRatingsTable());
    static_cast<void>(supabaseDeckReportsTable());
    static_cast<void>(supabaseDeckSharesTable());
    static_cast<void>(supabaseUserGoalsTable());
    static_cast<void>(supabaseUserGoalDecksTable());
    static_cast<void>(supabasePresetsTable());
    static_cast<void>(supabaseAnalyticsTable());
    static_cast<void>(supabaseCategoryCoversTable());
    static_cast<void>(supabaseCategoryCoverCandidatesTable());
    static_cast<void>(supabaseLanguageDisplayProfilesTable());
    static_cast<void>(supabaseTopicPolicyRulesTable());
    static_cast<void>(supabaseTopicPolicyDecisionsTable());
    static_cast<void>(supabaseTopicPolicyPromptsTable());
    static_cast<void>(supabaseGrammarDomainsTable());
    static_cast<void>(supabaseGrammarAuditTable());
    static_cast<void>(supabaseGrammarAuditResultsTable());
    static_cast<void>(supabaseGrammarTopicOverridesTable());
    static_cast<void>(supabaseImagesBucket());
    static_cast<void>(supabaseAudioBucket());
    for (const char* language : {"en", "es", "fr", ""}) static_cast<void>(resolveElevenLabsVoiceId(QString::fromLatin1(language)));
    // The set is a local of this function, so recording has to stop before it goes out of scope;
    // otherwise the next read on this thread would write into a destroyed object.
    g_keysAsked = nullptr;
    QStringList keys(asked.begin(), asked.end());
    // QSet has no fixed iteration order; sorting gives the same list for the same keys on every
    // run.
    keys.sort();
    return keys;
}

// The text is normalised first, so configBoolWord is handed "true" for " TRUE ".
std::optional<bool> ApiConfig::parseBool(const QString& value) { return configBoolWord(value.trimmed().toLower()); }

bool ApiConfig::isAllowedBaseUrl(const QString& url) {
    const QUrl u(url.trimmed(), QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = u.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// OpenAI

std::optional<QString> ApiConfig::openAiKey() { return fileValue(QStringLiteral("OPENAI_API_KEY")); }
// The key itself comes from the file only, so an overrides record cannot supply or replace it.
bool ApiConfig::hasOpenAiKey() { return presentAndNotEmpty(openAiKey()); }

QString ApiConfig::openAiBaseUrl() {
    return baseUrl(&AppConfigOverrides::openAiBaseUrl, QStringLiteral("OPENAI_BASE_URL"), kDefaultOpenAiBaseUrl);
}

QUrl ApiConfig::openAiRequestUrl(const QString& path) {
    return requestUrl(openAiBaseUrl(), path, QStringLiteral("OpenAI"), QStringLiteral("OPENAI_BASE_URL"));
}

QString ApiConfig::openAiTextModel() {
    return valueOrDefault(&AppConfigOverrides::openAiTextModel, QStringLiteral("OPENAI_TEXT_MODEL"),
                          QStringLiteral("gpt-4o-mini"));
}

QString ApiConfig::openAiImageModel() {
    return valueOrDefault(&AppConfigOverrides::openAiImageModel, QStringLiteral("OPENAI_IMAGE_MODEL"),
                          QStringLiteral("gpt-image-1"));
}

// Without a setting of its own, this follows the text model, including any override of it. Setting
// only OPENAI_TEXT_MODEL therefore changes both models.
QString ApiConfig::openAiVisionModel() {
    return valueOrDefault(&AppConfigOverrides::openAiVisionModel, QStringLiteral("OPENAI_VISION_MODEL"),
                          openAiTextModel());
}

QString ApiConfig::openAiEmbeddingModel() {
    return valueOrDefault(&AppConfigOverrides::openAiEmbeddingModel, QStringLiteral("OPENAI_EMBEDDING_MODEL"),
                          QStringLiteral("text-embedding-3-small"));
}

std::optional<QString> ApiConfig::openAiTextPricingJson() {
    return preferOverrideString(&AppConfigOverrides::openAiTextPricingJson, QStringLiteral("OPENAI_TEXT_PRICING_JSON"));
}

std::optional<QString> ApiConfig::openAiImagePricingJson() {
    return preferOverrideString(&AppConfigOverrides::openAiImagePricingJson,
                                QStringLiteral("OPENAI_IMAGE_PRICING_JSON"));
}

// None is a real answer here: there is no built-in price, so the caller has to handle its absence.
std::optional<double> ApiConfig::openAiTextInputPerMillion() {
    return decimalValue(&AppConfigOverrides::openAiTextInputPerMillion, QStringLiteral("OPENAI_TEXT_INPUT_PER_MILLION"));
}

std::optional<double> ApiConfig::openAiTextOutputPerMillion() {
    return decimalValue(&AppConfigOverrides::openAiTextOutputPerMillion,
                        QStringLiteral("OPENAI_TEXT_OUTPUT_PER_MILLION"));
}

std::optional<double> ApiConfig::openAiImage1024Cost() {
    return decimalValue(&AppConfigOverrides::openAiImage1024Cost, QStringLiteral("OPENAI_IMAGE_1024_COST"));
}

// Provider exchanges

std::chrono::milliseconds ApiConfig::providerRequestDeadline() {
    // Seconds, fractions allowed; a value that is not a number of seconds from 0.1 to a day is
    // taken as missing.
    const std::optional<double> seconds = parseDouble(fileValue(QStringLiteral("PROVIDER_REQUEST_DEADLINE_SECONDS")));
    // Out-of-range values are not clamped to the nearest bound: 12.5 is used as it is, but 0.05
    // and 90000 both give the default of 300 seconds.
    const double used = seconds && *seconds >= 0.1 && *seconds <= 86400 ? *seconds : kDefaultProviderDeadlineSeconds;
    // Rounds instead of truncating, so a product that lands just below a whole number does not
    // lose a millisecond; 12.5 seconds become 12500.
    return std::chrono::milliseconds(qint64(std::llround(used * 1000)));
}

qint64 ApiConfig::providerMaxResponseBytes() {
    // From 64 KiB to 1 GiB; anything else is taken as missing.
    const std::optional<qint64> bytes = parseInt(fileValue(QStringLiteral("PROVIDER_MAX_RESPONSE_BYTES")));
    // The bounds are inclusive, and a value outside them gives the default: 65536 is accepted,
    // while 1000 yields 33554432 bytes.
    return bytes && *bytes >= 64 * 1024 && *bytes <= 1024LL * 1024 * 1024 ? *bytes : kDefaultProviderMaxResponseBytes;
}

// ElevenLabs

std::optional<QString> ApiConfig::elevenLabsKey() { return fileValue(QStringLiteral("ELEVENLABS_API_KEY")); }
bool ApiConfig::hasElevenLabsKey() { return presentAndNotEmpty(elevenLabsKey()); }

QString ApiConfig::elevenLabsBaseUrl() {
    return baseUrl(&AppConfigOverrides::elevenLabsBaseUrl, QStringLiteral("ELEVENLABS_BASE_URL"),
                   kDefaultElevenLabsBaseUrl);
}

QUrl ApiConfig::elevenLabsRequestUrl(const QString& path) {
    return requestUrl(elevenLabsBaseUrl(), path, QStringLiteral("ElevenLabs"), QStringLiteral("ELEVENLABS_BASE_URL"));
}

QString ApiConfig::elevenLabsModelId() {
    return valueOrDefault(&AppConfigOverrides::elevenLabsModelId, QStringLiteral("ELEVENLABS_MODEL_ID"),
                          QStringLiteral("eleven_multilingual_v2"));
}

std::optional<QString> ApiConfig::elevenLabsVoiceId() {
    return preferOverrideString(&AppConfigOverrides::elevenLabsVoiceId, QStringLiteral("ELEVENLABS_VOICE_ID"));
}

std::optional<QString> ApiConfig::elevenLabsVoiceIdEnglish() {
    return languageVoice(&AppConfigOverrides::elevenLabsVoiceIdEnglish, QStringLiteral("ELEVENLABS_VOICE_ID_EN"),
                         QStringLiteral("ELEVENLABS_VOICE_ID_ENGLISH"));
}

std::optional<QString> ApiConfig::elevenLabsVoiceIdSpanish() {
    return languageVoice(&AppConfigOverrides::elevenLabsVoiceIdSpanish, QStringLiteral("ELEVENLABS_VOICE_ID_ES"),
                         QStringLiteral("ELEVENLABS_VOICE_ID_SPANISH"));
}

std::optional<QString> ApiConfig::elevenLabsVoiceIdFrench() {
    return languageVoice(&AppConfigOverrides::elevenLabsVoiceIdFrench, QStringLiteral("ELEVENLABS_VOICE_ID_FR"),
                         QStringLiteral("ELEVENLABS_VOICE_ID_FRENCH"));
}

std::optional<QString> ApiConfig::resolveElevenLabsVoiceId(const QString& language, const QString& override) {
    const QString chosen = override.trimmed();
    if (!chosen.isEmpty()) return chosen;
    // Lower case and no surrounding blanks, so that codes and English names match the same
    // prefixes below.
    const QString lang = language.trimmed().toLower();
    if (!lang.isEmpty()) {
        std::optional<QString> voice;
        // Matching by prefix covers regional codes and names: "en-US" and "English" both start
        // with "en". Spanish needs the second prefix because "Spanish" becomes "spanish", which
        // does not start with "es".
        if (lang.startsWith(QLatin1String("en"))) voice = elevenLabsVoiceIdEnglish();
        else if (lang.startsWith(QLatin1String("es")) || lang.startsWith(QLatin1String("spa")))
            voice = elevenLabsVoiceIdSpanish();
        else if (lang.startsWith(QLatin1String("fr")))
            voice = elevenLabsVoiceIdFrench();
        // A language without a branch, such as "de", or one with no voice set leaves this empty,
        // and the general voice is used.
        if (voice) return voice;
    }
    return elevenLabsVoiceId();
}

// Generator defaults and studio switch

bool ApiConfig::generatorTextDefault() {
    return booleanValue(&AppConfigOverrides::generatorTextDefault, QStringLiteral("GENERATOR_TEXT_DEFAULT"), true);
}

bool ApiConfig::generatorImageDefault() {
    return booleanValue(&AppConfigOverrides::generatorImageDefault, QStringLiteral("GENERATOR_IMAGE_DEFAULT"), true);
}

bool ApiConfig::generatorAudioDefault() {
    return booleanValue(&AppConfigOverrides::generatorAudioDefault, QStringLiteral("GENERATOR_AUDIO_DEFAULT"), true);
}

bool ApiConfig::generatorBatchModeDefault() {
    return booleanValue(&AppConfigOverrides::generatorBatchModeDefault, QStringLiteral("GENERATOR_BATCH_MODE_DEFAULT"),
                        false);
}

qint64 ApiConfig::generatorBatchGridDefault() {
    return integerValue(&AppConfigOverrides::generatorBatchGridDefault, QStringLiteral("GENERATOR_BATCH_GRID_DEFAULT"),
                        5);
}

qint64 ApiConfig::generatorCardCountDefault() {
    return integerValue(&AppConfigOverrides::generatorCardCountDefault, QStringLiteral("GENERATOR_CARD_COUNT_DEFAULT"),
                        12);
}

qint64 ApiConfig::generatorBatchCountDefault() {
    return integerValue(&AppConfigOverrides::generatorBatchCountDefault,
                        QStringLiteral("GENERATOR_BATCH_COUNT_DEFAULT"), 1);
}

bool ApiConfig::studioGenerationDisabled() {
    return booleanValue(&AppConfigOverrides::studioGenerationDisabled, QStringLiteral("STUDIO_GENERATION_DISABLED"),
                        false);
}

// Home, covers, topic advisor and accounts

qint64 ApiConfig::homeGoalLimit() {
    return integerValue(&AppConfigOverrides::homeGoalLimit, QStringLiteral("HOME_GOAL_LIMIT"), 10);
}

qint64 ApiConfig::homeFeedBuffer() {
    return integerValue(&AppConfigOverrides::homeFeedBuffer, QStringLiteral("HOME_FEED_BUFFER"), 5);
}

QString ApiConfig::categoryCoverStylePrompt() {
    return valueOrDefault(
        &AppConfigOverrides::categoryCoverStylePrompt, QStringLiteral("CATEGORY_COVER_STYLE_PROMPT"),
        QStringLiteral("modern, vibrant, minimal vector illustration with soft shading and warm gradients."));
}

// Comes from the overrides or the built-in 12; no file key is read, so calling it in fileKeys adds
// nothing to the list.
qint64 ApiConfig::topicAdvisorLimit() { return overrideOf(&AppConfigOverrides::topicAdvisorLimit).value_or(12); }

QStringList ApiConfig::topicAdvisorDismissed() {
    return overrideOf(&AppConfigOverrides::topicAdvisorDismissed).value_or(QStringList{});
}

// Read from the file alone. Zero is a valid setting and is kept; only a missing or unusable number
// gives 5.0.
double ApiConfig::freeSignupBalanceUsd() {
    return parseDouble(fileValue(QStringLiteral("FREE_SIGNUP_BALANCE_USD"))).value_or(5.0);
}

std::optional<QString> ApiConfig::demoEmail() { return fileValue(QStringLiteral("DEMO_EMAIL")); }
std::optional<QString> ApiConfig::demoPassword() { return fileValue(QStringLiteral("DEMO_PASSWORD")); }

// Backend connection

std::optional<QString> ApiConfig::supabaseUrl() { return fileValue(QStringLiteral("SUPABASE_URL")); }
std::optional<QString> ApiConfig::supabaseAnonKey() { return fileValue(QStringLiteral("SUPABASE_ANON_KEY")); }
// The address and the key are useful only together, so one without the other counts as not
// configured.
bool ApiConfig::hasSupabase() { return presentAndNotEmpty(supabaseUrl()) && presentAndNotEmpty(supabaseAnonKey()); }

// Tables and buckets

#define TIVORN_TABLE(name, key, fallback) \
    QString ApiConfig::name() { return tableName(QStringLiteral(key), QStringLiteral(fallback)); }

// Each entry defines one ApiConfig accessor, whose name must match a declaration in the class. The
// key and the fallback must be string literals, since the macro wraps them in QStringLiteral. A
// new entry also needs a call in fileKeys.
TIVORN_TABLE(supabaseDecksTable, "SUPABASE_DECKS_TABLE", "decks")
TIVORN_TABLE(supabaseDeckCardsTable, "SUPABASE_DECK_CARDS_TABLE", "deck_cards")
TIVORN_TABLE(supabaseDeckMastersTable, "SUPABASE_DECK_MASTERS_TABLE", "deck_masters")
TIVORN_TABLE(supabaseDeckCardMastersTable, "SUPABASE_DECK_CARD_MASTERS_TABLE", "deck_card_masters")
TIVORN_TABLE(supabaseDeckPreviewsTable, "SUPABASE_DECK_PREVIEWS_TABLE", "deck_previews")
TIVORN_TABLE(supabaseDeckRatingsTable, "SUPABASE_DECK_RATINGS_TABLE", "deck_ratings")
TIVORN_TABLE(supabaseDeckReportsTable, "SUPABASE_DECK_REPORTS_TABLE", "deck_reports")
TIVORN_TABLE(supabaseDeckSharesTable, "SUPABASE_DECK_SHARES_TABLE", "deck_shares")
TIVORN_TABLE(supabaseUserGoalsTable, "SUPABASE_USER_GOALS_TABLE", "user_goals")
TIVORN_TABLE(supabaseUserGoalDecksTable, "SUPABASE_USER_GOAL_DECKS_TABLE", "user_goal_decks")
TIVORN_TABLE(supabasePresetsTable, "SUPABASE_PRESETS_TABLE", "deck_presets")
TIVORN_TABLE(supabaseAnalyticsTable, "SUPABASE_ANALYTICS_TABLE", "analytics_events")
TIVORN_TABLE(supabaseCategoryCoversTable, "SUPABASE_CATEGORY_COVERS_TABLE", "category_covers")
TIVORN_TABLE(supabaseCategoryCoverCandidatesTable, "SUPABASE_CATEGORY_COVER_CANDIDATES_TABLE",
             "category_cover_candidates")
TIVORN_TABLE(supabaseLanguageDisplayProfilesTable, "SUPABASE_LANGUAGE_DISPLAY_PROFILES_TABLE",
             "language_display_profiles")
TIVORN_TABLE(supabaseTopicPolicyRulesTable, "SUPABASE_TOPIC_POLICY_RULES_TABLE", "topic_policy_rules")
TIVORN_TABLE(supabaseTopicPolicyDecisionsTable, "SUPABASE_TOPIC_POLICY_DECISIONS_TABLE", "topic_policy_decisions")
TIVORN_TABLE(supabaseTopicPolicyPromptsTable, "SUPABASE_TOPIC_POLICY_PROMPTS_TABLE", "topic_policy_prompts")
TIVORN_TABLE(supabaseGrammarDomainsTable, "SUPABASE_GRAMMAR_DOMAINS_TABLE", "language_grammar_domains")
TIVORN_TABLE(supabaseGrammarAuditTable, "SUPABASE_GRAMMAR_AUDIT_TABLE", "grammar_audit_issues")
TIVORN_TABLE(supabaseGrammarAuditResultsTable, "SUPABASE_GRAMMAR_AUDIT_RESULTS_TABLE", "grammar_audit_results")
TIVORN_TABLE(supabaseGrammarTopicOverridesTable, "SUPABASE_GRAMMAR_TOPIC_OVERRIDES_TABLE", "grammar_topic_overrides")
TIVORN_TABLE(supabaseImagesBucket, "SUPABASE_IMAGES_BUCKET", "varnoquill-images")
TIVORN_TABLE(supabaseAudioBucket, "SUPABASE_AUDIO_BUCKET", "varnoquill-audio")

#undef TIVORN_TABLE
