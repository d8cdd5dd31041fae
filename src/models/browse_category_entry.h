#pragma once
// One goal of the catalogue's goal index, as the browse procedure answers it.

#include "platform/json_fwd.h"

#include <QString>

struct BrowseCategoryEntry {
    QString categoryPath{};  // normalised
    QString displayName{};   // normalised like a path
    QString key{};           // categoryPath in lower case
    qint64 deckCount = 0;
    qint64 childCount = 0;

    // Lenient: missing or unreadable fields give empty texts and zero counts.
    static BrowseCategoryEntry fromJson(const Json& row);

    friend bool operator==(const BrowseCategoryEntry&, const BrowseCategoryEntry&) = default;
};

// Which deck list fetchDeckSummaries answers.
enum class DeckRemoteFilter {
    Public,  // decks whose visibility is "public"
    Shared,  // decks other users shared with the signed-in user
};
