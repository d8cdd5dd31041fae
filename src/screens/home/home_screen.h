#pragma once
// The Home tab: the signed-in user's study goals, each with the ready decks its feed keeps, a form
// to add goals and the feed pass that runs on load, on the refresh button, when another screen
// announces a goal, when a backend job completes and when the application comes back to the
// foreground. Goals another screen changed without announcing them (AppState's goals-changed
// count) are read again when the tab is next shown.
//
// Nothing is kept between runs: goals and their deck links live in the backend, the decks in
// AppState's library. Only one goal load and one feed pass run at a time; further requests while
// one runs are dropped, not queued.

#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "platform/async.h"
#include "services/goal_topic_advisor.h"
#include "shell/home_navigation.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class AuthController;
class GoalCard;
class HomeGoalsBackend;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class RefreshScheduler;
class SegmentedButton;
class ToneLabel;
struct RemoteJobNotice;

class HomeScreen final : public QWidget {
    Q_OBJECT

public:
    using Navigate = std::function<void(HomeDestination)>;

    // `backend` defaults to the study services over the sign-in's backend client.
    HomeScreen(AuthController* auth, AppState* appState, Navigate onNavigate,
               std::shared_ptr<HomeGoalsBackend> backend = {}, QWidget* parent = nullptr);
    ~HomeScreen() override;

    const QList<StudyGoal>& goals() const { return m_goals; }
    const QList<StudyGoalDeck>& goalDecks() const { return m_goalDecks; }
    QList<DeckSummary> feedFor(const QString& goalId) const { return m_feedByGoal.value(goalId); }
    bool isLoadingGoals() const { return m_loadingGoals; }
    bool isSyncing() const { return m_syncing; }
    std::optional<QString> error() const { return m_error; }
    QList<GoalCard*> goalCards() const;
    void flushRefresh();

    // Fetches the goals, then runs a feed pass or (without `refreshFeed`) reloads the deck links.
    QCoro::Task<> loadGoals(bool refreshFeed = true);
    QCoro::Task<> syncFeed();
    QCoro::Task<> addGoal();
    QCoro::Task<> deleteGoal(StudyGoal goal);

    // Recommendations: after every feed pass each goal gets catalogue decks it has not got yet
    // and, while it is short of material, topic suggestions. Answers are kept only while the user
    // who asked is still signed in and the goal is still listed.
    static constexpr int kRecommendationPageSize = 16;
    static constexpr int kRecommendationPages = 3;
    static constexpr int kEnoughNewDecks = 6;
    static constexpr int kSearchLimit = 12;
    static constexpr int kFewRecommendations = 3;
    QCoro::Task<> refreshRecommendations();
    // The number of recommended decks found.
    QCoro::Task<int> loadBrowseRecommendationsForGoal(StudyGoal goal, QList<DeckSummary> feed, QList<StudyGoalDeck> rows);
    QCoro::Task<> loadRecommendationsForGoal(StudyGoal goal, QList<DeckSummary> feed, QStringList extraTopics);
    // "Generate" and "Get"; a second press on the same item while the first runs does nothing.
    QCoro::Task<> queueRecommendation(StudyGoal goal, TopicAdvisorSuggestion suggestion);
    QCoro::Task<> getBrowseRecommendation(StudyGoal goal, DeckSummary summary);

    QList<DeckSummary> recommendationsFor(const QString& goalId) const { return m_browseRecommendations.value(goalId); }
    std::optional<QString> recommendationsErrorFor(const QString& goalId) const;
    std::optional<TopicAdvisorResult> suggestionsFor(const QString& goalId) const;
    std::optional<QString> suggestionsErrorFor(const QString& goalId) const;
    bool isSearchingRecommendations(const QString& goalId) const { return m_browseLoading.contains(goalId); }
    bool isAskingSuggestions(const QString& goalId) const { return m_suggestionsLoading.contains(goalId); }
    GoalCard* goalCardFor(const QString& goalId) const;

signals:
    // "Review now" on a goal whose deck has cards.
    void reviewRequested(const DeckLibraryItem& item);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Static, and given the screen only while it exists: a coroutine resuming after the screen went
    // must not call a member function of it, even one that would touch nothing.
    static void endStaleGoalLoad(HomeScreen* screen);
    static void endStaleFeedSync(HomeScreen* screen);
    void dependencyPass();
    void handleGoalNotice(const StudyGoal& goal);
    void handleRemoteNotice(const RemoteJobNotice& notice);
    void reviewDeck(const DeckLibraryItem& item);
    void showMessage(const QString& text);
    void refresh();
    void rebuildReviews();
    std::optional<QString> userId() const;
    void clearRecommendations();
    void forgetGoalRecommendations(const QString& goalId);
    bool isGoalListed(const QString& goalId) const;
    bool isDeckLinked(const QString& goalId, const QString& deckId) const;

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    Navigate m_onNavigate;
    std::shared_ptr<HomeGoalsBackend> m_backend;
    RefreshScheduler* m_refresh;

    StudyGoalType m_newGoalType = StudyGoalType::Language;
    QList<StudyGoal> m_goals;
    QList<StudyGoalDeck> m_goalDecks;
    QHash<QString, QList<DeckSummary>> m_feedByGoal;
    bool m_loadingGoals = false;
    // A load asked for while one ran; it runs when that one ends (with a feed pass when any asker
    // wanted one).
    bool m_goalReloadWanted = false;
    bool m_goalReloadFeed = false;
    bool m_syncing = false;
    std::optional<QString> m_error;

    // Recommendation state, by goal id.
    QHash<QString, QList<DeckSummary>> m_browseRecommendations;
    QSet<QString> m_browseLoading;
    QHash<QString, QString> m_browseErrors;
    QHash<QString, TopicAdvisorResult> m_suggestions;
    QSet<QString> m_suggestionsLoading;
    QHash<QString, QString> m_suggestionErrors;
    QHash<QString, QSet<QString>> m_queuedTopics;
    // "Get" and "Generate" presses still running, by goal id and deck id or topic.
    QHash<QString, QSet<QString>> m_gettingDecks;
    QHash<QString, QSet<QString>> m_queueingTopics;
    // Counts sign-in changes, so an answer asked for under another sign-in is dropped.
    quint64 m_userEpoch = 0;
    std::optional<QString> m_lastUserId;
    qint64 m_lastRefreshToken = 0;
    // AppState's goals-changed count when the goals were last fetched.
    qint64 m_goalsChangesSeen = 0;
    bool m_firstPass = true;
    bool m_wasActive = false;
    bool m_wentAway = false;

    ToneLabel* m_tokens = nullptr;
    QWidget* m_tokensPill = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_libraryButton = nullptr;
    QPushButton* m_studioButton = nullptr;
    ToneLabel* m_howItWorks = nullptr;
    SegmentedButton* m_goalType = nullptr;
    QLineEdit* m_goalField = nullptr;
    QPushButton* m_addButton = nullptr;
    ToneLabel* m_goalsUsed = nullptr;
    ToneLabel* m_errorLine = nullptr;
    QVBoxLayout* m_reviews = nullptr;
};
