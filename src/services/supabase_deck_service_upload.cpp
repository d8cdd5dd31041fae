// The write side of the catalogue: uploading a local deck with its cards and media, bringing an
// uploaded deck up to date by card ids, and replacing card images.

#include "services/supabase_deck_service.h"

#include "services/api_config.h"
#include "services/supabase_deck_service_core.h"

#include <QHash>
#include <QSet>

namespace {

std::optional<QString> textOf(const Json& row, std::string_view key) { return json::text(json::at(row, key)); }

bool isBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

// The answer of a single-row read that found no row.
bool isNoRowFailure(const PostgrestError& e) { return e.code() == QLatin1String("PGRST116") && e.httpStatus() == 406; }

// An empty list becomes null, not an empty array, so a card without ruby has one stored form.
Json rubyOrNull(const QList<RubySegment>& segments) {
    if (segments.isEmpty()) return nullptr;
    Json list = Json::array();
    for (const RubySegment& segment : segments) list.push_back(segment.toJson());
    return list;
}

// Returns the path only after the upload has finished. A card row built from the result therefore
// names a file that was stored, or null when there were no bytes; a failed upload throws before a
// row is built.
QCoro::Task<std::optional<QString>> uploadMedia(std::shared_ptr<DeckCatalogueCore> core, QString bucket, QString path,
                                                std::optional<QByteArray> bytes, QString contentType) {
    if (!bytes || bytes->isEmpty()) co_return std::nullopt;
    co_await core->configured().storage(bucket).upload(path, *bytes, contentType);
    co_return path;
}

// Not a coroutine itself: it hands on the task of uploadMedia, whose by-value parameters own the
// data, so nothing here has to outlive the call. The path and the content type both say PNG,
// whatever the bytes hold.
QCoro::Task<std::optional<QString>> uploadImage(std::shared_ptr<DeckCatalogueCore> core, QString deckId, QString cardId,
                                                std::optional<QByteArray> bytes) {
    return uploadMedia(std::move(core), ApiConfig::supabaseImagesBucket(), SupabaseDeckService::imagePath(deckId, cardId),
                       std::move(bytes), QStringLiteral("image/png"));
}

QCoro::Task<std::optional<QString>> uploadAudio(std::shared_ptr<DeckCatalogueCore> core, QString deckId, QString cardId,
                                                std::optional<QByteArray> bytes) {
    return uploadMedia(std::move(core), ApiConfig::supabaseAudioBucket(), SupabaseDeckService::audioPath(deckId, cardId),
                       std::move(bytes), QStringLiteral("audio/mpeg"));
}

// Uploads the media of `cards` and answers their insert rows, positioned within `allCards`.
QCoro::Task<QList<Json>> buildCardRows(std::shared_ptr<DeckCatalogueCore> core, QString deckId,
                                       QList<FlashcardDraft> cards, QList<FlashcardDraft> allCards) {
    // Positions come from the whole deck because the cards to insert may be only a part of it.
    // With deck [a, b, c] and only c new, its index has to be 2, not 0. If an id occurs twice, the
    // later position wins.
    QHash<QString, qint64> positions;
    for (qsizetype i = 0; i < allCards.size(); ++i) positions.insert(allCards[i].id, i);
    QList<Json> rows;
    for (const FlashcardDraft& card : cards) {
        // Media are uploaded one file at a time and before their rows are inserted, so the rows
        // can carry the final paths from the start.
        const auto image = co_await uploadImage(core, deckId, card.id, card.imageBytes);
        const auto audio = co_await uploadAudio(core, deckId, card.id, card.audioBytes);
        rows.append(SupabaseDeckService::buildCardRow(deckId, card, positions.value(card.id), image, audio));
    }
    co_return rows;
}

QCoro::Task<> insertCardRows(std::shared_ptr<DeckCatalogueCore> core, QList<Json> rows) {
    // Sends the rows in blocks; with a block size of 100, 250 rows go as 100, 100 and 50. Each
    // block is a request of its own, so if a later one fails, the earlier ones remain stored.
    for (qsizetype start = 0; start < rows.size(); start += SupabaseDeckService::kCardInsertChunk) {
        Json chunk = Json::array();
        for (qsizetype i = start; i < std::min<qsizetype>(rows.size(), start + SupabaseDeckService::kCardInsertChunk); ++i)
            chunk.push_back(rows[i]);
        co_await core->configured().from(core->cardsTable()).insert(chunk).execute();
    }
}

QCoro::Task<> insertNewCards(std::shared_ptr<DeckCatalogueCore> core, DeckDraft deck, QString deckId) {
    if (deck.cards.isEmpty()) co_return;
    // Kept in a local: a coroutine's result used directly as another's argument is destroyed twice by GCC 12.
    QList<Json> rows = co_await buildCardRows(core, deckId, deck.cards, deck.cards);
    co_await insertCardRows(core, std::move(rows));
}

QCoro::Task<QString> createDeck(std::shared_ptr<DeckCatalogueCore> core, DeckDraft deck, qint64 byteEstimate,
                                std::optional<QString> userId) {
    // The deck is captured by reference to avoid copying its media for the action. It is a
    // parameter held in this coroutine's frame, which stays alive while the action is awaited
    // below.
    const auto attempt = [core, &deck, byteEstimate, userId](DeckSchemaSupport s) -> QCoro::Task<Json> {
        // The payload is built anew for each try, so a column found missing is left out the next
        // time. The refused insert stored nothing, which is why a retry does not create a second
        // deck.
        co_return co_await core->configured()
            .from(core->decksTable())
            .insert(SupabaseDeckService::buildDeckPayload(deck, byteEstimate, userId, s))
            .select(QStringLiteral("id"))
            .single()
            .execute();
    };
    const Json row = co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
    const auto id = textOf(row, "id");
    // The id goes into the card rows and media paths that follow, so an empty one has to stop the
    // upload here.
    if (!id || id->isEmpty()) throw SupabaseError(QStringLiteral("Supabase did not return a deck id."));
    co_return *id;
}

// Reads what a sync or delete needs to know about the stored cards. A schema without
// master_card_id is handled here by a second query, not by runWithSchemaRetry.
QCoro::Task<QList<SupabaseDeckService::RemoteCardMeta>> fetchCardMeta(std::shared_ptr<DeckCatalogueCore> core, QString deckId) {
    Json rows;
    try {
        rows = co_await core->configured()
                   .from(core->cardsTable())
                   .select(QStringLiteral("card_id, image_path, audio_path, master_card_id"))
                   .eq(QStringLiteral("deck_id"), deckId)
                   .execute();
    } catch (const PostgrestError& error) {
        if (!SupabaseDeckService::isMissingColumnMessage(error.message(), QStringLiteral("master_card_id"))) throw;
        // The null only signals that the shorter query is needed. That query stands after the try
        // block because C++ does not allow co_await inside a catch handler.
        rows = Json();
    }
    if (rows.is_null()) {
        // Without the column the metadata has no master card ids, and removableImagePaths then
        // recognises shared images by their path prefix alone.
        rows = co_await core->configured()
                   .from(core->cardsTable())
                   .select(QStringLiteral("card_id, image_path, audio_path"))
                   .eq(QStringLiteral("deck_id"), deckId)
                   .execute();
    }
    QList<SupabaseDeckService::RemoteCardMeta> list;
    if (!rows.is_array()) co_return list;
    for (const Json& row : rows) {
        auto meta = SupabaseDeckService::parseCardMeta(row);
        // Rows without a card id are dropped; diffCards could not match them to a local card and
        // would report them as removed.
        if (!meta.cardId.isEmpty()) list.append(std::move(meta));
    }
    co_return list;
}

// Called only after uploadDeck has stored a new deck and its cards; syncDeck does not queue a
// preview. The job is queued for a user, so without a signed-in one nothing is done.
QCoro::Task<> queueDeckPreview(std::shared_ptr<DeckCatalogueCore> core, QString deckId, std::optional<QString> userId) {
    if (!userId || userId->isEmpty()) co_return;
    try {
        Json request = Json::object();
        request["deck_id"] = deckId;
        co_await core->jobs.enqueueJob(request, *userId, deckId, QStringLiteral("deck_preview"));
    } catch (const std::exception&) {
        // A missing preview is made later on demand; the upload stands without it.
    }
}

}  // namespace

