#pragma once
// The category tiles of one Browse level (roots, groups, goals or search results). Tiles are kept
// by category key, so a tile keeps its place and its cover while the grid changes around it. A
// tile is configured again only when what it shows moved (its entry, badge status, which actions
// it offers, the cover flag), or when reloadCovers() asked all of them to fetch their covers anew.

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

    // Every tile asks for its cover again at the next setNodes (the cover cache was emptied).
    void reloadCovers() { ++m_coverRound; }

    CategoryCoverTile* tileFor(const QString& key) const {
        const auto it = m_tiles.constFind(key);
        return it == m_tiles.cend() ? nullptr : it->tile;
    }
    QList<BrowseCategoryEntry> nodes() const { return m_nodes; }
    // How many times a tile was given a config (new tiles included), since the grid was made.
    quint64 configuredCount() const { return m_configured; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Shown {
        BrowseCategoryEntry node;
        bool tap = false;
        bool addGoal = false;
        bool owner = false;
        std::optional<GoalTileStatus> status;
        bool generate = false;
        quint64 coverRound = 0;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    struct Entry {
        CategoryCoverTile* tile = nullptr;
        Shown shown;
    };

    Shown stateOf(const BrowseCategoryEntry& node) const;
    CategoryCoverTile::Config configFor(const Shown& state);

    QList<BrowseCategoryEntry> m_nodes;
    QHash<QString, Entry> m_tiles;
    Actions m_actions;
    bool m_generate = false;
    quint64 m_coverRound = 0;
    quint64 m_configured = 0;
    CategoryShimmerGrid* m_skeleton = nullptr;
};
