// Deck jobs: a new catalogue deck from a request, more cards for a deck that exists, and a
// deck's preview picture.

#include "job_runner.h"
#include "job_support.h"
#include "storage_names.h"

#include "services/api_config.h"
#include "services/deck_generation_steps.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QDebug>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <functional>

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

// The cards of `extended` that `deck` does not have, in their order.
QList<FlashcardDraft> newCards(const DeckDraft& deck, const DeckDraft& extended) {
    QSet<QString> had;
    for (const FlashcardDraft& card : deck.cards) had.insert(card.id);
    QList<FlashcardDraft> added;
    for (const FlashcardDraft& card : extended.cards)
        if (!had.contains(card.id)) added.append(card);
    return added;
}

// The deck row the job made, with its cards (they go with it) and the files under its folder
// (the database removes them with the row). Nothing else is read from the deck to be removed:
// its owner may have added rows naming other files meanwhile, and those are not the job's.
QCoro::Task<> removeNewDeck(SupabaseClient& client, QString deckId) {
    co_await client.from(ApiConfig::supabaseDecksTable()).deleteRows().eq(QStringLiteral("id"), deckId).execute();
}

// The deck's row under the id its job recorded.
QCoro::Task<> insertDeck(SupabaseClient& client, QString deckId, DeckDraft deck, QString ownerId) {
    Json row = SupabaseDeckService::buildDeckPayload(deck, SupabaseDeckService::estimateDeckBytes(deck), ownerId, DeckSchemaSupport{});
    row["id"] = deckId;
    co_await client.from(ApiConfig::supabaseDecksTable()).insert(row).execute();
}

// A card's picture and speech, then the rows of `cards` from position `first` on. A row is written
// only once its files are, so a card that is present is whole. The files are named for the claim
// that uploads them (`claimToken`); `pause` is called before and after the first upload.
QCoro::Task<> insertCards(SupabaseClient& client, QString deckId, QList<FlashcardDraft> cards, qint64 first, QString claimToken,
                          std::function<void(const char*)> pause) {
    QList<Json> rows;
    bool uploaded = false;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const FlashcardDraft& card = cards[i];
        std::optional<QString> image;
        std::optional<QString> audio;
        if (card.imageBytes && !card.imageBytes->isEmpty()) {
            const QString path = storagenames::cardImagePath(deckId, card.id, claimToken);
            const QString type = QStringLiteral("image/png");
            if (!uploaded) pause("uploading");
            co_await client.storage(ApiConfig::supabaseImagesBucket()).upload(path, *card.imageBytes, type);
            if (!uploaded) pause("uploaded");
            uploaded = true;
            image = path;
        }
        if (card.audioBytes && !card.audioBytes->isEmpty()) {
            const QString path = storagenames::cardAudioPath(deckId, card.id, claimToken);
            const QString type = QStringLiteral("audio/mpeg");
            co_await client.storage(ApiConfig::supabaseAudioBucket()).upload(path, *card.audioBytes, type);
            audio = path;
        }
        rows.append(SupabaseDeckService::buildCardRow(deckId, card, first + i, image, audio));
    }
    for (qsizetype start = 0; start < rows.size(); start += SupabaseDeckService::kCardInsertChunk) {
        Json chunk = Json::array();
        for (qsizetype i = start; i < std::min<qsizetype>(rows.size(), start + SupabaseDeckService::kCardInsertChunk); ++i)
            chunk.push_back(rows[i]);
        co_await client.from(ApiConfig::supabaseDeckCardsTable()).insert(chunk).execute();
    }
}

// The position after the deck's last card.
QCoro::Task<qint64> nextCardIndex(SupabaseClient& client, QString deckId) {
    const Json rows = co_await client.from(ApiConfig::supabaseDeckCardsTable())
                          .select(QStringLiteral("card_index"))
                          .eq(QStringLiteral("deck_id"), deckId)
                          .order(QStringLiteral("card_index"), false)
                          .limit(1)
                          .execute();
    if (!rows.is_array() || rows.empty()) co_return 0;
    co_return json::integer(json::at(rows[0], "card_index")).value_or(-1) + 1;
}

// The deck's card count as its cards stand now (a mirrored deck counts each pair once).
QCoro::Task<> recountCards(SupabaseClient& client, QString deckId) {
    const Json deck = co_await client.from(ApiConfig::supabaseDecksTable())
                          .select(QStringLiteral("generation_settings"))
                          .eq(QStringLiteral("id"), deckId)
                          .maybeSingle()
                          .execute();
    if (!deck.is_object()) co_return;
    const Json cards = co_await client.from(ApiConfig::supabaseDeckCardsTable())
                           .select(QStringLiteral("card_id"))
                           .eq(QStringLiteral("deck_id"), deckId)
                           .execute();
    DeckDraft counted;
    counted.generationSettings = DeckGenerationSettings::fromJson(json::at(deck, "generation_settings"));
    counted.cards.resize(cards.is_array() ? qsizetype(cards.size()) : 0);
    Json values = Json::object();
    values["card_count"] = counted.displayCardCount();
    co_await client.from(ApiConfig::supabaseDecksTable()).update(values).eq(QStringLiteral("id"), deckId).execute();
}

