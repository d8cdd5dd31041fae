#pragma once
// How amounts read wherever the screens show them (the account page, the cost summary): dollars
// and token counts.

#include <QString>

namespace amount_text {

// "$0.00" for exactly 0; four decimals below 0.01 ("$0.0042"); two otherwise ("$12.50").
QString usd(double amount);
// "1 token", "0 tokens", "250 tokens".
QString tokens(qint64 count);

}  // namespace amount_text
