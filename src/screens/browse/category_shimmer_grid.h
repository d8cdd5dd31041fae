#pragma once
// Placeholder cells for category tiles while a goal page loads: as many as asked, or two rows.

#include "screens/browse/tile_grid.h"

#include <optional>

class CategoryShimmerGrid final : public TileGrid {
    Q_OBJECT

public:
    explicit CategoryShimmerGrid(QWidget* parent = nullptr);
    void setCount(std::optional<int> count);
    int cellCount() const { return int(cells().size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void sync();
    std::optional<int> m_count;
};
