/*
 * Maps a range of real values onto the integer positions of a QSlider, kScale positions to a step,
 * so the thumb can also stand between stops. User movements pass through the valueChanged handler,
 * which snaps them and emits realValueChanged; setRealValue() and setStops() raise m_setting to
 * bypass both. The value bubble is a child of the window, made when first shown and moved whenever
 * the position changes. Press, focus, hover and key events decide when the bubble and the overlay
 * disc appear.
 */
#include "widgets/stop_slider.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

StopSlider::StopSlider(double minimum, double maximum, int divisions, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), m_min(minimum), m_max(maximum), m_divisions(std::max(1, divisions)) {
    // At least one division is kept, so the range is never empty and realValue() never divides by
    // zero.
    setRange(0, m_divisions * kScale);
    setSingleStep(kScale);
    setPageStep(kScale);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QSlider::valueChanged, this, [this](int position) {
        if (m_setting) return;
        // On a track from 5 to 50 in 9 steps, 18 stands at position 260. One key step to the right
        // gives 360, which rounds to 400, the stop at 25; one to the left gives 160, which rounds
        // to 200, the stop at 15.
        const int snapped = int(std::lround(double(position) / kScale)) * kScale;
        if (snapped != position) {
            // Re-entry with the snapped position announces the value.
            setValue(snapped);
            return;
        }
        emit realValueChanged(realValue());
    });
    // The bubble goes with the thumb and says the value it stands at.
    connect(this, &QSlider::valueChanged, this, [this] { placeBubble(); });
    connect(this, &QSlider::sliderPressed, this, [this] {
        showBubble(true);
        update();
    });
    connect(this, &QSlider::sliderReleased, this, [this] {
        showBubble(false);
        update();
    });
}

namespace {

// The value bubble: the label in the surface colour on an ink pill, with a small tail pointing
// down at the thumb.
class ValueBubble final : public QWidget {
public:
    static constexpr int kTail = 5;
    explicit ValueBubble(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("settings.sliderValue"));
        // The bubble lies over other widgets of the window, so clicks have to pass through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFont(AppTheme::type().labelLarge.withWeight(700).font());
    }
    void setText(const QString& text) {
        if (text == m_text) return;
        m_text = text;
        setAccessibleName(text);
        const QFontMetrics fm(font());
        // 10 px on either side of the text, 5 px above and below it, and the tail's strip
        // underneath. A font height of 16 makes the bubble 31 high, 26 of it the pill.
        resize(std::max(fm.horizontalAdvance(m_text) + 20, 32), fm.height() + 10 + kTail);
        update();
    }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF body(0, 0, width(), height() - kTail);
        QPainterPath shape;
        shape.addRoundedRect(body, body.height() / 2, body.height() / 2);
        QPolygonF tail;
        tail << QPointF(width() / 2.0 - kTail, body.bottom() - 1) << QPointF(width() / 2.0 + kTail, body.bottom() - 1)
             << QPointF(width() / 2.0, height());
        shape.addPolygon(tail);
        p.fillPath(shape.simplified(), pal.ink);
        p.setPen(pal.surface);
        p.drawText(body, Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

}  // namespace

// The window owns the bubble, so it would outlive a slider removed earlier. If the window has
// already deleted it, the QPointer is null and the delete does nothing.
StopSlider::~StopSlider() { delete m_bubble; }

void StopSlider::setValueLabel(std::function<QString(double)> label) {
    m_label = std::move(label);
    placeBubble();
}

QString StopSlider::valueLabel() const { return m_label ? m_label(realValue()) : QString(); }

bool StopSlider::isValueLabelShown() const { return m_bubble && m_bubble->isVisible(); }

QWidget* StopSlider::valueBubble() const { return m_bubble; }

void StopSlider::showBubble(bool shown) {
    if (!m_label) return;
    // Made only now because the window is known once the slider sits in its page. A slider that is
    // itself the window gets no bubble.
    if (shown && !m_bubble && window() != this) m_bubble = new ValueBubble(window());
    if (!m_bubble) return;
    if (shown) {
        placeBubble();
        m_bubble->raise();
    }
    m_bubble->setVisible(shown);
}

void StopSlider::placeBubble() {
    // The cast holds because showBubble() is the only place that sets m_bubble, and it stores a
    // ValueBubble.
    auto* bubble = static_cast<ValueBubble*>(m_bubble.data());
    if (!bubble || !m_label) return;
    // The text comes first, since it sets the size the placement uses. With the thumb's centre at
    // x = 120 and its top at y = 80, a 40 x 31 bubble goes to (100, 47), leaving 2 px above the
    // thumb.
    bubble->setText(valueLabel());
    const QRect handle = handleRect();
    const QPoint top = mapTo(bubble->parentWidget(), QPoint(handle.center().x(), handle.top()));
    bubble->move(top.x() - bubble->width() / 2, top.y() - bubble->height() - 2);
}

void StopSlider::focusInEvent(QFocusEvent* event) {
    QSlider::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    // Focus from a mouse click does not count as keyboard focus; pressing the thumb shows the
    // bubble by itself.
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) {
        m_keyFocus = true;
        showBubble(true);
        update();
    }
}

