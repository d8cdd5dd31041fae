#pragma once
// One catalogue deck as the lists show it, and which optional columns of the decks table the
// catalogue client may still name.

#include "models/deck_enums.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

// Read only from a catalogue row (SupabaseDeckService::parseSummary), never built by hand.
struct DeckSummary {
    QString deckId{};
    QString topic{};
    std::optional<QString> category{};  // normalised; none when absent or empty after normalising
    QString difficulty{};
    qint64 cardCount = 0;
    Timestamp createdAt{};  // local time
    std::optional<qint64> byteSize{};
    DeckVisibility visibility = DeckVisibility::Private;
    std::optional<QString> ownerId{};
    std::optional<QString> masterId{};
    std::optional<double> ratingAverage{};
    std::optional<qint64> ratingCount{};

    friend bool operator==(const DeckSummary&, const DeckSummary&) = default;
};

// A snapshot of the optional decks-table columns the server is still believed to have, taken at
// the start of each attempt of a catalogue operation. Older databases lack some of them; a
// flag goes false once the server has named its column missing.
struct DeckSchemaSupport {
    bool byteSize = true;
    bool ownerId = true;
    bool userId = true;
    bool visibility = true;
    bool sourceDeckId = true;
    bool category = true;
    bool ratings = true;  // rating_avg and rating_count together
    bool formatRules = true;
    bool answerLanguage = true;
    bool masterId = true;

    // The columns both sets count as present.
    DeckSchemaSupport both(const DeckSchemaSupport& other) const {
        return {byteSize && other.byteSize,         ownerId && other.ownerId,
                userId && other.userId,             visibility && other.visibility,
                sourceDeckId && other.sourceDeckId, category && other.category,
                ratings && other.ratings,           formatRules && other.formatRules,
                answerLanguage && other.answerLanguage, masterId && other.masterId};
    }

    friend bool operator==(const DeckSchemaSupport&, const DeckSchemaSupport&) = default;
};
