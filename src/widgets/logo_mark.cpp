#include "widgets/logo_mark.h"

#include "theme/app_theme.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

LogoMark::LogoMark(QWidget* parent) : QWidget(parent), m_image(QString::fromLatin1(kResource)) {
    setObjectName(QStringLiteral("logoMark"));
    setFixedSize(kSize, kSize);
    // A shadow effect may draw outside the widget, which a 42 px mark needs; the mark rarely repaints.
    auto* effect = new QGraphicsDropShadowEffect(this);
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
