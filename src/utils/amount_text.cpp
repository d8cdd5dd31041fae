/*
 * Formats dollar amounts and token counts as text.
 */
#include "utils/amount_text.h"

#include "platform/rounding.h"

namespace amount_text {

QString usd(double amount) {
    if (amount == 0) return QStringLiteral("$0.00");
    // With two decimals an amount such as 0.004 would show as "$0.00", as if nothing had been
    // spent.
    const int decimals = amount < 0.01 ? 4 : 2;
    return QStringLiteral("$") + QString::number(rounding::fixed(amount, decimals), 'f', decimals);
}

QString tokens(qint64 count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens"));
}

}  // namespace amount_text
