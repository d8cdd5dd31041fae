#pragma once
// What one token is worth: the estimated US-dollar cost of one baseline batch under the current
// configuration, and the conversion of a dollar budget into whole tokens.

#include <QtGlobal>

struct TokenPricing {
    // Dollars per token; 0 when the baseline batch has no price.
    double unitUsd = 0;
    // FREE_SIGNUP_BALANCE_USD, 5 when absent or not a number.
    double freeSignupBudgetUsd = 5;

    // 0 for a budget of 0 or less (or not a number); with a priced unit the whole tokens the
    // budget buys (rounded down); without one the budget itself rounded to the nearest whole
    // number. A budget worth more tokens than 64 bits hold gives the largest count.
    qint64 tokensForBudget(double budgetUsd) const;
    qint64 freeSignupTokens() const { return tokensForBudget(freeSignupBudgetUsd); }
};
