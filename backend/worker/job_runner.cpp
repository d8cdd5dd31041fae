#include "job_runner.h"

#include "platform/rounding.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/category_domain_supabase_store.h"
#include "services/deck_generation_service.h"
#include "services/deck_generation_steps.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "utils/category_path.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QDebug>
#include <QTimer>

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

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

qint64 boundedLimit(const Json& request, qint64 fallback, qint64 most) {
    return std::clamp<qint64>(json::integer(json::at(request, "limit")).value_or(fallback), 1, most);
}

Json oneColumn(const char* column, const QString& value) {
    Json row = Json::object();
    row[column] = value;
    return row;
}

// A catalogue deck's own generation settings as a request for more of its kind.
DeckRequest requestFromDeck(const DeckDraft& deck) {
    DeckRequest request;
    request.topic = deck.topic;
    request.difficulty = deck.difficulty;
    request.category = deck.category;
    request.focus = deck.focus;
    request.formatRules = deck.formatRules;
    request.imageStyle = deck.imageStyle;
    request.language = deck.language;
    request.answerLanguage = deck.answerLanguage;
    request.voiceId = deck.voiceId;
    request.generateText = true;
    const DeckGenerationSettings saved = deck.generationSettings.value_or(DeckGenerationSettings{});
    request.generateImages = saved.generateImages;
    request.generateAudio = saved.generateAudio;
    request.batchImageMode = saved.batchImageMode;
    request.batchGridSize = saved.batchGridSize;
    request.mirrorCards = saved.mirrorCards;
    return request;
}

