#include "screens/browse/tile_grid.h"

#include "screens/browse/browse_rules.h"
#include "widgets/category_cover_tile.h"

#include <QResizeEvent>

#include <cmath>

TileGrid::TileGrid(QWidget* parent) : QWidget(parent) {
    // The grid paints nothing itself; growing by a row draws only the row, not the cells above.
    setAttribute(Qt::WA_StaticContents);
    setFixedHeight(0);
}

void TileGrid::setContentWidth(double width) {
    if (width == m_contentWidth) return;
    m_contentWidth = width;
    arrange();
}

int TileGrid::columns() const { return browse::gridColumns(m_contentWidth); }

void TileGrid::setCells(const QList<QWidget*>& cells) {
    // Cells before the first that differs keep their place: a page added at the end places only
    // its own cells.
    qsizetype same = 0;
    while (same < cells.size() && same < m_cells.size() && cells.at(same) == m_cells.at(same)) ++same;
    m_cells = cells;
    for (qsizetype i = same; i < m_cells.size(); ++i) {
        QWidget* cell = m_cells.at(i);
        if (cell->parentWidget() != this) cell->setParent(this);
    }
    // Placed before they are shown: a new cell shown where a widget starts (the top left corner)
    // would draw the cells in sight there again.
    arrange(int(same));
    for (qsizetype i = same; i < m_cells.size(); ++i) m_cells.at(i)->show();
}

QRect TileGrid::cellRect(int index) const {
    const int n = columns();
    const double width = cellsWidth();
    const double cellWidth = (width - browse::kCellSpacing * (n - 1)) / n;
    const double cellHeight = cellWidth / browse::gridCellAspect(n);
    const int row = index / n;
    const int column = index % n;
    // Whole-pixel cells, all of one size, and whole steps: every gap is the spacing exactly (the
    // row may end a pixel or two short of the content's edge).
    const int cellW = int(std::floor(cellWidth));
    const int cellH = int(std::floor(cellHeight));
    return QRect(column * (cellW + browse::kCellSpacing), row * (cellH + browse::kCellSpacing), cellW, cellH);
}

int TileGrid::rowPitch() const {
    const QRect first = cellRect(0);
    return first.height() + browse::kCellSpacing;
}

void TileGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The grid's own height follows its rows; only a new width moves the cells.
    if (event->size().width() != event->oldSize().width()) arrange();
}

double TileGrid::cellsWidth() const {
    // A grid not laid out yet has no width of its own: the content width stands in for it.
    if (testAttribute(Qt::WA_Resized) && width() > 0) return width();
    return m_contentWidth > 0 ? m_contentWidth : width();
}

void TileGrid::fitHeight() { setFixedHeight(browse::gridHeight(cellCount(), columns(), cellsWidth())); }

void TileGrid::arrange(int from) {
    fitHeight();
    for (int i = from; i < m_cells.size(); ++i) {
        QWidget* cell = m_cells.at(i);
        cell->setGeometry(cellRect(i));
        ++m_placed;
    }
    if (from == 0) placesChanged();
}
