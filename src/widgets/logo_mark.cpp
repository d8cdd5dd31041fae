#include "widgets/logo_mark.h"

#include "theme/app_theme.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

namespace {

// The mark's shadow, drawn from a picture of the shadowed mark made once per colour, size and
// pixel ratio. A drop shadow effect on a widget renders the widget offscreen at every paint, and a
// widget's render first brings the geometry of every widget of its window up to date.
class KeptShadowEffect final : public QGraphicsDropShadowEffect {
public:
    using QGraphicsDropShadowEffect::QGraphicsDropShadowEffect;

protected:
    void draw(QPainter* painter) override {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        if (m_picture.isNull() || dpr != m_dpr || color() != m_colour || source != m_source) take(dpr, source);
        painter->drawPixmap(m_place, m_picture);
    }
    void sourceChanged(ChangeFlags) override { m_picture = QPixmap(); }

private:
    // The same shadow effect on a picture of the mark, in a scene of its own, painted once.
    void take(qreal dpr, const QRectF& source) {
        QPoint at;
        const QPixmap mark = sourcePixmap(Qt::LogicalCoordinates, &at, QGraphicsEffect::NoPad);
        QGraphicsScene scene;
        auto* item = scene.addPixmap(mark);
        item->setPos(at);
        auto* shadow = new QGraphicsDropShadowEffect;
        shadow->setColor(color());
        shadow->setOffset(offset());
        shadow->setBlurRadius(blurRadius());
        item->setGraphicsEffect(shadow);
        const QRect bounds = boundingRectFor(source).toAlignedRect();
        QPixmap picture(bounds.size() * dpr);
        picture.setDevicePixelRatio(dpr);
        picture.fill(Qt::transparent);
        {
            QPainter p(&picture);
            scene.render(&p, QRectF(QPointF(0, 0), QSizeF(bounds.size())), QRectF(bounds));
        }
        m_picture = picture;
        m_place = bounds.topLeft();
        m_dpr = dpr;
        m_colour = color();
        m_source = source;
    }

    QPixmap m_picture;
    QPoint m_place;
    qreal m_dpr = 0;
    QColor m_colour;
    QRectF m_source;
};

}  // namespace

LogoMark::LogoMark(QWidget* parent) : QWidget(parent), m_image(QString::fromLatin1(kResource)) {
    setObjectName(QStringLiteral("logoMark"));
    setFixedSize(kSize, kSize);
    // A shadow effect may draw outside the widget, which a 42 px mark needs; the mark rarely repaints.
    auto* effect = new KeptShadowEffect(this);
    effect->setColor(AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.2));
    effect->setOffset(0, 6);
    effect->setBlurRadius(16);
    setGraphicsEffect(effect);
}

void LogoMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.setClipPath(clip);
    if (m_image.isNull()) {
        p.fillPath(clip, AppPaletteContext::palette(this).teal);
        return;
    }
    p.drawPixmap(rect(), m_image);
}
