#pragma once
// What the Home tab asks of the backend: the user's goals and their deck links, the feed pass
// that keeps each goal's ready decks, the catalogue and topic advisor behind the recommendations,
// and the deck preview images. One interface so the tab can be shown over scripted answers.

#include "models/backend_settings.h"
#include "models/deck_draft.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "services/goal_topic_advisor.h"
#include "services/study_feed_service.h"
#include "services/study_goal_service.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

class AppState;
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

    // Recommendations: catalogue pages of a category, the public text search, one whole deck,
    // storing goal-deck links, topic suggestions, and queueing a backend deck for a topic.
    virtual QCoro::Task<QList<DeckSummary>> fetchCategoryDecks(QString categoryPath, qint64 limit, qint64 offset) = 0;
    virtual QCoro::Task<QList<DeckSummary>> searchPublicDecks(QString text, qint64 limit) = 0;
    virtual QCoro::Task<DeckDraft> fetchDeck(QString deckId) = 0;
    virtual QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> rows) = 0;
    virtual QCoro::Task<TopicAdvisorResult> suggestGoalTopics(QStringList existingTopics, QString goalText,
                                                              StudyGoalType goalType) = 0;
    virtual QCoro::Task<std::optional<QString>> queueGoalTopic(bool audioAllowed, AppState* state, StudyGoal goal,
                                                               bool unlimitedTokens, StudyLanguagePair pair,
                                                               std::optional<qint64> tokenBalance, QString topic,
                                                               QString userId) = 0;
    // The deck's preview image, never asking for one to be generated; none without one.
    virtual QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck) = 0;

    // The services over the process's backend client (none: not configured).
    static std::unique_ptr<HomeGoalsBackend> make(SupabaseClient* client);
};