void StopSlider::focusOutEvent(QFocusEvent* event) {
    QSlider::focusOutEvent(event);
    m_keyFocus = false;
    update();
    // A thumb still held keeps its bubble until sliderReleased hides it.
    if (!isSliderDown()) showBubble(false);
}

void StopSlider::hideEvent(QHideEvent* event) {
    QSlider::hideEvent(event);
    // As a child of the window, the bubble would stay on screen when only the slider is hidden.
    showBubble(false);
}

void StopSlider::keyPressEvent(QKeyEvent* event) {
    // QSlider goes first: it moves the thumb and ignores keys it has no use for, so those do not
    // bring up the bubble.
    QSlider::keyPressEvent(event);
    if (event->isAccepted()) showBubble(true);
}

double StopSlider::realValue() const { return m_min + (m_max - m_min) * value() / double(m_divisions * kScale); }

void StopSlider::setRealValue(double v) {
    // The minimum must lie below the maximum: clamp needs ordered ends and their distance is the
    // divisor.
    const double fraction = (std::clamp(v, m_min, m_max) - m_min) / (m_max - m_min);
    // A flag rather than blocked signals, so valueChanged still goes out and the bubble follows.
    m_setting = true;
    setValue(int(std::lround(fraction * m_divisions * kScale)));
    m_setting = false;
}

QList<double> StopSlider::stops() const {
    QList<double> out;
    for (int i = 0; i <= m_divisions; ++i) out << m_min + (m_max - m_min) * i / m_divisions;
    return out;
}


void StopSlider::setStops(double minimum, double maximum, int divisions) {
    // Read before the fields change, because the position means another value on the new track. A
    // value of 40 moved to a track from 0 to 30 ends at 30.
    const double keep = realValue();
    m_min = minimum;
    m_max = maximum;
    m_divisions = std::max(1, divisions);
    // A shorter range can push the position down, which would otherwise be announced as a user's
    // movement.
    m_setting = true;
    setRange(0, m_divisions * kScale);
    m_setting = false;
    setRealValue(keep);
}

void StopSlider::setOverlay(Slot slot, double opacity) {
    m_overlay = std::pair{slot, opacity};
    update();
}

bool StopSlider::isOverlayShown() const {
    return m_overlay && isEnabled() && (isSliderDown() || m_hovered || m_keyFocus);
}

QRect StopSlider::handleRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

bool StopSlider::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
        m_hovered = true;
        update();
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        m_hovered = false;
        update();
        break;
    default:
        break;
    }
    return QSlider::event(event);
}

void StopSlider::paintEvent(QPaintEvent* event) {
    if (isOverlayShown()) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The slot points to a palette member, so the colour is looked up at each paint and
        // follows the current palette.
        p.setBrush(AppPalette::withOpacity(AppPaletteContext::palette(this).*m_overlay->first, m_overlay->second));
        p.drawEllipse(QRectF(handleRect()).center(), kOverlayRadius, kOverlayRadius);
    }
    // Drawn after the disc, so the groove and thumb lie on top of it.
    QSlider::paintEvent(event);
}
