#pragma once
// The application-wide state behind the screens: the deck library with its derived labels, the
// review service, the one local generation, the tracked backend jobs, refresh counters and notices.
// It is the deck source of review sessions and the library the study feed fills.

#include "models/deck_draft.h"
#include "models/deck_library_item.h"
#include "models/flashcard_draft.h"
#include "models/generation_job.h"
#include "models/generation_progress.h"
#include "models/generation_task_snapshot.h"
#include "models/srs_card_state.h"
#include "models/stored_deck.h"
#include "models/study_goal.h"
#include "platform/async.h"
#include "services/deck_library_store.h"
#include "services/generation_job_source.h"
#include "services/generation_job_store.h"
#include "services/review_deck_source.h"
#include "services/srs_service.h"
#include "services/study_feed_library.h"

#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class SupabaseClient;
class TimerHandle;
class Timers;

class AppState : public QObject, public ReviewDeckSource, public StudyFeedLibrary {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSaveDelay{400};
    static constexpr std::chrono::milliseconds kFinishedJobLinger{6000};
    static constexpr int kRememberedJobIds = 50;

    // What the state is built from. Anything left empty takes its default: the stores over their
    // files in the application-support directory, the system clock and timers. Without `jobs`, the
    // job queue over `backend` when the backend is configured, else none: the remote-job
    // operations then do nothing.
    struct Parts {
        std::unique_ptr<DeckLibraryStore> library{};
        std::unique_ptr<SrsService> srs{};
        std::unique_ptr<GenerationJobStore> jobStore{};
        std::unique_ptr<GenerationJobSource> jobs{};
        SupabaseClient* backend = nullptr;
        Clock* clock = nullptr;
        Timers* timers = nullptr;
    };

    explicit AppState(QObject* parent = nullptr);
    explicit AppState(Parts parts, QObject* parent = nullptr);
    // Writes a library save that is still waiting.
    ~AppState() override;

    // ---- library -------------------------------------------------------------------------------
    // A copy; changing it does not touch the library. Newest first.
    QList<DeckLibraryItem> decks() const override { return m_items; }
    bool isLoaded() const { return m_isLoaded; }
    bool isLoading() const { return m_loading; }
    // Ends when the state is destroyed, before anything else is torn down.
    LifetimeToken::Guard libraryGuard() const override { return m_lifetime.guard(); }

    // Loads the library and the review state, once. Never fails: what could not be loaded is
    // left out and told in storageNotice(). Notifies (changed()) as it starts and as it ends, so a
    // screen that reads the library follows both: while isLoading(), an empty list is no answer.
    QCoro::Task<> loadLocalData();
    DeckLibraryItem addGeneratedDeck(const DeckDraft& draft);
    // The number of decks added; decks already in the library are skipped.
    int addRemoteDecks(const QList<DeckDraft>& drafts, bool asCopy = false,
                       const std::optional<QString>& sourceDeckIdOverride = std::nullopt) override;
    void updateDeck(const DeckLibraryItem& item, const DeckDraft& draft) override;
    void removeDeck(const DeckLibraryItem& item);
    void markDeckUploaded(const DeckLibraryItem& item, const QString& remoteId, const std::optional<QString>& ownerId,
                          const std::optional<QString>& sourceDeckId, DeckVisibility visibility);
    void updateBilingualMode(const DeckLibraryItem& item, BilingualReviewMode mode);
    // Removes the decks that only came from the catalogue; returns how many.
    QCoro::Task<int> clearDownloadedDecks();
    // Deletes the local files, then forgets what each deleted file held. Throws with the reasons
    // when a file could not be deleted; what it holds then stays in memory as well.
    QCoro::Task<> clearLocalData();

    // Writes a library save that is still waiting or due, now, on the calling thread, and waits
    // for the writes under way of every file (repeating the last one if it failed; one that fails
    // again is logged and kept as the storage notice). Called when the application quits.
    void flush();
    // What went wrong with the local files, in words for the user; empty when all is well.
    QString storageNotice() const;
    // The problems with the local files (one set aside, a failed write) not taken yet, oldest
    // first, each told once for the life of the state; taking them empties the list.
    QStringList takeStorageProblems();

    // ---- reviews -------------------------------------------------------------------------------
    QCoro::Task<> recordReview(DeckLibraryItem item, FlashcardDraft card, ReviewRating rating);
    QList<FlashcardDraft> dueCardsForDeck(const DeckLibraryItem& item) const;
    // The due cards of the deck as positions in its card list (the deck's own, shared), in the
    // order of dueCardsForDeck.
    DuePositions duePositionsForDeck(const DeckLibraryItem& item) const override;
    SrsSummary summarizeDeck(const DeckLibraryItem& item) const;
    // The cards of an item that are reviewed, as every `step`-th card of the deck's list from
    // `first`: for a mirrored deck the even or odd positions by its review direction, otherwise all.
    struct ReviewSelection {
        QList<FlashcardDraft> cards;
        qsizetype first = 0;
        qsizetype step = 1;
    };
    static ReviewSelection reviewSelection(const DeckLibraryItem& item);
    // The same cards as a list of their own.
    static QList<FlashcardDraft> reviewSet(const DeckLibraryItem& item);
    static QString dueLabel(const SrsSummary& summary, const Timestamp& now);
    static double progress(const SrsSummary& summary);
    static QString status(const SrsSummary& summary);

