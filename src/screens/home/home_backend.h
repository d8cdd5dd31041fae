#pragma once
// What the Home tab asks of the backend: the user's goals and their deck links, and the feed pass
// that keeps each goal's ready decks. One interface so the tab can be shown over scripted answers.

#include "models/backend_settings.h"
#include "models/study_goal.h"
#include "services/study_feed_service.h"
#include "services/study_goal_service.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

class SupabaseClient;

class HomeGoalsBackend {
public:
    virtual ~HomeGoalsBackend() = default;

    // Whether a backend is configured at all.
    virtual bool configured() const = 0;
    virtual QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) = 0;
    virtual QCoro::Task<StudyGoal> createGoal(QString text, QString userId, StudyGoalFields fields) = 0;
    virtual QCoro::Task<> updateGoalPath(QString categoryPath, QString goalId) = 0;
    virtual QCoro::Task<> deleteGoal(QString goalId) = 0;
    virtual QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString userId) = 0;
    // The backend rules in force once the configuration stores have loaded.
    virtual QCoro::Task<BackendSettings> loadSettings() = 0;
    virtual QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput input) = 0;

    // The services over the process's backend client (none: not configured).
    static std::unique_ptr<HomeGoalsBackend> make(SupabaseClient* client);
};
