#pragma once
// What one deck request will cost before it is generated: prompt and output tokens, image
// requests, dollars at the configured OpenAI prices, and the token batches it takes from a
// user's balance. Knows nothing of the user; reads only the request and ApiConfig.

#include "models/deck_request.h"
#include "models/flashcard_draft.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

struct OpenAiTextPricing {
    double inputPerMillion = 0;   // US dollars per million prompt tokens
    double outputPerMillion = 0;  // US dollars per million output tokens

    friend bool operator==(const OpenAiTextPricing&, const OpenAiTextPricing&) = default;
};

struct OpenAiCostEstimate {
    qint64 promptTokens = 0;
    qint64 outputTokens = 0;
    qint64 imageRequests = 0;
    qint64 tokenBatches = 0;
    std::optional<OpenAiTextPricing> textPricing;  // none when the text model has no price
    std::optional<double> imagePrice;              // dollars per image; none when unpriced
    double textCostUsd = 0;
    double imageCostUsd = 0;

    // Not rounded; rounding happens where a cost is stored or shown.
    double totalCostUsd() const { return textCostUsd + imageCostUsd; }
};

class OpenAiCostEstimator {
public:
    // `existingCards` are the cards a deck already has when cards are added to it; the prompt lists
    // them, so they count towards the prompt tokens. Never fails, makes no network call.
    OpenAiCostEstimate estimateDeck(const DeckRequest& request, const QList<FlashcardDraft>& existingCards = {}) const;

    // The request whose total estimated cost is the price of one token: one grid of g x g cards
    // with one grid image under the default settings.
    static DeckRequest baselineRequest();

    // Price lookups in order: the pricing JSON's entry for exactly this model, then the configured
    // per-million (both needed) or per-image value for any model, then the built-in table.
    static std::optional<OpenAiTextPricing> textPricingFor(const QString& model);
    static std::optional<double> imagePriceFor(const QString& model);

    // The grid side used for counting: batchGridSize clamped to 2..10.
    static qint64 gridSide(qint64 batchGridSize);

    // Forgets the parsed pricing JSON texts; the overrides store calls this whenever it publishes,
    // since the texts may have changed.
    static void clearPricingCaches();

    static const QList<std::pair<QString, OpenAiTextPricing>>& builtInTextPrices();
    static const QList<std::pair<QString, double>>& builtInImagePrices();
};
