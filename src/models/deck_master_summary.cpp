#include "models/deck_master_summary.h"

#include "platform/json.h"

DeckMasterSummary DeckMasterSummary::fromJson(const Json& row, const QString& askedTopic) {
    DeckMasterSummary master;
    master.id = json::text(json::at(row, "id")).value_or(QString());
    master.topic = json::text(json::at(row, "topic")).value_or(askedTopic);
    master.skill = json::text(json::at(row, "skill"));
    master.imageStyle = json::text(json::at(row, "image_style"));
    const Json& count = json::at(row, "card_count");
    master.cardCount = count.is_null() ? 0 : json::integer(count).value_or(0);
    return master;
}
