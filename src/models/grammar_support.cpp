/*
 * Reads grammar support and audit rows into records, and builds the JSON rows written back for
 * support decisions and excluded topics. The small readers at the top set the shared leniency: a
 * missing text, flag or time gives an empty string, false or none, and the row is still accepted.
 * Times are held and written in UTC.
 */
#include "models/grammar_support.h"

#include "platform/json.h"

namespace {

QString textOf(const Json& row, std::string_view key) { return json::text(json::at(row, key)).value_or(QString()); }
std::optional<QString> optionalText(const Json& row, std::string_view key) { return json::text(json::at(row, key)); }

// Only a JSON boolean counts. The string "true" or the number 1 gives false, so a domain is
// unsupported unless its row plainly says otherwise.
bool isTrue(const Json& row, std::string_view key) {
    const Json& value = json::at(row, key);
    return value.is_boolean() && value.get<bool>();
}

std::optional<Timestamp> readTime(const Json& row, std::string_view key) {
    const std::optional<QString> text = json::text(json::at(row, key));
    if (!text) return std::nullopt;
    // An unparsable time is treated like a missing one, so a bad timestamp does not cost the rest
    // of the row.
    const std::optional<Timestamp> parsed = Timestamp::parse(*text);
    if (!parsed) return std::nullopt;
    return parsed->toUtc();
}

}  // namespace

GrammarSupportEntry GrammarSupportEntry::fromJson(const Json& row) {
    // The values are matched to fields by position, so this order must follow the declaration in
    // the header. Swapping two neighbouring texts would still compile and silently mix up the
    // columns.
    return {textOf(row, "id"),
            textOf(row, "language"),
            textOf(row, "domain"),
            isTrue(row, "supported"),
            optionalText(row, "display_name"),
            optionalText(row, "reason"),
            optionalText(row, "source"),
            readTime(row, "updated_at")};
}

// The time written is the caller's `now`, not the entry's own updatedAt, which still holds what
// was last read. Absent optionals are passed through json::orNull, so their keys stay in the
// payload.
Json GrammarSupportEntry::toPayload(const Timestamp& now) const {
    Json payload = Json::object();
    payload["language"] = language;
    payload["domain"] = domain;
    payload["supported"] = supported;
    payload["display_name"] = json::orNull(displayName);
    payload["reason"] = json::orNull(reason);
    payload["source"] = json::orNull(source);
    payload["updated_at"] = now.toUtc().toIso();
    return payload;
}

GrammarSupportEntry GrammarSupportEntry::copyWith(bool newSupported, std::optional<QString> newReason) const {
    GrammarSupportEntry copy = *this;
    copy.supported = newSupported;
    // No new reason means the old one is kept, so this method cannot clear a reason. The id and
    // updatedAt are carried over unchanged as well.
    if (newReason) copy.reason = newReason;
    copy.source = QStringLiteral("manual");
    return copy;
}

GrammarAuditIssue GrammarAuditIssue::fromJson(const Json& row) {
    return {textOf(row, "id"),           textOf(row, "language"),         textOf(row, "domain"),
            optionalText(row, "topic"), textOf(row, "issue_type"),        optionalText(row, "reason"),
            optionalText(row, "suggested_domain")};
}

GrammarAuditResult GrammarAuditResult::fromJson(const Json& row) {
    // Positional again: required and optional texts alternate here, and the order is that of the
    // struct's fields.
    return {textOf(row, "deck_id"),       optionalText(row, "master_id"), textOf(row, "language"),
            textOf(row, "domain"),        optionalText(row, "topic"),     isTrue(row, "supported"),
            optionalText(row, "reason"),  optionalText(row, "suggested_domain"), readTime(row, "checked_at")};
}

namespace grammarsupport {

// Skill and reason are fixed texts, so callers choose only the domain, language, topic and master
// id.
Json exclusionRow(const QString& domain, const QString& language, const std::optional<QString>& masterId,
                  const QString& topic, const Timestamp& now) {
    Json row = Json::object();
    row["language"] = language;
    row["skill"] = "Grammar";
    row["domain"] = domain;
    row["topic"] = topic;
    row["master_id"] = json::orNull(masterId);
    row["reason"] = "Excluded by admin";
    row["created_at"] = now.toUtc().toIso();
    return row;
}

}  // namespace grammarsupport
