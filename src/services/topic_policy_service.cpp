/*
 * Reads and writes topic policy rules, decisions and prompts in their Supabase tables. Each
 * request method is a coroutine that builds one query on client(), awaits it and turns the reply
 * into records. Saves return the row from the reply, and deletes ask for the deleted ids so that a
 * refused delete can be told from a finished one. The coroutines use the service again after
 * waiting, so it must outlive their tasks.
 */
#include "services/topic_policy_service.h"

#include "platform/clock.h"
#include "services/api_config.h"
#include "services/supabase_rows.h"
#include "supabase/supabase_client.h"

#include <algorithm>
#include <stdexcept>

// A null `clock` means the system clock, so m_clock is used unchecked; a null `client` is accepted
// here and fails at the first request.
TopicPolicyService::TopicPolicyService(SupabaseClient* client, const Clock* clock)
    : m_client(client), m_clock(clock ? clock : &Clock::system()) {}

SupabaseClient& TopicPolicyService::client() const {
    if (!m_client) throw std::runtime_error("Supabase is not configured.");
    return *m_client;
}

// Higher priority first, ties by pattern in code unit order: at equal priority "Zoo" comes before
// "apple", since capitals sort below small letters. Rules equal in both keep their incoming order.
void TopicPolicyService::sortRules(QList<TopicPolicyRule>& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const TopicPolicyRule& a, const TopicPolicyRule& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return QStringView(a.pattern).compare(QStringView(b.pattern), Qt::CaseSensitive) < 0;
    });
}

// Ties in priority fall back on created_at here but on the pattern in sortRules, so the two orders
// can differ.
QCoro::Task<QList<TopicPolicyRule>> TopicPolicyService::fetchRules() {
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseTopicPolicyRulesTable())
                          .select()
                          .order(QStringLiteral("priority"), false, {}, false)
                          .order(QStringLiteral("created_at"), false, {}, false)
                          .execute();
    // In the server's order, rules without a priority or a creation time last.
    co_return supabaserows::readRows<TopicPolicyRule>(rows);
}

// The conflict key is `id`: a rule whose id is already stored replaces that row, otherwise a row
// is added.
QCoro::Task<TopicPolicyRule> TopicPolicyService::upsertRule(TopicPolicyRule rule) {
    const Json row = co_await client()
                         .from(ApiConfig::supabaseTopicPolicyRulesTable())
                         .upsert(rule.toPayload(m_clock->nowUtc()), QStringLiteral("id"))
                         .select()
                         .single()
                         .execute();
    co_return TopicPolicyRule::fromJson(row);
}

// Selecting `id` makes the delete answer with the rows it removed. One row back means done; an
// empty list leads to a second look, which throws if the rule is still there and accepts the
// delete if it is already gone.
QCoro::Task<> TopicPolicyService::deleteRule(QString id) {
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseTopicPolicyRulesTable())
                          .deleteRows()
                          .eq(QStringLiteral("id"), id)
                          .select(QStringLiteral("id"))
                          .execute();
    // This query is built every time but sent only when `rows` is empty.
    co_await supabaserows::requireTouchedOrGone(
        rows, client().from(ApiConfig::supabaseTopicPolicyRulesTable()).select(QStringLiteral("id")).eq(QStringLiteral("id"), id),
        QStringLiteral("The rule was not deleted: you may not delete it."));
}

// At most kDecisionLimit rows come back, so a list of that length may be incomplete.
QCoro::Task<QList<TopicPolicyDecision>> TopicPolicyService::fetchDecisions() {
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseTopicPolicyDecisionsTable())
                          .select()
                          .order(QStringLiteral("created_at"))
                          .limit(kDecisionLimit)
                          .execute();
    co_return supabaserows::readRows<TopicPolicyDecision>(rows);
}

QCoro::Task<> TopicPolicyService::deleteDecision(QString id) {
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseTopicPolicyDecisionsTable())
                          .deleteRows()
                          .eq(QStringLiteral("id"), id)
                          .select(QStringLiteral("id"))
                          .execute();
    co_await supabaserows::requireTouchedOrGone(
        rows, client().from(ApiConfig::supabaseTopicPolicyDecisionsTable()).select(QStringLiteral("id")).eq(QStringLiteral("id"), id),
        QStringLiteral("The decision was not deleted: you may not delete it."));
}

// A missing prompt and a disabled one both give nullopt. The reply stays a list because finding no
// row is a normal outcome here.
QCoro::Task<std::optional<TopicPolicyPrompt>> TopicPolicyService::fetchActivePrompt() {
    const Json rows = co_await client()
                          .from(ApiConfig::supabaseTopicPolicyPromptsTable())
                          .select()
                          .eq(QStringLiteral("name"), TopicPolicyPrompt::kDefaultName)
                          .eq(QStringLiteral("enabled"), true)
                          .order(QStringLiteral("updated_at"), false, {}, false)
                          .limit(1)
                          .execute();
    if (!rows.is_array() || rows.empty()) co_return std::nullopt;
    co_return TopicPolicyPrompt::fromJson(rows.front());
}

// Conflicts are settled on `name`, not on an id, so saving under a stored name overwrites that
// prompt; Postgres needs a unique constraint on the column for this.
QCoro::Task<TopicPolicyPrompt> TopicPolicyService::savePrompt(TopicPolicyPrompt prompt) {
    const Json row = co_await client()
                         .from(ApiConfig::supabaseTopicPolicyPromptsTable())
                         .upsert(prompt.toPayload(m_clock->nowUtc()), QStringLiteral("name"))
                         .select()
                         .single()
                         .execute();
    co_return TopicPolicyPrompt::fromJson(row);
}
