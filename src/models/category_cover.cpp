#include "models/category_cover.h"

#include "platform/json.h"

CategoryCover CategoryCover::fromJson(const Json& row) {
    return CategoryCover{json::text(json::at(row, "image_path")).value_or(QString())};
}

CategoryCoverCandidate CategoryCoverCandidate::fromJson(const Json& row) {
    CategoryCoverCandidate c;
    c.categoryKey = json::text(json::at(row, "category_key")).value_or(QString());
    c.imagePath = json::text(json::at(row, "image_path")).value_or(QString());
    c.prompt = json::text(json::at(row, "prompt"));
    return c;
}
