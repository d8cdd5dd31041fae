/*
 * Draws the switch from one number, m_position. A change of the check state reaches
 * checkStateSet(), which either sets m_position at once or starts m_knob, whose values are stored
 * in m_position one by one, each asking for a repaint. paintEvent() derives the track's colour and
 * the knob's size and place from m_position, not from isChecked().
 */
#include "uikit/toggle_switch.h"

#include "theme/app_theme.h"
#include "uikit/focus_ring.h"
#include "uikit/motion.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {
constexpr int kTrackWidth = 52;
constexpr int kTrackHeight = 32;
}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent), m_knob(new QVariantAnimation(this)) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_knob->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_knob, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_position = v.toDouble();
        update();
    });
}

QSize ToggleSwitch::sizeHint() const { return {kTrackWidth, kTrackHeight}; }

// A click toggles the state while QAbstractButton holds back its own call of checkStateSet(), so
// it is made here; without it a clicked switch would leave its knob behind.
void ToggleSwitch::nextCheckState() {
    QAbstractButton::nextCheckState();
    checkStateSet();
}

void ToggleSwitch::checkStateSet() {
    const double target = isChecked() ? 1.0 : 0.0;
    // A run still going would move m_position again after the branch below has set it.
    m_knob->stop();
    const int ms = Motion::duration(160);
    if (ms == 0 || !isVisible()) {
        m_position = target;
        update();
        return;
    }
    m_knob->setDuration(ms);
    // Starts from where the knob is now, so a second click halfway turns it round without a jump.
    m_knob->setStartValue(m_position);
    m_knob->setEndValue(target);
    m_knob->start();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, kTrackWidth, kTrackHeight).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    const double opacity = isEnabled() ? 1.0 : 0.38;
    p.setOpacity(opacity);
    // The track blends from the off look (line border on surface) to teal.
    QColor fill = pal.surface;
    const QColor on = pal.teal;
    fill = QColor::fromRgbF(fill.redF() + (on.redF() - fill.redF()) * m_position,
                            fill.greenF() + (on.greenF() - fill.greenF()) * m_position,
                            fill.blueF() + (on.blueF() - fill.blueF()) * m_position);
    p.setPen(QPen(m_position < 0.5 ? AppPalette::withOpacity(pal.ink, 0.35) : on, 1.5));
    p.setBrush(fill);
    p.drawRoundedRect(track, r, r);
    const double knobR = 8 + 4 * m_position;
    // The inset track is 50 by 30, so r is 15 and the centre travels from 16 to 36; at 0.5 it
    // stands at 26.
    const double cx = track.left() + r + (track.width() - 2 * r) * m_position;
    p.setPen(Qt::NoPen);
    p.setBrush(m_position < 0.5 ? AppPalette::withOpacity(pal.ink, 0.55) : pal.surface);
    p.drawEllipse(QPointF(cx, track.center().y()), knobR, knobR);
    // The application's focus ring along the track's edge: its line in the surface colour keeps it
    // visible on the teal track of a switch that is on.
    if (FocusRing::shows(this)) {
        p.setOpacity(1.0);
        FocusRing::paint(p, track, r, pal);
    }
}