// Shared with the delete operations (edits file).
QCoro::Task<QList<SupabaseDeckService::RemoteCardMeta>> deckCatalogueFetchCardMeta(std::shared_ptr<DeckCatalogueCore> core,
                                                                                   QString deckId) {
    return fetchCardMeta(std::move(core), std::move(deckId));
}

// Removes only files, not rows. Both callers run it before deleting the card rows, so if a removal
// fails, the rows still hold the paths for another try.
QCoro::Task<> deckCatalogueDeleteCardAssets(std::shared_ptr<DeckCatalogueCore> core,
                                            QList<SupabaseDeckService::RemoteCardMeta> cards) {
    const QStringList images = SupabaseDeckService::removableImagePaths(cards);
    const QStringList audio = SupabaseDeckService::removableAudioPaths(cards);
    // The paths travel in the request body, so each bucket takes one request.
    if (!images.isEmpty()) co_await core->configured().storage(ApiConfig::supabaseImagesBucket()).remove(images);
    if (!audio.isEmpty()) co_await core->configured().storage(ApiConfig::supabaseAudioBucket()).remove(audio);
}

// Pure pieces ----------------------------------------------------------------------------------

qint64 SupabaseDeckService::estimateDeckBytes(const DeckDraft& deck) {
    qint64 total = estimateDeckBaseBytes(deck);
    for (const FlashcardDraft& card : deck.cards) {
        total += stringBytes(card.question) + stringBytes(card.answer) + stringBytes(card.imagePrompt) +
                 stringBytes(card.audioText);
        total += card.imageBytes ? card.imageBytes->size() : 0;
        total += card.audioBytes ? card.audioBytes->size() : 0;
    }
    return total;
}

