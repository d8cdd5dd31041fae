/*
 * Fills a tile grid with shimmer boxes, adding or removing them at the end whenever the count or
 * the size changes.
 */
#include "screens/browse/category_shimmer_grid.h"

#include "screens/browse/browse_rules.h"
#include "widgets/shimmer.h"

CategoryShimmerGrid::CategoryShimmerGrid(QWidget* parent) : TileGrid(parent) {
    setObjectName(QStringLiteral("browse.categoryShimmer"));
}

void CategoryShimmerGrid::setCount(std::optional<int> count) {
    m_count = count;
    sync();
}

void CategoryShimmerGrid::resizeEvent(QResizeEvent* event) {
    TileGrid::resizeEvent(event);
    sync();
}

void CategoryShimmerGrid::sync() {
    // Without a count the number depends on the width, hence the sync on resize; the widget's own
    // width stands in while the content width is 0.
    const int wanted = m_count.value_or(browse::defaultShimmerCells(contentWidth() > 0 ? contentWidth() : width()));
    QList<QWidget*> current = cells();
    if (current.size() == wanted) return;
    while (current.size() > wanted) current.takeLast()->deleteLater();
    while (current.size() < wanted) current.append(ShimmerBox::withPaletteColors(std::nullopt, std::nullopt, CornerRadii::all(20), this));
    setCells(current);
}
