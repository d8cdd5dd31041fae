#include "models/admin_user.h"

#include "platform/json.h"

#include <cmath>
#include <stdexcept>

namespace {

std::optional<Timestamp> readTime(const Json& value) {
    const std::optional<QString> text = json::text(value);
    if (!text) return std::nullopt;
    return Timestamp::parse(*text);
}

bool readFlag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    const QString text = json::text(value).value_or(QString()).toLower();
    return text == u"true" || text == u"1" || text == u"yes";
}

std::optional<qint64> readTokens(const Json& value) {
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number()) {
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) return std::nullopt;
        return static_cast<qint64>(truncated);
    }
    if (value.is_string()) return json::parseInteger(json::text(value).value_or(QString()));
    return std::nullopt;
}

std::optional<double> readSpend(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number()) return value.get<double>();
    const QString text = json::text(value).value_or(QString());
    const std::optional<double> parsed = json::parseNumber(text);
    if (!parsed) throw std::runtime_error("Invalid total_spend_usd for a user: " + text.left(40).toStdString());
    return parsed;
}

// A list member of the activity: absent or null is empty, another kind is a failure.
const Json& activityList(const Json& activity, std::string_view key) {
    static const Json empty = Json::array();
    const Json& value = json::at(activity, key);
    if (value.is_null()) return empty;
    if (!value.is_array()) throw std::runtime_error("Invalid activity: \"" + std::string(key) + "\" is not a list.");
    return value;
}

}  // namespace

QString AdminUserSummary::displayEmail() const {
    if (email && !email->trimmed().isEmpty()) return *email;
    return id;
}

AdminUserSummary AdminUserSummary::fromJson(const Json& user) {
    AdminUserSummary summary;
    summary.id = json::text(json::at(user, "id")).value_or(QString());
    summary.email = json::text(json::at(user, "email"));
    summary.role = json::text(json::at(user, "role")).value_or(QStringLiteral("free"));
    summary.balanceTokens = readTokens(json::at(user, "balance_tokens"));
    summary.totalSpendUsd = readSpend(json::at(user, "total_spend_usd"));
    const Json& allow = json::at(user, "allow_backend_generation");
    summary.allowBackendGeneration = !allow.is_null() && readFlag(allow);
    summary.bannedUntil = readTime(json::at(user, "banned_until"));
    summary.createdAt = readTime(json::at(user, "created_at"));
    return summary;
}

AdminUserActivity AdminUserActivity::fromJson(const Json& reply) {
    AdminUserActivity result;
    result.note = json::text(json::at(reply, "note"));
    const Json& activity = json::at(reply, "activity");
    if (!activity.is_null() && !activity.is_object()) throw std::runtime_error("Invalid activity in the reply.");

    for (const Json& item : activityList(activity, "decks")) {
        if (!item.is_object()) continue;
        result.decks.append({json::text(json::at(item, "topic")).value_or(QString()), json::text(json::at(item, "category")),
                             json::text(json::at(item, "visibility"))});
    }
    for (const Json& item : activityList(activity, "jobs")) {
        if (!item.is_object()) continue;
        result.jobs.append({json::text(json::at(item, "status")), json::text(json::at(item, "topic"))});
    }
    for (const Json& item : activityList(activity, "reports")) {
        if (!item.is_object()) continue;
        const Json& deck = json::at(item, "deck");
        result.reports.append({json::text(json::at(item, "reason")), json::text(json::at(item, "deck_id")),
                               deck.is_object() ? json::text(json::at(deck, "topic")) : std::nullopt});
    }
    for (const Json& item : activityList(activity, "events")) {
        if (!item.is_object()) continue;
        result.events.append({json::text(json::at(item, "event_name")), json::text(json::at(item, "screen"))});
    }
    return result;
}
