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
    static QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    static QIcon icon(const QString& name, const QColor& color, int size = 24);
};
