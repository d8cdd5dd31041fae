// DeckGenerationService::extendDeck: the generation stages run over new cards only, appended to
// an existing deck.

#include "services/deck_generation_service.h"

#include "platform/timestamp.h"
#include "services/api_config.h"
#include "services/deck_generation_steps.h"
#include "services/deck_prompt_builder.h"

// Works on a copy of the deck with three kinds of update: category, focus, format rules and answer
// language only fill gaps; image style and voice change when the request brings one; language and
// generation settings are always replaced. The new cards go after the existing ones.
DeckGenerationResult DeckGenerationService::buildExtension(const DeckDraft& deck, const DeckRequest& request,
                                                           const std::optional<QString>& requestVoice,
                                                           const OpenAiTextPromptLog& textLog, const Run& run) {
    const DeckPromptLog newLog = runLog(textLog, run);

    DeckDraft extended = deck;
    if (!extended.category) extended.category = request.category;
    if (!extended.focus) extended.focus = request.focus;
    if (!extended.formatRules) extended.formatRules = request.formatRules;
    if (request.imageStyle) extended.imageStyle = request.imageStyle;
    extended.language = request.language;
    if (!extended.answerLanguage) extended.answerLanguage = request.answerLanguage;
    if (requestVoice) extended.voiceId = requestVoice;
    extended.generationSettings = request.toGenerationSettings();
    extended.promptLog = deck.promptLog ? deck.promptLog->merge(newLog) : newLog;
    extended.cards.append(run.cards);
    DeckGenerationResult result;
    result.deck = std::move(extended);
    result.warnings = run.warnings;
    return result;
}

// run.cards holds only the new cards until buildExtension appends them, so the image, audio and
// mirror stages work without the deck's existing ones.
QCoro::Task<DeckGenerationResult> DeckGenerationService::extendDeck(DeckDraft deck, DeckRequest request,
                                                                    GenerationProgressCallback onProgress) {
    checkRequest(request);
    Run run;
    run.steps = buildStepData(request);
    // Set before the first report below, which would otherwise have no callback to reach.
    run.onProgress = std::move(onProgress);
    run.report(GenerationStage::Text, 0, 1, run.steps.textStep);

    const RubyProfiles profiles = co_await resolveRubyProfiles(request.language, request.answerLanguage);
    const QString prompt =
        DeckPromptBuilder::buildFlashcardPrompt(request, deck.cards, profiles.question, profiles.answer);
    const OpenAiTextPromptLog textLog = textLogFor(prompt);

    // The deck already has its place in the category tree: the reply's skill label is not used.
    FlashcardGenerationOutput output = co_await m_openAi.generateFlashcards(prompt);
    run.cards = std::move(output.cards);
    run.report(GenerationStage::Text, 1, 1, run.steps.textStep);

    if (request.generateImages) {
        co_await renderImages(run, request.imageStyle, request.batchImageMode, request.batchGridSize);
    }
    // Resolved even when audio is off, because buildExtension stores this voice on the deck.
    const std::optional<QString> requestVoice = resolveVoiceId(request);
    if (request.generateAudio) {
        // The request's voice comes first, then the deck's, then the one configured for the deck's
        // language. That configured voice serves this run only and is not written to the deck.
        std::optional<QString> voice = requestVoice ? requestVoice : deck.voiceId;
        if (!voice) {
            voice = ApiConfig::resolveElevenLabsVoiceId(deck.language);
        }
        co_await synthesizeAudio(run, voice);
    }
    // Mirroring comes after images and audio, so those stages run for the generated cards only and
    // not once more for their mirrors.
    if (request.mirrorCards) {
        run.cards = mirrorCards(run.cards);
    }
    run.report(GenerationStage::Finalizing, 1, 1, run.steps.finalizeStep);

    co_return buildExtension(deck, request, requestVoice, textLog, run);
}
