#pragma once
// The price of a token under the configuration of the moment.

#include "models/token_pricing.h"

// Worked out afresh from the configuration and the cost estimator on every call, since the
// overrides can change.
TokenPricing currentTokenPricing();
