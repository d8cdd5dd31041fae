#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_rules.h"
#include "utils/failure_text.h"

#include "models/generation_progress.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/catalog_generation_run.h"
#include "screens/admin/deck_catalog.h"
#include "services/api_config.h"
#include "state/app_state.h"
#include "uikit/confirm.h"
#include "utils/category_path.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

// Thrown inside a run when the console went away during a wait; the run then ends untouched.
struct ConsoleGone {};

QString failureText(const QString& text) { return failure_text::withoutMarker(text); }

GenerationProgress progressOf(GenerationStage stage, const QString& message, qint64 completed, qint64 total,
                              qint64 stepTotal, std::optional<qint64> cardIndex = std::nullopt,
                              std::optional<qint64> cardTotal = std::nullopt) {
    GenerationProgress p;
    p.stage = stage;
    p.message = message;
    p.completed = completed;
    p.total = total;
    p.stepIndex = 1;
    p.stepTotal = stepTotal;
    p.cardIndex = cardIndex;
    p.cardTotal = cardTotal;
    return p;
}

// Built outside the coroutine bodies: GCC 12 mishandles braced temporaries in coroutine frames.
AdminAiAuditMismatch mismatchOf(const DeckDraft& deck, const QString& fallbackId, const FlashcardDraft& card,
                                const ImageAuditResult& verdict) {
    AdminAiAuditMismatch m;
    m.deckId = deck.remoteId.value_or(fallbackId);
    m.topic = deck.topic;
    m.category = deck.category.value_or(QString());
    m.cardId = card.id;
    m.question = card.question;
    m.answer = card.answer;
    m.confidence = verdict.confidence;
    m.reason = verdict.reason;
    return m;
}

QString auditLabel(const AdminAiPlan& plan) {
    const QString category = CategoryPath::normalize(plan.command.auditImagesCommand->category);
    return category.isEmpty() ? QStringLiteral("Admin audit") : category;
}

}  // namespace

AdminAiExecutor::AdminAiExecutor(AdminAiState& state, DeckCatalog& catalog, RunProgressQueue& queue,
                                 CatalogGenerationRun& catalogRun, Console console, QObject* parent)
    : QObject(parent),
      m_state(state),
      m_catalog(catalog),
      m_queue(queue),
      m_catalogRun(catalogRun),
      m_console(std::move(console)) {}

AdminAiExecutor::~AdminAiExecutor() { m_lifetime.end(); }

AdminAiExecutor::Outcome AdminAiExecutor::doneWith(const QString& message) {
    Outcome outcome;
    outcome.message = message;
    return outcome;
}

void AdminAiExecutor::step() {
    m_state.progress += 1;
    emit changed();
}

DeckRequest AdminAiExecutor::buildExpansionRequest(const DeckDraft& deck, qint64 amount,
                                                   const AdminGenerationDefaults& defaults, bool audioGenerationDisabled) {
    const auto& settings = deck.generationSettings;
    DeckRequest r;
    r.generateImages = settings ? settings->generateImages : defaults.generateImages;
    r.generateAudio = settings ? settings->generateAudio : defaults.generateAudio;
    r.batchImageMode = settings ? settings->batchImageMode : defaults.batchImageMode;
    r.batchGridSize = settings ? settings->batchGridSize : defaults.batchGridSize;
    if (audioGenerationDisabled) r.generateAudio = false;
    if (!r.generateImages) r.batchImageMode = false;
    r.cardCount = std::clamp<qint64>(amount, 1, 25);
    r.topic = deck.topic;
    r.focus = deck.focus;
    r.formatRules = deck.formatRules;
    r.imageStyle = deck.imageStyle;
    r.language = deck.language;
    r.difficulty = deck.difficulty;
    r.answerLanguage = adminshared::resolveDeckAnswerLanguage(deck);
    r.voiceId = deck.voiceId ? deck.voiceId : ApiConfig::resolveElevenLabsVoiceId(deck.language);
    r.generateText = true;
    r.mirrorCards = false;
    r.autoSkillCategory = false;
    r.category = std::nullopt;
    return r;
}

