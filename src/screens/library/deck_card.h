#pragma once
// One deck of the library: its artwork, topic and card count, "Review" and "Delete deck", and a
// "Deck actions" button that opens the actions sheet (add cards, quick generate, sync, update
// from the source deck, open, and the review direction of a mirrored deck).

#include "models/deck_library_item.h"
#include "uikit/bottom_sheet.h"
#include "uikit/card.h"

#include <functional>
#include <optional>

class QToolButton;

struct DeckCardActions {
    std::function<void()> open;
    std::function<void()> review;
    std::function<void()> addCards;
    std::function<void()> quickGenerate;
    std::function<void()> sync;
    std::function<void()> update;  // none: the deck has no source deck
    std::function<void()> remove;
    std::function<void(BilingualReviewMode)> setBilingualMode;  // none: not a mirrored deck
    bool expanding = false;
    bool syncing = false;
    bool updating = false;
    bool canEdit = false;
    std::optional<BilingualReviewMode> bilingualMode;
};

class LibraryDeckCard final : public Card {
    Q_OBJECT

public:
    LibraryDeckCard(DeckLibraryItem item, DeckCardActions actions, QWidget* parent = nullptr);

    const DeckLibraryItem& item() const { return m_item; }
    // Opens the actions sheet over the page.
    class DeckActionsSheet* openActions();

private:
    DeckLibraryItem m_item;
    DeckCardActions m_actions;
    QWidget* m_preview;
};

class DeckActionsSheet final : public BottomSheet {
    Q_OBJECT

public:
    DeckActionsSheet(const DeckCardActions& actions, QWidget* parent = nullptr);

private:
    void setMode(BilingualReviewMode mode);
    void paintSegments(BilingualReviewMode mode);

    DeckCardActions m_actions;
    QList<class QPushButton*> m_segments;
};