// The rows of the cards `cardIds` and their files.
QCoro::Task<> deleteCards(SupabaseClient& client, QString deckId, QStringList cardIds) {
    for (qsizetype start = 0; start < cardIds.size(); start += 100) {
        const QStringList chunk = cardIds.mid(start, 100);
        co_await client.from(ApiConfig::supabaseDeckCardsTable())
            .deleteRows()
            .eq(QStringLiteral("deck_id"), deckId)
            .in(QStringLiteral("card_id"), chunk)
            .execute();
    }
}

// The files the cards `cardIds` of a deck were given under the claim `claimToken` (whether or not
// they were written), but none that a card row of the deck names.
QCoro::Task<> removeCardFiles(SupabaseClient& client, QString deckId, QStringList cardIds, QString claimToken) {
    Json names = Json::array();
    for (const QString& id : cardIds) {
        names.push_back(storagenames::cardImagePath(deckId, id, claimToken));
        names.push_back(storagenames::cardAudioPath(deckId, id, claimToken));
    }
    try {
        for (qsizetype start = 0; start < qsizetype(names.size()); start += 200) {
            Json chunk = Json::array();
            for (qsizetype i = start; i < std::min<qsizetype>(qsizetype(names.size()), start + 200); ++i) chunk.push_back(names[i]);
            Json args = Json::object();
            args["deck_id"] = deckId;
            args["names"] = chunk;
            co_await client.rpc(QStringLiteral("remove_unnamed_card_files"), args);
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "files of removed cards of deck" << deckId << "stay:" << failureText(e);
    }
}

}  // namespace

