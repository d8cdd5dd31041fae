#pragma once
// What the grammar coverage tools decide without the backend: the language filter, the entry the
// form or the edit dialog stores, where a stored entry lands in the list, which audit results
// belong to an entry, the chip texts of an entry's row and the audit job's request.

#include "models/grammar_support.h"
#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <optional>

namespace grammar_rules {

inline constexpr qint64 kDefaultAuditLimit = 200;
inline constexpr qint64 kMaxAuditLimit = 1000;

// The filter normalised as a category path; none when nothing is left.
std::optional<QString> languageFilter(const QString& text);

// By language, then domain, plain text order.
void sortEntries(QList<GrammarSupportEntry>& entries);
// The list with `stored` replacing the first entry of the same language and domain (ignoring
// case), or appended; sorted.
QList<GrammarSupportEntry> mergeEntry(const QList<GrammarSupportEntry>& entries, const GrammarSupportEntry& stored);
// The list without the entries of the same language and domain, ignoring case.
QList<GrammarSupportEntry> removeEntry(const QList<GrammarSupportEntry>& entries, const GrammarSupportEntry& removed);

// The form's entry: language and domain normalised as category segments, the trimmed reason or
// none, source "manual". None when the language or the domain is empty after normalising.
std::optional<GrammarSupportEntry> formEntry(const QString& language, const QString& domain, bool supported,
                                             const QString& reason);
// The edit dialog's entry: the new flag, the trimmed reason or the previous one when blank.
GrammarSupportEntry editedEntry(const GrammarSupportEntry& entry, bool supported, const QString& reason);
// An audit issue made into a map entry, source "audit".
GrammarSupportEntry entryFromIssue(const GrammarAuditIssue& issue, bool supported);
QString resolutionFor(bool supported);

// The results whose language and domain equal the entry's, trimmed and ignoring case, in order.
QList<GrammarAuditResult> resultsForEntry(const QList<GrammarAuditResult>& results, const GrammarSupportEntry& entry);
int unsupportedCount(const QList<GrammarAuditResult>& results);
// "Checked: N" or "Not audited yet".
QString checkedChipText(int resultCount);
// "Deck issues: N" or "No deck issues".
QString issuesChipText(int unsupported);
// The issue type with every "_" as a blank.
QString issueTypeLabel(const QString& issueType);
bool offersSupportActions(const GrammarAuditIssue& issue);

// The "grammar_audit" request: limit (empty: 200, clamped to 1..1000), then the language when the
// filter is not empty after normalising, then "force_ai" only when on. A limit that is not a
// whole number fails with AdminFormatError "Limit must be a whole number.".
Json auditRequest(const QString& limitText, const QString& languageText, bool forceAi);

}  // namespace grammar_rules
