#include "screens/browse/deck_tile_grid.h"

#include "theme/app_theme.h"

#include <algorithm>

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
    const DeckSummary& deck = state.deck;
    if (m_actions.tileBuilt) m_actions.tileBuilt(deck);
    // The preview request may have answered at once and moved the picture number.
    if (m_actions.pictureNumber) state.picture = m_actions.pictureNumber(deck.deckId);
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
    Shown state = stateOf(entry.shown.deck, ink);
    if (!(state == entry.shown)) configure(entry, std::move(state));
}

void DeckTileGrid::setDecks(const QList<DeckSummary>& decks, const Actions& actions, const std::optional<QSet<QString>>& moved) {
    m_actions = actions;
    const QRgb ink = AppPaletteContext::palette(this).ink.rgba();
    const Common common{ink, bool(actions.study), bool(actions.owner), bool(actions.preview)};
    // Told which tiles may have moved, and nothing every tile shows changed: those alone.
    const bool everyTile = !moved || common != m_common;
    m_common = common;
    const auto refreshMoved = [&] {
        for (const QString& id : *moved) {
            const auto it = m_tiles.find(id);
            if (it != m_tiles.end()) refreshTile(*it, ink);
        }
    };
    const auto addTile = [&](const DeckSummary& deck) {
        Entry entry;
        entry.tile = new DeckTile(this);
        entry.tile->setObjectName(QStringLiteral("browse.deck:") + deck.deckId);
        auto it = m_tiles.insert(deck.deckId, entry);
        configure(*it, stateOf(deck, ink));
        return it->tile;
    };
    if (decks.constData() == m_decks.constData() && decks.size() == m_decks.size()) {
        // The same list: only the tiles whose state moved.
        if (!everyTile) {
            refreshMoved();
            return;
        }
        for (auto it = m_tiles.begin(); it != m_tiles.end(); ++it) refreshTile(*it, ink);
        return;
    }
    // A page added at the end of a list without repeats: the tiles before it stay as they are
    // (but for those named as moved), and the page's decks not shown yet get their own.
    const bool extends = !everyTile && cells().size() == m_decks.size() && decks.size() >= m_decks.size() &&
                         std::equal(m_decks.cbegin(), m_decks.cend(), decks.cbegin());
    if (extends) {
        refreshMoved();
        QList<QWidget*> shown = cells();
        for (qsizetype i = m_decks.size(); i < decks.size(); ++i) {
            const DeckSummary& deck = decks.at(i);
            if (m_tiles.contains(deck.deckId)) continue;  // shown already, further up
            shown.append(addTile(deck));
        }
        m_decks = decks;
        setCells(shown);
        return;
    }
    m_decks = decks;
    QList<QWidget*> cells;
    cells.reserve(decks.size());
    QSet<QString> kept;
    kept.reserve(decks.size());
    for (const auto& deck : decks) {
        if (kept.contains(deck.deckId)) continue;
        kept.insert(deck.deckId);
        auto it = m_tiles.find(deck.deckId);
        if (it == m_tiles.end()) {
            cells.append(addTile(deck));
            continue;
        }
        Shown state = stateOf(deck, ink);
        if (!(state == it->shown)) configure(*it, std::move(state));
        cells.append(it->tile);
    }
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            // Out of sight at once: a tile of another goal must not show until it is deleted.
            it->tile->hide();
            it->tile->deleteLater();
            it = m_tiles.erase(it);
        }
    }
    setCells(cells);
}
