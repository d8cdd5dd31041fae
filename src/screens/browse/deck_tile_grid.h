#pragma once
// The decks of an opened goal as tiles. The grid is as tall as all its decks, but only the cells
// in view, and half a view above and below it, have a tile: tiles come from a pool that the grid
// reuses as the view scrolls, so a goal scrolled through thousands of decks holds the tiles of one
// view and a little more. A tile that leaves that band is hidden and keeps no picture; the tile
// given to a deck coming into it asks for the deck's picture again (the preview service holds
// the bytes). A new width keeps the deck at the top of the view where it was: the view is moved
// to its new row once the cells are placed anew.
//
// Only a tile whose state moved is configured again: a tile given to a deck is configured once, a
// download event configures the tile of that deck if it has one, and nothing else. What a tile
// shows is compared field by field with what it was last given (its summary, busy, progress,
// library mark, the actions it offers, the ink of its icons and the deck's picture number). A
// caller that knows which decks' state may have moved since its last call names them, and a
// rebuild then looks at those tiles alone: a page costs the same at any depth. A caller that
// knows how many decks at the start of its list are, unchanged, those it gave last says so, and
// the grid then neither compares nor keeps the list: a page added to thousands of decks is read
// alone, and the caller's list stays its own to append to in place.

#include "screens/browse/deck_tile.h"
#include "screens/browse/tile_grid.h"

#include <QHash>
#include <QPointer>
#include <QRgb>
#include <QSet>
#include <QStringList>

#include <optional>
#include <utility>

class QAbstractScrollArea;

class DeckTileGrid final : public TileGrid {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const DeckSummary&)> study;
        std::function<bool(const QString&)> busy;
        std::function<std::optional<DeckDownloadProgress>(const QString&)> progress;
        std::function<bool(const DeckSummary&)> inLibrary;
        // Runs for a deck when it joins the grid and whenever a tile is given to it (the screen's
        // preview request), before the tile is configured.
        std::function<void(const DeckSummary&)> tileBuilt;
        std::function<void(const DeckSummary&)> owner;  // none: no owner action
        DeckTile::PreviewLoader preview;
        // A number that moves whenever the deck's picture may have changed; the tile asks for its
        // picture again when it does. None: pictures never change.
        std::function<quint64(const QString&)> pictureNumber;
    };

    // How far past the view, above and below, cells keep a tile: a share of the view's height.
    static constexpr double kBeyondView = 0.5;

    explicit DeckTileGrid(QWidget* parent = nullptr);

    // `moved`: the decks whose busy flag, progress, library mark or picture number may have moved
    // since the previous call; none: any may have (every tile is looked at). `kept`: how many
    // decks at the start of `decks` are, unchanged, the decks of the previous call (0: none are
    // known to be); none: the grid compares the list with the one it was given last.
    void setDecks(const QList<DeckSummary>& decks, const Actions& actions,
                  const std::optional<QSet<QString>>& moved = std::nullopt, std::optional<qsizetype> kept = std::nullopt);
    // The deck's tile while its cell is in or near the view; none otherwise.
    DeckTile* tileFor(const QString& deckId) const {
        const auto it = m_tiled.constFind(deckId);
        return it == m_tiled.cend() ? nullptr : it->tile;
    }
    // The decks with a cell (a deck listed twice has one, in its first place).
    int deckCount() const { return int(m_cellDecks.size()); }
    int cellOf(const QString& deckId) const { return m_cellOf.value(deckId, -1); }
    // The decks that have a tile now, in the order of their cells.
    QStringList tiledDecks() const;
    // How many tiles the grid has made (those in use and those free).
    int tilesMade() const { return m_made; }
    // Runs tileBuilt for every deck that has a tile now (a new visit asks for what it shows).
    void announceTiles();
    // How many times a tile was given a config, since the grid was made.
    quint64 configuredCount() const { return m_configured; }
    // How many times a tile's state was read to compare it with what it shows.
    quint64 statesRead() const { return m_statesRead; }
    // How many entries of the lists given were gone through (compared or laid out).
    quint64 entriesRead() const { return m_entriesRead; }

protected:
    int cellCount() const override { return int(m_cellDecks.size()); }
    void placesChanged() override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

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
        int cell = 0;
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
    QRgb ink() const;
    // Finds the scroll area the grid lies in and follows its view.
    void watchView();
    // The cells [first, last) in or near the view.
    std::pair<int, int> wantedCells() const;
    // Gives the cells in or near the view a tile and takes it from those that left.
    void updateTiles();
    void giveTile(int cell, QRgb ink);
    // The deck whose row lies at the top of the view, and how far into its row the view begins,
    // as the user left them: a new width (the cells placed anew) keeps that deck at the top.
    void noteAnchor();
    void keepAnchor();
    void holdAnchor();

    qsizetype m_listed = 0;          // how many decks the list last given had
    // The list last given, held only for a caller that does not say which decks it kept (to be
    // compared with its next list); shared with the caller's list while unchanged.
    QList<DeckSummary> m_decks;
    QList<DeckSummary> m_cellDecks;  // one per cell, in order
    QHash<QString, int> m_cellOf;    // deck id -> its cell
    QHash<QString, Entry> m_tiled;   // deck id -> its tile, for the cells in or near the view
    QList<DeckTile*> m_free;         // tiles hidden, to be given again
    Actions m_actions;
    std::optional<Common> m_common;
    QPointer<QAbstractScrollArea> m_area;
    QPointer<QWidget> m_viewport;
    QString m_anchorDeck;            // none: the view begins above the grid
    double m_anchorOffset = 0;       // into the anchor's row, a fraction of the row's step
    // While the page settles after a new width: the view is kept at the anchor, and moves of the
    // scroll bar (its range clamping it) are not taken for the user's.
    bool m_holdingAnchor = false;
    int m_made = 0;
    quint64 m_configured = 0;
    quint64 m_statesRead = 0;
    quint64 m_entriesRead = 0;
};
