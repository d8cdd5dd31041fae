#pragma once
// The page background: a diagonal wash from canvas to line with three soft colour blobs.

#include "theme/app_theme.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>

class QPainter;

// A disc filled with the colour at 18% opacity, evenly to its rim, with a glow of the same colour at 28%.
struct BackdropBlob {
    double diameter = 0;
    QColor color;

    void paint(QPainter& painter, const QPointF& topLeft) const;
};

class AppBackdrop : public QWidget {
    Q_OBJECT

public:
    explicit AppBackdrop(QWidget* parent = nullptr);

    struct PlacedBlob {
        BackdropBlob blob;
        QRectF rect;
    };
    // Where the three blobs sit in a backdrop of the given size (they reach past its edges).
    static QList<PlacedBlob> blobs(const QSize& size, const AppPalette& palette);
    static void paint(QPainter& painter, const QRect& rect, const AppPalette& palette);
    // How many pictures of a backdrop were painted so far (tests).
    static int picturesPainted();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The backdrop of that size and palette, painted once for every backdrop that shows it.
    static QPixmap picture(const QByteArray& key, const QSize& size, qreal dpr, const AppPalette& palette);

    QPixmap m_cache;
    QByteArray m_cacheKey;
};
