#pragma once
// A deck's preview as the preview service reads its row of the previews table.

#include "platform/json.h"

#include <QString>

struct DeckPreview {
    // The image's path in the images bucket; empty when the row has none.
    QString imagePath;

    static DeckPreview fromJson(const Json& row) {
        return DeckPreview{json::text(json::at(row, "image_path")).value_or(QString())};
    }
    bool operator==(const DeckPreview&) const = default;
};
