#include "models/token_pricing.h"

#include "platform/rounding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// 2^63: from here up a double has no qint64, and converting it is undefined.
constexpr double kPastTheLargestCount = 9223372036854775808.0;

// A whole, non-negative number of tokens; one past the 64-bit range is the largest count.
qint64 wholeTokens(double whole) {
    return whole < kPastTheLargestCount ? qint64(whole) : std::numeric_limits<qint64>::max();
}

}  // namespace

qint64 TokenPricing::tokensForBudget(double budgetUsd) const {
    if (!(budgetUsd > 0)) return 0;
    if (unitUsd > 0) {
        const double tokens = budgetUsd / unitUsd;
        // Decimal prices are not exact in binary: 0.3 / 0.1 comes out a hair under 3, which must
        // still buy 3 tokens.
        const double whole = std::round(tokens);
        if (std::fabs(tokens - whole) <= 1e-9 * std::max(1.0, whole)) return wholeTokens(whole);
        return wholeTokens(std::floor(tokens));
    }
    return budgetUsd < kPastTheLargestCount ? rounding::nearest(budgetUsd) : std::numeric_limits<qint64>::max();
}
