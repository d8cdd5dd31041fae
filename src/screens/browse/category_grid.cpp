#include "screens/browse/category_grid.h"

#include "screens/browse/browse_rules.h"
#include "screens/browse/category_shimmer_grid.h"

#include <QSet>

CategoryGrid::CategoryGrid(QWidget* parent) : TileGrid(parent) { setObjectName(QStringLiteral("browse.categoryGrid")); }

void CategoryGrid::setNodes(const QList<BrowseCategoryEntry>& nodes, Actions actions, bool generateCovers) {
    m_nodes = nodes;
    QList<QWidget*> cells;
    QSet<QString> kept;
    for (const auto& node : nodes) {
        if (kept.contains(node.key)) continue;  // one tile per key
        kept.insert(node.key);
        CategoryCoverTile::Config config;
        config.categoryPath = node.categoryPath;
        config.label = node.displayName;
        config.accent = browse::accentForKey(node.key);
        config.generateIfMissing = generateCovers;
        if (actions.tap) config.onTap = [tap = actions.tap, node] { tap(node); };
        if (actions.addGoal) config.onGoalAction = [add = actions.addGoal, node] { add(node); };
        if (actions.status) config.goalStatus = actions.status(node);
        if (actions.owner) config.onLongPress = [owner = actions.owner, node] { owner(node); };
        CategoryCoverTile* tile = m_tiles.value(node.key);
        if (tile) {
            tile->setConfig(std::move(config));
        } else {
            tile = new CategoryCoverTile(std::move(config), this);
            tile->setObjectName(QStringLiteral("browse.category:") + node.key);
            m_tiles.insert(node.key, tile);
        }
        cells.append(tile);
    }
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            // Out of sight at once: a tile of the level before must not show over the new ones
            // until it is deleted.
            it.value()->hide();
            it.value()->deleteLater();
            it = m_tiles.erase(it);
        }
    }
    setCells(cells);
    if (m_skeleton) {
        m_skeleton->setCount(int(cells.size()));
        m_skeleton->raise();
    }
}

void CategoryGrid::setSkeleton(bool shown) {
    if (shown && !m_skeleton) {
        m_skeleton = new CategoryShimmerGrid(this);
        m_skeleton->setContentWidth(contentWidth());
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

void CategoryGrid::resizeEvent(QResizeEvent* event) {
    TileGrid::resizeEvent(event);
    if (m_skeleton) {
        m_skeleton->setContentWidth(contentWidth());
        m_skeleton->setGeometry(rect());
    }
}
