#include "services/deck_generation_service.h"

#include "platform/http_client.h"
#include "platform/timestamp.h"
#include "services/api_config.h"
#include "services/deck_generation_steps.h"
#include "services/deck_prompt_builder.h"
#include "services/image_grid_splitter.h"

#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

QString stageMessage(GenerationStage stage) {
    return label(stage);
}

}  // namespace

DeckGenerationService::DeckGenerationService(std::shared_ptr<CategoryDomainStore> domainStore)
    : m_http(std::make_unique<HttpClient>()),
      m_openAi(*m_http),
      m_elevenLabs(*m_http),
      m_domainService(m_openAi, std::move(domainStore)) {}

DeckGenerationService::~DeckGenerationService() {
    dispose();
}

void DeckGenerationService::dispose() {
    if (!m_http->isClosed()) {
        m_http->close();
    }
}

std::optional<QString> DeckGenerationService::resolveVoiceId(const DeckRequest& request) {
    return ApiConfig::resolveElevenLabsVoiceId(request.language, request.voiceId.value_or(QString()));
}

QStringList DeckGenerationService::missingProviders(const DeckRequest& request) {
    QStringList missing;
    if (request.generateText || request.generateImages) {
        const std::optional<QString> key = ApiConfig::openAiKey();
        if (!key || key->isEmpty()) {
            missing << QStringLiteral("OpenAI API key");
        }
    }
    if (request.generateAudio) {
        if (!ApiConfig::hasElevenLabsKey()) {
            missing << QStringLiteral("ElevenLabs API key");
        }
        const std::optional<QString> voice = resolveVoiceId(request);
        if (!voice || voice->isEmpty()) {
            missing << QStringLiteral("ElevenLabs voice ID for ") + request.language;
        }
    }
    return missing;
}

DeckGenerationService::StepData DeckGenerationService::buildStepData(const DeckRequest& request) {
    StepData steps;
    int last = steps.textStep;
    if (request.generateImages) {
        steps.imageStep = ++last;
    }
    if (request.generateAudio) {
        steps.audioStep = ++last;
    }
    steps.finalizeStep = ++last;
    steps.totalSteps = steps.finalizeStep;
    return steps;
}

QCoro::Task<DeckGenerationService::RubyProfiles> DeckGenerationService::resolveRubyProfiles(
    QString language, std::optional<QString> answerLanguage) {
    RubyProfiles profiles;
    LanguageDisplayProfileService& service = LanguageDisplayProfileService::instance();
    profiles.question = co_await service.resolveProfile(language);
    const QString answer = answerLanguage.value_or(QString()).trimmed();
    if (!answer.isEmpty()) {
        if (answer.toLower() == language.trimmed().toLower()) {
            profiles.answer = profiles.question;
        } else {
            profiles.answer = co_await service.resolveProfile(answer);
        }
    }
    co_return profiles;
}

void DeckGenerationService::checkRequest(const DeckRequest& request) {
    if (!request.generateText) {
        fail(QStringLiteral("Text generation must be enabled to build a deck."));
    }
    const QStringList missing = missingProviders(request);
    if (!missing.isEmpty()) {
        fail(QStringLiteral("Missing ") + missing.join(QStringLiteral(", ")) + QLatin1Char('.'));
    }
}

OpenAiTextPromptLog DeckGenerationService::textLogFor(const QString& prompt) {
    OpenAiTextPromptLog log;
    log.systemPrompt = OpenAiService::kFlashcardSystemMessage;
    log.userPrompt = prompt;
    log.model = ApiConfig::openAiTextModel();
    log.temperature = OpenAiService::kFlashcardTemperature;
    log.responseFormat = Json{{"type", "json_object"}};
    log.createdAt = Timestamp::nowLocal();
    return log;
}

