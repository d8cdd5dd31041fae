#include "screens/browse/browse_backend.h"

#include "services/deck_preview_service.h"
#include "services/generation_job_service.h"
#include "services/supabase_deck_service.h"

SupabaseBrowseBackend::SupabaseBrowseBackend(SupabaseClient* client)
    : m_decks(std::make_unique<SupabaseDeckService>(client)), m_goals(client),
      m_jobs(std::make_unique<GenerationJobService>(client)) {}

SupabaseBrowseBackend::~SupabaseBrowseBackend() = default;

// The catalogue and goals clients keep what a running request needs in shared state, so the
// returned tasks may outlive this object.
QCoro::Task<QList<BrowseCategoryEntry>> SupabaseBrowseBackend::fetchGoalPage(qint64 offset, std::optional<QString> query) {
    return m_decks->fetchBrowseGoals(offset, std::move(query));
}

QCoro::Task<QList<DeckSummary>> SupabaseBrowseBackend::fetchDeckPage(QString categoryPath, qint64 limit, qint64 offset,
                                                                     std::optional<QString> query) {
    return m_decks->fetchBrowseDecksByCategory(std::move(categoryPath), limit, offset, std::move(query));
}

QCoro::Task<DeckDraft> SupabaseBrowseBackend::fetchDeck(QString deckId, ProgressCallback onProgress) {
    return m_decks->fetchDeckById(std::move(deckId), std::move(onProgress));
}

QCoro::Task<QList<StudyGoal>> SupabaseBrowseBackend::fetchGoals(QString userId) { return m_goals.fetchGoals(std::move(userId)); }

QCoro::Task<StudyGoal> SupabaseBrowseBackend::createGoal(QString goalText, QString userId, StudyGoalFields fields) {
    return m_goals.createGoal(std::move(goalText), std::move(userId), std::move(fields));
}

QCoro::Task<StudyGoal> SupabaseBrowseBackend::updateGoal(QString categoryPath, QString goalId, std::optional<QString> language,
                                                         std::optional<QString> skill, std::optional<QString> topic) {
    return m_goals.updateGoal(std::move(categoryPath), std::move(goalId), std::move(language), std::move(skill), std::move(topic));
}

QCoro::Task<> SupabaseBrowseBackend::upsertGoalDecks(QList<StudyGoalDeck> links) { return m_goals.upsertGoalDecks(std::move(links)); }

QCoro::Task<std::optional<QByteArray>> SupabaseBrowseBackend::loadPreview(DeckSummary deck, bool allowGenerate) {
    return DeckPreviewService::instance().loadPreviewBytes(std::move(deck), allowGenerate);
}

QCoro::Task<> SupabaseBrowseBackend::updateDeckMetadata(QString deckId, std::optional<QString> category, std::optional<QString> topic) {
    return m_decks->updateDeckMetadata(std::move(deckId), std::move(category), std::move(topic));
}

QCoro::Task<> SupabaseBrowseBackend::updateDeckDetails(QString deckId, DeckDetails details) {
    return m_decks->updateDeckDetails(std::move(deckId), std::move(details));
}

QCoro::Task<> SupabaseBrowseBackend::updateDeckTitleForMaster(QString deckId, QString masterId, QString title) {
    return m_decks->updateDeckTitleForMaster(std::move(deckId), std::move(masterId), std::move(title));
}

QCoro::Task<> SupabaseBrowseBackend::deleteDeck(QString deckId) { return m_decks->deleteDeck(std::move(deckId)); }

QCoro::Task<> SupabaseBrowseBackend::deleteMasterDecks(QString masterId) { return m_decks->deleteMasterDecks(std::move(masterId)); }

QCoro::Task<QList<DeckMasterSummary>> SupabaseBrowseBackend::fetchMastersByTopic(QString topic) {
    return m_decks->fetchMastersByTopic(std::move(topic));
}

QCoro::Task<QString> SupabaseBrowseBackend::enqueueJob(Json request, QString userId, QString deckId, QString jobType) {
    return m_jobs->enqueueJob(std::move(request), std::move(userId), std::move(deckId), std::move(jobType));
}

void SupabaseBrowseBackend::invalidatePreview(const QString& deckId) { DeckPreviewService::instance().invalidate(deckId); }
void SupabaseBrowseBackend::beginPreviewVisit() { DeckPreviewService::instance().beginVisit(); }
