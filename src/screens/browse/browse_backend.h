#pragma once
// What the Browse tab asks of the backend: goal-index and deck pages of the catalogue, a whole deck
// with download progress, the learner's study goals and goal-deck links, deck preview images, and
// the owner's curation (edits, deletes, masters and maintenance jobs).
// The application uses SupabaseBrowseBackend; tests hand the screen a fake that answers when and
// in which order they choose.

#include "models/browse_category_entry.h"
#include "models/deck_download_progress.h"
#include "models/deck_draft.h"
#include "models/deck_master_summary.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "services/study_goal_service.h"
#include "services/supabase_deck_service.h"
#include "platform/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class GenerationJobService;
class SupabaseClient;

class BrowseBackend {
public:
    using ProgressCallback = std::function<void(const DeckDownloadProgress&)>;
    using DeckDetails = SupabaseDeckService::DeckDetails;

    virtual ~BrowseBackend() = default;

    virtual QCoro::Task<QList<BrowseCategoryEntry>> fetchGoalPage(qint64 offset, std::optional<QString> query) = 0;
    virtual QCoro::Task<QList<DeckSummary>> fetchDeckPage(QString categoryPath, qint64 limit, qint64 offset,
                                                          std::optional<QString> query) = 0;
    virtual QCoro::Task<DeckDraft> fetchDeck(QString deckId, ProgressCallback onProgress) = 0;

    virtual QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) = 0;
    virtual QCoro::Task<StudyGoal> createGoal(QString goalText, QString userId, StudyGoalFields fields) = 0;
    virtual QCoro::Task<StudyGoal> updateGoal(QString categoryPath, QString goalId, std::optional<QString> language,
                                              std::optional<QString> skill, std::optional<QString> topic) = 0;
    virtual QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> links) = 0;

    // The deck's preview image, or none; `allowGenerate` may queue a missing one for generation.
    virtual QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck, bool allowGenerate) = 0;

    // Owner curation. Whether the signed-in user may change or delete a catalogue deck is the
    // server's decision; a refused change fails with the server's words.
    virtual QCoro::Task<> updateDeckMetadata(QString deckId, std::optional<QString> category, std::optional<QString> topic) = 0;
    virtual QCoro::Task<> updateDeckDetails(QString deckId, DeckDetails details) = 0;
    virtual QCoro::Task<> updateDeckTitleForMaster(QString deckId, QString masterId, QString title) = 0;
    virtual QCoro::Task<> deleteDeck(QString deckId) = 0;
    virtual QCoro::Task<> deleteMasterDecks(QString masterId) = 0;
    virtual QCoro::Task<QList<DeckMasterSummary>> fetchMastersByTopic(QString topic) = 0;
    // Queues a maintenance job for the backend worker; answers its id.
    virtual QCoro::Task<QString> enqueueJob(Json request, QString userId, QString deckId, QString jobType) = 0;
    // Forgets the cached preview images of a deck.
    virtual void invalidatePreview(const QString& deckId) = 0;
    // A new visit of the tab: the decks found without a preview long enough ago are asked for
    // again at their next load, and preview jobs held back for the learner's bound are dropped.
    // Which decks those are is the preview service's to know, not the screen's.
    virtual void beginPreviewVisit() {}
};

// The catalogue client, the goals client and the process's preview service over one backend client.
class SupabaseBrowseBackend final : public BrowseBackend {
public:
    explicit SupabaseBrowseBackend(SupabaseClient* client);
    ~SupabaseBrowseBackend() override;

    QCoro::Task<QList<BrowseCategoryEntry>> fetchGoalPage(qint64 offset, std::optional<QString> query) override;
    QCoro::Task<QList<DeckSummary>> fetchDeckPage(QString categoryPath, qint64 limit, qint64 offset,
                                                  std::optional<QString> query) override;
    QCoro::Task<DeckDraft> fetchDeck(QString deckId, ProgressCallback onProgress) override;
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) override;
    QCoro::Task<StudyGoal> createGoal(QString goalText, QString userId, StudyGoalFields fields) override;
    QCoro::Task<StudyGoal> updateGoal(QString categoryPath, QString goalId, std::optional<QString> language,
                                      std::optional<QString> skill, std::optional<QString> topic) override;
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> links) override;
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck, bool allowGenerate) override;
    QCoro::Task<> updateDeckMetadata(QString deckId, std::optional<QString> category, std::optional<QString> topic) override;
    QCoro::Task<> updateDeckDetails(QString deckId, DeckDetails details) override;
    QCoro::Task<> updateDeckTitleForMaster(QString deckId, QString masterId, QString title) override;
    QCoro::Task<> deleteDeck(QString deckId) override;
    QCoro::Task<> deleteMasterDecks(QString masterId) override;
    QCoro::Task<QList<DeckMasterSummary>> fetchMastersByTopic(QString topic) override;
    QCoro::Task<QString> enqueueJob(Json request, QString userId, QString deckId, QString jobType) override;
    void invalidatePreview(const QString& deckId) override;
    void beginPreviewVisit() override;

private:
    std::unique_ptr<SupabaseDeckService> m_decks;
    StudyGoalService m_goals;
    std::unique_ptr<GenerationJobService> m_jobs;
};
