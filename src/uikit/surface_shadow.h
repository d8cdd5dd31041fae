#pragma once
// Shadows that take no layout room. A widget that casts a shadow keeps the geometry of its visible
// surface, and its SurfaceShadow paints the shadow outside that geometry: from the nearest ancestor
// that shows it whole, behind that ancestor's children. Layouts therefore place surfaces, a gap
// between two widgets is the gap between their surfaces, and a shadow may fall on a neighbour.
//
// The ancestor that paints (the shadow's painter) is found by walking up from the surface's parent
// to the first widget whose rectangle holds the shadow, stopping earlier where a shadow painted
// further up would be covered or cut wrongly:
// - at a Card-like surface (anything that paints a fill of its own: marked with markSurface()),
//   whose fill would hide a shadow painted beneath it;
// - at a scroll area's viewport, unless the shadow leaves it only across the axis the area does
//   not scroll along (a sideways list's tiles cast their shadows below the list); what scrolls out
//   of a viewport is cut at its edges along the axis it scrolls;
// - below a widget with a full-size background layer among its children (a page's backdrop);
// - at the window.
// The painter repaints the shadow's old and new place whenever the surface or any widget between
// it and the painter moves, resizes, shows or hides.

#include "uikit/shadow.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <optional>

class QWidget;

class SurfaceShadow final : public QObject {
    Q_OBJECT
    // The shadow's colour now (none: no shadow); the object is named "surfaceShadow".
    Q_PROPERTY(QColor color READ color)

public:
    // The surface's shape in its own coordinates and its corner radius; by default the whole
    // widget with the radius given by setRadius().
    struct Shape {
        QRectF rect;
        double radius = 0;
    };
    using ShapeFunction = std::function<Shape()>;

    explicit SurfaceShadow(QWidget* surface);
    ~SurfaceShadow() override;

    void setShadow(std::optional<BoxShadow> shadow);
    // A shadow read at each paint (one whose colour follows the theme's palette).
    void setShadow(std::function<BoxShadow()> shadow);
    std::optional<BoxShadow> shadow() const { return m_live ? std::optional(m_live()) : m_shadow; }
    QColor color() const { return shadow() ? shadow()->color : QColor(); }
    void setRadius(double radius);
    void setShape(ShapeFunction shape);
    Shape shape() const;

    // A surface that floats over a sibling (a button pinned over a card): its shadow is painted by
    // a layer of its own stacked right under it, not by an ancestor, which the sibling would cover.
    void setFloating(bool floating);

    // Repaints the shadow where it is (after its shape changed without a resize).
    void refresh();

    // The widget that paints the shadow now, and where, in its coordinates (tests).
    QWidget* painter() const { return m_painter; }
    QRect paintedRect() const { return m_painted; }

    // Forgets the pictures shadows are painted from (tests: a shadow painted afresh).
    static void dropPictures();

    // Marks a widget that paints a fill of its own: shadows of surfaces inside it are painted by
    // it (over its fill) or by a widget inside it, never by one of its ancestors.
    static void markSurface(QWidget* widget);

    // What the painter draws for this shadow, in the painter's coordinates: the surface's shape,
    // the box the shadow is cut to and the opacity it is drawn with (faded ancestors).
    struct Placement {
        QRectF shape;
        double radius = 0;
        QRect clip;
        double opacity = 1;
    };
    std::optional<Placement> placementIn(QWidget* painter) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void watch(const QList<QWidget*>& chain);

    QWidget* m_surface;
    std::optional<BoxShadow> m_shadow;
    std::function<BoxShadow()> m_live;
    double m_radius = 0;
    ShapeFunction m_shape;
    QPointer<QWidget> m_painter;
    QRect m_painted;  // where it was last placed, in the painter's coordinates
    QList<QPointer<QWidget>> m_watched;
    bool m_placing = false;
    bool m_floating = false;
    QPointer<QWidget> m_underlay;
};
