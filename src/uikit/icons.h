#pragma once
// The application's own small vector icons, drawn on a 24-unit grid. Names follow the common
// Material names; a name ending in "_outlined" is the line form, the plain name the solid form
// (where an icon has no solid form both look the same). Unknown names draw a small circle.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

class QPainter;
class QRectF;

class Icons {
public:
    static bool has(const QString& name);
    static QStringList names();

    static void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color);
    // Drawn pixmaps and icons are kept by name, colour and size (and pixel ratio), so asking again is
    // cheap.
    static QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    // An icon in a colour of the palette in force (ink, surface, canvas, line or shadow, at any
    // opacity; white and black excepted) keeps that slot, not the colour: drawn after a theme
    // switch it takes the new palette's colour, as text does. Other colours stay as given.
    static QIcon icon(const QString& name, const QColor& color, int size = 24);
};
