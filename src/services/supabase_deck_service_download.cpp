// Turning one catalogue deck (its row, its card rows and their media) into a complete local deck.

#include "services/supabase_deck_service.h"

#include "services/api_config.h"
#include "services/supabase_deck_service_core.h"
#include "utils/category_path.h"
#include "utils/id_generator.h"

namespace {

std::optional<QString> textOf(const Json& row, std::string_view key) { return json::text(json::at(row, key)); }

// An empty path counts as no file, the same test downloadAsset makes, so the media count taken up
// front and the files later fetched agree.
bool hasPath(const Json& row, std::string_view key) {
    const auto path = textOf(row, key);
    return path && !path->isEmpty();
}

// The bucket and path are taken by value because the coroutine may suspend after the caller's
// temporaries are gone. The client is only referenced, so it has to stay alive until the download
// ends.
QCoro::Task<std::optional<QByteArray>> downloadAsset(SupabaseClient& client, QString bucket, std::optional<QString> path) {
    if (!path || path->isEmpty()) co_return std::nullopt;
    co_return co_await client.storage(bucket).download(*path);
}

}  // namespace

// Counts UTF-8 bytes, not QString's UTF-16 units: "日本" has a size() of 2 but counts as 6. An
// absent text counts as 0.
qint64 SupabaseDeckService::stringBytes(const std::optional<QString>& text) { return text ? text->toUtf8().size() : 0; }

// Joins only the "reading" values of a ruby list, so its size can be estimated like plain text.
// [{"reading":"に"},{"reading":"ほん"}] gives "にほん", which is 9 bytes. Elements that are not objects
// are skipped, and a value that is not a list is taken as text, or as empty.
QString SupabaseDeckService::flattenRuby(const Json& value) {
    if (value.is_array()) {
        QString joined;
        for (const Json& element : value) {
            if (!element.is_object()) continue;
            if (const auto reading = textOf(element, "reading")) joined += *reading;
        }
        return joined;
    }
    return json::text(value).value_or(QString());
}

qint64 SupabaseDeckService::estimateCardTextBytes(const Json& row) {
    return stringBytes(textOf(row, "question")) + stringBytes(textOf(row, "question_reading")) +
           stringBytes(flattenRuby(json::at(row, "question_ruby"))) + stringBytes(textOf(row, "answer")) +
           stringBytes(textOf(row, "answer_reading")) + stringBytes(flattenRuby(json::at(row, "answer_ruby"))) +
           stringBytes(textOf(row, "image_prompt")) + stringBytes(textOf(row, "audio_text"));
}

// Used by both directions: fetchDeckById starts its received count with this sum, and
// estimateDeckBytes adds the cards to it. A field added here changes both figures.
qint64 SupabaseDeckService::estimateDeckBaseBytes(const DeckDraft& deck) {
    return stringBytes(deck.topic) + stringBytes(deck.difficulty) + stringBytes(deck.focus) +
           stringBytes(deck.formatRules) + stringBytes(deck.imageStyle) + stringBytes(deck.language) +
           stringBytes(deck.answerLanguage) + stringBytes(deck.voiceId);
}

// The settings may arrive as a JSON object or as text holding one. The text "{}" is decoded and
// used, while blank text, "[]" or text that does not parse gives no settings instead of failing
// the download.
std::optional<DeckGenerationSettings> SupabaseDeckService::parseGenerationSettings(const Json& value) {
    if (value.is_object()) return DeckGenerationSettings::fromJson(value);
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get_ref<const std::string&>());
        if (text.trimmed().isEmpty()) return std::nullopt;
        const Json decoded = json::parse(text);
        if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
        return DeckGenerationSettings::fromJson(decoded);
    }
    return std::nullopt;
}

// Builds the deck without its cards. The id comes from the caller, not from the row, and missing
// topic, difficulty and language get fixed defaults, so those three are filled in for a sparse
// row.
DeckDraft SupabaseDeckService::parseDeckRow(const Json& row, const QString& deckId) {
    DeckDraft deck;
    deck.topic = textOf(row, "topic").value_or(QStringLiteral("Untitled deck"));
    deck.difficulty = textOf(row, "difficulty").value_or(QStringLiteral("Beginner"));
    deck.focus = textOf(row, "focus");
    deck.formatRules = textOf(row, "format_rules");
    if (const auto category = textOf(row, "category")) deck.category = CategoryPath::normalize(*category);
    deck.imageStyle = textOf(row, "image_style");
    deck.language = textOf(row, "language").value_or(QStringLiteral("English"));
    deck.answerLanguage = textOf(row, "answer_language");
    deck.voiceId = textOf(row, "voice_id");
    deck.generationSettings = parseGenerationSettings(json::at(row, "generation_settings"));
    deck.ownerId = textOf(row, "owner_id");
    // buildDeckPayload writes the owner to one of two columns, depending on the schema, so reading
    // falls back from owner_id to user_id.
    if (!deck.ownerId) deck.ownerId = textOf(row, "user_id");
    deck.visibility = parseDeckVisibility(textOf(row, "visibility"));
    deck.sourceDeckId = textOf(row, "source_deck_id");
    deck.ratingAverage = parseOptionalDouble(json::at(row, "rating_avg"));
    deck.ratingCount = parseOptionalCount(json::at(row, "rating_count"));
    deck.generatedAt = parseTimestamp(json::at(row, "created_at"));
    deck.remoteId = deckId;
    return deck;
}

