#pragma once
// The decks of an opened goal as tiles; tiles are kept by deck id so a tile keeps its preview
// while downloads and pages change the grid.

#include "screens/browse/deck_tile.h"
#include "screens/browse/tile_grid.h"

#include <QHash>

class DeckTileGrid final : public TileGrid {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const DeckSummary&)> study;
        std::function<bool(const QString&)> busy;
        std::function<std::optional<DeckDownloadProgress>(const QString&)> progress;
        std::function<bool(const DeckSummary&)> inLibrary;
        std::function<void(const DeckSummary&)> tileBuilt;  // asks for the preview once per deck
        std::function<void(const DeckSummary&)> owner;      // none: no owner action
        DeckTile::PreviewLoader preview;
    };

    explicit DeckTileGrid(QWidget* parent = nullptr);

    void setDecks(const QList<DeckSummary>& decks, const Actions& actions);
    DeckTile* tileFor(const QString& deckId) const { return m_tiles.value(deckId); }

private:
    QHash<QString, DeckTile*> m_tiles;
};
