#pragma once
// Lays items out left to right and wraps them onto new lines, like words in a paragraph (chips,
// tags, tiles of natural width).

#include <QLayout>
#include <QList>

class FlowLayout final : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 8);
    ~FlowLayout() override;

    int horizontalSpacing() const { return m_hSpace; }
    int verticalSpacing() const { return m_vSpace; }
    // One gap between items and between runs; spacing() is -1 while the two differ.
    void setSpacing(int spacing) override;
    int spacing() const override { return m_hSpace == m_vSpace ? m_hSpace : -1; }
    void setHorizontalSpacing(int spacing);
    void setVerticalSpacing(int spacing);
    // Centres each run in the width and each item within its run's height.
    void setCentered(bool centered) { m_centered = centered; }
    bool isCentered() const { return m_centered; }
    // Centres each item within its run's height only (runs stay at the left).
    void setItemsCenteredVertically(bool centered) { m_vCentered = centered; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int doLayout(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_hSpace;
    int m_vSpace;
    bool m_centered = false;
    bool m_vCentered = false;
};
