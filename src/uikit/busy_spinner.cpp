/*
 * Turns an arc round a faint ring for as long as the widget is shown. A looping animation writes a
 * fraction from 0 to 1 and asks for a repaint, and painting turns that fraction into the arc's
 * start angle. Showing starts the animation unless motion is reduced, and hiding stops it.
 */
#include "uikit/busy_spinner.h"

#include "theme/app_theme.h"
#include "uikit/motion.h"

#include <QPainter>
#include <QVariantAnimation>

BusySpinner::BusySpinner(int diameter, double strokeWidth, QWidget* parent)
    : QWidget(parent), m_diameter(diameter), m_stroke(strokeWidth), m_animation(new QVariantAnimation(this)) {
    setFixedSize(diameter, diameter);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(1100);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_turn = v.toDouble();
        update();
    });
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!Motion::reduced()) m_animation->start();
}

void BusySpinner::setColor(const QColor& color) {
    m_color = color;
    update();
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_animation->stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double inset = m_stroke / 2 + 0.5;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const QColor arc = m_color.isValid() ? m_color : pal.teal;
    p.setPen(QPen(AppPalette::withOpacity(arc, 0.18), m_stroke));
    p.drawEllipse(r);
    p.setPen(QPen(arc, m_stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts sixteenths of a degree anticlockwise from three o'clock: turn 0 gives 1440, the
    // top, and turn 0.25 gives 0, the right, so the arc moves clockwise.
    const int start = int(90 * 16 - m_turn * 360 * 16);
    p.drawArc(r, start, -100 * 16);
}