// Serves both the insert and the update of a deck row, which makes null and absence differ. Focus,
// image style and voice are written as null when unset, so an update clears them. The columns
// guarded by a schema flag are left out when unavailable, and a blank answer language, blank
// format rules or an absent category are left out too, so an update keeps the stored values.
Json SupabaseDeckService::buildDeckPayload(const DeckDraft& deck, qint64 byteEstimate, const std::optional<QString>& userId,
                                           const DeckSchemaSupport& support) {
    Json row = Json::object();
    row["topic"] = deck.topic;
    row["difficulty"] = deck.difficulty;
    row["focus"] = json::orNull(deck.focus);
    row["image_style"] = json::orNull(deck.imageStyle);
    row["language"] = deck.language;
    row["voice_id"] = json::orNull(deck.voiceId);
    row["card_count"] = deck.displayCardCount();
    row["generation_settings"] = deck.generationSettings ? deck.generationSettings->toJson() : Json(nullptr);
    if (support.answerLanguage && !isBlank(deck.answerLanguage)) row["answer_language"] = *deck.answerLanguage;
    if (support.formatRules && !isBlank(deck.formatRules)) row["format_rules"] = *deck.formatRules;
    if (support.byteSize) row["byte_size"] = byteEstimate;
    if (support.category && deck.category) row["category"] = *deck.category;
    // The owner goes into one column only, owner_id if the schema has it, else user_id. Without a
    // signed-in user neither is sent, so an update does not overwrite the stored owner with null.
    const bool signedIn = userId && !userId->isEmpty();
    if (signedIn && support.ownerId)
        row["owner_id"] = *userId;
    else if (signedIn && support.userId)
        row["user_id"] = *userId;
    if (support.visibility) row["visibility"] = toString(deck.visibility);
    if (support.sourceDeckId && deck.sourceDeckId) row["source_deck_id"] = *deck.sourceDeckId;
    return row;
}

