#pragma once
// The decks of an opened goal as tiles; tiles are kept by deck id so a tile keeps its preview
// while downloads and pages change the grid.
//
// Only a tile whose state moved is configured again: a page that arrives configures its own new
// tiles, a download event the tile of that deck, and nothing else. What a tile shows is compared
// field by field with what it was last given (its summary, busy, progress, library mark, the
// actions it offers, the ink of its icons and the deck's picture number). A caller that knows
// which decks' state may have moved since its last call names them, and a rebuild then looks at
// those tiles and at the decks a page added alone: a page costs the same at any depth.

#include "screens/browse/deck_tile.h"
#include "screens/browse/tile_grid.h"

#include <QHash>
#include <QRgb>
#include <QSet>

#include <optional>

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

    // `moved`: the decks whose busy flag, progress, library mark or picture number may have moved
    // since the previous call; none: any may have (every tile is looked at).
    void setDecks(const QList<DeckSummary>& decks, const Actions& actions,
                  const std::optional<QSet<QString>>& moved = std::nullopt);
    DeckTile* tileFor(const QString& deckId) const {
        const auto it = m_tiles.constFind(deckId);
        return it == m_tiles.cend() ? nullptr : it->tile;
    }
    // How many times a tile was given a config (new tiles included), since the grid was made.
    quint64 configuredCount() const { return m_configured; }
    // How many times a tile's state was read to compare it with what it shows.
    quint64 statesRead() const { return m_statesRead; }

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

    // What every tile shows alike; when it changes, every tile is looked at.
    struct Common {
        QRgb ink = 0;
        bool study = false;
        bool owner = false;
        bool preview = false;
        friend bool operator==(const Common&, const Common&) = default;
    };

    Shown stateOf(const DeckSummary& deck, QRgb ink);
    void configure(Entry& entry, Shown state);
    // Configures the tile again when its state moved.
    void refreshTile(Entry& entry, QRgb ink);

    QHash<QString, Entry> m_tiles;
    QList<DeckSummary> m_decks;  // as last given; shared with the caller's list while unchanged
    Actions m_actions;
    std::optional<Common> m_common;
    quint64 m_configured = 0;
    quint64 m_statesRead = 0;
};
