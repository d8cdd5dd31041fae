#include "services/open_ai_cost_estimator.h"

#include "platform/json.h"
#include "services/api_config.h"
#include "services/deck_prompt_builder.h"

#include <algorithm>
#include <cmath>

namespace {

// Parsed pricing JSON, filled on first use after start or after clearPricingCaches(). An empty
// parse result is not kept, but the flag stops a re-parse until the caches are cleared.
bool g_textPricingLoaded = false;
std::optional<QHash<QString, OpenAiTextPricing>> g_textPricing;
bool g_imagePricingLoaded = false;
std::optional<QHash<QString, double>> g_imagePricing;

// A JSON number, or a text holding a decimal number. Infinity and NaN would poison every cost
// computed from them, so they count as unreadable.
std::optional<double> readPrice(const Json& value) {
    std::optional<double> price;
    if (value.is_number()) {
        price = value.get<double>();
    } else if (value.is_string()) {
        price = json::parseNumber(QString::fromStdString(value.get_ref<const std::string&>()));
    }
    if (price && !std::isfinite(*price)) return std::nullopt;
    return price;
}

// The first member of `names` that is present and not null, read as a price.
std::optional<double> firstPresentPrice(const Json& object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const Json& value = json::at(object, name);
        if (!value.is_null()) return readPrice(value);
    }
    return std::nullopt;
}

Json parsedObject(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty()) return Json();
    Json parsed = json::parse(*text);
    if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
    return parsed;
}

const std::optional<QHash<QString, OpenAiTextPricing>>& envTextPricing() {
    if (g_textPricingLoaded) return g_textPricing;
    g_textPricingLoaded = true;
    const Json object = parsedObject(ApiConfig::openAiTextPricingJson());
    QHash<QString, OpenAiTextPricing> prices;
    if (object.is_object()) {
        for (const auto& [key, value] : object.items()) {
            if (!value.is_object()) continue;
            const auto input = firstPresentPrice(value, {"input", "in", "input_per_million"});
            const auto output = firstPresentPrice(value, {"output", "out", "output_per_million"});
            if (input && output) prices.insert(QString::fromStdString(key), OpenAiTextPricing{*input, *output});
        }
    }
    if (!prices.isEmpty()) g_textPricing = std::move(prices);
    return g_textPricing;
}

const std::optional<QHash<QString, double>>& envImagePricing() {
    if (g_imagePricingLoaded) return g_imagePricing;
    g_imagePricingLoaded = true;
    const Json object = parsedObject(ApiConfig::openAiImagePricingJson());
    QHash<QString, double> prices;
    if (object.is_object()) {
        for (const auto& [key, value] : object.items()) {
            if (const auto price = readPrice(value)) prices.insert(QString::fromStdString(key), *price);
        }
    }
    if (!prices.isEmpty()) g_imagePricing = std::move(prices);
    return g_imagePricing;
}

qint64 divideRoundingUp(qint64 numerator, qint64 denominator) {
    return (numerator + denominator - 1) / denominator;
}

}  // namespace

const QList<std::pair<QString, OpenAiTextPricing>>& OpenAiCostEstimator::builtInTextPrices() {
    static const QList<std::pair<QString, OpenAiTextPricing>> kPrices = {
        {QStringLiteral("gpt-5.2"), {1.75, 14.0}},
        {QStringLiteral("gpt-5.1"), {1.25, 10.0}},
        {QStringLiteral("gpt-5"), {1.25, 10.0}},
        {QStringLiteral("gpt-5-mini"), {0.25, 2.0}},
        {QStringLiteral("gpt-5-nano"), {0.05, 0.4}},
        {QStringLiteral("gpt-5.2-chat-latest"), {1.75, 14.0}},
        {QStringLiteral("gpt-5.1-chat-latest"), {1.25, 10.0}},
        {QStringLiteral("gpt-5-chat-latest"), {1.25, 10.0}},
        {QStringLiteral("gpt-5.1-codex-max"), {1.25, 10.0}},
        {QStringLiteral("gpt-5.1-codex"), {1.25, 10.0}},
        {QStringLiteral("gpt-5-codex"), {1.25, 10.0}},
        {QStringLiteral("gpt-5.2-pro"), {21.0, 168.0}},
        {QStringLiteral("gpt-5-pro"), {15.0, 120.0}},
        {QStringLiteral("gpt-4.1"), {2.0, 8.0}},
        {QStringLiteral("gpt-4.1-mini"), {0.4, 1.6}},
        {QStringLiteral("gpt-4.1-nano"), {0.1, 0.4}},
        {QStringLiteral("gpt-4o"), {2.5, 10.0}},
        {QStringLiteral("gpt-4o-2024-05-13"), {5.0, 15.0}},
        {QStringLiteral("gpt-4o-mini"), {0.15, 0.6}},
        {QStringLiteral("gpt-realtime"), {4.0, 16.0}},
        {QStringLiteral("gpt-realtime-mini"), {0.6, 2.4}},
        {QStringLiteral("gpt-4o-realtime-preview"), {5.0, 20.0}},
        {QStringLiteral("gpt-4o-mini-realtime-preview"), {0.6, 2.4}},
        {QStringLiteral("gpt-audio"), {2.5, 10.0}},
        {QStringLiteral("gpt-audio-mini"), {0.6, 2.4}},
        {QStringLiteral("gpt-4o-audio-preview"), {2.5, 10.0}},
        {QStringLiteral("gpt-4o-mini-audio-preview"), {0.15, 0.6}},
        {QStringLiteral("o1"), {15.0, 60.0}},
        {QStringLiteral("o1-pro"), {150.0, 600.0}},
        {QStringLiteral("o3-pro"), {20.0, 80.0}},
        {QStringLiteral("o3"), {2.0, 8.0}},
        {QStringLiteral("o3-deep-research"), {10.0, 40.0}},
        {QStringLiteral("o4-mini"), {1.1, 4.4}},
        {QStringLiteral("o4-mini-deep-research"), {2.0, 8.0}},
        {QStringLiteral("o3-mini"), {1.1, 4.4}},
        {QStringLiteral("o1-mini"), {1.1, 4.4}},
        {QStringLiteral("gpt-5.1-codex-mini"), {0.25, 2.0}},
        {QStringLiteral("codex-mini-latest"), {1.5, 6.0}},
        {QStringLiteral("gpt-5-search-api"), {1.25, 10.0}},
        {QStringLiteral("gpt-4o-mini-search-preview"), {0.15, 0.6}},
        {QStringLiteral("gpt-4o-search-preview"), {2.5, 10.0}},
        {QStringLiteral("computer-use-preview"), {3.0, 12.0}},
    };
    return kPrices;
}