FlashcardDraft SupabaseDeckService::parseCardRow(const Json& row, std::optional<QByteArray> image,
                                                 std::optional<QByteArray> audio) {
    FlashcardDraft card;
    auto id = textOf(row, "card_id");
    if (!id) id = textOf(row, "id");
    // A card without a usable id gets a generated one. That id exists only in the local deck, so
    // downloading the same row again gives a different one.
    card.id = id && !id->isEmpty() ? *id : IdGenerator::next();
    card.question = textOf(row, "question").value_or(QString());
    card.questionRuby = RubySegment::parseList(json::at(row, "question_ruby"));
    card.questionReading = textOf(row, "question_reading");
    card.answer = textOf(row, "answer").value_or(QString());
    card.answerRuby = RubySegment::parseList(json::at(row, "answer_ruby"));
    card.answerReading = textOf(row, "answer_reading");
    card.imagePrompt = textOf(row, "image_prompt").value_or(QString());
    card.audioText = textOf(row, "audio_text").value_or(QString());
    card.imageBytes = std::move(image);
    card.audioBytes = std::move(audio);
    return card;
}

QCoro::Task<DeckDraft> SupabaseDeckService::fetchDeckById(QString deckId, ProgressCallback onProgress) {
    // The local shared pointer keeps the core alive in the coroutine frame, even if the service is
    // destroyed while a request is pending.
    auto core = m_core;
    SupabaseClient& client = core->configured();
    const Json row = co_await client.from(core->decksTable()).select().eq(QStringLiteral("id"), deckId).single().execute();
    DeckDraft deck = parseDeckRow(row, deckId);
    const qint64 baseBytes = estimateDeckBaseBytes(deck);
    const std::optional<qint64> totalBytes = parseOptionalCount(json::at(row, "byte_size"));

    // The client is asked for again after the wait, since the core holds it through a QPointer
    // that may have become null meanwhile; configured() then throws instead of a dead reference
    // being used.
    const Json rows = co_await core->configured()
                          .from(core->cardsTable())
                          .select()
                          .eq(QStringLiteral("deck_id"), deckId)
                          .order(QStringLiteral("card_index"), true)
                          .execute();
    const Json cardRows = rows.is_array() ? rows : Json::array();

    qint64 mediaCount = 0;
    for (const Json& card : cardRows) {
        if (!card.is_object()) continue;
        mediaCount += hasPath(card, "image_path") ? 1 : 0;
        mediaCount += hasPath(card, "audio_path") ? 1 : 0;
    }
    // Progress counts files when there are any, otherwise cards. Three cards with two images and
    // one audio file give a total of 3 files; three cards without media give a total of 3 cards.
    DeckDownloadProgress progress{0, mediaCount > 0 ? mediaCount : qint64(cardRows.size()), baseBytes, totalBytes};
    auto report = [&] {
        if (onProgress) onProgress(progress);
    };
    report();

    const QString imagesBucket = ApiConfig::supabaseImagesBucket();
    const QString audioBucket = ApiConfig::supabaseAudioBucket();
    // One file at a time, image before audio, card after card, all over the client's one
    // connection; a failed file ends the download and no partial deck is handed over.
    const auto fetchMedia = [&](const Json& card, const char* key, const QString& bucket) -> QCoro::Task<std::optional<QByteArray>> {
        // The lambda captures this frame by reference and takes the card by reference, so its task
        // has to be awaited while both exist, as the loop below does.
        if (!hasPath(card, key)) co_return std::nullopt;
        std::optional<QByteArray> bytes = co_await downloadAsset(core->configured(), bucket, textOf(card, key));
        // The file is counted as completed even when no bytes came back, so the count can still
        // reach the total set before the loop.
        progress.receivedBytes += bytes ? bytes->size() : 0;
        ++progress.completed;
        report();
        co_return bytes;
    };
    qint64 position = 0;
    for (const Json& card : cardRows) {
        ++position;
        if (!card.is_object()) continue;
        // The text is already here with the rows, so it is added before the card's files are
        // fetched and the byte count moves even for cards without media.
        progress.receivedBytes += estimateCardTextBytes(card);
        report();
        std::optional<QByteArray> image = co_await fetchMedia(card, "image_path", imagesBucket);
        std::optional<QByteArray> audio = co_await fetchMedia(card, "audio_path", audioBucket);
        // Only without media does the card position drive the count; otherwise fetchMedia has
        // already advanced it for each file.
        if (mediaCount == 0) {
            progress.completed = position;
            report();
        }
        deck.cards.append(parseCardRow(card, std::move(image), std::move(audio)));
    }
    co_return deck;
}
