// TokenPricing::current(): the price of a token under the configuration of the moment. It lives
// here rather than with the model because it asks the configuration and the cost estimator.

#include "models/token_pricing.h"
#include "services/api_config.h"
#include "services/open_ai_cost_estimator.h"

TokenPricing TokenPricing::current() {
    const OpenAiCostEstimate baseline = OpenAiCostEstimator().estimateDeck(OpenAiCostEstimator::baselineRequest());
    TokenPricing pricing;
    pricing.unitUsd = baseline.textCostUsd + baseline.imageCostUsd;
    pricing.freeSignupBudgetUsd = ApiConfig::freeSignupBalanceUsd();
    return pricing;
}
