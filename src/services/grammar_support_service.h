#pragma once
// Plain data access to the grammar support tables for the admin console: supported domains per
// language, audit issues (resolved here) and audit results (read only), and excluded topics.
// A language filter is trimmed; blank means every language, otherwise the rows whose language
// matches the text as an ILIKE pattern ("%" and "_" are wildcards, as is "*", which the server
// reads as "%"). Backend errors reach the caller unchanged.

#include "models/grammar_support.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class Clock;
class PostgrestQuery;
class SupabaseClient;

class GrammarSupportService {
public:
    explicit GrammarSupportService(SupabaseClient* client, const Clock* clock = nullptr);

    QCoro::Task<QList<GrammarSupportEntry>> fetchSupport(std::optional<QString> language);
    // Written by language and domain, whatever the entry's id. The stored row.
    QCoro::Task<GrammarSupportEntry> upsertSupport(GrammarSupportEntry entry);
    QCoro::Task<> deleteSupport(GrammarSupportEntry entry);
    QCoro::Task<QList<GrammarAuditIssue>> fetchIssues(std::optional<QString> language, bool openOnly);
    QCoro::Task<> resolveIssue(GrammarAuditIssue issue, QString resolution);
    QCoro::Task<QList<GrammarAuditResult>> fetchResults(std::optional<QString> language);
    QCoro::Task<> upsertTopicOverride(QString domain, QString language, std::optional<QString> masterId, QString topic);

private:
    SupabaseClient& client() const;
    static void filterLanguage(PostgrestQuery& query, const std::optional<QString>& language);

    QPointer<SupabaseClient> m_client;
    const Clock* m_clock;
};