// The deck id and card id together identify the row; the upserts in syncDeck and updateCardImages
// use this pair as their conflict key.
Json SupabaseDeckService::buildCardRow(const QString& deckId, const FlashcardDraft& card, qint64 cardIndex,
                                       const std::optional<QString>& imagePath, const std::optional<QString>& audioPath) {
    Json row = Json::object();
    row["deck_id"] = deckId;
    row["card_id"] = card.id;
    row["card_index"] = cardIndex;
    row["question"] = card.question;
    row["question_ruby"] = rubyOrNull(card.questionRuby);
    row["question_reading"] = json::orNull(card.questionReading);
    row["answer"] = card.answer;
    row["answer_ruby"] = rubyOrNull(card.answerRuby);
    row["answer_reading"] = json::orNull(card.answerReading);
    row["image_prompt"] = card.imagePrompt;
    row["audio_text"] = card.audioText;
    row["image_path"] = json::orNull(imagePath);
    row["audio_path"] = json::orNull(audioPath);
    return row;
}

// Rows for refreshing the text and order of the cards. The index is the place in the list, so
// moving a card to the front gives it index 0 and shifts the others.
Json SupabaseDeckService::buildCardUpdateRows(const QString& deckId, const QList<FlashcardDraft>& cards) {
    Json rows = Json::array();
    for (qsizetype i = 0; i < cards.size(); ++i) {
        Json row = buildCardRow(deckId, cards[i], i, std::nullopt, std::nullopt);
        // The path keys are erased, not left null, because a null would overwrite the stored path.
        // Without the keys, the upsert leaves the media of existing cards alone.
        row.erase("image_path");
        row.erase("audio_path");
        rows.push_back(std::move(row));
    }
    return rows;
}

// Keeps ASCII letters, digits, "_" and "-" and drops the rest, so an id cannot add folders or a
// second extension to a storage path. "a/b 1" becomes "ab1", and an id with nothing left, such as
// "日本", becomes "card".
QString SupabaseDeckService::safeCardId(const QString& cardId) {
    QString safe;
    for (const QChar c : cardId) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-')
            safe.append(c);
    }
    return safe.isEmpty() ? QStringLiteral("card") : safe;
}

// Deck "d1" and card "a/b" give decks/d1/card_ab.png. The path depends only on the two ids, so a
// new image for the same card goes to the same place.
QString SupabaseDeckService::imagePath(const QString& deckId, const QString& cardId) {
    return QStringLiteral("decks/") + deckId + QStringLiteral("/card_") + safeCardId(cardId) + QStringLiteral(".png");
}

QString SupabaseDeckService::audioPath(const QString& deckId, const QString& cardId) {
    return QStringLiteral("decks/") + deckId + QStringLiteral("/card_") + safeCardId(cardId) + QStringLiteral(".mp3");
}

// Compares by id only. With remote [a, b] and local [b, c], a is removed and c is added, while b
// appears in neither list even if its text changed; syncDeck covers such changes with its update
// rows. Both lists keep their input order.
SupabaseDeckService::CardDiff SupabaseDeckService::diffCards(const QList<RemoteCardMeta>& remote,
                                                             const QList<FlashcardDraft>& local) {
    QSet<QString> localIds;
    for (const FlashcardDraft& card : local) localIds.insert(card.id);
    QSet<QString> remoteIds;
    for (const RemoteCardMeta& meta : remote) remoteIds.insert(meta.cardId);
    CardDiff diff;
    for (const RemoteCardMeta& meta : remote)
        if (!localIds.contains(meta.cardId)) diff.removed.append(meta);
    for (const FlashcardDraft& card : local)
        if (!remoteIds.contains(card.id)) diff.added.append(card);
    return diff;
}

SupabaseDeckService::RemoteCardMeta SupabaseDeckService::parseCardMeta(const Json& row) {
    RemoteCardMeta meta;
    meta.cardId = textOf(row, "card_id").value_or(QString());
    meta.imagePath = textOf(row, "image_path");
    meta.audioPath = textOf(row, "audio_path");
    meta.masterCardId = textOf(row, "master_card_id");
    return meta;
}

// Leaves out images that belong to a master, since other decks may show them. A card is recognised
// by its master card id or by the "masters/" prefix of its path; the prefix still works when the
// schema has no master_card_id column.
QStringList SupabaseDeckService::removableImagePaths(const QList<RemoteCardMeta>& cards) {
    QStringList paths;
    for (const RemoteCardMeta& card : cards) {
        if (card.masterCardId && !card.masterCardId->isEmpty()) continue;
        if (!card.imagePath || card.imagePath->isEmpty() || card.imagePath->startsWith(QStringLiteral("masters/"))) continue;
        paths.append(*card.imagePath);
    }
    return paths;
}

