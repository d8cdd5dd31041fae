#pragma once
// Soft shadows for rounded shapes. A blurred rounded square is computed once per (radius, blur,
// colour) and stretched as a nine-patch, so a shadow costs a few image blits per paint.

#include <QColor>
#include <QPointF>
#include <QRectF>

class QPainter;

struct BoxShadow {
    QColor color;
    QPointF offset;
    double blur = 0;    // blur radius in logical pixels
    double spread = 0;  // grows the shape before blurring
};

namespace shadow {

// How far past its shape (offset aside) a shadow stays visible: two blur deviations and the spread.
// Beyond that even a fully opaque shadow colour is below 1/255 at the opacities the screens use;
// a widget that paints its own shadow keeps this much room so it is never cut off in a hard line.
int reach(const BoxShadow& shadow);

// Paints the shadow of the rounded rectangle `rect` (not the rectangle itself).
void paintRounded(QPainter& painter, const QRectF& rect, double radius, const BoxShadow& shadow);

// Number of cached shadow images (for tests).
int cacheSize();
void clearCache();

}  // namespace shadow
