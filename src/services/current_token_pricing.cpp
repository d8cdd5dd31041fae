/*
 * Prices one token as the text plus image cost of the estimator's baseline deck, and adds the free
 * signup budget from the configuration.
 */
#include "services/current_token_pricing.h"

#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"

TokenPricing currentTokenPricing() {
    const OpenAiCostEstimate baseline = OpenAiCostEstimator().estimateDeck(OpenAiCostEstimator::baselineRequest());
    TokenPricing pricing;
    pricing.unitUsd = baseline.textCostUsd + baseline.imageCostUsd;
    pricing.freeSignupBudgetUsd = ApiConfig::freeSignupBalanceUsd();
    return pricing;
}
