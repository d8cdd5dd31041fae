#pragma once
// Loading placeholders: Shimmer sweeps a soft highlight across whatever its child paints, right to
// left, once per period; ShimmerBox is a rounded box of a given size inside a Shimmer.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPointer>
#include <QWidget>

#include <optional>

class AnimationController;

class Shimmer : public QWidget {
    Q_OBJECT

public:
    // The child is painted once into an image and reused on every tick (again after a resize or
    // refreshChild()); the shimmer takes ownership of it.
    Shimmer(QWidget* child, int periodMs, QColor base, QColor highlight, QWidget* parent = nullptr);

    AnimationController* controller() const { return m_controller; }
    int period() const { return m_period; }
    QColor baseColor() const { return m_base; }
    QColor highlightColor() const { return m_highlight; }
    void refreshChild();

    // Horizontal alignment (-1 left edge .. 1 right edge) of the highlight's centre at value v.
    static double highlightCenter(double v) { return -(2 * v - 1); }
    // The sweep gradient over `box` at value v.
    static QLinearGradient gradient(double v, const QRectF& box, const QColor& base, const QColor& highlight);

    // What one frame at value v looks like (the child with the sweep on top), for tests and snapshots.
    QImage frame(double v);

protected:
    // Paints the child; ShimmerBox paints its box here instead of having a child widget.
    virtual void paintChild(QPainter& painter, const QSize& size);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<QWidget> m_child;
    AnimationController* m_controller;
    int m_period;
    QColor m_base;
    QColor m_highlight;
    QImage m_childImage;
};

struct CornerRadii {
    double topLeft = 0, topRight = 0, bottomRight = 0, bottomLeft = 0;
    static CornerRadii all(double r) { return {r, r, r, r}; }
};

class ShimmerBox : public Shimmer {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 1400;

    // Without a width the box is as wide as its parent allows; without a height (unbounded) as tall.
    ShimmerBox(std::optional<int> width, std::optional<int> height, CornerRadii radii, QColor base, QColor highlight,
               QWidget* parent = nullptr);

    // The colours screens usually pass: line at 70% and surface at 90% of the current palette.
    static ShimmerBox* withPaletteColors(std::optional<int> width, std::optional<int> height, CornerRadii radii,
                                         QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintChild(QPainter& painter, const QSize& size) override;

private:
    std::optional<int> m_width;
    std::optional<int> m_height;
    CornerRadii m_radii;
};