const QList<std::pair<QString, double>>& OpenAiCostEstimator::builtInImagePrices() {
    static const QList<std::pair<QString, double>> kPrices = {
        {QStringLiteral("gpt-image-1.5"), 0.034},   {QStringLiteral("chatgpt-image-latest"), 0.034},
        {QStringLiteral("gpt-image-1"), 0.042},     {QStringLiteral("gpt-image-1-mini"), 0.011},
        {QStringLiteral("dall-e-3"), 0.04},         {QStringLiteral("dall-e-2"), 0.016},
    };
    return kPrices;
}

void OpenAiCostEstimator::clearPricingCaches() {
    g_textPricingLoaded = false;
    g_textPricing.reset();
    g_imagePricingLoaded = false;
    g_imagePricing.reset();
}

std::optional<OpenAiTextPricing> OpenAiCostEstimator::textPricingFor(const QString& model) {
    if (const auto& env = envTextPricing()) {
        if (const auto it = env->constFind(model); it != env->cend()) return *it;
    }
    const auto input = ApiConfig::openAiTextInputPerMillion();
    const auto output = ApiConfig::openAiTextOutputPerMillion();
    if (input && output) return OpenAiTextPricing{*input, *output};
    for (const auto& [name, pricing] : builtInTextPrices()) {
        if (name == model) return pricing;
    }
    return std::nullopt;
}

std::optional<double> OpenAiCostEstimator::imagePriceFor(const QString& model) {
    if (const auto& env = envImagePricing()) {
        if (const auto it = env->constFind(model); it != env->cend()) return *it;
    }
    if (const auto configured = ApiConfig::openAiImage1024Cost()) return configured;
    for (const auto& [name, price] : builtInImagePrices()) {
        if (name == model) return price;
    }
    return std::nullopt;
}

qint64 OpenAiCostEstimator::gridSide(qint64 batchGridSize) {
    return std::clamp<qint64>(batchGridSize, 2, 10);
}

OpenAiCostEstimate OpenAiCostEstimator::estimateDeck(const DeckRequest& request,
                                                     const QList<FlashcardDraft>& existingCards) const {
    const QString textModel = ApiConfig::openAiTextModel();
    const QString imageModel = ApiConfig::openAiImageModel();
    OpenAiCostEstimate estimate;

    if (request.generateText) {
        const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(request, existingCards);
        estimate.promptTokens = divideRoundingUp(prompt.size(), 4);
        estimate.outputTokens = request.cardCount > 0 ? request.cardCount * 90 + 30 : 0;
    }

    const qint64 perGrid = gridSide(request.batchGridSize) * gridSide(request.batchGridSize);
    if (request.generateImages && request.cardCount > 0) {
        estimate.imageRequests =
            request.batchImageMode ? divideRoundingUp(request.cardCount, perGrid) : request.cardCount;
    }
    if (request.cardCount < 1) {
        estimate.tokenBatches = 0;
    } else if (!request.generateImages) {
        estimate.tokenBatches = 1;
    } else {
        estimate.tokenBatches =
            request.batchImageMode ? divideRoundingUp(request.cardCount, perGrid) : request.cardCount;
    }

    estimate.textPricing = textPricingFor(textModel);
    estimate.imagePrice = imagePriceFor(imageModel);
    if (request.generateText && estimate.textPricing) {
        estimate.textCostUsd = double(estimate.promptTokens) * (estimate.textPricing->inputPerMillion / 1'000'000.0) +
                               double(estimate.outputTokens) * (estimate.textPricing->outputPerMillion / 1'000'000.0);
    }
    if (request.generateImages && estimate.imagePrice) {
        estimate.imageCostUsd = double(estimate.imageRequests) * *estimate.imagePrice;
    }
    return estimate;
}

DeckRequest OpenAiCostEstimator::baselineRequest() {
    const qint64 grid = gridSide(ApiConfig::generatorBatchGridDefault());
    const bool batchMode = ApiConfig::generatorBatchModeDefault() && ApiConfig::generatorImageDefault();
    DeckRequest request;
    request.topic = QStringLiteral("Baseline token batch");
    request.language = QStringLiteral("English");
    request.difficulty = QStringLiteral("Beginner");
    request.voiceId = ApiConfig::resolveElevenLabsVoiceId(QStringLiteral("English"));
    request.batchGridSize = grid;
    request.generateText = ApiConfig::generatorTextDefault();
    request.generateImages = ApiConfig::generatorImageDefault();
    request.generateAudio = ApiConfig::generatorAudioDefault();
    request.batchImageMode = batchMode;
    request.cardCount = batchMode ? grid * grid : 1;
    request.mirrorCards = false;
    request.autoSkillCategory = false;
    return request;
}
