#pragma once
// Soft shadows for rounded shapes. A blurred rounded square is computed once per (radius, blur,
// colour) and stretched as a nine-patch, so a shadow costs a few image blits per paint.

#include <QColor>
#include <QImage>
#include <QRegion>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QPointF>
#include <QRectF>

class QPainter;

struct BoxShadow {
    QColor color;
    QPointF offset;
    double blur = 0;    // blur radius in logical pixels
    double spread = 0;  // grows the shape before blurring

    bool operator==(const BoxShadow&) const = default;
};

namespace shadow {

// How far past its shape (offset aside) a shadow stays visible: two blur deviations and the spread.
// Beyond that even a fully opaque shadow colour is below 1/255 at the opacities the screens use;
// a widget that paints its own shadow keeps this much room so it is never cut off in a hard line.
int reach(const BoxShadow& shadow);

// Paints the shadow of the rounded rectangle `rect` (not the rectangle itself).
void paintRounded(QPainter& painter, const QRectF& rect, double radius, const BoxShadow& shadow);

// The shadow paintRounded paints for one rectangle, kept to be painted again where the rectangle
// has moved by whole pixels: its corners as pictures, each edge as a picture of a few of its equal
// columns (or rows) blitted along it, and the one colour inside. A shadow painted at every frame
// (under a surface fading in) then costs unscaled blits and fills instead of nine stretched,
// filtered images, and keeps a few kilobytes.
class Picture {
public:
    Picture() = default;
    // For a device of pixel ratio `dpr` (a whole number).
    Picture(const QRectF& rect, double radius, const BoxShadow& shadow, qreal dpr);
    bool isNull() const { return m_parts.isEmpty() && m_inside.isEmpty(); }
    // The memory its pieces hold.
    qsizetype bytes() const;
    // Paints it for the rectangle moved by `at`, with the painter's opacity and clip, leaving out
    // `covered` (in the painter's coordinates: what a surface over it hides).
    void paint(QPainter& painter, QPoint at, const QRegion& covered = QRegion()) const;

private:
    struct Part {
        QRect cell;  // where it goes, in the rectangle's coordinates
        QSize size;  // the picture's size (the cell's, or a tile of it)
        QImage image;
    };
    // What one paint draws, in the rectangle's coordinates, for what is covered there: the blits
    // (a ragged one through a clip) and the inside's bands. A surface fading in over its shadow
    // covers the same part at every frame: the plan is made once for it.
    struct Blit {
        QRect target;
        QRectF source;
        qsizetype part = 0;
        QRegion clip;  // none: the target whole
    };
    struct Plan {
        QRegion covered;
        QList<Blit> blits;
        QList<QRect> bands;
    };
    Plan plan(const QRegion& covered) const;

    QList<Part> m_parts;
    QRect m_inside;
    QColor m_insideColor;
    mutable Plan m_plan;
    mutable bool m_planned = false;
};

// Number of cached shadow images (for tests).
int cacheSize();
void clearCache();

}  // namespace shadow
