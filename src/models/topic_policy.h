#pragma once
// Topic policy records: the rules that block, warn about or allow topics by pattern, the logged
// decisions, and the policy prompt. Readers take documented defaults for absent columns.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

struct TopicPolicyRule {
    QString id;  // empty: not stored yet
    QString scopeType = QStringLiteral("global");
    QString scopeValue;
    QString ruleType = QStringLiteral("block");
    QString matchType = QStringLiteral("contains");
    QString pattern;
    std::optional<QString> reason;
    std::optional<QString> message;
    qint64 priority = 100;
    bool enabled = false;

    // Throws std::runtime_error when "priority" holds something other than a number.
    static TopicPolicyRule fromJson(const Json& row);
    // Every column the console writes, "id" only once the rule has one, and "updated_at" = `now`.
    Json toPayload(const Timestamp& now) const;

    friend bool operator==(const TopicPolicyRule&, const TopicPolicyRule&) = default;
};

struct TopicPolicyDecision {
    QString id;
    QString topic;
    QString language;
    QString category;
    QString decision;
    std::optional<QString> reason;
    QString source;

    static TopicPolicyDecision fromJson(const Json& row);
};

struct TopicPolicyPrompt {
    static inline const QString kDefaultName = QStringLiteral("default");

    QString id;
    QString name;
    QString prompt;
    bool enabled = false;
    std::optional<QString> version;

    static TopicPolicyPrompt fromJson(const Json& row);
    Json toPayload(const Timestamp& now) const;

    friend bool operator==(const TopicPolicyPrompt&, const TopicPolicyPrompt&) = default;
};
