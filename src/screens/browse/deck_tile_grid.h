#pragma once
// The decks of an opened goal as tiles; tiles are kept by deck id so a tile keeps its preview
// while downloads and pages change the grid.
//
// Only a tile whose state moved is configured again: a page that arrives configures its own new
// tiles, a download event the tile of that deck, and nothing else. What a tile shows is compared
// field by field with what it was last given (its summary, busy, progress, library mark, the
// actions it offers, the ink of its icons and the deck's picture number), so a grid of hundreds
// of tiles costs one cheap comparison per tile on a rebuild.

#include "screens/browse/deck_tile.h"
#include "screens/browse/tile_grid.h"

#include <QHash>
#include <QRgb>

class DeckTileGrid final : public TileGrid {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const DeckSummary&)> study;
        std::function<bool(const QString&)> busy;
        std::function<std::optional<DeckDownloadProgress>(const QString&)> progress;
        std::function<bool(const DeckSummary&)> inLibrary;
        // Runs for a tile when it is built or configured again (the screen's preview request).
        std::function<void(const DeckSummary&)> tileBuilt;
        std::function<void(const DeckSummary&)> owner;  // none: no owner action
        DeckTile::PreviewLoader preview;
        // A number that moves whenever the deck's picture may have changed; the tile asks for its
        // picture again when it does. None: pictures never change.
        std::function<quint64(const QString&)> pictureNumber;
    };

    explicit DeckTileGrid(QWidget* parent = nullptr);

    void setDecks(const QList<DeckSummary>& decks, const Actions& actions);
    DeckTile* tileFor(const QString& deckId) const {
        const auto it = m_tiles.constFind(deckId);
        return it == m_tiles.cend() ? nullptr : it->tile;
    }
    // How many times a tile was given a config (new tiles included), since the grid was made.
    quint64 configuredCount() const { return m_configured; }

private:
    // What a tile was last configured with, beyond its actions' targets.
    struct Shown {
        DeckSummary deck;
        bool busy = false;
        std::optional<DeckDownloadProgress> progress;
        bool inLibrary = false;
        bool study = false;
        bool owner = false;
        bool preview = false;
        quint64 picture = 0;
        QRgb ink = 0;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    struct Entry {
        DeckTile* tile = nullptr;
        Shown shown;
    };

    Shown stateOf(const DeckSummary& deck, QRgb ink) const;
    void configure(Entry& entry, Shown state);

    QHash<QString, Entry> m_tiles;
    QList<DeckSummary> m_decks;  // as last given; shared with the caller's list while unchanged
    QList<QWidget*> m_cells;
    Actions m_actions;
    quint64 m_configured = 0;
};
