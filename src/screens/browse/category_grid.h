#pragma once
// The category tiles of one Browse level (roots, groups, goals or search results). Tiles are kept
// by category key, so a tile keeps its place and its cover while the grid changes around it.

#include "models/browse_category_entry.h"
#include "screens/browse/tile_grid.h"
#include "widgets/category_cover_tile.h"

#include <QHash>

#include <functional>
#include <optional>

class CategoryShimmerGrid;

class CategoryGrid final : public TileGrid {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const BrowseCategoryEntry&)> tap;
        std::function<void(const BrowseCategoryEntry&)> addGoal;  // none: no badge
        std::function<std::optional<GoalTileStatus>(const BrowseCategoryEntry&)> status;
        std::function<void(const BrowseCategoryEntry&)> owner;  // none: long press does nothing
    };

    explicit CategoryGrid(QWidget* parent = nullptr);

    void setNodes(const QList<BrowseCategoryEntry>& nodes, Actions actions, bool generateCovers);
    // Placeholders over the tiles that let no input through.
    void setSkeleton(bool shown);
    bool isSkeletonShown() const;

    CategoryCoverTile* tileFor(const QString& key) const { return m_tiles.value(key); }
    QList<BrowseCategoryEntry> nodes() const { return m_nodes; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<BrowseCategoryEntry> m_nodes;
    QHash<QString, CategoryCoverTile*> m_tiles;
    CategoryShimmerGrid* m_skeleton = nullptr;
};