QString AdminAiExecutor::buildAuditRegenerationPrompt(const ImageAuditResult& verdict, const FlashcardDraft& card,
                                                      const DeckDraft& deck) {
    const QString q = card.question.trimmed();
    const QString a = card.answer.trimmed();
    QString prompt = QStringLiteral("Create a single clear illustration of \"%1\".").arg(a.isEmpty() ? q : a);
    if (!q.isEmpty() && !a.isEmpty() && q.toLower() != a.toLower()) {
        QString answerLanguage = deck.answerLanguage.value_or(QString()).trimmed();
        if (answerLanguage.isEmpty()) answerLanguage = deck.language;
        prompt += QStringLiteral(" The term appears as \"%1\" in %2 and \"%3\" in %4.").arg(q, deck.language, a, answerLanguage);
    }
    const QString guidance = card.imagePrompt.trimmed();
    if (!guidance.isEmpty()) prompt += QStringLiteral(" Use this guidance: %1.").arg(guidance);
    const QString reason = verdict.reason.trimmed();
    if (!reason.isEmpty()) prompt += QStringLiteral(" Fix this issue: %1.").arg(reason);
    return prompt.trimmed();
}

bool AdminAiExecutor::isMismatch(const ImageAuditResult& verdict, double threshold) {
    // A confidence that is not a number is not below the threshold.
    const bool below = verdict.confidence < threshold;
    return !verdict.match || below;
}

