/*
 * Reads and writes the grammar support tables through queries built on the Supabase client. Every
 * operation starts at client(), which throws when there is none; inside these coroutines that
 * error reaches the caller when the task is awaited. The list calls narrow by language, order the
 * rows and map them to records. Deleting and resolving ask for the ids of the rows they touched,
 * because a row policy can make such a request match nothing without reporting an error.
 */
#include "services/grammar_support_service.h"

#include "platform/clock.h"
#include "services/api_config.h"
#include "services/supabase_rows.h"
#include "supabase/supabase_client.h"

#include <stdexcept>

// The clock is borrowed and must outlive the service; null selects the system clock.
GrammarSupportService::GrammarSupportService(SupabaseClient* client, const Clock* clock)
    : m_client(client), m_clock(clock ? clock : &Clock::system()) {}

// Checked on each call because the QPointer turns null once the client is destroyed, which can
// happen between two awaits of one operation.
SupabaseClient& GrammarSupportService::client() const {
    if (!m_client) throw std::runtime_error("Supabase is not configured.");
    return *m_client;
}

void GrammarSupportService::filterLanguage(PostgrestQuery& query, const std::optional<QString>& language) {
    // The typed text is the pattern itself: "%" and "_" in it match as they do in ILIKE.
    const QString trimmed = language.value_or(QString()).trimmed();
    // Without wildcards ILIKE compares the whole text ignoring case: "german" finds "German" but
    // not "Swiss German".
    if (!trimmed.isEmpty()) query.ilike(QStringLiteral("language"), trimmed);
}

QCoro::Task<QList<GrammarSupportEntry>> GrammarSupportService::fetchSupport(std::optional<QString> language) {
    PostgrestQuery query = client().from(ApiConfig::supabaseGrammarDomainsTable());
    query.select();
    filterLanguage(query, language);
    query.order(QStringLiteral("language"), false, {}, false).order(QStringLiteral("domain"), false, {}, false);
    co_return supabaserows::readRows<GrammarSupportEntry>(co_await query.execute());
}

QCoro::Task<GrammarSupportEntry> GrammarSupportService::upsertSupport(GrammarSupportEntry entry) {
    // Language and domain decide which row is written. An entry whose language or domain was
    // edited therefore lands in another row, and the one under the old pair stays until it is
    // deleted. PostgREST needs a unique constraint on these two columns for the upsert, and
    // single() expects exactly one row back.
    const Json row = co_await client()
                         .from(ApiConfig::supabaseGrammarDomainsTable())
                         .upsert(entry.toPayload(m_clock->nowUtc()), QStringLiteral("language,domain"))
                         .select()
                         .single()
                         .execute();
    co_return GrammarSupportEntry::fromJson(row);
}

QCoro::Task<> GrammarSupportService::deleteSupport(GrammarSupportEntry entry) {
    // Matched by exact language and domain, as upsertSupport() writes them, not by id or by the
    // ILIKE pattern of the lists. The returned ids show whether a row was really deleted.
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseGrammarDomainsTable())
                          .deleteRows()
                          .eq(QStringLiteral("language"), entry.language)
                          .eq(QStringLiteral("domain"), entry.domain)
                          .select(QStringLiteral("id"))
                          .execute();
    // The second query looks the same pair up again, to tell an entry that is already gone, which
    // is fine, from one that is still there because the delete was not permitted. client() is
    // called afresh since the first request has been awaited in between.
    co_await supabaserows::requireTouchedOrGone(rows,
                                                client()
                                                    .from(ApiConfig::supabaseGrammarDomainsTable())
                                                    .select(QStringLiteral("id"))
                                                    .eq(QStringLiteral("language"), entry.language)
                                                    .eq(QStringLiteral("domain"), entry.domain),
                                                QStringLiteral("The entry was not deleted: you may not delete it."));
}

QCoro::Task<QList<GrammarAuditIssue>> GrammarSupportService::fetchIssues(std::optional<QString> language, bool openOnly) {
    PostgrestQuery query = client().from(ApiConfig::supabaseGrammarAuditTable());
    query.select();
    filterLanguage(query, language);
    // Issues that resolveIssue() has marked "resolved" drop out of this narrower list.
    if (openOnly) query.eq(QStringLiteral("status"), QStringLiteral("open"));
    query.order(QStringLiteral("created_at"));
    co_return supabaserows::readRows<GrammarAuditIssue>(co_await query.execute());
}

QCoro::Task<> GrammarSupportService::resolveIssue(GrammarAuditIssue issue, QString resolution) {
    // Only these three columns change. The update matches by id alone, whatever the current
    // status, so resolving an issue again replaces its resolution and time.
    Json values = Json::object();
    values["status"] = "resolved";
    values["resolution"] = resolution;
    values["resolved_at"] = m_clock->nowUtc().toIso();
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseGrammarAuditTable())
                          .update(values)
                          .eq(QStringLiteral("id"), issue.id)
                          .select(QStringLiteral("id"))
                          .execute();
    // An issue removed elsewhere needs no resolving.
    co_await supabaserows::requireTouchedOrGone(
        rows, client().from(ApiConfig::supabaseGrammarAuditTable()).select(QStringLiteral("id")).eq(QStringLiteral("id"), issue.id),
        QStringLiteral("The issue was not resolved: you may not change it."));
}

QCoro::Task<QList<GrammarAuditResult>> GrammarSupportService::fetchResults(std::optional<QString> language) {
    PostgrestQuery query = client().from(ApiConfig::supabaseGrammarAuditResultsTable());
    query.select();
    filterLanguage(query, language);
    query.order(QStringLiteral("checked_at"));
    co_return supabaserows::readRows<GrammarAuditResult>(co_await query.execute());
}

QCoro::Task<> GrammarSupportService::upsertTopicOverride(QString domain, QString language, std::optional<QString> masterId,
                                                         QString topic) {
    // The four named columns identify an exclusion. The master id is not among them, so a call
    // that yields the same four values updates the existing row instead of adding a second.
    co_await client()
        .from(ApiConfig::supabaseGrammarTopicOverridesTable())
        .upsert(grammarsupport::exclusionRow(domain, language, masterId, topic, m_clock->nowUtc()),
                QStringLiteral("language,skill,domain,topic"))
        .execute();
}