QCoro::Task<QString> JobRunner::generateDeck(std::shared_ptr<Context> ctx, ClaimedJob job, DeckGenerationJob asked) {
    const DeckRequest request = asked.request;
    if (request.topic.isEmpty()) throw JobFailure(QStringLiteral("The job's request names no topic."));
    // A deck of no cards would be priced at nothing, whatever the text model then makes.
    if (request.cardCount < 1) throw JobFailure(QStringLiteral("The job asks for no cards."));
    if (const auto refused = m_queue.sizeRefusal(job.id, request.cardCount, batchGrid(request))) throw JobFailure(*refused);
    charge(job, request);
    pauseAt("charged");
    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.generateDeck(request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    ctx->warnings = result.warnings;
    DeckDraft deck = result.deck;
    deck.visibility = DeckVisibility::Public;
    deck.ownerId = job.userId;
    // The deck's id is chosen here and recorded with its cards' before anything is written, so a
    // worker that takes the job over finds exactly this deck.
    PublishPlan plan;
    plan.deckId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    plan.newDeck = true;
    plan.claimToken = job.claimToken;
    for (const FlashcardDraft& card : deck.cards) plan.cardIds << card.id;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    pauseAt("drafted");
    beginPublishing(*ctx, job, steps.totalSteps, plan);
    pauseAt("marked");
    std::optional<QString> failed;
    bool transient = false;
    try {
        // Written by the service role, owned by whoever queued it.
        co_await insertDeck(m_client, plan.deckId, deck, job.userId);
        pauseAt("deck");
        co_await insertCards(m_client, plan.deckId, deck.cards, 0, job.claimToken, [this](const char* point) { pauseAt(point); });
        pauseAt("cards");
    } catch (const std::exception& e) {
        failed = failureText(e);
        transient = isTransientGatewayFailure(e);
    }
    // Taken over meanwhile: what this claim wrote is the next claim's to finish or remove, and
    // nothing more it tries is taken.
    if (failed && !m_queue.holds(job.id)) throw JobCanceled{};
    if (failed) {
        // Not published after all: the half-made deck goes again, and the charge with it.
        co_await unpublish(ctx, job, plan);
        throw JobFailure(*failed, transient);
    }
    ctx->written = true;
    queuePreview(plan.deckId, job.userId);
    co_return plan.deckId;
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
    pauseAt("charged");

    DeckGenerationService& generation = ctx->newPipeline(m_domains);
    Context& c = *ctx;
    const DeckGenerationResult result =
        co_await generation.extendDeck(deck, request, [this, &c](const GenerationProgress& p) { report(c, p); });
    throwIfCanceled(*ctx);
    ctx->warnings = result.warnings;
    // Only the new cards are written, after whatever the deck holds by then: the owner may have
    // added or edited cards while the job ran, and those stay as she left them.
    const QList<FlashcardDraft> added = newCards(deck, result.deck);
    PublishPlan plan;
    plan.deckId = deckId;
    plan.claimToken = job.claimToken;
    for (const FlashcardDraft& card : added) plan.cardIds << card.id;
    const DeckGenerationService::StepData steps = DeckGenerationService::buildStepData(request);
    pauseAt("drafted");
    beginPublishing(*ctx, job, steps.totalSteps, plan);
    pauseAt("marked");
    std::optional<QString> failed;
    bool transient = false;
    try {
        const qint64 first = co_await nextCardIndex(m_client, deckId);
        co_await insertCards(m_client, deckId, added, first, job.claimToken, [this](const char* point) { pauseAt(point); });
        pauseAt("cards");
        co_await recountCards(m_client, deckId);
        pauseAt("counted");
    } catch (const std::exception& e) {
        failed = failureText(e);
        transient = isTransientGatewayFailure(e);
    }
    // Taken over meanwhile: what this claim wrote is the next claim's to finish or remove, and
    // nothing more it tries is taken.
    if (failed && !m_queue.holds(job.id)) throw JobCanceled{};
    if (failed) {
        // Not published after all: the cards it added go again, and the charge with them.
        co_await unpublish(ctx, job, plan);
        throw JobFailure(*failed, transient);
    }
    ctx->written = true;
    queuePreview(deckId, job.userId);
    co_return deckId;
}

QCoro::Task<std::optional<QString>> JobRunner::resumePublish(std::shared_ptr<Context> ctx, ClaimedJob job) {
    const std::optional<PublishRecord> record = m_queue.publishRecord(job.id);
    if (!record) co_return std::nullopt;
    // The mark stands: the job cannot be canceled until what it wrote is finished or removed.
    ctx->committed = true;
    step(*ctx, 1, 1, QStringLiteral("Publishing deck"));
    const PublishPlan plan = record->plan;
    if (record->complete()) {
        qInfo().noquote() << "job" << job.id << "finishes the publish of deck" << plan.deckId << "it began before";
        if (!plan.newDeck) co_await recountCards(m_client, plan.deckId);
        ctx->written = true;
        queuePreview(plan.deckId, job.userId);
        co_return plan.deckId;
    }
    qInfo().noquote() << "job" << job.id << "removes the part of deck" << plan.deckId << "it wrote before, and starts over";
    co_await unpublish(ctx, job, plan);
    if (ctx->written) throw JobFailure(QStringLiteral("The job was interrupted while publishing, and what it wrote could not be removed."));
    ctx->committed = false;
    co_return std::nullopt;
}

QCoro::Task<> JobRunner::unpublish(std::shared_ptr<Context> ctx, ClaimedJob job, PublishPlan plan) {
    std::optional<QString> failed;
    try {
        if (plan.newDeck) {
            co_await removeNewDeck(m_client, plan.deckId);
        } else {
            co_await deleteCards(m_client, plan.deckId, plan.cardIds);
            co_await recountCards(m_client, plan.deckId);
        }
    } catch (const std::exception& e) {
        failed = failureText(e);
    }
    // The job's writes are gone: the mark is lifted, so its charge can go back.
    if (!failed && !m_queue.endPublish(job.id)) failed = QStringLiteral("the job is no longer this worker's");
    if (failed) {
        ctx->written = true;
        ctx->publishStands = true;
        qWarning().noquote() << "deck" << plan.deckId << "keeps what job" << job.id << "wrote:" << *failed;
        co_return;
    }
    // Files of cards whose rows were never written (or are removed now), under the names of the
    // claim that uploaded them; one that a row still names stays.
    co_await removeCardFiles(m_client, plan.deckId, plan.cardIds, plan.claimToken);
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
        // Drawn at the service's cost: only on the stored rights of the job's user or the deck's
        // publisher, never on anything the deck's writer chose.
        if (const auto refused = m_queue.previewDrawingRefusal(ctx->jobId)) throw JobFailure(*refused);
        DeckGenerationService& generation = ctx->newPipeline(m_domains);
        const QString topic = json::nonBlankText(json::at(deck, "topic")).value_or(QStringLiteral("flashcards"));
        // Named arguments: GCC 12 may destroy a temporary of an awaited call twice.
        const QString prompt = QStringLiteral("A cover picture for a flashcard deck about %1. No text.").arg(topic);
        const std::optional<QString> style = json::nonBlankText(json::at(deck, "image_style"));
        bytes = co_await generation.openAi().generateImage(prompt, style);
    }
    throwIfCanceled(*ctx);
    step(*ctx, 3, 3, QStringLiteral("Saving preview"));
    const QString path = storagenames::previewPath(deckId);
    co_await m_client.storage(ApiConfig::supabaseImagesBucket()).upload(path, bytes, QStringLiteral("image/png"));
    co_await m_client.from(previews).upsert(previewRow(deckId, path), QStringLiteral("deck_id")).execute();
    co_return deckId;
}
