// Deck jobs: a new catalogue deck from a request, more cards for a deck that exists, and a
// deck's preview picture.

#include "job_runner.h"
#include "job_support.h"

#include "services/api_config.h"
#include "services/deck_generation_steps.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"

using namespace jobwork;

namespace {

Json previewRow(const QString& deckId, const QString& imagePath) {
    Json row = Json::object();
    row["deck_id"] = deckId;
    row["image_path"] = imagePath;
    return row;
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

QCoro::Task<QString> JobRunner::generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job, DeckGenerationJob asked) {
    const DeckRequest request = asked.request;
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

QCoro::Task<QString> JobRunner::expandDeck(std::shared_ptr<Context> ctx, ClaimedJob job, DeckExpansionJob asked) {
    const QString deckId = asked.deckId;
    if (deckId.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no deck."));
    DeckDraft deck = co_await m_decks->fetchDeckById(deckId);
    throwIfCanceled(*ctx);

    const qint64 add = asked.cardsToAdd(deck.displayCardCount());
    if (add <= 0) throw JobFailure(QStringLiteral("The job asks for no new cards."));
    // The deck's own settings, with whatever the request says on top.
    const DeckRequest request = asked.requestFor(deck, add);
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

QCoro::Task<QString> JobRunner::renderPreview(std::shared_ptr<Context> ctx, DeckPreviewJob job) {
    const QString deckId = job.deckId;
    if (deckId.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no deck."));
    const bool force = job.force;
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
        const QString topic = json::nonBlankText(json::at(deck, "topic")).value_or(QStringLiteral("flashcards"));
        // Named arguments: GCC 12 may destroy a temporary of an awaited call twice.
        const QString prompt = QStringLiteral("A cover picture for a flashcard deck about %1. No text.").arg(topic);
        const std::optional<QString> style = json::nonBlankText(json::at(deck, "image_style"));
        bytes = co_await generation.openAi().generateImage(prompt, style);
    }
    throwIfCanceled(*ctx);
    step(*ctx, 3, 3, QStringLiteral("Saving preview"));
    const QString path = previewPath(deckId);
    co_await m_client.storage(ApiConfig::supabaseImagesBucket()).upload(path, bytes, QStringLiteral("image/png"));
    co_await m_client.from(previews).upsert(previewRow(deckId, path), QStringLiteral("deck_id")).execute();
    co_return deckId;
}