    // ---- generation ----------------------------------------------------------------------------
    std::optional<GenerationProgress> generationProgress() const { return m_generationProgress; }
    std::optional<QString> generationTopic() const { return m_generationTopic; }
    void startGeneration(const GenerationProgress& progress, const QString& topic);
    void updateGeneration(const GenerationProgress& progress);
    void completeGeneration();

    // ---- backend jobs --------------------------------------------------------------------------
    void trackRemoteJob(const QString& jobId, const QString& label,
                        const std::optional<GenerationProgress>& progress = std::nullopt) override;
    // Resumes the user's unfinished jobs and announces the ones that finished unseen. Failures
    // reach the caller.
    QCoro::Task<> syncRemoteJobs(QString userId);
    void clearRemoteJobs();
    // Failures of the backend reach the caller.
    QCoro::Task<> cancelRemoteJob(QString jobId);
    // The local generation first, then the tracked jobs in the order they were first tracked.
    QList<GenerationTaskSnapshot> activeGenerationTasks() const;

    // ---- counters and notices ------------------------------------------------------------------
    qint64 homeRefreshToken() const { return m_homeRefreshToken; }
    qint64 browseImageRefreshToken() const { return m_browseImageRefreshToken; }
    void requestHomeRefresh();
    void requestBrowseImageRefresh();
    void emitHomeGoalCreated(const StudyGoal& goal);
    // Raised, without notifying, whenever a screen other than Home changed the user's goals or
    // their deck links on the backend (Browse's Study does, quietly); Home reads the goals again
    // the next time it is shown when the count has moved since its last load.
    qint64 goalsChangedCount() const { return m_goalsChangedCount; }
    void noteGoalsChanged() { ++m_goalsChangedCount; }

signals:
    void changed();
    // A backend job has ended (or a deck preview job reported).
    void remoteJobNotice(const RemoteJobNotice& notice);
    // A problem with the local files is waiting in takeStorageProblems().
    void storageProblemsAdded();
    void homeGoalCreated(const StudyGoal& goal);

private:
    struct RemoteJob {
        QString id;
        QString topic;  // "Backend • " and the label
        GenerationProgress progress;
        std::optional<QString> error;
        std::optional<QString> resultDeckId;
    };

    qsizetype indexForDeck(const DeckLibraryItem& item) const;
    DeckLibraryItem itemFromStored(const StoredDeck& stored) const;
    static StoredDeck storedFromItem(const DeckLibraryItem& item);
    void applySrsSummary(DeckLibraryItem& item) const;
    void forgetCardStates(const QSet<QString>& cardIds);

    void saveDecks();
    QCoro::Task<> flushDeckSave();
    void setSaveError(const QString& error);
    void reportStorageProblem(const QString& text);
    QCoro::Task<> saveCardStates();
    QCoro::Task<> loadJobStore();

    RemoteJob* findJob(const QString& id);
    void subscribe(const QString& id);
    void handleRemoteJobUpdate(const GenerationJobUpdate& update);
    void markRemoteJobFailed(const QString& id, const QString& error);
    void scheduleRemoteJobRemoval(const QString& id);
    void stopTracking(const QString& id);
    void dropWatch(const QString& id);
    void emitRemoteNotice(const GenerationJobUpdate& update);
    void rememberAnnounced(const QString& id);
    QCoro::Task<> rememberAnnouncedTask(QString id);

    LifetimeToken m_lifetime;
    Clock* m_clock;
    Timers* m_timers;
    std::unique_ptr<DeckLibraryStore> m_library;
    std::unique_ptr<SrsService> m_srs;
    std::unique_ptr<GenerationJobStore> m_jobStore;
    std::unique_ptr<GenerationJobSource> m_jobSource;

    QList<DeckLibraryItem> m_items;
    bool m_isLoaded = false;
    bool m_loading = false;
    QStringList m_loadProblems;
    QString m_saveError;
    QStringList m_newStorageProblems;
    QSet<QString> m_toldStorageProblems;

    std::optional<GenerationProgress> m_generationProgress;
    std::optional<QString> m_generationTopic;
    qint64 m_homeRefreshToken = 0;
    qint64 m_browseImageRefreshToken = 0;
    qint64 m_goalsChangedCount = 0;

    // Library save loop.
    std::unique_ptr<TimerHandle> m_saveTimer;
    bool m_saveRunning = false;
    bool m_savePending = false;
    int m_clearing = 0;  // clearLocalData runs: library saves wait

    // Backend jobs.
    QList<RemoteJob> m_jobs;  // in the order first tracked
    std::map<QString, GenerationJobWatch*> m_watches;
    std::map<QString, std::unique_ptr<TimerHandle>> m_removalTimers;
    bool m_syncRunning = false;
    std::optional<QString> m_lastSyncedUserId;
    quint64 m_syncGeneration = 0;  // a sync whose number is no longer current has been overtaken
    bool m_jobStoreLoaded = false;
};
