#include "models/token_pricing.h"

#include "platform/rounding.h"

#include <algorithm>
#include <cmath>

qint64 TokenPricing::tokensForBudget(double budgetUsd) const {
    if (!(budgetUsd > 0)) return 0;
    if (unitUsd > 0) {
        const double tokens = budgetUsd / unitUsd;
        // Decimal prices are not exact in binary: 1.5 / 0.05 comes out a hair under 30, which
        // must still buy 30 tokens.
        const double whole = std::round(tokens);
        if (std::fabs(tokens - whole) <= 1e-9 * std::max(1.0, whole)) return qint64(whole);
        return qint64(std::floor(tokens));
    }
    return rounding::nearest(budgetUsd);
}
