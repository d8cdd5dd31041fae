/*
 * Forwards each request of the admin runs to the service behind it, through the pointers in
 * m_parts, which this object uses but does not own. Deck and AI calls pass through decks() and
 * openAi(), which throw a displayable message when the service is absent; the user queries and the
 * job watch answer with none, false or null instead. Local generation goes through one pipeline,
 * made on first use and shared with the runs that wait on it.
 */
#include "screens/admin/admin_run_services.h"

#include "screens/admin/admin_rules.h"
#include "services/backend_settings_store.h"
#include "services/category_domain_supabase_store.h"
#include "services/generation_job_service.h"
#include "services/openai_admin_advisors.h"
#include "services/supabase_deck_service.h"
#include "state/analytics_controller.h"
#include "state/auth_controller.h"

#include <stdexcept>

// Copies only the pointers, so the services must outlive this object; the destructor deletes none
// of them.
LiveAdminRunServices::LiveAdminRunServices(Parts parts) : m_parts(parts) {}

LiveAdminRunServices::~LiveAdminRunServices() {
    // Closed with a local generation under way (the console went): its provider requests fail at
    // once and the run ends. A run waiting on something else (a backend lookup) keeps the
    // pipeline alive until it resumes, and ends at its next provider request.
    if (m_generation) m_generation->dispose();
}

SupabaseDeckService& LiveAdminRunServices::decks() const {
    if (!m_parts.decks) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    return *m_parts.decks;
}

OpenAiService& LiveAdminRunServices::openAi() const {
    if (!m_parts.openAi) throw std::runtime_error("Add an OpenAI API key to use Admin AI.");
    return *m_parts.openAi;
}

// Later calls return the same pipeline, so the single dispose() in the destructor reaches every
// run started here. Without a client the store stays null and is passed on as such.
std::shared_ptr<DeckGenerationService> LiveAdminRunServices::generation() {
    if (!m_generation) {
        std::shared_ptr<CategoryDomainStore> store;
        if (m_parts.client) store = std::make_shared<SupabaseCategoryDomainStore>(*m_parts.client);
        m_generation = std::make_shared<DeckGenerationService>(std::move(store));
    }
    return m_generation;
}

// decks() is called inside the coroutine, so a missing backend reaches the caller as a failure of
// the awaited task, like a failed request. The other deck calls work the same way.
QCoro::Task<DeckDraft> LiveAdminRunServices::fetchDeckById(QString deckId) {
    co_return co_await decks().fetchDeckById(std::move(deckId));
}

QCoro::Task<DeckSyncResult> LiveAdminRunServices::syncDeck(DeckDraft deck) {
    co_return co_await decks().syncDeck(std::move(deck));
}

QCoro::Task<DeckUploadResult> LiveAdminRunServices::uploadDeck(DeckDraft deck) {
    co_return co_await decks().uploadDeck(std::move(deck));
}

// The arguments are taken by value because the coroutine may be suspended after the caller's own
// variables are gone; they are then moved on to the service.
QCoro::Task<> LiveAdminRunServices::updateCardImages(QString deckId, QList<FlashcardDraft> cards,
                                                     QHash<QString, qint64> knownIndexes) {
    co_await decks().updateCardImages(std::move(deckId), std::move(cards), std::move(knownIndexes));
}

QCoro::Task<QString> LiveAdminRunServices::enqueueJob(Json request, QString userId, std::optional<QString> deckId) {
    if (!m_parts.jobs) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    co_return co_await m_parts.jobs->enqueueJob(std::move(request), std::move(userId), std::move(deckId));
}

// Unlike enqueueJob, a missing job service gives null here rather than an exception, so callers
// must test the result.
std::unique_ptr<GenerationJobWatch> LiveAdminRunServices::watchJob(const QString& jobId) {
    if (!m_parts.jobs) return nullptr;
    return m_parts.jobs->watchJob(jobId);
}

// Asks the class, not an instance, so a check before a run does not create the pipeline.
QStringList LiveAdminRunServices::missingProviders(const DeckRequest& request) const {
    return DeckGenerationService::missingProviders(request);
}

