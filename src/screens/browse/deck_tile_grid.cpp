#include "screens/browse/deck_tile_grid.h"

#include <QSet>

DeckTileGrid::DeckTileGrid(QWidget* parent) : TileGrid(parent) { setObjectName(QStringLiteral("browse.deckGrid")); }

void DeckTileGrid::setDecks(const QList<DeckSummary>& decks, const Actions& actions) {
    QList<QWidget*> cells;
    QSet<QString> kept;
    for (const auto& deck : decks) {
        if (kept.contains(deck.deckId)) continue;
        kept.insert(deck.deckId);
        if (actions.tileBuilt) actions.tileBuilt(deck);
        DeckTile::Config config;
        config.deck = deck;
        if (actions.study) config.study = [study = actions.study, deck] { study(deck); };
        config.busy = actions.busy && actions.busy(deck.deckId);
        if (actions.progress) config.progress = actions.progress(deck.deckId);
        config.inLibrary = actions.inLibrary && actions.inLibrary(deck);
        if (actions.owner) config.owner = [owner = actions.owner, deck] { owner(deck); };
        config.preview = actions.preview;
        DeckTile* tile = m_tiles.value(deck.deckId);
        if (!tile) {
            tile = new DeckTile(this);
            tile->setObjectName(QStringLiteral("browse.deck:") + deck.deckId);
            m_tiles.insert(deck.deckId, tile);
        }
        tile->setConfig(std::move(config));
        cells.append(tile);
    }
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            // Out of sight at once: a tile of another goal must not show until it is deleted.
            it.value()->hide();
            it.value()->deleteLater();
            it = m_tiles.erase(it);
        }
    }
    setCells(cells);
}
