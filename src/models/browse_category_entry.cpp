#include "models/browse_category_entry.h"

#include "platform/json.h"
#include "utils/category_path.h"

BrowseCategoryEntry BrowseCategoryEntry::fromJson(const Json& row) {
    BrowseCategoryEntry entry;
    entry.categoryPath = CategoryPath::normalize(json::text(json::at(row, "category_path")).value_or(QString()));
    entry.displayName = CategoryPath::normalize(json::text(json::at(row, "display_name")).value_or(QString()));
    entry.key = entry.categoryPath.toLower();
    entry.deckCount = json::integer(json::at(row, "deck_count")).value_or(0);
    entry.childCount = json::integer(json::at(row, "child_count")).value_or(0);
    return entry;
}
