/*
 * Keeps one tile per category key and touches only what moved between two setNodes calls. Each
 * node becomes a comparable snapshot through stateOf; a tile whose stored snapshot is equal stays
 * as it is, another gets a new config from configFor, and a tile whose key is gone leaves the
 * grid. The optional skeleton lies over the tiles and follows their number and the grid's size.
 */
#include "screens/browse/category_grid.h"

#include "screens/browse/browse_rules.h"
#include "screens/browse/category_shimmer_grid.h"

#include <QSet>

CategoryGrid::CategoryGrid(QWidget* parent) : TileGrid(parent) { setObjectName(QStringLiteral("browse.categoryGrid")); }

// Callbacks can't be compared, so only whether each one is set goes into the snapshot. The status
// is asked for here, so a changed badge makes the snapshot differ, and a raised cover round makes
// every tile's differ even when its node is the same.
CategoryGrid::Shown CategoryGrid::stateOf(const BrowseCategoryEntry& node) const {
    Shown s;
    s.node = node;
    s.tap = bool(m_actions.tap);
    s.addGoal = bool(m_actions.addGoal);
    s.owner = bool(m_actions.owner);
    if (m_actions.status) s.status = m_actions.status(node);
    s.generate = m_generate;
    s.coverRound = m_coverRound;
    return s;
}

CategoryCoverTile::Config CategoryGrid::configFor(const Shown& state) {
    const BrowseCategoryEntry& node = state.node;
    CategoryCoverTile::Config config;
    config.categoryPath = node.categoryPath;
    config.label = node.displayName;
    config.accent = browse::accentForKey(node.key);
    config.generateIfMissing = state.generate;
    // The actions go through the grid, so a tile left as it is still runs the level's current ones.
    if (state.tap) config.onTap = [this, node] {
        if (m_actions.tap) m_actions.tap(node);
    };
    if (state.addGoal) config.onGoalAction = [this, node] {
        if (m_actions.addGoal) m_actions.addGoal(node);
    };
    config.goalStatus = state.status;
    if (state.owner) config.onLongPress = [this, node] {
        if (m_actions.owner) m_actions.owner(node);
    };
    ++m_configured;
    return config;
}

// With tiles A and B, the nodes B, C, B leave B in place, create C, remove A and give the cells B,
// C. m_actions must be stored before the loop, since stateOf reads it.
void CategoryGrid::setNodes(const QList<BrowseCategoryEntry>& nodes, Actions actions, bool generateCovers) {
    m_nodes = nodes;
    m_actions = std::move(actions);
    m_generate = generateCovers;
    QList<QWidget*> cells;
    cells.reserve(nodes.size());
    QSet<QString> kept;
    kept.reserve(nodes.size());
    for (const auto& node : nodes) {
        if (kept.contains(node.key)) continue;  // one tile per key
        kept.insert(node.key);
        Shown state = stateOf(node);
        auto it = m_tiles.find(node.key);
        if (it == m_tiles.end()) {
            Entry entry;
            entry.tile = new CategoryCoverTile(configFor(state), this);
            entry.tile->setObjectName(QStringLiteral("browse.category:") + node.key);
            entry.shown = std::move(state);
            it = m_tiles.insert(node.key, entry);
        } else if (!(state == it->shown)) {
            it->tile->setConfig(configFor(state));
            it->shown = std::move(state);
        }
        cells.append(it->tile);
    }
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            // Out of sight at once: a tile of the level before must not show over the new ones
            // until it is deleted.
            it->tile->hide();
            it->tile->deleteLater();
            it = m_tiles.erase(it);
        }
    }
    setCells(cells);
    if (m_skeleton) {
        m_skeleton->setCount(int(cells.size()));
        // Tiles made above are stacked over older children, so the skeleton has to be lifted
        // again.
        m_skeleton->raise();
    }
}

void CategoryGrid::setSkeleton(bool shown) {
    if (shown && !m_skeleton) {
        m_skeleton = new CategoryShimmerGrid(this);
        m_skeleton->setContentWidth(contentWidth());
        // With no tiles yet this is a count of 0, which gives no placeholders, not the default
        // number.
        m_skeleton->setCount(int(cells().size()));
        m_skeleton->setGeometry(rect());
        m_skeleton->show();
        m_skeleton->raise();
    } else if (!shown && m_skeleton) {
        m_skeleton->hide();  // not over the tiles until it is deleted
        m_skeleton->deleteLater();
        m_skeleton = nullptr;
    }
}

bool CategoryGrid::isSkeletonShown() const { return m_skeleton != nullptr; }

// The skeleton is a child but not a cell, so nothing else resizes it with the grid.
void CategoryGrid::resizeEvent(QResizeEvent* event) {
    TileGrid::resizeEvent(event);
    if (m_skeleton) {
        m_skeleton->setContentWidth(contentWidth());
        m_skeleton->setGeometry(rect());
    }
}
