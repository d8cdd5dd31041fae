#pragma once
// The Home tab: the signed-in user's study goals, each with the ready decks its feed keeps, a form
// to add goals and the feed pass that runs on load, on the refresh button, when another screen
// announces a goal, when a backend job completes and when the application comes back to the
// foreground.
//
// Nothing is kept between runs: goals and their deck links live in the backend, the decks in
// AppState's library. Only one goal load and one feed pass run at a time; further requests while
// one runs are dropped, not queued.

#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "platform/async.h"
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

signals:
    // "Review now" on a goal whose deck has cards.
    void reviewRequested(const DeckLibraryItem& item);

private:
    void dependencyPass();
    void handleGoalNotice(const StudyGoal& goal);
    void handleRemoteNotice(const RemoteJobNotice& notice);
    void reviewDeck(const DeckLibraryItem& item);
    void showMessage(const QString& text);
    void refresh();
    void rebuildReviews();
    std::optional<QString> userId() const;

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
    bool m_syncing = false;
    bool m_adding = false;
    QSet<QString> m_deleting;
    std::optional<QString> m_error;
    std::optional<QString> m_lastUserId;
    qint64 m_lastRefreshToken = 0;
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
