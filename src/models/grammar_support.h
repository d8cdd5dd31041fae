#pragma once
// Grammar support records: which grammar domains a language supports, the issues and per-deck
// verdicts of grammar audits (written on the backend), and topics excluded by an admin.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

struct GrammarSupportEntry {
    QString id;
    QString language;
    QString domain;
    bool supported = false;
    std::optional<QString> displayName;
    std::optional<QString> reason;
    std::optional<QString> source;
    std::optional<Timestamp> updatedAt;  // UTC

    static GrammarSupportEntry fromJson(const Json& row);
    // A row is identified by its language and domain, so the payload carries no id.
    Json toPayload(const Timestamp& now) const;
    // A manual decision: the new flag, the new reason when given, source "manual".
    GrammarSupportEntry copyWith(bool newSupported, std::optional<QString> newReason = std::nullopt) const;

    friend bool operator==(const GrammarSupportEntry&, const GrammarSupportEntry&) = default;
};

struct GrammarAuditIssue {
    QString id;
    QString language;
    QString domain;
    std::optional<QString> topic;
    QString issueType;
    std::optional<QString> reason;
    std::optional<QString> suggestedDomain;

    static GrammarAuditIssue fromJson(const Json& row);
};

struct GrammarAuditResult {
    QString deckId;
    std::optional<QString> masterId;
    QString language;
    QString domain;
    std::optional<QString> topic;
    bool supported = false;
    std::optional<QString> reason;
    std::optional<QString> suggestedDomain;
    std::optional<Timestamp> checkedAt;  // UTC

    static GrammarAuditResult fromJson(const Json& row);
};

namespace grammarsupport {
// The exclusion row written when an admin removes a topic from a language's grammar.
Json exclusionRow(const QString& domain, const QString& language, const std::optional<QString>& masterId,
                  const QString& topic, const Timestamp& now);
}  // namespace grammarsupport
