#pragma once
// The thin client of a learner's study goals (the goals table) and the catalogue decks linked to
// them (the goal-decks table). Which rows a user may read and write is the server's decision: the
// access rules hand out only the caller's own goals and links, and a link may only point at one of
// the caller's own goals.
//
// A user has at most one link per catalogue deck ("user_id", "deck_id" is unique and the conflict
// target of every link write), so linking a deck that another goal of the same user already holds
// moves the link to the goal written last. Deleting a goal removes its links on the server.
//
// Backend failures reach the caller unchanged; without a backend client every call fails with
// "Supabase is not configured.". The service keeps no state; a request in flight does not need
// the service object any more.

#include "models/study_goal.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class SupabaseClient;

// The optional columns of a goal write; none leaves a column out of the request.
struct StudyGoalFields {
    std::optional<QString> categoryPath{};
    StudyGoalType goalType = StudyGoalType::Language;
    std::optional<QString> language{};
    std::optional<QString> skill{};
    std::optional<QString> topic{};
};

class StudyGoalService {
public:
    using GoalFields = StudyGoalFields;

    explicit StudyGoalService(SupabaseClient* client);

    // The user's goals, newest first. The service sets no limit of its own on their number.
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId);
    // Stores the goal text as given; "is_active" takes the server's default. `fields.goalType` is
    // always sent, the other fields only when given.
    QCoro::Task<StudyGoal> createGoal(QString goalText, QString userId, GoalFields fields = {});
    // Re-paths a goal: "category_path" always, the other fields only when given, "updated_at" now.
    // Fails with the client's error when the goal no longer exists.
    QCoro::Task<StudyGoal> updateGoal(QString categoryPath, QString goalId,
                                      std::optional<QString> language = std::nullopt,
                                      std::optional<QString> skill = std::nullopt,
                                      std::optional<QString> topic = std::nullopt);
    QCoro::Task<> deleteGoal(QString goalId);

    // The user's links, newest first.
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString userId);
    // One upsert of all links on ("user_id", "deck_id"); an empty list sends nothing.
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> links);

    // The body of a goal insert.
    static Json createPayload(const QString& goalText, const QString& userId, const GoalFields& fields);

private:
    QPointer<SupabaseClient> m_client;
};