void DeckGenerationService::Run::report(GenerationStage stage, qint64 completed, qint64 total, qint64 stepIndex,
                                        std::optional<qint64> cardIndex) const {
    if (!onProgress) {
        return;
    }
    GenerationProgress progress;
    progress.stage = stage;
    progress.completed = completed;
    progress.total = total;
    progress.message = stageMessage(stage);
    progress.stepIndex = stepIndex;
    progress.stepTotal = steps.totalSteps;
    if (cardIndex) {
        progress.cardIndex = cardIndex;
        progress.cardTotal = qint64(cards.size());
    }
    onProgress(progress);
}

QCoro::Task<> DeckGenerationService::renderImages(Run& run, std::optional<QString> imageStyle, bool gridMode,
                                                  qint64 gridSize) {
    const qint64 total = run.cards.size();
    const qint64 step = run.steps.imageStep.value_or(0);
    if (gridMode) {
        const int g = int(std::clamp<qint64>(gridSize, kMinGridSize, kMaxGridSize));
        const qint64 perImage = qint64(g) * g;
        for (qint64 start = 0; start < total; start += perImage) {
            const qint64 end = std::min(start + perImage, total);
            run.report(GenerationStage::Images, start, total, step, start + 1);

            QStringList prompts;
            OpenAiImagePromptLog log;
            for (qint64 i = start; i < end; ++i) {
                prompts << run.cards[i].imagePrompt;
                log.cardIndices << i + 1;
            }
            log.prompt = OpenAiService::buildImageGridPrompt(prompts, imageStyle, g);
            log.model = ApiConfig::openAiImageModel();
            log.size = OpenAiService::kImageSize;
            log.count = 1;
            log.type = OpenAiImagePromptType::Grid;
            log.gridSize = g;
            log.createdAt = Timestamp::nowLocal();
            run.imageLogs.append(log);

            const QByteArray image = co_await m_openAi.generateImageGrid(prompts, g, imageStyle);
            const QList<QByteArray> tiles = splitImageGrid(image, g, g);
            if (tiles.size() < end - start) {
                fail(QStringLiteral("Batch image grid returned too few tiles."));
            }
            for (qint64 k = 0; k < end - start; ++k) {
                FlashcardDraft card = run.cards[start + k];
                card.imageBytes = tiles[k];
                run.cards.replace(start + k, card);
                run.report(GenerationStage::Images, start + k + 1, total, step, start + k + 1);
            }
        }
        co_return;
    }

    for (qint64 i = 0; i < total; ++i) {
        run.report(GenerationStage::Images, i, total, step, i + 1);
        OpenAiImagePromptLog log;
        log.prompt = OpenAiService::mergeImagePrompt(run.cards[i].imagePrompt, imageStyle);
        log.model = ApiConfig::openAiImageModel();
        log.size = OpenAiService::kImageSize;
        log.count = 1;
        log.type = OpenAiImagePromptType::Single;
        log.cardIndices.append(i + 1);
        log.createdAt = Timestamp::nowLocal();
        run.imageLogs.append(log);

        const QByteArray image = co_await m_openAi.generateImage(run.cards[i].imagePrompt, imageStyle);
        FlashcardDraft card = run.cards[i];
        card.imageBytes = image;
        run.cards.replace(i, card);
        run.report(GenerationStage::Images, i + 1, total, step, i + 1);
    }
}

