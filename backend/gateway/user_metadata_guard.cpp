#include "user_metadata_guard.h"

#include "platform/json.h"

#include <cmath>
#include <limits>

namespace user_metadata_guard {

Json merge(const Json& current, const Json& update) {
    Json out = current.is_object() ? current : Json::object();
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (it.value().is_null()) out.erase(it.key());
        else out[it.key()] = it.value();
    }
    return out;
}

namespace {

// A finite JSON number. A number too large for a double reads as infinite and is none, as is
// text: a money key holds plain numbers only.
std::optional<double> numberOf(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// `key` may only move in one direction: down (`mayRise` false) or up (true).
std::optional<QString> checkMonotone(const Json& current, const Json& update, const char* key, bool mayRise,
                                     std::optional<double> maxWhenAbsent) {
    if (!update.contains(key)) return std::nullopt;
    const Json& next = update.at(key);
    const Json& stored = json::at(current, key);
    // The value as it stands, sent back with the rest of the metadata, changes nothing.
    if (!stored.is_null() && next == stored) return std::nullopt;
    const auto storedNumber = numberOf(stored);
    const auto nextNumber = numberOf(next);
    const QString name = QString::fromLatin1(key);
    if (!nextNumber || *nextNumber < 0)
        return QStringLiteral("%1 must be a number of 0 or more").arg(name);
    // A stored value that is not a plain number (text, a spend that once overflowed) cannot be
    // compared with, so the holder may not replace it: that would start it afresh.
    if (!stored.is_null() && !storedNumber) return QStringLiteral("%1 may not be changed by the account holder").arg(name);
    if (storedNumber) {
        if (!mayRise && *nextNumber > *storedNumber) return QStringLiteral("%1 may not be raised by the account holder").arg(name);
        if (mayRise && *nextNumber < *storedNumber) return QStringLiteral("%1 may not be lowered by the account holder").arg(name);
        return std::nullopt;
    }
    if (!maxWhenAbsent) return QStringLiteral("%1 may not be set by the account holder").arg(name);
    if (*nextNumber > *maxWhenAbsent) return QStringLiteral("%1 may not be set above %2").arg(name).arg(*maxWhenAbsent);
    return std::nullopt;
}

}  // namespace

std::optional<QString> checkUpdate(const Json& current, const Json& update, qint64 maxInitialBalance) {
    if (!update.is_object()) return QStringLiteral("user metadata must be a JSON object");
    if (auto e = checkMonotone(current, update, "balance_tokens", false, static_cast<double>(maxInitialBalance))) return e;
    if (auto e = checkMonotone(current, update, "balance_usd", false, std::nullopt)) return e;
    if (auto e = checkMonotone(current, update, "total_spend_usd", true, std::numeric_limits<double>::max())) return e;
    return std::nullopt;
}

Json withoutStaleMoney(const Json& current, const Json& update,
                       const std::function<bool(const QString& key, const Json& value)>& heldBefore) {
    if (!update.is_object()) return update;
    Json out = update;
    for (const char* key : {"balance_tokens", "balance_usd", "total_spend_usd"}) {
        if (!update.contains(key)) continue;
        const Json& value = update.at(key);
        const auto next = numberOf(value);
        const auto stored = numberOf(json::at(current, key));
        if (!next || !stored || *next == *stored) continue;
        if (heldBefore(QString::fromLatin1(key), value)) out.erase(key);
    }
    return out;
}

Json withStartingBalance(const Json& data, qint64 startingBalance) {
    if (!data.is_object()) return data;
    const auto asked = numberOf(json::at(data, "balance_tokens"));
    if (!asked || *asked <= static_cast<double>(startingBalance)) return data;
    Json out = data;
    out["balance_tokens"] = startingBalance;
    return out;
}

std::optional<QString> checkSignup(const Json& data, qint64 maxInitialBalance) {
    return checkUpdate(Json::object(), data, maxInitialBalance);
}

}  // namespace user_metadata_guard
