#include "user_metadata_guard.h"

#include "platform/json.h"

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

std::optional<double> numberOf(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// `key` may only move in one direction: down (`mayRise` false) or up (true).
std::optional<QString> checkMonotone(const Json& current, const Json& update, const char* key, bool mayRise,
                                     std::optional<double> maxWhenAbsent) {
    if (!update.contains(key)) return std::nullopt;
    const Json& next = update.at(key);
    const Json& stored = json::at(current, key);
    const auto storedNumber = numberOf(stored);
    const auto nextNumber = numberOf(next);
    const QString name = QString::fromLatin1(key);
    if (!nextNumber || *nextNumber < 0)
        return QStringLiteral("%1 must be a number of 0 or more").arg(name);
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
        if (!value.is_number() || !numberOf(json::at(current, key))) continue;
        if (*numberOf(value) == *numberOf(json::at(current, key))) continue;
        if (heldBefore(QString::fromLatin1(key), value)) out.erase(key);
    }
    return out;
}

std::optional<QString> checkSignup(const Json& data, qint64 maxInitialBalance) {
    return checkUpdate(Json::object(), data, maxInitialBalance);
}

}  // namespace user_metadata_guard
