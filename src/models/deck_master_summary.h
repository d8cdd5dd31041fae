#pragma once
// One master deck: the shared card set that language variants of a deck are made from.

#include "platform/json_fwd.h"

#include <QString>

#include <optional>

struct DeckMasterSummary {
    QString id{};
    QString topic{};
    std::optional<QString> skill{};
    std::optional<QString> imageStyle{};
    qint64 cardCount = 0;

    // Lenient; a row without "topic" takes `askedTopic`.
    static DeckMasterSummary fromJson(const Json& row, const QString& askedTopic);

    friend bool operator==(const DeckMasterSummary&, const DeckMasterSummary&) = default;
};
