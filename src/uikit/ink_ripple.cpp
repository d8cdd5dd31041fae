/*
 * Runs the press ripple off a single 0-to-1 animation used for two phases: while pressed its value
 * is the spread, and once released it counts the strength down. Each tick asks the owner to
 * repaint, and the owner's painting calls paint(), which draws nothing at zero strength.
 */
#include "uikit/ink_ripple.h"

#include "theme/app_theme.h"
#include "uikit/motion.h"

#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>

InkRipple::InkRipple(QWidget* owner) : QObject(owner), m_owner(owner), m_animation(new QVariantAnimation(this)) {
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (m_fading) m_strength = 1.0 - value.toDouble();
        else m_spread = value.toDouble();
        m_owner->update();
    });
}

void InkRipple::press(const QPointF& at) {
    m_animation->stop();
    m_centre = at;
    // Set before start(), as this flag decides which field the animation's values go to.
    m_fading = false;
    m_strength = 1.0;
    m_spread = 0;
    m_animation->setDuration(Motion::duration(kSpreadMs));
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    m_animation->start();
    // With reduced motion the duration is 0, so the end state is set here rather than left to a
    // tick.
    if (m_animation->duration() == 0) m_spread = 1.0;
    m_owner->update();
}

void InkRipple::release() {
    // A second release, or one with no press before it, must not restart the fade.
    if (m_strength <= 0 || m_fading) return;
    m_animation->stop();
    // A short tap may end mid-spread; the circle jumps to full size and fades from there.
    m_spread = 1.0;
    m_fading = true;
    m_animation->setDuration(Motion::duration(kFadeMs));
    m_animation->setEasingCurve(QEasingCurve::Linear);
    m_animation->start();
    if (m_animation->duration() == 0) m_strength = 0;
    m_owner->update();
}

void InkRipple::stop() {
    m_animation->stop();
    m_strength = 0;
    m_fading = false;
}

void InkRipple::paint(QPainter& painter, const QPainterPath& shape, const QColor& ink) const {
    if (m_strength <= 0) return;
    const QRectF frame = shape.boundingRect();
    const double far = std::max({QLineF(m_centre, frame.topLeft()).length(), QLineF(m_centre, frame.topRight()).length(),
                                 QLineF(m_centre, frame.bottomLeft()).length(), QLineF(m_centre, frame.bottomRight()).length()});
    // Pressed at the corner of a 30 by 40 shape, the farthest corner is 50 away, so half spread
    // gives radius 25.
    const double radius = std::max(1.0, far * m_spread);
    painter.save();
    painter.setClipPath(shape);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::withOpacity(ink, kOpacity * m_strength));
    painter.drawEllipse(m_centre, radius, radius);
    painter.restore();
}
