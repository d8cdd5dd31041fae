#pragma once
// Everything the admin planner, its executor and the catalogue runs ask of the outside world, as
// one interface (the console's catalogue view aside): the catalogue decks, the job queue, the generation pipeline, the AI calls, the signed-in
// user's tokens and analytics. The console hands in the live implementation; tests hand in fakes.

#include "models/admin_ai_models.h"
#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "models/deck_sync_result.h"
#include "platform/json_fwd.h"
#include "services/deck_generation_service.h"
#include "services/generation_job_source.h"
#include "services/open_ai_cost_estimator.h"
#include "services/openai_service.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class AnalyticsController;
class AuthController;
class GenerationJobService;
class SupabaseClient;
class SupabaseDeckService;

class AdminRunServices {
public:
    virtual ~AdminRunServices() = default;

    // The catalogue; false when the backend is not configured.
    virtual bool hasDeckService() const = 0;
    virtual QCoro::Task<DeckDraft> fetchDeckById(QString deckId) = 0;
    virtual QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) = 0;
    virtual QCoro::Task<DeckUploadResult> uploadDeck(DeckDraft deck) = 0;
    virtual QCoro::Task<> updateCardImages(QString deckId, QList<FlashcardDraft> cards,
                                           QHash<QString, qint64> knownIndexes) = 0;

    // The job queue.
    virtual QCoro::Task<QString> enqueueJob(Json request, QString userId, std::optional<QString> deckId) = 0;
    virtual std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) = 0;

    // Generation.
    virtual QStringList missingProviders(const DeckRequest& request) const = 0;
    virtual OpenAiCostEstimate estimateDeck(const DeckRequest& request, const QList<FlashcardDraft>& existing) const = 0;
    virtual QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress) = 0;
    virtual QCoro::Task<DeckGenerationResult> extendDeck(DeckDraft deck, DeckRequest request,
                                                         GenerationProgressCallback onProgress) = 0;

    // The AI calls.
    virtual QCoro::Task<AdminAiCommand> planAdminCommand(QString context, QString task) = 0;
    virtual QCoro::Task<ImageAuditResult> auditImageMatch(QString question, QString questionLanguage, QString answer,
                                                          QString answerLanguage, QByteArray imagePng,
                                                          std::optional<QString> criteria) = 0;
    virtual QCoro::Task<QByteArray> generateImage(QString prompt, std::optional<QString> style) = 0;

    // The signed-in user.
    virtual std::optional<QString> userId() const = 0;
    virtual bool isOwner() const = 0;  // by the stored role
    virtual bool hasUnlimitedTokens() const = 0;
    virtual std::optional<qint64> effectiveTokenBalance() const = 0;
    // None when the generation may go ahead, else the one-line reason.
    virtual QCoro::Task<std::optional<QString>> reserveGenerationTokens(OpenAiCostEstimate estimate) = 0;

    // Whether audio generation is switched off in the backend settings.
    virtual bool audioGenerationDisabled() const = 0;

    virtual void trackEvent(const QString& name, const Json& properties, qint64 durationMs, bool success) = 0;
};

// The console's live services. Every pointer may be null where the console has no such service
// (no backend: no deck and job service); the generation pipeline is made on first use.
class LiveAdminRunServices : public AdminRunServices {
public:
    struct Parts {
        SupabaseDeckService* decks = nullptr;
        GenerationJobService* jobs = nullptr;
        OpenAiService* openAi = nullptr;
        AuthController* auth = nullptr;
        AnalyticsController* analytics = nullptr;
        SupabaseClient* client = nullptr;  // the generation pipeline's domain lookups; none: no domains
    };
    explicit LiveAdminRunServices(Parts parts);
    ~LiveAdminRunServices() override;

    bool hasDeckService() const override { return m_parts.decks != nullptr; }
    QCoro::Task<DeckDraft> fetchDeckById(QString deckId) override;
    QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) override;
    QCoro::Task<DeckUploadResult> uploadDeck(DeckDraft deck) override;
    QCoro::Task<> updateCardImages(QString deckId, QList<FlashcardDraft> cards, QHash<QString, qint64> knownIndexes) override;
    QCoro::Task<QString> enqueueJob(Json request, QString userId, std::optional<QString> deckId) override;
    std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) override;
    QStringList missingProviders(const DeckRequest& request) const override;
    OpenAiCostEstimate estimateDeck(const DeckRequest& request, const QList<FlashcardDraft>& existing) const override;
    QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress) override;
    QCoro::Task<DeckGenerationResult> extendDeck(DeckDraft deck, DeckRequest request,
                                                 GenerationProgressCallback onProgress) override;
    QCoro::Task<AdminAiCommand> planAdminCommand(QString context, QString task) override;
    QCoro::Task<ImageAuditResult> auditImageMatch(QString question, QString questionLanguage, QString answer,
                                                  QString answerLanguage, QByteArray imagePng,
                                                  std::optional<QString> criteria) override;
    QCoro::Task<QByteArray> generateImage(QString prompt, std::optional<QString> style) override;
    std::optional<QString> userId() const override;
    bool isOwner() const override;
    bool hasUnlimitedTokens() const override;
    std::optional<qint64> effectiveTokenBalance() const override;
    QCoro::Task<std::optional<QString>> reserveGenerationTokens(OpenAiCostEstimate estimate) override;
    bool audioGenerationDisabled() const override;
    void trackEvent(const QString& name, const Json& properties, qint64 durationMs, bool success) override;

private:
    // Shared with the runs under way, which keep it while they wait (the console may close meanwhile).
    std::shared_ptr<DeckGenerationService> generation();
    SupabaseDeckService& decks() const;
    OpenAiService& openAi() const;

    Parts m_parts;
    std::shared_ptr<DeckGenerationService> m_generation;
};
