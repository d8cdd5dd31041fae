#include "services/study_goal_service.h"

#include "services/api_config.h"
#include "services/supabase_rows.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

namespace {

SupabaseClient& need(const QPointer<SupabaseClient>& client) {
    if (!client) throw SupabaseError(QStringLiteral("Supabase is not configured."));
    return *client;
}

void putIfGiven(Json& row, const char* key, const std::optional<QString>& value) {
    if (value) row[key] = *value;
}

// A user's rows of `table`, newest first.
QCoro::Task<Json> fetchOwnRows(QPointer<SupabaseClient> client, QString table, QString userId) {
    co_return co_await need(client)
        .from(table)
        .select()
        .eq(QStringLiteral("user_id"), userId)
        .order(QStringLiteral("created_at"))
        .execute();
}

QList<StudyGoal> goalsOf(const Json& rows) {
    QList<StudyGoal> goals;
    if (!rows.is_array()) return goals;
    for (const Json& row : rows) {
        if (row.is_object()) goals.append(StudyGoal::fromJson(row));
    }
    return goals;
}

}  // namespace

StudyGoalService::StudyGoalService(SupabaseClient* client) : m_client(client) {}

Json StudyGoalService::createPayload(const QString& goalText, const QString& userId, const GoalFields& fields) {
    Json row = Json::object();
    row["user_id"] = userId;
    row["goal_text"] = goalText;
    row["goal_type"] = toString(fields.goalType);
    putIfGiven(row, "category_path", fields.categoryPath);
    putIfGiven(row, "language", fields.language);
    putIfGiven(row, "skill", fields.skill);
    putIfGiven(row, "topic", fields.topic);
    return row;
}

QCoro::Task<QList<StudyGoal>> StudyGoalService::fetchGoals(QString userId) {
    co_return goalsOf(co_await fetchOwnRows(m_client, ApiConfig::supabaseUserGoalsTable(), userId));
}

QCoro::Task<StudyGoal> StudyGoalService::createGoal(QString goalText, QString userId, GoalFields fields) {
    const QPointer<SupabaseClient> client = m_client;
    const Json row = co_await need(client)
                         .from(ApiConfig::supabaseUserGoalsTable())
                         .insert(createPayload(goalText, userId, fields))
                         .select()
                         .single()
                         .execute();
    co_return StudyGoal::fromJson(row);
}

QCoro::Task<StudyGoal> StudyGoalService::updateGoal(QString categoryPath, QString goalId, std::optional<QString> language,
                                                    std::optional<QString> skill, std::optional<QString> topic) {
    const QPointer<SupabaseClient> client = m_client;
    Json changes = Json::object();
    changes["category_path"] = categoryPath;
    putIfGiven(changes, "language", language);
    putIfGiven(changes, "skill", skill);
    putIfGiven(changes, "topic", topic);
    changes["updated_at"] = Timestamp::nowUtc().toIso();
    const Json row = co_await need(client)
                         .from(ApiConfig::supabaseUserGoalsTable())
                         .update(changes)
                         .eq(QStringLiteral("id"), goalId)
                         .select()
                         .single()
                         .execute();
    co_return StudyGoal::fromJson(row);
}

QCoro::Task<> StudyGoalService::deleteGoal(QString goalId) {
    const QPointer<SupabaseClient> client = m_client;
    // A delete the access rules refuse answers success having removed nothing, as does one of a
    // goal removed elsewhere: the rows removed are counted, and when there are none the goal is
    // looked for.
    const Json rows = co_await need(client)
                          .from(ApiConfig::supabaseUserGoalsTable())
                          .deleteRows()
                          .eq(QStringLiteral("id"), goalId)
                          .select(QStringLiteral("id"))
                          .execute();
    co_await supabaserows::requireTouchedOrGone(
        rows, need(client).from(ApiConfig::supabaseUserGoalsTable()).select(QStringLiteral("id")).eq(QStringLiteral("id"), goalId),
        QStringLiteral("The goal was not deleted: you are not allowed to delete it."));
}

QCoro::Task<QList<StudyGoalDeck>> StudyGoalService::fetchGoalDecks(QString userId) {
    const Json rows = co_await fetchOwnRows(m_client, ApiConfig::supabaseUserGoalDecksTable(), userId);
    QList<StudyGoalDeck> links;
    if (!rows.is_array()) co_return links;
    const Timestamp now = Timestamp::nowUtc();
    for (const Json& row : rows) {
        if (row.is_object()) links.append(StudyGoalDeck::fromJson(row, now));
    }
    co_return links;
}

QCoro::Task<> StudyGoalService::upsertGoalDecks(QList<StudyGoalDeck> links) {
    if (links.isEmpty()) co_return;
    const QPointer<SupabaseClient> client = m_client;
    const Timestamp now = Timestamp::nowUtc();
    Json rows = Json::array();
    for (const StudyGoalDeck& link : links) rows.push_back(link.toPayload(now));
    co_await need(client)
        .from(ApiConfig::supabaseUserGoalDecksTable())
        .upsert(rows, QStringLiteral("user_id,deck_id"))
        .execute();
}
