#pragma once
// Turns one deck request into a finished deck: cards from the language model, a place in the
// category tree (skill label plus resolved domain), images (one per card, or grid images cut into
// tiles), one audio clip per card, reversed twins when asked, and a log of every provider request.
// Also extends an existing deck with new cards (deck_extension.cpp). Each run is one asynchronous
// task whose provider requests go strictly one after another; progress is reported through a
// callback as it happens.

#include "models/deck_draft.h"
#include "models/deck_prompt_log.h"
#include "models/deck_request.h"
#include "models/flashcard_draft.h"
#include "models/generation_progress.h"
#include "services/category_domain_service.h"
#include "services/eleven_labs_service.h"
#include "services/language_display_profile_service.h"
#include "services/openai_service.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class HttpClient;
class CategoryDomainStore;

struct DeckGenerationResult {
    DeckDraft deck;
    QStringList warnings;  // usually empty; at most the audio warning
};

// Called synchronously with every report of a run. A callback that throws ends the run, except
// during the audio stage, where it only stops the audio like any audio failure.
using GenerationProgressCallback = std::function<void(const GenerationProgress&)>;

class DeckGenerationService {
public:
    // Owns a fresh HTTP client shared by its OpenAI and ElevenLabs clients. `domainStore` is the
    // backend's domains table, none when the backend is not configured (decks then get no domain).
    explicit DeckGenerationService(std::shared_ptr<CategoryDomainStore> domainStore = nullptr);
    ~DeckGenerationService();
    DeckGenerationService(const DeckGenerationService&) = delete;
    DeckGenerationService& operator=(const DeckGenerationService&) = delete;

    // Closes the HTTP client; requests still in flight fail. The service is not used afterwards.
    void dispose();

    // What the request needs and the configuration lacks, for screens to name before starting:
    // "OpenAI API key", "ElevenLabs API key", "ElevenLabs voice ID for <language>".
    static QStringList missingProviders(const DeckRequest& request);
    // The request's own voice (trimmed), else the language's configured voice, else the default.
    static std::optional<QString> resolveVoiceId(const DeckRequest& request);

    QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress);

    // New cards for an existing deck: the prompt lists the deck's cards so the model does not
    // repeat them; the new cards (mirrored when asked) are appended and their requests added to
    // the deck's log. The deck's identity (remote id, owner, visibility, rating, generation time)
    // is kept so a later sync updates the same catalogue deck.
    QCoro::Task<DeckGenerationResult> extendDeck(DeckDraft deck, DeckRequest request,
                                                 GenerationProgressCallback onProgress);

    struct StepData {
        int textStep = 1;
        std::optional<int> imageStep;
        std::optional<int> audioStep;
        int finalizeStep = 2;
        int totalSteps = 2;
    };
    static StepData buildStepData(const DeckRequest& request);

    struct RubyProfiles {
        std::optional<LanguageDisplayProfile> question;
        std::optional<LanguageDisplayProfile> answer;
    };
    static QCoro::Task<RubyProfiles> resolveRubyProfiles(QString language, std::optional<QString> answerLanguage);

    static inline const QString kAudioWarning = QStringLiteral("Audio generation failed; deck saved without audio.");
    static constexpr int kMinGridSize = 2;
    static constexpr int kMaxGridSize = 10;

    OpenAiService& openAi() { return m_openAi; }
    CategoryDomainService& domainService() { return m_domainService; }

private:
    // What one run accumulates; lives in the run's own coroutine frame, which the stage helpers
    // are awaited from.
    struct Run {
        StepData steps;
        GenerationProgressCallback onProgress;
        QList<FlashcardDraft> cards;
        QList<OpenAiImagePromptLog> imageLogs;
        QList<ElevenLabsPromptLog> audioLogs;
        QStringList warnings;

        void report(GenerationStage stage, qint64 completed, qint64 total, qint64 stepIndex,
                    std::optional<qint64> cardIndex = std::nullopt) const;
    };

    static void checkRequest(const DeckRequest& request);
    static OpenAiTextPromptLog textLogFor(const QString& prompt);
    // Results are assembled outside the coroutine bodies (GCC 12 mishandles braced temporaries
    // in coroutine frames).
    static DeckPromptLog runLog(const OpenAiTextPromptLog& textLog, const Run& run);
    static DeckGenerationResult buildResult(const DeckRequest& request, const std::optional<QString>& category,
                                            const std::optional<QString>& voiceId, const OpenAiTextPromptLog& textLog,
                                            const Run& run);
    static DeckGenerationResult buildExtension(const DeckDraft& deck, const DeckRequest& request,
                                               const std::optional<QString>& requestVoice,
                                               const OpenAiTextPromptLog& textLog, const Run& run);
    QCoro::Task<> renderImages(Run& run, std::optional<QString> imageStyle, bool gridMode, qint64 gridSize);
    // Voices every card in order; on any failure clears all audio of the run and adds the warning.
    QCoro::Task<> synthesizeAudio(Run& run, std::optional<QString> voiceId);

    std::unique_ptr<HttpClient> m_http;
    OpenAiService m_openAi;
    ElevenLabsService m_elevenLabs;
    CategoryDomainService m_domainService;
};
