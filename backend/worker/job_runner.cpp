#include "job_runner.h"

#include "services/api_config.h"
#include "services/category_domain_supabase_store.h"
#include "services/deck_generation_service.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QDebug>
#include <QTimer>

namespace {

// The run was canceled; nothing more is written to the job.
struct JobCanceled {};

// A failure whose text is the job's error as the user should read it.
class JobFailure : public std::runtime_error {
public:
    explicit JobFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

QString failureText(const std::exception& e) {
    if (const auto* s = dynamic_cast<const SupabaseError*>(&e)) return s->message();
    return QString::fromUtf8(e.what());
}

std::optional<QString> nonBlank(const Json& request, const char* key) { return json::nonBlankText(json::at(request, key)); }

// Booleans of a queued request: JSON booleans, numbers (non-zero) and the usual words.
std::optional<bool> flag(const Json& request, const char* key) {
    const Json& v = json::at(request, key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const QString t = v.get<QString>().trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")) return true;
        if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")) return false;
    }
    return std::nullopt;
}

QString tokenCount(qint64 n) { return QString::number(n) + (n == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens")); }

Json ownerRow(const QString& userId) {
    Json row = Json::object();
    row["owner_id"] = userId;
    return row;
}

Json previewRow(const QString& deckId, const QString& imagePath) {
    Json row = Json::object();
    row["deck_id"] = deckId;
    row["image_path"] = imagePath;
    return row;
}

QString previewPath(const QString& deckId) {
    return QStringLiteral("previews/") + SupabaseDeckService::safeCardId(deckId) + QStringLiteral(".png");
}

}  // namespace

struct JobRunner::Context {
    QString jobId;
    bool canceled = false;
    std::optional<QString> stopReason;
    // The pipeline of the running step. It lives as long as the context, never in a coroutine
    // frame: a cancellation aborts its requests from inside their own reply, and the run that
    // resumes there must not tear the pipeline down under that reply.
    std::unique_ptr<DeckGenerationService> pipeline;
    DeckGenerationService* generation = nullptr;

    DeckGenerationService& newPipeline(std::shared_ptr<CategoryDomainStore> domains) {
        if (!pipeline) pipeline = std::make_unique<DeckGenerationService>(std::move(domains));
        generation = pipeline.get();
        return *pipeline;
    }
};

JobRunner::JobRunner(SupabaseClient& client, JobQueue& queue)
    : m_client(client),
      m_queue(queue),
      m_decks(std::make_unique<SupabaseDeckService>(&client)),
      m_domains(std::make_shared<SupabaseCategoryDomainStore>(client)) {}

JobRunner::~JobRunner() = default;

std::optional<QString> JobRunner::currentJobId() const {
    if (!m_current) return std::nullopt;
    return m_current->jobId;
}

void JobRunner::cancel(const QString& jobId, const std::optional<QString>& reason) {
    if (!m_current || m_current->jobId != jobId || m_current->canceled) return;
    m_current->canceled = true;
    m_current->stopReason = reason;
    // Requests in flight fail at once; the run then sees the cancellation.
    if (m_current->generation) m_current->generation->dispose();
}

Json JobRunner::progressJson(const GenerationProgress& p) {
    Json o = Json::object();
    o["stage"] = toString(p.stage);
    o["completed"] = p.completed;
    o["total"] = p.total;
    o["message"] = p.message.isEmpty() ? label(p.stage) : p.message;
    o["step_index"] = p.stepIndex;
    o["step_total"] = p.stepTotal;
    if (p.cardIndex) o["card_index"] = *p.cardIndex;
    if (p.cardTotal) o["card_total"] = *p.cardTotal;
    return o;
}

DeckRequest JobRunner::deckRequestFromJson(const Json& r) {
    DeckRequest request;
    request.topic = nonBlank(r, "topic").value_or(QString());
    request.difficulty = nonBlank(r, "difficulty").value_or(QStringLiteral("Beginner"));
    request.category = nonBlank(r, "category");
    request.focus = nonBlank(r, "focus");
    request.formatRules = nonBlank(r, "format_rules");
    request.imageStyle = nonBlank(r, "image_style");
    request.language = nonBlank(r, "language").value_or(QStringLiteral("English"));
    request.answerLanguage = nonBlank(r, "answer_language");
    request.voiceId = nonBlank(r, "voice_id");
    request.cardCount = json::integer(json::at(r, "card_count")).value_or(ApiConfig::generatorCardCountDefault());
    request.generateText = true;
    request.generateImages = flag(r, "generate_images").value_or(false);
    request.generateAudio = flag(r, "generate_audio").value_or(false);
    request.batchImageMode = flag(r, "batch_image_mode").value_or(false);
    request.batchGridSize = json::integer(json::at(r, "batch_grid_size")).value_or(ApiConfig::generatorBatchGridDefault());
    request.mirrorCards = flag(r, "mirror_cards").value_or(false);
    request.autoSkillCategory = flag(r, "auto_skill_category").value_or(false);
    return request;
}

QStringList JobRunner::workedKinds() { return {QString(), QStringLiteral("deck_preview")}; }

bool JobRunner::isExpansion(const ClaimedJob& job) {
    return json::has(job.request, "add_cards") || json::has(job.request, "target_total") ||
           (job.deckId && !job.deckId->isEmpty()) || nonBlank(job.request, "deck_id").has_value();
}

void JobRunner::throwIfCanceled(const Context& ctx) {
    if (ctx.canceled) throw JobCanceled{};
}

void JobRunner::report(Context& ctx, const GenerationProgress& progress) {
    throwIfCanceled(ctx);
    if (!m_queue.progress(ctx.jobId, progressJson(progress))) {
        ctx.canceled = true;
        throw JobCanceled{};
    }
}

void JobRunner::step(Context& ctx, qint64 index, qint64 total, const QString& message) {
    GenerationProgress p;
    p.stage = GenerationStage::Finalizing;
    p.completed = index - 1;
    p.total = total;
    p.message = message;
    p.stepIndex = index;
    p.stepTotal = total;
    report(ctx, p);
}

void JobRunner::charge(const ClaimedJob& job) {
    const Json answer = m_queue.charge(job.id);
    if (!answer.is_object() || json::at(answer, "charged") == Json(true)) return;
    const qint64 available = json::integer(json::at(answer, "available")).value_or(0);
    const qint64 batches = json::integer(json::at(job.request, "token_batches")).value_or(0);
    throw JobFailure(QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.")
                         .arg(tokenCount(available), tokenCount(batches)));
}

QCoro::Task<> JobRunner::run(ClaimedJob job) {
    auto ctx = std::make_shared<Context>();
    ctx->jobId = job.id;
    m_current = ctx;
    std::optional<QString> failure;
    std::optional<QString> resultDeckId;
    bool canceled = false;
    try {
        resultDeckId = co_await work(ctx, job);
        if (ctx->canceled) canceled = true;
    } catch (const JobCanceled&) {
        canceled = true;
    } catch (const std::exception& e) {
        // A request abandoned because of a cancellation fails like any other; the flag tells.
        if (ctx->canceled) canceled = true;
        else failure = failureText(e);
    }
    m_current.reset();
    // The context (and its pipeline) goes once the event loop is back in charge.
    QTimer::singleShot(0, [ctx] {});
    if (canceled && ctx->stopReason) {
        canceled = false;
        failure = ctx->stopReason;
    }
    try {
        if (!canceled && m_queue.status(job.id) == std::optional(QStringLiteral("canceled"))) canceled = true;
        if (canceled || failure) m_queue.refund(job.id);
        if (canceled) {
            qInfo().noquote() << "job" << job.id << "canceled";
        } else if (failure) {
            if (!m_queue.finish(job.id, false, failure, std::nullopt)) m_queue.refund(job.id);
            qInfo().noquote() << "job" << job.id << "failed:" << *failure;
        } else {
            // Canceled in the last moment: the job stays canceled and its charge goes back.
            if (!m_queue.finish(job.id, true, std::nullopt, resultDeckId)) m_queue.refund(job.id);
            qInfo().noquote() << "job" << job.id << "completed";
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "job" << job.id << "could not be finished:" << failureText(e);
    }
}

QCoro::Task<std::optional<QString>> JobRunner::work(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QString type = job.jobType.value_or(QString()).trimmed();
    if (type.isEmpty()) {
        if (isExpansion(job)) co_return co_await expandDeck(ctx, job);
        co_return co_await generateDeck(ctx, job);
    }
    if (type == QLatin1String("deck_preview")) co_return co_await renderPreview(ctx, job);
    throw JobFailure(QStringLiteral("Jobs of the kind \"%1\" are not worked by this worker.").arg(type.left(64)));
}

QCoro::Task<QString> JobRunner::generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const DeckRequest request = deckRequestFromJson(job.request);
    if (request.topic.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no topic."));
    charge(job);
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.generateDeck(request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    DeckDraft deck = result.deck;
    deck.visibility = DeckVisibility::Public;
    deck.ownerId = job.userId;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    step(*ctx, steps.totalSteps, steps.totalSteps, QStringLiteral("Publishing deck"));
    const DeckUploadResult uploaded = co_await m_decks->uploadDeck(deck);
    // The service role uploads; the deck belongs to whoever queued it.
    co_await m_client.from(ApiConfig::supabaseDecksTable()).update(ownerRow(job.userId)).eq(QStringLiteral("id"), uploaded.id).execute();
    if (ctx->canceled || m_queue.status(job.id) != std::optional(QStringLiteral("running"))) {
        // Canceled while publishing: the half-made deck goes again.
        ctx->canceled = true;
        try {
            co_await m_decks->deleteDeck(uploaded.id);
        } catch (const std::exception& e) {
            qWarning().noquote() << "deck" << uploaded.id << "of a canceled job stays:" << failureText(e);
        }
        throw JobCanceled{};
    }
    co_return uploaded.id;
}

QCoro::Task<QString> JobRunner::expandDeck(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QString deckId = nonBlank(job.request, "deck_id").value_or(job.deckId.value_or(QString()));
    if (deckId.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no deck."));
    charge(job);
    DeckDraft deck = co_await m_decks->fetchDeckById(deckId);
    throwIfCanceled(*ctx);

    // The deck's own settings, with whatever the request says on top.
    DeckRequest request;
    request.topic = deck.topic;
    request.difficulty = deck.difficulty;
    request.category = deck.category;
    request.focus = deck.focus;
    request.formatRules = deck.formatRules;
    request.imageStyle = nonBlank(job.request, "image_style").has_value() ? nonBlank(job.request, "image_style") : deck.imageStyle;
    request.language = deck.language;
    request.answerLanguage = deck.answerLanguage;
    request.voiceId = deck.voiceId;
    request.generateText = true;
    const DeckGenerationSettings saved = deck.generationSettings.value_or(DeckGenerationSettings{});
    request.generateImages = flag(job.request, "generate_images").value_or(saved.generateImages);
    request.generateAudio = flag(job.request, "generate_audio").value_or(saved.generateAudio);
    request.batchImageMode = flag(job.request, "batch_image_mode").value_or(saved.batchImageMode);
    request.batchGridSize = json::integer(json::at(job.request, "batch_grid_size")).value_or(saved.batchGridSize);
    request.mirrorCards = flag(job.request, "mirror_cards").value_or(saved.mirrorCards);
    qint64 add = json::integer(json::at(job.request, "add_cards")).value_or(0);
    if (add <= 0) add = json::integer(json::at(job.request, "target_total")).value_or(0) - deck.displayCardCount();
    if (add <= 0) add = json::integer(json::at(job.request, "card_count")).value_or(0);
    if (add <= 0) throw JobFailure(QStringLiteral("The job asks for no new cards."));
    request.cardCount = add;

    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.extendDeck(deck, request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    DeckDraft extended = result.deck;
    extended.remoteId = deckId;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    step(*ctx, steps.totalSteps, steps.totalSteps, QStringLiteral("Publishing deck"));
    const DeckSyncResult synced = co_await m_decks->syncDeck(extended);
    co_return synced.remoteId.isEmpty() ? deckId : synced.remoteId;
}

QCoro::Task<QString> JobRunner::renderPreview(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QString deckId = nonBlank(job.request, "deck_id").value_or(job.deckId.value_or(QString()));
    if (deckId.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no deck."));
    const bool force = flag(job.request, "force").value_or(false);
    const QString previews = ApiConfig::supabaseDeckPreviewsTable();
    step(*ctx, 1, 3, QStringLiteral("Checking preview"));
    const Json existing = co_await m_client.from(previews).select(QStringLiteral("image_path")).eq(QStringLiteral("deck_id"), deckId).maybeSingle().execute();
    if (!force && existing.is_object() && json::nonBlankText(json::at(existing, "image_path"))) co_return deckId;

    const Json deck = co_await m_client.from(ApiConfig::supabaseDecksTable())
                          .select(QStringLiteral("id,topic,image_style"))
                          .eq(QStringLiteral("id"), deckId)
                          .maybeSingle()
                          .execute();
    if (!deck.is_object()) throw JobFailure(QStringLiteral("Deck not found."));
    throwIfCanceled(*ctx);

    // The deck's first card picture when it has one; otherwise a picture of its own.
    step(*ctx, 2, 3, QStringLiteral("Rendering preview"));
    QByteArray bytes;
    const Json card = co_await m_client.from(ApiConfig::supabaseDeckCardsTable())
                          .select(QStringLiteral("image_path"))
                          .eq(QStringLiteral("deck_id"), deckId)
                          .order(QStringLiteral("card_index"), true)
                          .limit(200)
                          .execute();
    std::optional<QString> cardImage;
    if (card.is_array())
        for (const Json& row : card)
            if (!cardImage) cardImage = json::nonBlankText(json::at(row, "image_path"));
    if (cardImage) {
        bytes = co_await m_client.storage(ApiConfig::supabaseImagesBucket()).download(*cardImage);
    } else {
        DeckGenerationService& generation = ctx->newPipeline(m_domains);
        const QString topic = nonBlank(deck, "topic").value_or(QStringLiteral("flashcards"));
        bytes = co_await generation.openAi().generateImage(
            QStringLiteral("A cover picture for a flashcard deck about %1. No text.").arg(topic), nonBlank(deck, "image_style"));
    }
    throwIfCanceled(*ctx);
    step(*ctx, 3, 3, QStringLiteral("Saving preview"));
    const QString path = previewPath(deckId);
    co_await m_client.storage(ApiConfig::supabaseImagesBucket()).upload(path, bytes, QStringLiteral("image/png"));
    co_await m_client.from(previews).upsert(previewRow(deckId, path), QStringLiteral("deck_id")).execute();
    co_return deckId;
}
