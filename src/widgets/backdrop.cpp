#include "widgets/backdrop.h"

#include "theme/app_theme.h"
#include "uikit/shadow.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

void BackdropBlob::paint(QPainter& painter, const QPointF& topLeft) const {
    const QRectF r(topLeft, QSizeF(diameter, diameter));
    const double radius = diameter / 2;
    shadow::paintRounded(painter, r, radius,
                         BoxShadow{AppPalette::withOpacity(color, 0.28), QPointF(0, 0), 80, 20});
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::withOpacity(color, 0.18));
    painter.drawEllipse(r);
    painter.restore();
}

AppBackdrop::AppBackdrop(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QList<AppBackdrop::PlacedBlob> AppBackdrop::blobs(const QSize& size, const AppPalette& p) {
    const double w = size.width();
    const double h = size.height();
    return {
        {{260, p.teal}, QRectF(w + 80 - 260, -120, 260, 260)},
        {{300, p.coral}, QRectF(-60, h + 140 - 300, 300, 300)},
        {{180, p.gold}, QRectF(80, 240, 180, 180)},
    };
}

void AppBackdrop::paint(QPainter& painter, const QRect& rect, const AppPalette& palette) {
    painter.save();
    painter.setClipRect(rect);
    QLinearGradient wash(rect.topLeft(), rect.bottomRight());
    wash.setColorAt(0, palette.canvas);
    wash.setColorAt(1, palette.line);
    painter.fillRect(rect, wash);
    for (const auto& placed : blobs(rect.size(), palette)) {
        placed.blob.paint(painter, placed.rect.topLeft() + rect.topLeft());
    }
    painter.restore();
}

namespace {
int g_picturesPainted = 0;
}  // namespace

int AppBackdrop::picturesPainted() { return g_picturesPainted; }

QPixmap AppBackdrop::picture(const QByteArray& key, const QSize& size, qreal dpr, const AppPalette& palette) {
    // The last ones painted, shared by every backdrop of their size and palette: the shell's and a
    // page's own (Account's, over it), a page made again, the theme switched back.
    static QList<std::pair<QByteArray, QPixmap>> recent;
    constexpr qsizetype kKept = 2;
    for (qsizetype i = 0; i < recent.size(); ++i) {
        if (recent[i].first != key) continue;
        if (i > 0) recent.move(i, 0);
        return recent.first().second;
    }
    // The blobs' glow is the costly part; it only changes with the size or the palette.
    ++g_picturesPainted;
    QPixmap made(size * dpr);
    made.setDevicePixelRatio(dpr);
    {
        QPainter cp(&made);
        paint(cp, QRect(QPoint(0, 0), size), palette);
    }
    recent.prepend({key, made});
    if (recent.size() > kKept) recent.removeLast();
    return made;
}

void AppBackdrop::paintEvent(QPaintEvent* event) {
    const auto palette = AppPaletteContext::palette(this);
    const qreal dpr = devicePixelRatioF();
    const QByteArray key = QStringLiteral("%1x%2@%3 %4 %5 %6 %7 %8")
                               .arg(width()).arg(height()).arg(dpr)
                               .arg(palette.canvas.rgba()).arg(palette.line.rgba()).arg(palette.teal.rgba())
                               .arg(palette.coral.rgba()).arg(palette.gold.rgba())
                               .toLatin1();
    if (key != m_cacheKey) {
        m_cache = picture(key, size(), dpr, palette);
        m_cacheKey = key;
    }
    // A rectangle of the region at a time: through a rectangular clip the copy is a plain blit,
    // through a clip of several rectangles it goes the painter's slow way.
    QPainter p(this);
    for (const QRect& r : event->region()) {
        p.setClipRect(r);
        p.drawPixmap(0, 0, m_cache);
    }
}
