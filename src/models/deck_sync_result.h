#pragma once
// What an upload or a sync of a local deck to the catalogue answers; the library records these
// ids on the local deck.

#include "models/deck_enums.h"

#include <QString>

#include <optional>

struct DeckUploadResult {
    QString id{};                       // the catalogue deck id
    std::optional<QString> ownerId{};  // the signed-in user, when there was one

    friend bool operator==(const DeckUploadResult&, const DeckUploadResult&) = default;
};

struct DeckSyncResult {
    QString remoteId{};
    qint64 added = 0;    // cards inserted
    qint64 removed = 0;  // cards deleted
    qint64 cardCount = 0;  // the local deck's display card count
    std::optional<QString> ownerId{};
    DeckVisibility visibility = DeckVisibility::Private;
    std::optional<QString> sourceDeckId{};

    friend bool operator==(const DeckSyncResult&, const DeckSyncResult&) = default;
};