// The grid side when the request's pictures are drawn in grids; none otherwise.
std::optional<qint64> batchGrid(const DeckRequest& request) {
    if (!request.generateImages || !request.batchImageMode) return std::nullopt;
    return OpenAiCostEstimator::gridSide(request.batchGridSize);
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
    // The last progress written to the job's row.
    std::optional<GenerationProgress> last;
    // The job started writing its cards: a cancellation is too late from here.
    bool committed = false;
    // Cards of the job are written (and were not removed again): its charge stays, however the
    // job ends.
    bool written = false;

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
      m_domains(std::make_shared<SupabaseCategoryDomainStore>(client)),
      m_settings(std::make_unique<AppConfigStore>()) {
    m_settings->setClient(&client);
}

JobRunner::~JobRunner() = default;

std::optional<QString> JobRunner::currentJobId() const {
    if (!m_current) return std::nullopt;
    return m_current->jobId;
}

void JobRunner::cancel(const QString& jobId, const std::optional<QString>& reason) {
    if (!m_current || m_current->jobId != jobId || m_current->canceled) return;
    if (m_current->committed) {
        // Its cards are being written: the job goes on to its end (completed and charged).
        qInfo().noquote() << "job" << jobId << "is publishing; too late to stop it";
        return;
    }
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

QStringList JobRunner::workedKinds() {
    return {QString(),
            QStringLiteral("deck_preview"),
            QStringLiteral("domain_backfill"),
            QStringLiteral("grammar_audit"),
            QStringLiteral("master_category_sync"),
            QStringLiteral("master_domain_apply"),
            QStringLiteral("master_language_backfill"),
            QStringLiteral("master_language_regenerate")};
}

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
    ctx.last = progress;
}

GenerationProgress JobRunner::doneProgress(const std::optional<GenerationProgress>& last) {
    GenerationProgress done;
    done.stage = GenerationStage::Finalizing;
    done.completed = 1;
    done.total = 1;
    done.message = QStringLiteral("Done");
    done.stepTotal = last && last->stepTotal > 0 ? last->stepTotal : 1;
    done.stepIndex = done.stepTotal;
    return done;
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

void JobRunner::beginPublishing(Context& ctx, const ClaimedJob& job, qint64 steps) {
    step(ctx, steps, steps, QStringLiteral("Publishing deck"));
    // Canceled just before: nothing is written and the charge goes back.
    if (!m_queue.beginPublish(job.id)) {
        ctx.canceled = true;
        throw JobCanceled{};
    }
    ctx.committed = true;
}

void JobRunner::giveBackIfStopped(const QString& jobId) {
    // A finish refused because the job was canceled meanwhile; never when another worker holds it.
    const auto state = m_queue.state(jobId);
    if (state && state->claimedBy == m_queue.workerId() && state->status != QLatin1String("running")) m_queue.refund(jobId);
}

void JobRunner::queuePreview(const QString& deckId, const QString& userId) {
    // As a client's upload does it; the deck is published whether or not this works.
    try {
        if (const auto id = m_queue.queuePreview(deckId, userId)) qInfo().noquote() << "preview job" << *id << "queued for deck" << deckId;
    } catch (const std::exception& e) {
        qWarning().noquote() << "preview of deck" << deckId << "not queued:" << failureText(e);
    }
}

void JobRunner::charge(const ClaimedJob& job, const DeckRequest& request, const QList<FlashcardDraft>& existingCards) {
    // The price is the client's own estimate of the work, made here from the request as it will
    // run; whatever price the queued request carries is not read.
    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request, existingCards);
    const double cost = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
    const Json answer = m_queue.charge(job.id, estimate.tokenBatches, std::isfinite(cost) && cost > 0 ? cost : 0.0);
    if (!answer.is_object() || json::at(answer, "charged") == Json(true)) return;
    const qint64 available = json::integer(json::at(answer, "available")).value_or(0);
    throw JobFailure(QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.")
                         .arg(tokenCount(available), tokenCount(estimate.tokenBatches)));
}

QCoro::Task<> JobRunner::checkJob(ClaimedJob job) {
    // Whoever wrote the row, its user must be allowed to run it; a refused job changes nothing.
    if (const auto refused = m_queue.refusal(job.id)) throw JobFailure(*refused);
    // The settings row's overrides (models, pricing, generator defaults) as every client reads
    // them; a price worked out without them could be wrong, so the job waits for no guess.
    co_await m_settings->refresh(true);
    if (const auto failed = m_settings->error().value())
        throw JobFailure(QStringLiteral("The generation settings could not be read: %1").arg(*failed));
}

QCoro::Task<> JobRunner::run(ClaimedJob job) {
    auto ctx = std::make_shared<Context>();
    ctx->jobId = job.id;
    m_current = ctx;
    // The lease is renewed well before it runs out; a refused renewal means the job is no longer
    // this worker's to work (canceled, or taken over by another worker), and the run stops.
    QTimer lease;
    lease.setInterval(std::max(1000, m_queue.leasing().leaseSeconds * 1000 / 3));
    QObject::connect(&lease, &QTimer::timeout, [this, ctx] {
        try {
            if (!m_queue.renew(ctx->jobId)) cancel(ctx->jobId);
        } catch (const std::exception& e) {
            qWarning().noquote() << "job" << ctx->jobId << "lease not renewed:" << failureText(e);
        }
    });
    lease.start();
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
    lease.stop();
    try {
        // Another worker took the job over (this one's lease ran out): its charge and its end are
        // that worker's now.
        const auto state = m_queue.state(job.id);
        if (!state || state->claimedBy != m_queue.workerId()) {
            qInfo().noquote() << "job" << job.id << "is no longer this worker's";
            co_return;
        }
        if (!canceled && state->status == QLatin1String("canceled")) canceled = true;
        // What a job wrote stays paid for, however it ends.
        if ((canceled || failure) && !ctx->written) m_queue.refund(job.id);
        if (canceled) {
            qInfo().noquote() << "job" << job.id << "canceled";
        } else if (failure) {
            if (!m_queue.finish(job.id, false, failure, std::nullopt) && !ctx->written) giveBackIfStopped(job.id);
            qInfo().noquote() << "job" << job.id << "failed:" << *failure;
        } else {
            // The client shows a job's last progress until the job leaves its list: a finished job
            // reads as done, not as its last step. Refused when it was canceled meanwhile, which
            // the finish below sees as well.
            m_queue.progress(job.id, progressJson(doneProgress(ctx->last)));
            // Canceled in the last moment (a job that wrote no cards): the job stays canceled and
            // its charge goes back.
            if (!m_queue.finish(job.id, true, std::nullopt, resultDeckId) && !ctx->written) giveBackIfStopped(job.id);
            qInfo().noquote() << "job" << job.id << "completed";
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "job" << job.id << "could not be finished:" << failureText(e);
    }
}

QCoro::Task<std::optional<QString>> JobRunner::work(std::shared_ptr<Context> ctx, ClaimedJob job) {
    co_await checkJob(job);
    throwIfCanceled(*ctx);
    const QString type = job.jobType.value_or(QString()).trimmed();
    if (type.isEmpty()) {
        if (isExpansion(job)) co_return co_await expandDeck(ctx, job);
        co_return co_await generateDeck(ctx, job);
    }
    if (type == QLatin1String("deck_preview")) co_return co_await renderPreview(ctx, job);
    if (type == QLatin1String("domain_backfill")) {
        co_await backfillDomains(ctx, job);
        co_return job.deckId;
    }
    if (type == QLatin1String("grammar_audit")) {
        co_await auditGrammar(ctx, job);
        co_return std::nullopt;
    }
    if (type == QLatin1String("master_category_sync")) {
        co_await syncMasterCategories(ctx, job);
        co_return std::nullopt;
    }
    if (type == QLatin1String("master_domain_apply")) {
        co_await applyMasterDomains(ctx, job);
        co_return std::nullopt;
    }
    if (type == QLatin1String("master_language_backfill")) {
        co_await backfillMasterLanguages(ctx, job);
        co_return std::nullopt;
    }
    if (type == QLatin1String("master_language_regenerate")) {
        co_await regenerateMasterLanguages(ctx, job);
        co_return std::nullopt;
    }
    throw JobFailure(QStringLiteral("Jobs of the kind \"%1\" are not worked by this worker.").arg(type.left(64)));
}

QCoro::Task<QString> JobRunner::generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const DeckRequest request = deckRequestFromJson(job.request);
    if (request.topic.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no topic."));
    // A deck of no cards would be priced at nothing, whatever the text model then makes.
    if (request.cardCount < 1) throw JobFailure(QStringLiteral("The job asks for no cards."));
    if (const auto refused = m_queue.sizeRefusal(job.id, request.cardCount, batchGrid(request))) throw JobFailure(*refused);
    charge(job, request);
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.generateDeck(request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    DeckDraft deck = result.deck;
    deck.visibility = DeckVisibility::Public;
    deck.ownerId = job.userId;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    beginPublishing(*ctx, job, steps.totalSteps);
    QString published;
    std::optional<QString> failed;
    try {
        const DeckUploadResult uploaded = co_await m_decks->uploadDeck(deck);
        published = uploaded.id;
        // The service role uploads; the deck belongs to whoever queued it.
        co_await m_client.from(ApiConfig::supabaseDecksTable()).update(ownerRow(job.userId)).eq(QStringLiteral("id"), published).execute();
    } catch (const std::exception& e) {
        failed = failureText(e);
    }
    if (failed) {
        // Not published after all: the half-made deck goes again, and the charge with it.
        if (!published.isEmpty()) {
            try {
                co_await m_decks->deleteDeck(published);
            } catch (const std::exception& e) {
                ctx->written = true;
                qWarning().noquote() << "deck" << published << "of a failed job stays:" << failureText(e);
            }
        }
        throw JobFailure(*failed);
    }
    ctx->written = true;
    queuePreview(published, job.userId);
    co_return published;
}

QCoro::Task<QString> JobRunner::expandDeck(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QString deckId = nonBlank(job.request, "deck_id").value_or(job.deckId.value_or(QString()));
    if (deckId.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no deck."));
    DeckDraft deck = co_await m_decks->fetchDeckById(deckId);
    throwIfCanceled(*ctx);

    // The deck's own settings, with whatever the request says on top.
    DeckRequest request = requestFromDeck(deck);
    if (const auto style = nonBlank(job.request, "image_style")) request.imageStyle = style;
    request.generateImages = flag(job.request, "generate_images").value_or(request.generateImages);
    request.generateAudio = flag(job.request, "generate_audio").value_or(request.generateAudio);
    request.batchImageMode = flag(job.request, "batch_image_mode").value_or(request.batchImageMode);
    request.batchGridSize = json::integer(json::at(job.request, "batch_grid_size")).value_or(request.batchGridSize);
    request.mirrorCards = flag(job.request, "mirror_cards").value_or(request.mirrorCards);
    qint64 add = json::integer(json::at(job.request, "add_cards")).value_or(0);
    if (add <= 0) add = json::integer(json::at(job.request, "target_total")).value_or(0) - deck.displayCardCount();
    if (add <= 0) add = json::integer(json::at(job.request, "card_count")).value_or(0);
    if (add <= 0) throw JobFailure(QStringLiteral("The job asks for no new cards."));
    request.cardCount = add;
    if (const auto refused = m_queue.sizeRefusal(job.id, add, batchGrid(request))) throw JobFailure(*refused);
    // Priced as the client prices an expansion: the prompt lists the cards the deck has.
    charge(job, request, deck.cards);

    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.extendDeck(deck, request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    DeckDraft extended = result.deck;
    extended.remoteId = deckId;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    beginPublishing(*ctx, job, steps.totalSteps);
    DeckSyncResult synced;
    std::optional<QString> failed;
    try {
        synced = co_await m_decks->syncDeck(extended);
    } catch (const std::exception& e) {
        failed = failureText(e);
    }
    if (failed) {
        // Not published after all: the deck goes back to the cards it had, and the charge with it.
        DeckDraft before = deck;
        before.remoteId = deckId;
        try {
            co_await m_decks->syncDeck(before);
        } catch (const std::exception& e) {
            ctx->written = true;
            qWarning().noquote() << "deck" << deckId << "keeps what a failed job added:" << failureText(e);
        }
        throw JobFailure(*failed);
    }
    ctx->written = true;
    const QString published = synced.remoteId.isEmpty() ? deckId : synced.remoteId;
    queuePreview(published, job.userId);
    co_return published;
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
        // Named arguments: GCC 12 may destroy a temporary of an awaited call twice.
        const QString prompt = QStringLiteral("A cover picture for a flashcard deck about %1. No text.").arg(topic);
        const std::optional<QString> style = nonBlank(deck, "image_style");
        bytes = co_await generation.openAi().generateImage(prompt, style);
    }
    throwIfCanceled(*ctx);
    step(*ctx, 3, 3, QStringLiteral("Saving preview"));
    const QString path = previewPath(deckId);
    co_await m_client.storage(ApiConfig::supabaseImagesBucket()).upload(path, bytes, QStringLiteral("image/png"));
    co_await m_client.from(previews).upsert(previewRow(deckId, path), QStringLiteral("deck_id")).execute();
    co_return deckId;
}

// Maintenance ----------------------------------------------------------------------------------

QCoro::Task<> JobRunner::backfillDomains(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const bool missingOnly = flag(job.request, "missing_only").value_or(true);
    const auto skillFilter = nonBlank(job.request, "skill");
    const QString deckId = nonBlank(job.request, "deck_id").value_or(job.deckId.value_or(QString()));
    auto query = m_client.from(ApiConfig::supabaseDecksTable()).select(QStringLiteral("id,topic,category,language,answer_language"));
    if (!deckId.isEmpty()) {
        query.eq(QStringLiteral("id"), deckId);
    } else {
        if (const auto language = nonBlank(job.request, "language")) query.eq(QStringLiteral("language"), *language);
        query.order(QStringLiteral("created_at")).limit(boundedLimit(job.request, 100, 2000));
    }
    const Json decks = co_await query.execute();
    const qint64 total = decks.is_array() ? qint64(decks.size()) : 0;
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    for (qint64 i = 0; i < total; ++i) {
        const Json& deck = decks[size_t(i)];
        step(*ctx, i + 1, total, QStringLiteral("Filing deck %1 of %2").arg(i + 1).arg(total));
        const QStringList segments = CategoryPath::parse(json::text(json::at(deck, "category")).value_or(QString()));
        // The skill is the level the deck's topic sits under (the filter's skill when given).
        const QString skill = skillFilter.value_or(segments.size() >= 2 ? segments[segments.size() - 2] : QString());
        if (skill.isEmpty()) continue;
        if (skillFilter && !segments.contains(*skillFilter, Qt::CaseInsensitive)) continue;
        DeckRequest request;
        request.category = json::nonBlankText(json::at(deck, "category"));
        request.topic = json::text(json::at(deck, "topic")).value_or(QString());
        request.language = json::text(json::at(deck, "language")).value_or(QString());
        request.answerLanguage = json::nonBlankText(json::at(deck, "answer_language"));
        request.mirrorCards = request.answerLanguage.has_value();
        request.autoSkillCategory = true;
        const auto domain = co_await generation.domainService().resolveDomain(
            true, request.answerLanguage.value_or(request.language), request.language, skill, request.topic);
        throwIfCanceled(*ctx);
        if (!domain) continue;
        if (missingOnly && segments.contains(CategoryPath::normalize(*domain), Qt::CaseInsensitive)) continue;
        const auto filed = applySkillToCategory(request, skill, domain);
        if (!filed || *filed == request.category.value_or(QString())) continue;
        const QString id = json::text(json::at(deck, "id")).value_or(QString());
        co_await m_decks->updateCategory(*filed, id);
    }
}

QCoro::Task<> JobRunner::auditGrammar(std::shared_ptr<Context> ctx, ClaimedJob job) {
    // Each master's language and domain against the grammar support table: a result for every
    // master, an open issue for every one without support.
    auto query = m_client.from(ApiConfig::supabaseDeckMastersTable()).select(QStringLiteral("id,topic,language,domain"));
    if (const auto language = nonBlank(job.request, "language")) query.eq(QStringLiteral("language"), *language);
    const Json masters = co_await query.order(QStringLiteral("updated_at")).limit(boundedLimit(job.request, 100, 1000)).execute();
    const Json support = co_await m_client.from(ApiConfig::supabaseGrammarDomainsTable())
                             .select(QStringLiteral("language,domain,supported,reason"))
                             .limit(10000)
                             .execute();
    QHash<QString, Json> known;
    if (support.is_array())
        for (const Json& row : support)
            known.insert(json::text(json::at(row, "language")).value_or(QString()).trimmed().toLower() + QChar(0) +
                             json::text(json::at(row, "domain")).value_or(QString()).trimmed().toLower(),
                         row);
    const qint64 total = masters.is_array() ? qint64(masters.size()) : 0;
    Json results = Json::array();
    Json issues = Json::array();
    for (qint64 i = 0; i < total; ++i) {
        const Json& master = masters[size_t(i)];
        const QString language = json::text(json::at(master, "language")).value_or(QString());
        const QString domain = json::text(json::at(master, "domain")).value_or(QString());
        if (language.trimmed().isEmpty() || domain.trimmed().isEmpty()) continue;
        const Json entry = known.value(language.trimmed().toLower() + QChar(0) + domain.trimmed().toLower(), Json(nullptr));
        const bool supported = entry.is_object() && json::at(entry, "supported") != Json(false);
        const QString reason = entry.is_object() ? json::text(json::at(entry, "reason")).value_or(QString())
                                                 : QStringLiteral("No grammar support entry for %1 / %2.").arg(language, domain);
        Json result = Json::object();
        result["master_id"] = json::at(master, "id");
        result["language"] = language;
        result["domain"] = domain;
        result["topic"] = json::at(master, "topic");
        result["supported"] = supported;
        result["reason"] = reason;
        results.push_back(result);
        if (!supported) {
            Json issue = result;
            issue.erase("supported");
            issue["issue_type"] = "unsupported_domain";
            issues.push_back(issue);
        }
    }
    step(*ctx, 1, 1, QStringLiteral("Recording %1 results").arg(results.size()));
    if (!results.empty()) co_await m_client.from(ApiConfig::supabaseGrammarAuditResultsTable()).insert(results).execute();
    if (!issues.empty()) co_await m_client.from(ApiConfig::supabaseGrammarAuditTable()).insert(issues).execute();
}

QCoro::Task<> JobRunner::syncMasterCategories(std::shared_ptr<Context> ctx, ClaimedJob job) {
    // A master takes the category most of its decks are filed under.
    const Json masters = co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
                             .select(QStringLiteral("id,category"))
                             .order(QStringLiteral("updated_at"))
                             .limit(boundedLimit(job.request, 100, 2000))
                             .execute();
    const qint64 total = masters.is_array() ? qint64(masters.size()) : 0;
    for (qint64 i = 0; i < total; ++i) {
        const Json& master = masters[size_t(i)];
        const QString id = json::text(json::at(master, "id")).value_or(QString());
        step(*ctx, i + 1, total, QStringLiteral("Master %1 of %2").arg(i + 1).arg(total));
        const Json decks = co_await m_client.from(ApiConfig::supabaseDecksTable())
                               .select(QStringLiteral("category"))
                               .eq(QStringLiteral("master_id"), id)
                               .limit(1000)
                               .execute();
        QHash<QString, int> counts;
        QString best;
        if (decks.is_array())
            for (const Json& deck : decks)
                if (const auto category = json::nonBlankText(json::at(deck, "category"))) {
                    const int n = ++counts[*category];
                    if (n > counts.value(best) || (n == counts.value(best) && *category < best)) best = *category;
                }
        if (best.isEmpty() || json::text(json::at(master, "category")) == std::optional(best)) continue;
        co_await m_client.from(ApiConfig::supabaseDeckMastersTable()).update(oneColumn("category", best)).eq(QStringLiteral("id"), id).execute();
    }
}

QCoro::Task<> JobRunner::applyMasterDomains(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const Json& mapping = json::at(job.request, "domain_mapping");
    if (!mapping.is_object()) throw JobFailure(QStringLiteral("The job's request has no domain mapping."));
    const qint64 total = qint64(mapping.size());
    qint64 i = 0;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        ++i;
        step(*ctx, i, total, QStringLiteral("Domain %1 of %2").arg(i).arg(total));
        const auto target = json::nonBlankText(it.value());
        const QString from = QString::fromStdString(it.key());
        if (!target || from.trimmed().isEmpty()) continue;
        co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
            .update(oneColumn("domain", *target))
            .eq(QStringLiteral("domain"), from)
            .execute();
    }
}

// Language variants of masters ---------------------------------------------------------------
//
// A master groups the language variants of one deck: catalogue decks whose "master_id" names it,
// one per language. The backfill makes the variants a master lacks among the target languages;
// the regeneration rebuilds the cards of the variants it has in those languages (to mend decks
// written in the wrong language). Variants are text (and, when asked, audio) decks made by the
// generation pipeline from the settings of the master's own-language deck; they get no pictures.
// Grammar masters only get variants in languages whose grammar support entry does not refuse the
// master's domain and whose topic no exclusion blocks.

namespace {

QString folded(const QString& text) { return text.trimmed().toCaseFolded(); }

QString grammarKey(const QString& language, const QString& domain) { return folded(language) + QChar(0) + folded(domain); }

QString overrideKey(const QString& language, const QString& domain, const QString& topic) {
    return grammarKey(language, domain) + QChar(0) + folded(topic);
}

struct GrammarRules {
    QHash<QString, bool> support;  // language and domain → supported
    QSet<QString> excluded;        // language, domain and topic of a grammar exclusion

    // Refused when an entry says so, or when the language has no entry for the domain at all.
    bool supports(const QString& language, const QString& domain) const {
        return support.value(grammarKey(language, domain), false);
    }
    bool excludes(const QString& language, const QString& domain, const QString& topic) const {
        return excluded.contains(overrideKey(language, domain, topic));
    }
};

bool isGrammarMaster(const Json& master) {
    if (folded(json::text(json::at(master, "skill")).value_or(QString())) == QLatin1String("grammar")) return true;
    const QStringList segments = CategoryPath::parse(json::text(json::at(master, "category")).value_or(QString()));
    return std::any_of(segments.begin(), segments.end(), [](const QString& s) { return folded(s) == QLatin1String("grammar"); });
}

QString masterText(const Json& master, const char* key) { return json::text(json::at(master, key)).value_or(QString()).trimmed(); }

// One deck a master language job makes or remakes.
struct VariantWork {
    Json master;
    QString language;
    std::optional<DeckDraft> deck;  // the deck remade, or the one a new variant follows
    qint64 cardCount = 0;
};

}  // namespace

QStringList JobRunner::languageTargets(const Json& value) {
    QStringList raw;
    if (value.is_array()) {
        for (const Json& item : value)
            if (const auto text = json::text(item)) raw << *text;
    } else if (const auto text = json::text(value)) {
        raw = text->split(QRegularExpression(QStringLiteral("[,\\n]")));
    }
    QStringList out;
    QSet<QString> seen;
    for (const QString& item : raw) {
        const QString language = item.trimmed();
        if (language.isEmpty() || seen.contains(folded(language))) continue;
        seen.insert(folded(language));
        out << language;
    }
    return out;
}

std::optional<QString> JobRunner::categoryForLanguage(const std::optional<QString>& category, const QString& from,
                                                      const QString& to) {
    if (!category) return std::nullopt;
    QStringList segments = CategoryPath::parse(*category);
    for (QString& segment : segments)
        if (!from.trimmed().isEmpty() && folded(segment) == folded(from)) segment = to.trimmed();
    const QString joined = CategoryPath::normalize(CategoryPath::join(segments));
    if (joined.isEmpty()) return std::nullopt;
    return joined;
}

namespace {

QCoro::Task<GrammarRules> loadGrammarRules(SupabaseClient& client) {
    GrammarRules rules;
    const Json support = co_await client.from(ApiConfig::supabaseGrammarDomainsTable())
                             .select(QStringLiteral("language,domain,supported"))
                             .limit(10000)
                             .execute();
    if (support.is_array())
        for (const Json& row : support)
            rules.support.insert(grammarKey(json::text(json::at(row, "language")).value_or(QString()),
                                            json::text(json::at(row, "domain")).value_or(QString())),
                                 json::at(row, "supported") != Json(false));
    const Json overrides = co_await client.from(ApiConfig::supabaseGrammarTopicOverridesTable())
                               .select(QStringLiteral("language,domain,topic"))
                               .limit(10000)
                               .execute();
    if (overrides.is_array())
        for (const Json& row : overrides)
            rules.excluded.insert(overrideKey(json::text(json::at(row, "language")).value_or(QString()),
                                              json::text(json::at(row, "domain")).value_or(QString()),
                                              json::text(json::at(row, "topic")).value_or(QString())));
    co_return rules;
}

QCoro::Task<Json> loadMasters(SupabaseClient& client, qint64 limit) {
    co_return co_await client.from(ApiConfig::supabaseDeckMastersTable())
        .select(QStringLiteral("id,topic,skill,language,category,domain,image_style,card_count"))
        .order(QStringLiteral("created_at"), true)
        .limit(limit)
        .execute();
}

// A master's decks as read, each with its stored card count. (Kept out of the coroutines: GCC 12
// mishandles braced temporaries in coroutine frames.)
QList<std::pair<DeckDraft, qint64>> parseVariants(const Json& rows) {
    QList<std::pair<DeckDraft, qint64>> out;
    if (rows.is_array())
        for (const Json& row : rows) {
            const QString id = json::text(json::at(row, "id")).value_or(QString());
            if (!id.isEmpty())
                out.append({SupabaseDeckService::parseDeckRow(row, id), json::integer(json::at(row, "card_count")).value_or(0)});
        }
    return out;
}

// The master's decks, oldest first.
QCoro::Task<QList<std::pair<DeckDraft, qint64>>> loadVariants(SupabaseClient& client, const QString& masterId) {
    const Json rows = co_await client.from(ApiConfig::supabaseDecksTable())
                          .select()
                          .eq(QStringLiteral("master_id"), masterId)
                          .order(QStringLiteral("created_at"), true)
                          .limit(500)
                          .execute();
    co_return parseVariants(rows);
}

VariantWork variantWork(const Json& master, const QString& language, const std::optional<DeckDraft>& deck, qint64 cardCount) {
    VariantWork item;
    item.master = master;
    item.language = language;
    item.deck = deck;
    item.cardCount = cardCount;
    return item;
}

// A new master for the decks of one topic, from one of them.
Json masterRowFor(const Json& deck, const QString& topic) {
    Json row = Json::object();
    row["topic"] = topic;
    for (const char* key : {"language", "category", "image_style", "card_count"}) row[key] = json::at(deck, key);
    const QStringList segments = CategoryPath::parse(json::text(json::at(deck, "category")).value_or(QString()));
    if (segments.size() >= 2) row["skill"] = segments[segments.size() - 2];
    return row;
}

Json grammarExclusion(const Json& master, const QString& language) {
    Json exclusion = Json::object();
    exclusion["language"] = language;
    exclusion["skill"] = "Grammar";
    exclusion["domain"] = masterText(master, "domain");
    exclusion["topic"] = masterText(master, "topic");
    exclusion["master_id"] = masterText(master, "id");
    exclusion["reason"] = QStringLiteral("No grammar support for %1 / %2.").arg(language, masterText(master, "domain"));
    return exclusion;
}

// Cards to ask for: the deck's own request, halved again for a mirrored deck's stored count.
qint64 variantCardCount(const Json& master, const std::optional<DeckDraft>& deck, qint64 storedCount) {
    if (deck && deck->generationSettings && deck->generationSettings->cardCount > 0) return deck->generationSettings->cardCount;
    const bool mirrored = deck && deck->generationSettings && deck->generationSettings->mirrorCards;
    if (storedCount > 0) return mirrored ? std::max<qint64>(1, storedCount / 2) : storedCount;
    const qint64 masterCount = json::integer(json::at(master, "card_count")).value_or(0);
    return masterCount > 0 ? masterCount : ApiConfig::generatorCardCountDefault();
}

}  // namespace

QCoro::Task<DeckGenerationResult> JobRunner::generateVariant(std::shared_ptr<Context> ctx, DeckRequest request, qint64 index,
                                                             qint64 total) {
    // The pipeline's own steps are the stages of one deck; the job's steps are its decks.
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const QString prefix = QStringLiteral("%1 · %2: ").arg(request.language, request.topic);
    // A named callback: GCC 12 may destroy a temporary of an awaited call twice.
    const GenerationProgressCallback onProgress = [this, &c, index, total, prefix](const GenerationProgress& p) {
        GenerationProgress step = p;
        step.message = prefix + (p.message.isEmpty() ? label(p.stage) : p.message);
        step.stepIndex = index;
        step.stepTotal = total;
        report(c, step);
    };
    DeckGenerationResult result = co_await generation.generateDeck(request, onProgress);
    throwIfCanceled(*ctx);
    co_return result;
}

QCoro::Task<> JobRunner::seedMissingMasters(std::shared_ptr<Context> ctx, qint64 limit) {
    // Published decks without a master get one, shared by the decks of one topic (an existing
    // master of exactly that topic when there is one).
    const Json decks = co_await m_client.from(ApiConfig::supabaseDecksTable())
                           .select(QStringLiteral("id,topic,language,category,image_style,card_count"))
                           .is(QStringLiteral("master_id"), Json(nullptr))
                           .eq(QStringLiteral("visibility"), QStringLiteral("public"))
                           .order(QStringLiteral("created_at"), true)
                           .limit(limit)
                           .execute();
    if (!decks.is_array()) co_return;
    QHash<QString, QString> masterOfTopic;
    const qint64 total = qint64(decks.size());
    for (qint64 i = 0; i < total; ++i) {
        const Json& deck = decks[size_t(i)];
        const QString topic = json::text(json::at(deck, "topic")).value_or(QString()).trimmed();
        const QString deckId = json::text(json::at(deck, "id")).value_or(QString());
        if (topic.isEmpty() || deckId.isEmpty()) continue;
        step(*ctx, i + 1, total, QStringLiteral("Seeding masters: deck %1 of %2").arg(i + 1).arg(total));
        QString masterId = masterOfTopic.value(folded(topic));
        if (masterId.isEmpty()) {
            const Json existing = co_await m_client.from(ApiConfig::supabaseDeckMastersTable())
                                      .select(QStringLiteral("id"))
                                      .eq(QStringLiteral("topic"), topic)
                                      .limit(1)
                                      .execute();
            if (existing.is_array() && !existing.empty()) masterId = json::text(json::at(existing[0], "id")).value_or(QString());
        }
        if (masterId.isEmpty()) {
            const Json row = masterRowFor(deck, topic);
            const Json made = co_await m_client.from(ApiConfig::supabaseDeckMastersTable()).insert(row).select(QStringLiteral("id")).single().execute();
            masterId = json::text(json::at(made, "id")).value_or(QString());
            if (masterId.isEmpty()) throw JobFailure(QStringLiteral("A master deck could not be created."));
        }
        masterOfTopic.insert(folded(topic), masterId);
        co_await m_client.from(ApiConfig::supabaseDecksTable()).update(oneColumn("master_id", masterId)).eq(QStringLiteral("id"), deckId).execute();
        throwIfCanceled(*ctx);
    }
}

QCoro::Task<> JobRunner::backfillMasterLanguages(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QStringList targets = languageTargets(json::at(job.request, "language_targets"));
    if (targets.isEmpty()) throw JobFailure(QStringLiteral("The job names no target languages."));
    const qint64 limit = boundedLimit(job.request, 200, 2000);
    const bool audio = flag(job.request, "generate_audio").value_or(false);
    if (flag(job.request, "seed_missing_masters").value_or(false)) co_await seedMissingMasters(ctx, limit);

    const Json masters = co_await loadMasters(m_client, limit);
    const GrammarRules grammar = co_await loadGrammarRules(m_client);
    QList<VariantWork> work;
    if (masters.is_array())
        for (const Json& master : masters) {
            throwIfCanceled(*ctx);
            const QString masterId = masterText(master, "id");
            const auto variants = co_await loadVariants(m_client, masterId);
            QSet<QString> present;
            for (const auto& v : variants) present.insert(folded(v.first.language));
            // New variants follow the master's own-language deck, else its oldest.
            const std::pair<DeckDraft, qint64>* model = variants.isEmpty() ? nullptr : &variants.front();
            for (const auto& v : variants)
                if (folded(v.first.language) == folded(masterText(master, "language"))) {
                    model = &v;
                    break;
                }
            for (const QString& language : targets) {
                if (present.contains(folded(language))) continue;
                if (isGrammarMaster(master) && (!grammar.supports(language, masterText(master, "domain")) ||
                                                grammar.excludes(language, masterText(master, "domain"), masterText(master, "topic"))))
                    continue;
                const std::optional<DeckDraft> follow = model ? std::optional(model->first) : std::nullopt;
                work.append(variantWork(master, language, follow, variantCardCount(master, follow, model ? model->second : 0)));
            }
        }

    const qint64 total = work.size();
    if (total == 0) step(*ctx, 1, 1, QStringLiteral("Every master has its languages"));
    for (qint64 i = 0; i < total; ++i) {
        const VariantWork& item = work[i];
        const QString masterId = masterText(item.master, "id");
        DeckRequest request;
        if (item.deck) {
            request = requestFromDeck(*item.deck);
        } else {
            request.topic = masterText(item.master, "topic");
            request.category = json::nonBlankText(json::at(item.master, "category"));
            request.imageStyle = json::nonBlankText(json::at(item.master, "image_style"));
            request.language = masterText(item.master, "language");
            request.generateText = true;
        }
        request.category = categoryForLanguage(request.category, request.language, item.language);
        request.language = item.language;
        // A voice belongs to its language; the pipeline picks the new language's own.
        request.voiceId.reset();
        request.cardCount = item.cardCount;
        request.generateImages = false;
        request.batchImageMode = false;
        request.generateAudio = audio;
        if (request.topic.isEmpty()) continue;

        const DeckGenerationResult result = co_await generateVariant(ctx, request, i + 1, total);
        DeckDraft deck = result.deck;
        deck.visibility = DeckVisibility::Public;
        const QString owner = item.deck && item.deck->ownerId ? *item.deck->ownerId : job.userId;
        step(*ctx, i + 1, total, QStringLiteral("%1 · %2: publishing").arg(item.language, request.topic));
        const DeckUploadResult uploaded = co_await m_decks->uploadDeck(deck);
        Json link = ownerRow(owner);
        link["master_id"] = masterId;
        co_await m_client.from(ApiConfig::supabaseDecksTable()).update(link).eq(QStringLiteral("id"), uploaded.id).execute();
        queuePreview(uploaded.id, owner);
        throwIfCanceled(*ctx);
    }
}

QCoro::Task<> JobRunner::regenerateMasterLanguages(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const QStringList targets = languageTargets(json::at(job.request, "language_targets"));
    if (targets.isEmpty()) throw JobFailure(QStringLiteral("The job names no target languages."));
    const qint64 limit = boundedLimit(job.request, 200, 2000);
    const bool audio = flag(job.request, "generate_audio").value_or(false);
    const bool includeGrammar = flag(job.request, "include_grammar").value_or(false);
    const bool autoOverride = flag(job.request, "auto_override").value_or(false);
    QSet<QString> wanted;
    for (const QString& language : targets) wanted.insert(folded(language));

    const Json masters = co_await loadMasters(m_client, limit);
    GrammarRules grammar;
    if (includeGrammar) grammar = co_await loadGrammarRules(m_client);
    QList<VariantWork> work;
    if (masters.is_array())
        for (const Json& master : masters) {
            throwIfCanceled(*ctx);
            const bool isGrammar = isGrammarMaster(master);
            if (isGrammar && !includeGrammar) continue;
            const QString domain = masterText(master, "domain");
            const QString topic = masterText(master, "topic");
            const QString masterId = masterText(master, "id");
            const auto variants = co_await loadVariants(m_client, masterId);
            for (const auto& v : variants) {
                const QString language = v.first.language;
                if (!wanted.contains(folded(language))) continue;
                if (isGrammar) {
                    if (grammar.excludes(language, domain, topic)) continue;
                    if (!grammar.supports(language, domain)) {
                        // Blocked rather than rebuilt: the topic is excluded for that language.
                        if (autoOverride) {
                            const Json exclusion = grammarExclusion(master, language);
                            co_await m_client.from(ApiConfig::supabaseGrammarTopicOverridesTable())
                                .upsert(exclusion, QStringLiteral("language,skill,domain,topic"))
                                .execute();
                        }
                        continue;
                    }
                }
                work.append(variantWork(master, language, v.first, variantCardCount(master, v.first, v.second)));
            }
        }

    const qint64 total = work.size();
    if (total == 0) step(*ctx, 1, 1, QStringLiteral("No variants in these languages"));
    for (qint64 i = 0; i < total; ++i) {
        const VariantWork& item = work[i];
        DeckRequest request = requestFromDeck(*item.deck);
        request.cardCount = item.cardCount;
        request.generateImages = false;
        request.batchImageMode = false;
        request.generateAudio = audio;
        const DeckGenerationResult result = co_await generateVariant(ctx, request, i + 1, total);
        // The deck keeps its row, owner and master; its cards are replaced.
        DeckDraft deck = *item.deck;
        deck.cards = result.deck.cards;
        deck.generationSettings = result.deck.generationSettings;
        deck.promptLog = result.deck.promptLog;
        step(*ctx, i + 1, total, QStringLiteral("%1 · %2: publishing").arg(item.language, request.topic));
        co_await m_decks->syncDeck(deck);
        throwIfCanceled(*ctx);
    }
}