QStringList SupabaseDeckService::removableAudioPaths(const QList<RemoteCardMeta>& cards) {
    QStringList paths;
    for (const RemoteCardMeta& card : cards)
        if (card.audioPath && !card.audioPath->isEmpty()) paths.append(*card.audioPath);
    return paths;
}

// Operations -----------------------------------------------------------------------------------

QCoro::Task<DeckUploadResult> SupabaseDeckService::uploadDeck(DeckDraft deck) {
    auto core = m_core;
    core->configured();
    if (deck.remoteId && !deck.remoteId->isEmpty()) {
        const DeckSyncResult synced = co_await syncDeck(std::move(deck));
        DeckUploadResult fromSync;
        fromSync.id = synced.remoteId;
        fromSync.ownerId = synced.ownerId;
        co_return fromSync;
    }
    const qint64 estimate = estimateDeckBytes(deck);
    const auto userId = core->currentUserId();
    const QString id = co_await createDeck(core, deck, estimate, userId);
    co_await insertNewCards(core, deck, id);
    // Comes last and swallows its own failures, so the result below is returned whether or not the
    // preview could be queued.
    co_await queueDeckPreview(core, id, userId);
    DeckUploadResult result;
    result.id = id;
    result.ownerId = userId;
    co_return result;
}

// Brings the stored deck to the local state in a fixed order: removed cards go, new cards are
// inserted with their media, the cards' texts and positions are written, and the deck row follows.
// If the stored deck no longer exists, a new one is created and the result carries its id, which
// differs from the one passed in.
QCoro::Task<DeckSyncResult> SupabaseDeckService::syncDeck(DeckDraft deck) {
    auto core = m_core;
    core->configured();
    const qint64 estimate = estimateDeckBytes(deck);
    const auto userId = core->currentUserId();
    const qint64 cardCount = deck.displayCardCount();

    bool exists = false;
    if (deck.remoteId && !deck.remoteId->isEmpty()) {
        // Only a definite "no such row" makes a new catalogue deck; any other failure (a time-out,
        // a refused connection) fails the sync, or a deck that is still there would be orphaned by
        // a second upload.
        try {
            co_await core->configured()
                .from(core->decksTable())
                .select(QStringLiteral("id"))
                .eq(QStringLiteral("id"), *deck.remoteId)
                .single()
                .execute();
            exists = true;
        } catch (const PostgrestError& e) {
            // PostgREST answers a single-row read that matches nothing with this error, so the
            // missing deck shows up as an exception and not as an empty result.
            if (!isNoRowFailure(e)) throw;
        }
    }

    DeckSyncResult result;
    result.cardCount = cardCount;
    result.ownerId = userId;
    result.visibility = deck.visibility;
    result.sourceDeckId = deck.sourceDeckId;

    if (!exists) {
        // The old remote id is not reused. Callers have to keep the id from the result, or the
        // next sync would again find no row and create another deck.
        result.remoteId = co_await createDeck(core, deck, estimate, userId);
        co_await insertNewCards(core, deck, result.remoteId);
        result.added = deck.cards.size();
        co_return result;
    }

    const QString deckId = *deck.remoteId;
    const QList<RemoteCardMeta> remote = co_await fetchCardMeta(core, deckId);
    const CardDiff diff = diffCards(remote, deck.cards);
    if (!diff.removed.isEmpty()) {
        // Files go first while the rows still exist. If this fails, the next sync computes the
        // same difference and tries again.
        co_await deckCatalogueDeleteCardAssets(core, diff.removed);
        QStringList ids;
        for (const RemoteCardMeta& meta : diff.removed) ids.append(meta.cardId);
        // The ids are part of the request's filter, which PostgREST takes in the URL, so they are
        // split to keep each URL short. The deck id is repeated because a card id alone need not
        // be unique across decks.
        for (const QStringList& chunk : chunked(ids, kIdChunk))
            co_await core->configured()
                .from(core->cardsTable())
                .deleteRows()
                .eq(QStringLiteral("deck_id"), deckId)
                .in(QStringLiteral("card_id"), chunk)
                .execute();
    }
    if (!diff.added.isEmpty()) {
        // New cards are inserted before the upsert below. The other way round, the upsert would
        // create them without media paths and this insert would then collide with the existing
        // rows.
        QList<Json> rows = co_await buildCardRows(core, deckId, diff.added, deck.cards);
        co_await insertCardRows(core, std::move(rows));
    }
    // Covers the whole deck, including the cards just inserted, because adding or removing one can
    // shift the index of the others.
    const Json updates = buildCardUpdateRows(deckId, deck.cards);
    if (!updates.empty())
        co_await core->configured().from(core->cardsTable()).upsert(updates, QStringLiteral("deck_id,card_id")).execute();
    // The deck row is written last, so its card count and size change only after the card requests
    // have succeeded. The reference to the deck is valid because this coroutine holds it while the
    // action is awaited.
    const auto attempt = [core, &deck, estimate, userId, cardCount,
                                                          deckId](DeckSchemaSupport s) -> QCoro::Task<> {
        Json payload = buildDeckPayload(deck, estimate, userId, s);
        payload["card_count"] = cardCount;
        co_await deckCatalogueUpdateDeckRow(core, deckId, payload);
    };
    co_await DeckCatalogueCore::runWithSchemaRetry(core, attempt);
    result.remoteId = deckId;
    result.added = diff.added.size();
    result.removed = diff.removed.size();
    co_return result;
}

