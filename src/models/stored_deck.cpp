/*
 * Writes one library entry as a JSON object with the same eleven keys each time, and reads such an
 * object back. Reading settles the title and creation time first, since a missing one rejects the
 * entry, and then gathers the other fields, none of which makes it return nothing.
 */
#include "models/stored_deck.h"

#include "models/deck_json_support.h"

Json StoredDeck::toJson() const {
    Json j = Json::object();
    j["title"] = deckjson::text(title);
    j["created_at"] = deckjson::writeTime(createdAt);
    Json tagList = Json::array();
    for (const QString& tag : tags) tagList.push_back(deckjson::text(tag));
    j["tags"] = std::move(tagList);
    j["remote_id"] = deckjson::textOrNull(remoteId);
    j["visibility"] = visibility ? deckjson::text(toString(*visibility)) : Json(nullptr);
    j["owner_id"] = deckjson::textOrNull(ownerId);
    j["source_deck_id"] = deckjson::textOrNull(sourceDeckId);
    j["rating_average"] = json::orNull(ratingAverage);
    j["rating_count"] = json::orNull(ratingCount);
    j["bilingual_mode"] = bilingualMode ? deckjson::text(toString(*bilingualMode)) : Json(nullptr);
    j["draft"] = draft ? draft->toJson() : Json(nullptr);
    return j;
}

std::optional<StoredDeck> StoredDeck::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto title = json::text(json::at(value, "title"));
    const auto createdAt = deckjson::readTime(json::at(value, "created_at"));
    if (!title || title->isEmpty() || !createdAt) return std::nullopt;

    QStringList tags;
    // Tags that are not a list leave the entry untagged, and an element without a text form is
    // skipped while the others keep their order.
    if (const Json& list = json::at(value, "tags"); list.is_array())
        for (const Json& element : list)
            if (auto tag = json::text(element)) tags.append(std::move(*tag));

    const auto text = [&value](std::string_view key) { return json::text(json::at(value, key)); };
    std::optional<DeckVisibility> visibility;
    // The parser runs only when there is a word, so an absent visibility stays unset instead of
    // taking whatever the parser picks for no text.
    if (const auto word = text("visibility")) visibility = parseDeckVisibility(word);
    std::optional<BilingualReviewMode> bilingualMode;
    if (const auto word = text("bilingual_mode")) bilingualMode = parseBilingualReviewMode(word);

    // Designated initializers must follow the order in which the members are declared, so
    // reordering the struct means reordering these too.
    return StoredDeck{
        .title = std::move(*title),
        .createdAt = *createdAt,
        .tags = std::move(tags),
        .remoteId = text("remote_id"),
        .visibility = visibility,
        .ownerId = text("owner_id"),
        .sourceDeckId = text("source_deck_id"),
        .ratingAverage = json::number(json::at(value, "rating_average")),
        .ratingCount = json::integer(json::at(value, "rating_count")),
        .bilingualMode = bilingualMode,
        .draft = DeckDraft::fromJson(json::at(value, "draft")),
    };
}
