#include "screens/browse/deck_tile_grid.h"

#include "screens/browse/browse_rules.h"
#include "theme/app_theme.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

DeckTileGrid::DeckTileGrid(QWidget* parent) : TileGrid(parent) { setObjectName(QStringLiteral("browse.deckGrid")); }

DeckTileGrid::Shown DeckTileGrid::stateOf(const DeckSummary& deck, QRgb ink) {
    ++m_statesRead;
    Shown s;
    s.deck = deck;
    s.busy = m_actions.busy && m_actions.busy(deck.deckId);
    if (m_actions.progress) s.progress = m_actions.progress(deck.deckId);
    s.inLibrary = m_actions.inLibrary && m_actions.inLibrary(deck);
    s.study = bool(m_actions.study);
    s.owner = bool(m_actions.owner);
    s.preview = bool(m_actions.preview);
    s.picture = m_actions.pictureNumber ? m_actions.pictureNumber(deck.deckId) : 0;
    s.ink = ink;
    return s;
}

void DeckTileGrid::configure(Entry& entry, Shown state) {
    const DeckSummary deck = state.deck;
    DeckTile::Config config;
    config.deck = deck;
    // The actions go through the grid, so a tile left as it is still runs the page's current ones.
    if (state.study) config.study = [this, deck] {
        if (m_actions.study) m_actions.study(deck);
    };
    config.busy = state.busy;
    config.progress = state.progress;
    config.inLibrary = state.inLibrary;
    if (state.owner) config.owner = [this, deck] {
        if (m_actions.owner) m_actions.owner(deck);
    };
    config.preview = m_actions.preview;
    entry.shown = std::move(state);
    ++m_configured;
    entry.tile->setConfig(std::move(config));
}

void DeckTileGrid::refreshTile(Entry& entry, QRgb ink) {
    Shown state = stateOf(m_cellDecks.at(entry.cell), ink);
    if (!(state == entry.shown)) configure(entry, std::move(state));
}

QRgb DeckTileGrid::ink() const { return AppPaletteContext::palette(this).ink.rgba(); }

void DeckTileGrid::setDecks(const QList<DeckSummary>& decks, const Actions& actions, const std::optional<QSet<QString>>& moved,
                            std::optional<qsizetype> kept) {
    m_actions = actions;
    watchView();
    const QRgb ink = this->ink();
    const Common common{ink, bool(actions.study), bool(actions.owner), bool(actions.preview)};
    // Told which tiles may have moved, and nothing every tile shows changed: those alone.
    bool everyTile = !moved || common != m_common;
    m_common = common;
    QList<DeckSummary> joined;
    // The decks at the start of the list that are those of the last call: told, or found by
    // comparing with the list held; -1 when the list is not the last one with decks after it.
    qsizetype same = -1;
    if (kept) {
        if (*kept == m_listed && *kept <= decks.size()) same = *kept;
    } else if (decks.constData() == m_decks.constData() && decks.size() == m_decks.size() && m_listed == m_decks.size()) {
        same = decks.size();
    } else if (m_listed == m_decks.size() && decks.size() >= m_decks.size()) {
        m_entriesRead += quint64(m_decks.size());
        if (std::equal(m_decks.cbegin(), m_decks.cend(), decks.cbegin())) same = m_decks.size();
    }
    if (same != decks.size()) {
        // A page added at the end of the list: the cells before it stay as they are, and the
        // page's decks not listed yet get cells after them. Any other list is laid out anew.
        if (same < 0) {
            m_cellDecks.clear();
            QHash<QString, int> before = std::exchange(m_cellOf, {});
            m_cellOf.reserve(decks.size());
            m_entriesRead += quint64(decks.size());
            for (const DeckSummary& deck : decks) {
                if (m_cellOf.contains(deck.deckId)) continue;
                m_cellOf.insert(deck.deckId, int(m_cellDecks.size()));
                m_cellDecks.append(deck);
                if (!before.contains(deck.deckId)) joined.append(deck);
            }
            // Tiles of decks no longer listed leave; the others take their new cell and summary.
            for (auto it = m_tiled.begin(); it != m_tiled.end();) {
                const auto cell = m_cellOf.constFind(it.key());
                if (cell == m_cellOf.cend()) {
                    it->tile->release();
                    m_free.append(it->tile);
                    it = m_tiled.erase(it);
                    continue;
                }
                if (it->cell != *cell) {
                    it->cell = *cell;
                    it->tile->setGeometry(cellRect(*cell));
                    notePlaced();
                }
                ++it;
            }
            everyTile = true;
        } else {
            m_entriesRead += quint64(decks.size() - same);
            for (qsizetype i = same; i < decks.size(); ++i) {
                const DeckSummary& deck = decks.at(i);
                if (m_cellOf.contains(deck.deckId)) continue;  // listed already, further up
                m_cellOf.insert(deck.deckId, int(m_cellDecks.size()));
                m_cellDecks.append(deck);
                joined.append(deck);
            }
        }
        fitHeight();
    }
    m_listed = decks.size();
    // A caller that says what it kept has its list to itself.
    if (kept) m_decks = QList<DeckSummary>();
    else m_decks = decks;
    // The screen's request of every deck that joins, whether or not its cell is in view.
    if (m_actions.tileBuilt) {
        for (const DeckSummary& deck : std::as_const(joined)) m_actions.tileBuilt(deck);
    }
    if (everyTile) {
        for (auto it = m_tiled.begin(); it != m_tiled.end(); ++it) refreshTile(*it, ink);
    } else {
        for (const QString& id : *moved) {
            const auto it = m_tiled.find(id);
            if (it != m_tiled.end()) refreshTile(*it, ink);
        }
    }
    updateTiles();
}