// Uploads the given images and points their card rows at them. Indexes the caller already knows
// save a query; only the unknown ones are read from the server.
QCoro::Task<> SupabaseDeckService::updateCardImages(QString deckId, QList<FlashcardDraft> cards,
                                                    QHash<QString, qint64> knownIndexes) {
    auto core = m_core;
    core->configured();
    if (cards.isEmpty()) co_return;
    QHash<QString, qint64> indexes = knownIndexes;
    QStringList missing;
    // An id occurring twice is asked for only once. The lookup also includes cards without an
    // image, although the loop below skips those.
    for (const FlashcardDraft& card : cards)
        if (!indexes.contains(card.id) && !missing.contains(card.id)) missing.append(card.id);
    for (const QStringList& chunk : chunked(missing, kIdChunk)) {
        const Json rows = co_await core->configured()
                              .from(core->cardsTable())
                              .select(QStringLiteral("card_id, card_index"))
                              .eq(QStringLiteral("deck_id"), deckId)
                              .in(QStringLiteral("card_id"), chunk)
                              .execute();
        if (!rows.is_array()) continue;
        for (const Json& row : rows) {
            const QString id = textOf(row, "card_id").value_or(QString());
            // An index no 64-bit count holds is no index: the card is reported as missing one.
            const std::optional<qint64> index = json::integer(json::at(row, "card_index"));
            if (!id.isEmpty() && index) indexes.insert(id, *index);
        }
    }
    Json rows = Json::array();
    for (const FlashcardDraft& card : cards) {
        // This test comes before the index check, so a card without a new image is passed over and
        // its missing index is no error.
        if (!card.imageBytes || card.imageBytes->isEmpty()) continue;
        if (!indexes.contains(card.id))
            throw SupabaseError(QStringLiteral("Missing card index for ") + card.id + QStringLiteral("."));
        const auto path = co_await uploadImage(core, deckId, card.id, card.imageBytes);
        Json row = Json::object();
        row["deck_id"] = deckId;
        row["card_id"] = card.id;
        // An upsert is an insert that turns into an update on conflict, so the row has to carry
        // its position as well; that is why an unknown index stops the operation.
        row["card_index"] = indexes.value(card.id);
        row["image_prompt"] = card.imagePrompt;
        row["image_path"] = json::orNull(path);
        rows.push_back(std::move(row));
    }
    // The rows are written together after the last upload, so a failed upload or a missing index
    // leaves the card rows as they were. With no images to store, no request is sent.
    if (!rows.empty())
        co_await core->configured().from(core->cardsTable()).upsert(rows, QStringLiteral("deck_id,card_id")).execute();
}