OpenAiCostEstimate LiveAdminRunServices::estimateDeck(const DeckRequest& request,
                                                      const QList<FlashcardDraft>& existing) const {
    return OpenAiCostEstimator().estimateDeck(request, existing);
}

QCoro::Task<DeckGenerationResult> LiveAdminRunServices::generateDeck(DeckRequest request,
                                                                     GenerationProgressCallback onProgress) {
    // The run holds the pipeline, not this object, which may go while it waits.
    const std::shared_ptr<DeckGenerationService> pipeline = generation();
    co_return co_await pipeline->generateDeck(std::move(request), std::move(onProgress));
}

QCoro::Task<DeckGenerationResult> LiveAdminRunServices::extendDeck(DeckDraft deck, DeckRequest request,
                                                                   GenerationProgressCallback onProgress) {
    // As in generateDeck, this local reference must be taken before the wait; calling through
    // m_generation would tie the pipeline's life to this object.
    const std::shared_ptr<DeckGenerationService> pipeline = generation();
    co_return co_await pipeline->extendDeck(std::move(deck), std::move(request), std::move(onProgress));
}

QCoro::Task<AdminAiCommand> LiveAdminRunServices::planAdminCommand(QString context, QString task) {
    // The advisor object lives in this coroutine's frame until the awaited call has finished.
    // Returning its task directly would destroy it while the request is still under way.
    OpenAiAdminAdvisors advisors(openAi());
    co_return co_await advisors.planAdminCommand(std::move(context), std::move(task));
}

QCoro::Task<ImageAuditResult> LiveAdminRunServices::auditImageMatch(QString question, QString questionLanguage,
                                                                    QString answer, QString answerLanguage,
                                                                    QByteArray imagePng,
                                                                    std::optional<QString> criteria) {
    co_return co_await openAi().auditImageMatch(std::move(question), std::move(questionLanguage), std::move(answer),
                                                std::move(answerLanguage), std::move(imagePng), std::move(criteria));
}

QCoro::Task<QByteArray> LiveAdminRunServices::generateImage(QString prompt, std::optional<QString> style) {
    co_return co_await openAi().generateImage(std::move(prompt), std::move(style));
}

// None covers both a console without an auth controller and one where nobody is signed in.
std::optional<QString> LiveAdminRunServices::userId() const {
    if (!m_parts.auth || !m_parts.auth->user()) return std::nullopt;
    return m_parts.auth->user()->id;
}

bool LiveAdminRunServices::isOwner() const {
    return m_parts.auth && m_parts.auth->user() && m_parts.auth->user()->role == UserRole::Owner;
}

bool LiveAdminRunServices::hasUnlimitedTokens() const { return m_parts.auth && m_parts.auth->hasUnlimitedTokens(); }

// Without an auth controller the balance is none, not 0, so callers can tell unknown from used up.
std::optional<qint64> LiveAdminRunServices::effectiveTokenBalance() const {
    return m_parts.auth ? m_parts.auth->effectiveTokenBalance() : std::nullopt;
}

QCoro::Task<std::optional<QString>> LiveAdminRunServices::reserveGenerationTokens(OpenAiCostEstimate estimate) {
    // The returned text is a refusal, not a result: none would let the generation go ahead, so a
    // missing auth controller must answer with a reason.
    if (!m_parts.auth) co_return QStringLiteral("Sign in to generate decks.");
    co_return co_await m_parts.auth->reserveGenerationTokens(std::move(estimate));
}

// Read from the shared settings store at each call, not from m_parts, so a run sees the value held
// at that moment.
bool LiveAdminRunServices::audioGenerationDisabled() const {
    return BackendSettingsStore::instance().settings().value().audioGenerationDisabled;
}

void LiveAdminRunServices::trackEvent(const QString& name, const Json& properties, qint64 durationMs, bool success) {
    // Without analytics the event is dropped silently, so tracking never makes a run fail.
    if (!m_parts.analytics) return;
    m_parts.analytics->trackEvent(name, properties, QStringLiteral("Admin"), std::nullopt, durationMs, success);
}