QCoro::Task<> AdminAiExecutor::execute() {
    if (!m_state.plan || m_state.executing) co_return;
    const AdminAiPlan plan = *m_state.plan;
    const AdminAiAction action = plan.command.action;
    const bool regeneration = action == AdminAiAction::auditImages && m_state.regenerationReady;
    std::optional<QString> refusal;
    if (action == AdminAiAction::deleteCategory && plan.targetDecks.isEmpty()) {
        refusal = QStringLiteral("No matching decks to update.");
    } else if (action == AdminAiAction::addTopicPlan && plan.topicEntries.isEmpty()) {
        refusal = QStringLiteral("No topics to add.");
    } else if (action == AdminAiAction::expandDecks && plan.expansions.isEmpty()) {
        refusal = QStringLiteral("No matching decks to expand.");
    } else if (action == AdminAiAction::auditImages && plan.targetDecks.isEmpty()) {
        refusal = QStringLiteral("No matching decks to audit.");
    } else if (!m_queue.services().hasDeckService()) {
        refusal = admin_rules::kNotConfigured;
    }
    if (refusal) {
        emit message(*refusal);
        co_return;
    }

    const auto alive = m_lifetime.guard();
    AdminRunServices& services = m_queue.services();
    const QString label = adminplanner::actionLabel(plan.command, m_state.regenerationReady);
    QElapsedTimer elapsed;
    elapsed.start();

    // The plan card's button is the owner's approval; the dialog asks a second time only when the
    // command itself asked for it.
    if (plan.command.requiresApproval) {
        QWidget* parent = m_console.dialogParent ? m_console.dialogParent() : nullptr;
        const bool approved = co_await confirm(parent, QStringLiteral("Approve admin action"),
                                               adminplanner::approvalText(plan, m_state), QStringLiteral("Approve"),
                                               action == AdminAiAction::deleteCategory ? ConfirmTone::Destructive
                                                                                       : ConfirmTone::Neutral);
        if (!approved || !alive) co_return;
    }

    m_state.executing = true;
    m_state.progress = 0;
    m_state.error.reset();
    emit changed();

    std::optional<Outcome> outcome;
    std::optional<QString> failure;
    try {
        switch (action) {
        case AdminAiAction::deleteCategory:
            outcome = co_await deleteDecks(plan);
            break;
        case AdminAiAction::addTopicPlan:
            outcome = co_await addTopics(plan);
            break;
        case AdminAiAction::expandDecks:
            if (m_console.useBackend && m_console.useBackend()) {
                outcome = co_await expandOnBackend(plan);
            } else {
                outcome = co_await expandLocally(plan);
            }
            break;
        case AdminAiAction::auditImages:
            if (regeneration) {
                outcome = co_await regenerate(plan);
            } else {
                outcome = co_await audit(plan);
            }
            break;
        }
    } catch (const ConsoleGone&) {
        co_return;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!alive) co_return;

    if (failure) {
        m_state.error = failureText(*failure);
        Json properties = Json::object();
        properties["action"] = label;
        properties["error"] = *failure;
        services.trackEvent(QStringLiteral("admin_command_executed"), properties, elapsed.elapsed(), false);
    } else if (outcome && !outcome->quietStop) {
        if (outcome->clearPlan) {
            m_state.plan.reset();
            m_state.regenerationReady = false;
            m_state.mismatches.clear();
        }
        emit message(outcome->message);
    }
    m_state.executing = false;
    emit changed();

    if (!failure && outcome && !outcome->quietStop) {
        Json properties = Json::object();
        properties["action"] = label;
        properties["targets"] = action == AdminAiAction::addTopicPlan ? 0 : plan.targetDecks.size();
        services.trackEvent(QStringLiteral("admin_command_executed"), properties, elapsed.elapsed(), true);
    }
    if (outcome && outcome->runAfter) {
        if (m_console.useBackend && m_console.useBackend()) {
            co_await m_queue.queueBackendGeneration();
        } else {
            co_await m_catalogRun.run();
        }
    }
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::deleteDecks(AdminAiPlan plan) {
    const auto alive = m_lifetime.guard();
    for (const DeckSummary& deck : std::as_const(plan.targetDecks)) {
        // The catalogue takes the deck out of its list and lookup keys and drops the library's copies.
        co_await m_catalog.deletePlanDeck(deck);
        if (!alive) throw ConsoleGone{};
        step();
    }
    co_return doneWith(QStringLiteral("Admin command completed."));
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::addTopics(AdminAiPlan plan) {
    const AdminAiPlanTarget target = plan.command.addTopicPlanCommand->target;
    int added = 0;
    if (target == AdminAiPlanTarget::topicPlan) {
        const int fresh = m_console.countNewTopicEntries ? m_console.countNewTopicEntries(plan.topicEntries) : 0;
        if (fresh > 0 && m_console.appendTopicEntries) m_console.appendTopicEntries(plan.topicEntries);
        added = fresh;
    } else {
        added = m_queue.addTopicEntries(plan.topicEntries);
    }
    Outcome outcome;
    if (added == 0) {
        m_state.error = QStringLiteral("No new topics were added.");
        outcome.quietStop = true;
        co_return outcome;
    }
    m_state.progress = added;
    emit changed();
    if (target == AdminAiPlanTarget::topicPlan) {
        outcome.message = QStringLiteral("Added %1 topic(s) to the topic plan.").arg(added);
    } else {
        outcome.message = QStringLiteral("Queued %1 topic(s) in run progress.").arg(added);
        outcome.runAfter = true;
    }
    co_return outcome;
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::expandLocally(AdminAiPlan plan) {
    const auto alive = m_lifetime.guard();
    AdminRunServices& services = m_queue.services();
    AppState* appState = m_queue.appState();
    for (const AdminAiExpansionPlan& expansion : std::as_const(plan.expansions)) {
        const DeckDraft deck = co_await services.fetchDeckById(expansion.deck.deckId);
        if (!alive) throw ConsoleGone{};
        const DeckRequest request = buildExpansionRequest(deck, expansion.addCards, m_queue.defaults(),
                                                          services.audioGenerationDisabled());
        const QStringList missing = services.missingProviders(request);
        if (!missing.isEmpty()) {
            throw std::runtime_error(("Missing " + missing.join(QStringLiteral(", ")) + ".").toStdString());
        }
        const OpenAiCostEstimate estimate = services.estimateDeck(request, deck.cards);
        const auto refusal = co_await services.reserveGenerationTokens(estimate);
        if (!alive) throw ConsoleGone{};
        if (refusal) throw std::runtime_error(refusal->toStdString());

        if (appState) {
            appState->startGeneration(progressOf(GenerationStage::Text, QStringLiteral("Drafting cards"), 0, 1,
                                                 2 + (request.generateImages ? 1 : 0) + (request.generateAudio ? 1 : 0)),
                                      deck.topic);
        }
        std::exception_ptr error;
        try {
            const GenerationProgressCallback onProgress = [alive, appState](const GenerationProgress& progress) {
                if (alive && appState) appState->updateGeneration(progress);
            };
            const DeckGenerationResult extended = co_await services.extendDeck(deck, request, onProgress);
            if (!alive) throw ConsoleGone{};
            const DeckSyncResult synced = co_await services.syncDeck(extended.deck);
            if (!alive) throw ConsoleGone{};
            m_catalog.replaceSummaryCount(expansion.deck.deckId, synced.cardCount);
            step();
        } catch (...) {
            error = std::current_exception();
        }
        if (appState) appState->completeGeneration();
        if (error) std::rethrow_exception(error);
    }
    co_return doneWith(QStringLiteral("Expanded %1 deck(s).").arg(plan.expansions.size()));
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::expandOnBackend(AdminAiPlan plan) {
    const auto alive = m_lifetime.guard();
    AdminRunServices& services = m_queue.services();
    AppState* appState = m_queue.appState();
    for (const AdminAiExpansionPlan& expansion : std::as_const(plan.expansions)) {
        const auto user = services.userId();
        if (!user || user->isEmpty()) throw std::runtime_error("User session not available.");
        Json request = Json::object();
        request["deck_id"] = expansion.deck.deckId;
        request["add_cards"] = expansion.addCards;
        if (expansion.targetTotal) request["target_total"] = *expansion.targetTotal;
        const QString jobId = co_await services.enqueueJob(request, *user, expansion.deck.deckId);
        if (!alive) throw ConsoleGone{};
        if (appState) appState->trackRemoteJob(jobId, expansion.deck.topic + QStringLiteral(" (expand)"));
        step();
    }
    co_return doneWith(QStringLiteral("Queued %1 expansion job(s).").arg(plan.expansions.size()));
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::audit(AdminAiPlan plan) {
    const auto alive = m_lifetime.guard();
    AdminRunServices& services = m_queue.services();
    AppState* appState = m_queue.appState();
    const AdminAiAuditPlan auditPlan = plan.audit.value_or(AdminAiAuditPlan{});
    const qint64 total = plan.audit ? auditPlan.totalCards : 0;
    const bool started = total >= 1 && appState;
    if (started) {
        appState->startGeneration(progressOf(GenerationStage::Images, QStringLiteral("Auditing images"), 0, total, 1),
                                  auditLabel(plan));
    }
    QList<AdminAiAuditMismatch> mismatches;
    std::exception_ptr error;
    try {
        qint64 audited = 0;
        auto reachedMax = [&] { return auditPlan.maxCards && audited >= *auditPlan.maxCards; };
        for (const DeckSummary& summary : std::as_const(plan.targetDecks)) {
            if (reachedMax()) break;
            const DeckDraft deck = co_await services.fetchDeckById(summary.deckId);
            if (!alive) throw ConsoleGone{};
            QString answerLanguage = deck.answerLanguage.value_or(QString()).trimmed();
            if (answerLanguage.isEmpty()) answerLanguage = deck.language;
            for (const FlashcardDraft& card : deck.cards) {
                if (reachedMax()) break;
                audited += 1;
                if (started) {
                    appState->updateGeneration(progressOf(GenerationStage::Images, QStringLiteral("Auditing images"),
                                                          audited, total, 1, audited, total));
                }
                m_state.progress = audited;
                emit changed();
                ImageAuditResult verdict;
                if (card.imageBytes && !card.imageBytes->isEmpty()) {
                    verdict = co_await services.auditImageMatch(card.question, deck.language, card.answer, answerLanguage,
                                                                *card.imageBytes, auditPlan.criteria);
                    if (!alive) throw ConsoleGone{};
                } else {
                    verdict.match = false;
                    verdict.confidence = 0.0;
                    verdict.reason = QStringLiteral("Missing image.");
                }
                if (isMismatch(verdict, auditPlan.confidenceThreshold)) {
                    mismatches.append(mismatchOf(deck, summary.deckId, card, verdict));
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (started) appState->completeGeneration();
    if (error) std::rethrow_exception(error);

    Outcome outcome;
    if (mismatches.isEmpty()) {
        outcome.message = QStringLiteral("Audit complete. No mismatches found.");
        co_return outcome;
    }
    m_state.regenerationReady = true;
    m_state.mismatches = mismatches;
    m_state.progress = 0;
    emit changed();
    outcome.clearPlan = false;
    outcome.message = plan.command.auditImagesCommand->regenerateMismatches
                          ? QStringLiteral("Audit complete. %1 mismatch(es) ready to regenerate.").arg(mismatches.size())
                          : QStringLiteral("Audit complete. %1 mismatch(es) found. Regeneration is optional.")
                                .arg(mismatches.size());
    co_return outcome;
}

QCoro::Task<AdminAiExecutor::Outcome> AdminAiExecutor::regenerate(AdminAiPlan plan) {
    const auto alive = m_lifetime.guard();
    AdminRunServices& services = m_queue.services();
    AppState* appState = m_queue.appState();
    const QList<AdminAiAuditMismatch> mismatches = m_state.mismatches;
    QStringList deckOrder;
    QHash<QString, QList<AdminAiAuditMismatch>> groups;
    for (const AdminAiAuditMismatch& mismatch : mismatches) {
        if (!groups.contains(mismatch.deckId)) deckOrder.append(mismatch.deckId);
        groups[mismatch.deckId].append(mismatch);
    }
    const qint64 total = mismatches.size();
    bool started = false;
    qint64 regenerated = 0;
    std::exception_ptr error;
    try {
        for (const QString& deckId : std::as_const(deckOrder)) {
            DeckDraft deck = co_await services.fetchDeckById(deckId);
            if (!alive) throw ConsoleGone{};
            QHash<QString, qint64> positions;
            for (qsizetype i = 0; i < deck.cards.size(); ++i) positions.insert(deck.cards[i].id, i);
            if (!started && appState) {
                appState->startGeneration(
                    progressOf(GenerationStage::Images, QStringLiteral("Regenerating images"), 0, total, 1),
                    auditLabel(plan));
                started = true;
            }
            QList<FlashcardDraft> collected;
            for (const AdminAiAuditMismatch& mismatch : groups.value(deckId)) {
                const auto position = positions.constFind(mismatch.cardId);
                if (position == positions.constEnd()) continue;
                const FlashcardDraft card = deck.cards[*position];
                ImageAuditResult verdict;
                verdict.match = false;
                verdict.confidence = mismatch.confidence;
                verdict.reason = mismatch.reason;
                const QString prompt = buildAuditRegenerationPrompt(verdict, card, deck);
                const QByteArray image = co_await services.generateImage(prompt, deck.imageStyle);
                if (!alive) throw ConsoleGone{};
                FlashcardDraft replaced = card;
                replaced.imagePrompt = prompt;
                if (!image.isEmpty()) replaced.imageBytes = image;
                deck.cards[*position] = replaced;
                collected.append(replaced);
                regenerated += 1;
                if (started) {
                    appState->updateGeneration(progressOf(GenerationStage::Images, QStringLiteral("Regenerating images"),
                                                          regenerated, total, 1, regenerated, total));
                }
                m_state.progress = regenerated;
                emit changed();
            }
            if (!collected.isEmpty()) {
                co_await services.updateCardImages(deck.remoteId.value_or(deckId), collected, positions);
                if (!alive) throw ConsoleGone{};
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (started) appState->completeGeneration();
    if (error) std::rethrow_exception(error);
    m_state.regenerationReady = false;
    m_state.mismatches.clear();
    co_return doneWith(QStringLiteral("Regenerated %1 image(s).").arg(regenerated));
}
