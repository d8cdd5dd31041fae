/*
 * Rules for the list of grammar support entries and for the audits that check decks against it. An
 * entry is identified by its language and domain, ignoring case; mergeEntry() and removeEntry()
 * use that pair and return new lists, leaving their input untouched. Entries are made from a form,
 * from an edit or from an audit issue, and their source field records which way. The rest picks
 * audit results for an entry, words the chips and builds the audit request.
 */
#include "screens/admin/grammar_coverage_rules.h"

#include "platform/json.h"
#include "screens/admin/admin_rules.h"
#include "services/generation_job_service.h"
#include "utils/category_path.h"

#include <algorithm>

namespace grammar_rules {

namespace {

QString folded(const QString& text) { return text.trimmed().toLower(); }

// The identity of an entry. Case is ignored but surrounding blanks are not, unlike in folded().
bool samePair(const GrammarSupportEntry& a, const GrammarSupportEntry& b) {
    return a.language.compare(b.language, Qt::CaseInsensitive) == 0 &&
           a.domain.compare(b.domain, Qt::CaseInsensitive) == 0;
}

std::optional<QString> trimmedOrNone(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

}  // namespace

// Text that normalises to nothing means no filter, not a filter on an empty language.
std::optional<QString> languageFilter(const QString& text) {
    const QString normalized = CategoryPath::normalize(text);
    if (normalized.isEmpty()) return std::nullopt;
    return normalized;
}

// The comparison respects case, so "Zulu" sorts before "arabic".
void sortEntries(QList<GrammarSupportEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int byLanguage = QString::compare(a.language, b.language);
        if (byLanguage != 0) return byLanguage < 0;
        return QString::compare(a.domain, b.domain) < 0;
    });
}

QList<GrammarSupportEntry> mergeEntry(const QList<GrammarSupportEntry>& entries, const GrammarSupportEntry& stored) {
    QList<GrammarSupportEntry> out = entries;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return samePair(e, stored); });
    // The stored entry replaces the old one whole, including the spelling of its language and
    // domain, so its place may change and the list is sorted in both cases.
    if (it != out.end()) *it = stored;
    else out.append(stored);
    sortEntries(out);
    return out;
}

QList<GrammarSupportEntry> removeEntry(const QList<GrammarSupportEntry>& entries, const GrammarSupportEntry& removed) {
    QList<GrammarSupportEntry> out;
    for (const auto& e : entries) {
        if (!samePair(e, removed)) out.append(e);
    }
    return out;
}

// Gives nothing unless both language and domain are left after normalising; the domain also serves
// as the display name.
std::optional<GrammarSupportEntry> formEntry(const QString& language, const QString& domain, bool supported,
                                             const QString& reason) {
    GrammarSupportEntry entry;
    entry.language = CategoryPath::normalize(language);
    entry.domain = CategoryPath::normalize(domain);
    if (entry.language.isEmpty() || entry.domain.isEmpty()) return std::nullopt;
    entry.supported = supported;
    entry.displayName = entry.domain;
    entry.reason = trimmedOrNone(reason);
    entry.source = QStringLiteral("manual");
    return entry;
}

GrammarSupportEntry editedEntry(const GrammarSupportEntry& entry, bool supported, const QString& reason) {
    GrammarSupportEntry out = entry;
    out.supported = supported;
    // A blank reason keeps the one the entry already has.
    if (auto r = trimmedOrNone(reason)) out.reason = r;
    out.source = QStringLiteral("manual");
    return out;
}

// Language and domain are taken from the issue as they are, without the normalising that
// formEntry() does.
GrammarSupportEntry entryFromIssue(const GrammarAuditIssue& issue, bool supported) {
    GrammarSupportEntry entry;
    entry.language = issue.language;
    entry.domain = issue.domain;
    entry.supported = supported;
    entry.displayName = issue.domain;
    entry.reason = issue.reason;
    entry.source = QStringLiteral("audit");
    return entry;
}

QString resolutionFor(bool supported) {
    return supported ? QStringLiteral("marked_supported") : QStringLiteral("marked_unsupported");
}

// Both sides are trimmed and lower-cased, so " French" in a result matches "french" in the entry.
// The entry's side is folded once, before the loop.
QList<GrammarAuditResult> resultsForEntry(const QList<GrammarAuditResult>& results, const GrammarSupportEntry& entry) {
    const QString language = folded(entry.language);
    const QString domain = folded(entry.domain);
    QList<GrammarAuditResult> out;
    for (const auto& r : results) {
        if (folded(r.language) == language && folded(r.domain) == domain) out.append(r);
    }
    return out;
}

int unsupportedCount(const QList<GrammarAuditResult>& results) {
    return int(std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.supported; }));
}

QString checkedChipText(int resultCount) {
    return resultCount > 0 ? QStringLiteral("Checked: ") + QString::number(resultCount) : QStringLiteral("Not audited yet");
}

QString issuesChipText(int unsupported) {
    return unsupported > 0 ? QStringLiteral("Deck issues: ") + QString::number(unsupported) : QStringLiteral("No deck issues");
}

QString issueTypeLabel(const QString& issueType) {
    // replace() changes the string in place, so it works on a copy: "unsupported_domain" becomes
    // "unsupported domain".
    QString out = issueType;
    return out.replace(QLatin1Char('_'), QLatin1Char(' '));
}

bool offersSupportActions(const GrammarAuditIssue& issue) { return issue.issueType == QStringLiteral("unsupported_domain"); }

Json auditRequest(const QString& limitText, const QString& languageText, bool forceAi) {
    // A field that yields no number falls back to the default, and the result is then held between
    // 1 and kMaxAuditLimit, so 0 becomes 1. The bounds are qint64 because std::clamp needs one
    // type for its three arguments.
    const qint64 limit =
        std::clamp(admin_rules::readIntField(limitText, QStringLiteral("Limit")).value_or(kDefaultAuditLimit), qint64(1),
                   kMaxAuditLimit);
    // When AI is not forced the option is left unset rather than sent as false.
    return jobrequest::grammarAudit(limit, languageFilter(languageText),
                                    forceAi ? std::optional<bool>(true) : std::nullopt);
}

}  // namespace grammar_rules
