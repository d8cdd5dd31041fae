#include "user_metadata_guard.h"

#include "platform/json.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace user_metadata_guard {

Json merge(const Json& current, const Json& update) {
    // The stored keys are indexed once and the result is built by appending: looking each key of
    // the update up in the ordered object (and erasing from its middle) costs a pass each.
    const Json base = current.is_object() ? current : Json::object();
    std::unordered_map<std::string_view, std::size_t> stored;
    stored.reserve(base.size());
    std::size_t i = 0;
    for (auto it = base.begin(); it != base.end(); ++it) stored.emplace(it.key(), i++);
    std::vector<const Json*> replaced(base.size(), nullptr);
    std::vector<bool> removed(base.size(), false);
    std::vector<std::pair<const std::string*, const Json*>> added;
    if (update.is_object()) {
        for (auto it = update.begin(); it != update.end(); ++it) {
            const auto found = stored.find(it.key());
            if (found == stored.end()) {
                if (!it.value().is_null()) added.emplace_back(&it.key(), &it.value());
            } else if (it.value().is_null()) {
                removed[found->second] = true;
            } else {
                replaced[found->second] = &it.value();
            }
        }
    }
    Json out = Json::object();
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
    members.reserve(base.size() + added.size());
    i = 0;
    for (auto it = base.begin(); it != base.end(); ++it, ++i)
        if (!removed[i]) members.emplace_back(it.key(), replaced[i] ? *replaced[i] : it.value());
    for (const auto& [key, value] : added) members.emplace_back(*key, *value);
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

std::optional<QString> checkSize(qint64 bytes, qint64 storedBytes, qint64 maxBytes) {
    if (bytes <= maxBytes || bytes < storedBytes) return std::nullopt;
    return QStringLiteral("User metadata may be at most %1 bytes as JSON; this would make it %2 bytes.").arg(maxBytes).arg(bytes);
}

}  // namespace user_metadata_guard
