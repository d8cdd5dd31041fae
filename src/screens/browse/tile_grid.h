#pragma once
// The common frame of the Browse grids: cells in 2, 3 or 4 columns by the page's content width
// (the window's width less the page's insets), sharing the width the grid is given, 12 px apart,
// with a fixed width-to-height ratio. The grid is as tall as its rows; it lies in the
// page's scroll view and never scrolls by itself.

#include <QList>
#include <QWidget>

class TileGrid : public QWidget {
    Q_OBJECT

public:
    explicit TileGrid(QWidget* parent = nullptr);

    // The content width the columns are chosen for (the window's width less the page's insets).
    // The cells share the grid's own width (the content width until it has one).
    void setContentWidth(double width);
    double contentWidth() const { return m_contentWidth; }
    int columns() const;
    // The cells in order; the grid takes them as children and places them.
    void setCells(const QList<QWidget*>& cells);
    QList<QWidget*> cells() const { return m_cells; }
    QRect cellRect(int index) const;
    // The distance from one row's top to the next one's (a cell's height and the gap).
    int rowPitch() const;
    // How many times a cell was given its place, since the grid was made.
    quint64 placedCount() const { return m_placed; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // How many cells the grid is as tall as: the cells given, unless a grid places its own.
    virtual int cellCount() const { return int(m_cells.size()); }
    // The cells' places may all have moved (a new width): a grid that places its own places them.
    virtual void placesChanged() {}
    // Takes the height of cellCount() cells.
    void fitHeight();
    void notePlaced() { ++m_placed; }

private:
    // The width the cells share.
    double cellsWidth() const;
    // Places the cells from `from` on.
    void arrange(int from = 0);

    double m_contentWidth = 0;
    QList<QWidget*> m_cells;
    quint64 m_placed = 0;
};