QCoro::Task<> DeckGenerationService::synthesizeAudio(Run& run, std::optional<QString> voiceId) {
    const qint64 total = run.cards.size();
    const qint64 step = run.steps.audioStep.value_or(0);
    bool failed = false;
    try {
        for (qint64 i = 0; i < total; ++i) {
            run.report(GenerationStage::Audio, i, total, step, i + 1);
            const QString text = run.cards[i].audioText;
            const QByteArray audio = co_await m_elevenLabs.synthesizeSpeech(text, voiceId);

            ElevenLabsPromptLog log;
            log.text = text;
            log.voiceId = voiceId.value_or(QString());
            log.modelId = ApiConfig::elevenLabsModelId();
            log.stability = ElevenLabsService::kStability;
            log.similarityBoost = ElevenLabsService::kSimilarityBoost;
            log.cardIndex = i + 1;
            log.createdAt = Timestamp::nowLocal();
            run.audioLogs.append(log);

            FlashcardDraft card = run.cards[i];
            card.audioBytes = audio;
            run.cards.replace(i, card);
            run.report(GenerationStage::Audio, i + 1, total, step, i + 1);
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        // A deck with audio on some cards only would play unevenly; it is kept whole without.
        for (qsizetype i = 0; i < run.cards.size(); ++i) {
            if (run.cards[i].audioBytes) {
                FlashcardDraft card = run.cards[i];
                card.audioBytes.reset();
                run.cards.replace(i, card);
            }
        }
        run.warnings << kAudioWarning;
    }
}

DeckPromptLog DeckGenerationService::runLog(const OpenAiTextPromptLog& textLog, const Run& run) {
    DeckPromptLog log;
    log.textRequests.append(textLog);
    log.imageRequests = run.imageLogs;
    log.audioRequests = run.audioLogs;
    return log;
}

DeckGenerationResult DeckGenerationService::buildResult(const DeckRequest& request,
                                                        const std::optional<QString>& category,
                                                        const std::optional<QString>& voiceId,
                                                        const OpenAiTextPromptLog& textLog, const Run& run) {
    DeckDraft deck;
    deck.topic = request.topic;
    deck.difficulty = request.difficulty;
    deck.category = category;
    deck.focus = request.focus;
    deck.formatRules = request.formatRules;
    deck.imageStyle = request.imageStyle;
    deck.language = request.language;
    deck.answerLanguage = request.answerLanguage;
    deck.voiceId = voiceId;
    deck.generationSettings = request.toGenerationSettings();
    deck.promptLog = runLog(textLog, run);
    deck.visibility = DeckVisibility::Public;
    deck.cards = run.cards;
    deck.generatedAt = Timestamp::nowLocal();
    DeckGenerationResult result;
    result.deck = std::move(deck);
    result.warnings = run.warnings;
    return result;
}

QCoro::Task<DeckGenerationResult> DeckGenerationService::generateDeck(DeckRequest request,
                                                                      GenerationProgressCallback onProgress) {
    checkRequest(request);
    Run run;
    run.steps = buildStepData(request);
    run.onProgress = std::move(onProgress);
    run.report(GenerationStage::Text, 0, 1, run.steps.textStep);

    const RubyProfiles profiles = co_await resolveRubyProfiles(request.language, request.answerLanguage);
    const QString prompt = DeckPromptBuilder::buildFlashcardPrompt(request, {}, profiles.question, profiles.answer);
    const OpenAiTextPromptLog textLog = textLogFor(prompt);

    FlashcardGenerationOutput output = co_await m_openAi.generateFlashcards(prompt);
    run.cards = std::move(output.cards);

    const bool hasAnswerLanguage = request.answerLanguage && !request.answerLanguage->trimmed().isEmpty();
    const QString labelLanguage =
        request.mirrorCards && hasAnswerLanguage ? *request.answerLanguage : request.language;
    const std::optional<QString> label = labelLanguage;
    const std::optional<QString> learning = request.language;
    const std::optional<QString> domain =
        co_await m_domainService.resolveDomain(request.autoSkillCategory, label, learning, output.skill, request.topic);
    const std::optional<QString> category = applySkillToCategory(request, output.skill, domain);
    run.report(GenerationStage::Text, 1, 1, run.steps.textStep);

    if (request.generateImages) {
        co_await renderImages(run, request.imageStyle, request.batchImageMode, request.batchGridSize);
    }
    const std::optional<QString> voiceId = resolveVoiceId(request);
    if (request.generateAudio) {
        co_await synthesizeAudio(run, voiceId);
    }
    if (request.mirrorCards) {
        run.cards = mirrorCards(run.cards);
    }
    run.report(GenerationStage::Finalizing, 1, 1, run.steps.finalizeStep);

    co_return buildResult(request, category, voiceId, textLog, run);
}