QStringList DeckTileGrid::tiledDecks() const {
    std::map<int, QString> byCell;
    for (auto it = m_tiled.cbegin(); it != m_tiled.cend(); ++it) byCell.emplace(it->cell, it.key());
    QStringList ids;
    for (const auto& [cell, id] : byCell) ids.append(id);
    return ids;
}

void DeckTileGrid::announceTiles() {
    if (!m_actions.tileBuilt) return;
    for (const QString& id : tiledDecks()) m_actions.tileBuilt(m_tiled.value(id).shown.deck);
}

void DeckTileGrid::watchView() {
    if (m_viewport) return;
    // The nearest scroll area whose view holds the grid.
    for (QWidget* w = this; w && w->parentWidget(); w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
        if (area && area->viewport() == w) {
            m_area = area;
            m_viewport = w;
            connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
                if (m_holdingAnchor) keepAnchor();
                else noteAnchor();
                updateTiles();
            });
            connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
                if (m_holdingAnchor) keepAnchor();
            });
            w->installEventFilter(this);
            return;
        }
    }
}

std::pair<int, int> DeckTileGrid::wantedCells() const {
    const int count = int(m_cellDecks.size());
    if (count == 0) return {0, 0};
    // Outside a scroll area (a grid on its own) every cell is in view.
    if (!m_viewport) return {0, count};
    const QPoint origin = mapTo(m_viewport, QPoint(0, 0));
    const int beyond = int(std::ceil(m_viewport->height() * kBeyondView));
    const int top = -origin.y() - beyond;
    const int bottom = -origin.y() + m_viewport->height() + beyond;
    if (bottom <= 0 || top >= height()) return {0, 0};
    const int columns = this->columns();
    // The rows' step as the cells are placed (whole pixels): a step read from the unrounded cell
    // height would drift from the placed rows by up to a pixel a row, a whole view deep in a goal.
    const int pitch = rowPitch();
    if (pitch <= 0) return {0, count};
    const int firstRow = std::max(0, top / pitch);
    const int lastRow = bottom / pitch;
    return {std::min(count, firstRow * columns), std::min(count, (lastRow + 1) * columns)};
}

