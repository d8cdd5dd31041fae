#include "models/auth_user.h"

#include "models/token_pricing.h"
#include "supabase/auth_session.h"

#include <cmath>
#include <limits>

namespace user_record {

std::optional<qint64> integer(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return qint64(std::trunc(d));
    }
    if (value.is_string()) return json::parseInteger(value.get<QString>());
    // Booleans, objects and lists have text forms that are never decimal integers.
    return std::nullopt;
}

std::optional<double> number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto d = json::parseNumber(value.get<QString>().trimmed());
        if (d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

std::optional<bool> boolean(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    const QString word = json::text(value).value_or(QString()).trimmed().toLower();
    if (word == u"true" || word == u"1" || word == u"yes") return true;
    if (word == u"false" || word == u"0" || word == u"no") return false;
    return std::nullopt;
}

UserRole role(const Json& record) {
    return parseUserRole(json::text(json::at(objectOrEmpty(json::at(record, "app_metadata")), "role")));
}

qint64 legacyBalanceTokens(const Json& userMetadata, const TokenPricing& pricing) {
    const double usd = number(json::at(userMetadata, "balance_usd")).value_or(pricing.freeSignupBudgetUsd);
    return pricing.tokensForBudget(usd);
}

}  // namespace user_record

AuthUser AuthUser::copyWith(std::optional<qint64> balance, std::optional<double> spend, std::optional<bool> prefers) const {
    AuthUser copy = *this;
    if (balance) copy.tokenBalance = balance;
    if (spend) copy.totalSpendUsd = *spend;
    if (prefers) copy.prefersBackendGeneration = *prefers;
    return copy;
}

AuthUser AuthUser::fromRecord(const Json& record, const TokenPricing& pricing) {
    const Json meta = objectOrEmpty(json::at(record, "user_metadata"));
    const Json app = objectOrEmpty(json::at(record, "app_metadata"));
    AuthUser user;
    user.id = json::text(json::at(record, "id")).value_or(QString());
    const auto nonEmpty = [&](const char* key) {
        const auto t = json::text(json::at(record, key));
        return t && !t->isEmpty() ? t : std::nullopt;
    };
    user.email = nonEmpty("email").value_or(nonEmpty("phone").value_or(user.id));
    user.role = user_record::role(record);
    user.tokenBalance = user_record::integer(json::at(meta, "balance_tokens"));
    if (!user.tokenBalance && (user.role == UserRole::Free || user.role == UserRole::UndercoverBoss))
        user.tokenBalance = user_record::legacyBalanceTokens(meta, pricing);
    user.totalSpendUsd = user_record::number(json::at(meta, "total_spend_usd")).value_or(0.0);
    user.prefersBackendGeneration = user_record::boolean(json::at(meta, "use_backend_generation")).value_or(false);
    user.allowBackendGeneration = user_record::boolean(json::at(app, "allow_backend_generation")).value_or(false);
    return user;
}
