#pragma once
// What a review session needs of the application state: the library's decks and, for one deck,
// its due cards. AppState implements it.

#include "models/deck_library_item.h"
#include "models/flashcard_draft.h"

#include <QList>

#include <vector>

class ReviewDeckSource {
public:
    // The due cards of a deck as positions in its card list (the deck's own, shared), in due order.
    struct DuePositions {
        QList<FlashcardDraft> cards;
        std::vector<qsizetype> positions;
    };

    virtual ~ReviewDeckSource() = default;

    // A copy of the library, newest first.
    virtual QList<DeckLibraryItem> decks() const = 0;
    virtual DuePositions duePositionsForDeck(const DeckLibraryItem& item) const = 0;
};