void DeckTileGrid::giveTile(int cell, QRgb ink) {
    const DeckSummary& deck = m_cellDecks.at(cell);
    DeckTile* tile = nullptr;
    if (!m_free.isEmpty()) {
        tile = m_free.takeLast();
    } else {
        tile = new DeckTile(this);
        ++m_made;
    }
    tile->setObjectName(QStringLiteral("browse.deck:") + deck.deckId);
    // Placed before it is configured (its picture is decoded for its size) and shown: a tile
    // shown where a widget starts (the top left corner) would draw the tiles in sight there again.
    tile->setGeometry(cellRect(cell));
    notePlaced();
    Entry& entry = m_tiled[deck.deckId];
    entry.tile = tile;
    entry.cell = cell;
    if (m_actions.tileBuilt) m_actions.tileBuilt(deck);
    // The request may have answered at once and moved the picture number: read after it.
    configure(entry, stateOf(deck, ink));
    tile->show();
}

void DeckTileGrid::updateTiles() {
    const auto [first, last] = wantedCells();
    for (auto it = m_tiled.begin(); it != m_tiled.end();) {
        if (it->cell >= first && it->cell < last) {
            ++it;
            continue;
        }
        it->tile->release();
        m_free.append(it->tile);
        it = m_tiled.erase(it);
    }
    if (first >= last) return;
    const QRgb ink = this->ink();
    for (int cell = first; cell < last; ++cell) {
        if (!m_tiled.contains(m_cellDecks.at(cell).deckId)) giveTile(cell, ink);
    }
}

void DeckTileGrid::placesChanged() {
    for (auto it = m_tiled.begin(); it != m_tiled.end(); ++it) {
        it->tile->setGeometry(cellRect(it->cell));
        notePlaced();
    }
    holdAnchor();
    updateTiles();
}

void DeckTileGrid::noteAnchor() {
    if (!m_viewport || m_holdingAnchor) return;
    const int count = int(m_cellDecks.size());
    const int pitch = rowPitch();
    const int top = -mapTo(m_viewport, QPoint(0, 0)).y();
    if (count == 0 || pitch <= 0 || top <= 0) {
        m_anchorDeck.clear();
        return;
    }
    const int columns = this->columns();
    const int row = std::min(top / pitch, (count - 1) / columns);
    m_anchorDeck = m_cellDecks.at(row * columns).deckId;
    m_anchorOffset = double(top - row * pitch) / pitch;
}

void DeckTileGrid::keepAnchor() {
    if (!m_area || !m_viewport || m_anchorDeck.isEmpty()) return;
    const int cell = m_cellOf.value(m_anchorDeck, -1);
    if (cell < 0) return;
    const int pitch = rowPitch();
    QScrollBar* bar = m_area->verticalScrollBar();
    // The grid's place in the scrolled content, and the anchor row's place in the grid.
    const int gridTop = bar->value() + mapTo(m_viewport, QPoint(0, 0)).y();
    const int target = gridTop + (cell / columns()) * pitch + int(std::lround(m_anchorOffset * pitch));
    if (bar->value() != target) bar->setValue(target);
}

void DeckTileGrid::holdAnchor() {
    if (m_anchorDeck.isEmpty() || !m_area) return;
    const bool holding = std::exchange(m_holdingAnchor, true);
    // Held before the view moves: a move clamped by the old range is not the user's.
    keepAnchor();
    if (holding) return;
    // The page's layouts, and the scroll bar's range with them, settle in the turns queued now:
    // the anchor is kept through them, and the user's scrolling is followed again after. The
    // anchor stays as it was until the user scrolls (a row past the end of a shorter grid is
    // still the row to come back to).
    QTimer::singleShot(0, this, [this] {
        keepAnchor();
        m_holdingAnchor = false;
    });
}

void DeckTileGrid::moveEvent(QMoveEvent* event) {
    TileGrid::moveEvent(event);
    updateTiles();
}

void DeckTileGrid::showEvent(QShowEvent* event) {
    TileGrid::showEvent(event);
    watchView();
    updateTiles();
}

bool DeckTileGrid::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_viewport && event->type() == QEvent::Resize) updateTiles();
    return TileGrid::eventFilter(watched, event);
}
