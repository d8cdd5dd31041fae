#pragma once
// Plain data access to the topic policy tables (rules, decisions, prompts) for the admin
// console. Rules come back in the one order every reader of them uses: priority descending,
// ties by pattern in code-unit order. Backend errors reach the caller unchanged; a delete that
// removed nothing (the row is gone, or the caller may not delete it) is an error too.

#include "models/topic_policy.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class Clock;
class SupabaseClient;

class TopicPolicyService {
public:
    static constexpr int kDecisionLimit = 80;

    // `clock` stamps "updated_at" (none: the system clock).
    explicit TopicPolicyService(SupabaseClient* client, const Clock* clock = nullptr);

    // Every rule in the server's order: priority descending, then the newest first; a rule
    // without a priority or a creation time after the others.
    QCoro::Task<QList<TopicPolicyRule>> fetchRules();
    // A rule without an id is added; one with an id replaces that row. The stored row.
    QCoro::Task<TopicPolicyRule> upsertRule(TopicPolicyRule rule);
    QCoro::Task<> deleteRule(QString id);
    QCoro::Task<QList<TopicPolicyDecision>> fetchDecisions();
    QCoro::Task<> deleteDecision(QString id);
    // The enabled prompt named "default" updated last, if any.
    QCoro::Task<std::optional<TopicPolicyPrompt>> fetchActivePrompt();
    // Written by name, so saving "default" replaces the stored "default".
    QCoro::Task<TopicPolicyPrompt> savePrompt(TopicPolicyPrompt prompt);

    // The console's own order of a list it keeps: priority descending, then pattern in code-unit
    // order; stable for full ties.
    static void sortRules(QList<TopicPolicyRule>& rules);

private:
    SupabaseClient& client() const;

    QPointer<SupabaseClient> m_client;
    const Clock* m_clock;
};
