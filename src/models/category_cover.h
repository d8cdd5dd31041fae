#pragma once
// A category's cover and a cover candidate as the cover service reads their backend rows.

#include "platform/json_fwd.h"

#include <QString>

#include <optional>

struct CategoryCover {
    // The image's path in the images bucket; empty when the row has none.
    QString imagePath;

    static CategoryCover fromJson(const Json& row);
    bool operator==(const CategoryCover&) const = default;
};

struct CategoryCoverCandidate {
    QString categoryKey;  // empty when absent
    QString imagePath;    // empty when absent
    std::optional<QString> prompt;

    static CategoryCoverCandidate fromJson(const Json& row);
    bool operator==(const CategoryCoverCandidate&) const = default;
};
