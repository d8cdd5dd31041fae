/*
 * Reads topic rules, logged decisions and the policy prompt from JSON rows, and builds payloads
 * for the two kinds that are written back, rules and prompts. Text columns fall back quietly,
 * while a rule's priority is the one column whose bad value throws.
 */
#include "models/topic_policy.h"

#include "platform/json.h"

#include <cmath>
#include <stdexcept>

namespace {

QString textOr(const Json& row, std::string_view key, const QString& fallback = {}) {
    return json::text(json::at(row, key)).value_or(fallback);
}

bool isTrue(const Json& row, std::string_view key) {
    const Json& value = json::at(row, key);
    // Only a JSON true counts; the number 1, the text "true" and null read as false.
    return value.is_boolean() && value.get<bool>();
}

}  // namespace

TopicPolicyRule TopicPolicyRule::fromJson(const Json& row) {
    TopicPolicyRule rule;
    rule.id = textOr(row, "id");
    // The member's own default serves as the fallback, so the default words are kept in the struct
    // alone.
    rule.scopeType = textOr(row, "scope_type", rule.scopeType);
    rule.scopeValue = textOr(row, "scope_value");
    rule.ruleType = textOr(row, "rule_type", rule.ruleType);
    rule.matchType = textOr(row, "match_type", rule.matchType);
    rule.pattern = textOr(row, "pattern");
    rule.reason = json::text(json::at(row, "reason"));
    rule.message = json::text(json::at(row, "message"));
    const Json& priority = json::at(row, "priority");
    if (priority.is_number_integer()) {
        rule.priority = priority.get<qint64>();
    } else if (priority.is_number()) {
        // Cuts toward zero, so 7.9 gives 7 and -7.9 gives -7. The limit lies just below 2^63,
        // about 9.223e18, because casting a double past the qint64 range is undefined.
        const double truncated = std::trunc(priority.get<double>());
        if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) throw std::runtime_error("Invalid rule priority.");
        rule.priority = static_cast<qint64>(truncated);
    } else if (!priority.is_null()) {
        // Text lands here even when it spells a number, such as "5"; a null skips this branch and
        // leaves the default of 100.
        throw std::runtime_error("Invalid rule priority.");
    }
    rule.enabled = isTrue(row, "enabled");
    return rule;
}

Json TopicPolicyRule::toPayload(const Timestamp& now) const {
    Json payload = Json::object();
    // A rule without an id sends no "id" key at all, rather than an empty one.
    if (!id.isEmpty()) payload["id"] = id;
    payload["scope_type"] = scopeType;
    payload["scope_value"] = scopeValue;
    payload["rule_type"] = ruleType;
    payload["match_type"] = matchType;
    payload["pattern"] = pattern;
    payload["reason"] = json::orNull(reason);
    payload["message"] = json::orNull(message);
    payload["priority"] = priority;
    payload["enabled"] = enabled;
    payload["updated_at"] = now.toUtc().toIso();
    return payload;
}

TopicPolicyDecision TopicPolicyDecision::fromJson(const Json& row) {
    // Filled by position, so these values must keep the member order; swapping two text columns
    // would still compile.
    return {textOr(row, "id"),       textOr(row, "topic"), textOr(row, "language"),
            textOr(row, "category"), textOr(row, "decision"), json::text(json::at(row, "reason")),
            textOr(row, "source")};
}

TopicPolicyPrompt TopicPolicyPrompt::fromJson(const Json& row) {
    return {textOr(row, "id"), textOr(row, "name"), textOr(row, "prompt"), isTrue(row, "enabled"),
            json::text(json::at(row, "version"))};
}

Json TopicPolicyPrompt::toPayload(const Timestamp& now) const {
    // The id is left out even when the prompt has one, unlike in the rule payload.
    Json payload = Json::object();
    payload["name"] = name;
    payload["prompt"] = prompt;
    payload["enabled"] = enabled;
    payload["version"] = json::orNull(version);
    payload["updated_at"] = now.toUtc().toIso();
    return payload;
}
