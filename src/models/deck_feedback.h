#pragma once
// What the deck detail screen and the admin console read of ratings and reports.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

struct DeckRatingSummary {
    double average = 0.0;  // the deck row's "rating_avg"; 0 when missing or unreadable
    int count = 0;         // the deck row's "rating_count"; 0 when missing
    std::optional<int> userRating;  // the signed-in user's own rating

    // The average and count of a deck row; the user's rating is left to the caller.
    static DeckRatingSummary fromDeckRow(const Json& row);
    bool operator==(const DeckRatingSummary&) const = default;
};

struct DeckReportEntry {
    QString deckId;               // empty when missing
    std::optional<QString> topic;  // the reported deck's topic; none when the deck is gone
    QString reason;               // empty when missing
    std::optional<Timestamp> createdAt;

    // A reports row with the deck embedded under "deck".
    static DeckReportEntry fromJson(const Json& row);
};
