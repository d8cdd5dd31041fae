#include "models/deck_feedback.h"

#include "platform/json.h"

#include <limits>

DeckRatingSummary DeckRatingSummary::fromDeckRow(const Json& row) {
    DeckRatingSummary s;
    s.average = json::number(json::at(row, "rating_avg")).value_or(0.0);
    const qint64 count = json::integer(json::at(row, "rating_count")).value_or(0);
    s.count = count < 0 || count > std::numeric_limits<int>::max() ? 0 : int(count);
    return s;
}

DeckReportEntry DeckReportEntry::fromJson(const Json& row) {
    DeckReportEntry e;
    e.deckId = json::text(json::at(row, "deck_id")).value_or(QString());
    const Json& deck = json::at(row, "deck");
    if (deck.is_object()) e.topic = json::text(json::at(deck, "topic"));
    e.reason = json::text(json::at(row, "reason")).value_or(QString());
    if (const auto created = json::text(json::at(row, "created_at"))) e.createdAt = Timestamp::parse(*created);
    return e;
}
