/*
 * Draws a row of equally wide segments in one rounded outline and lets the user pick one by mouse
 * or arrow keys. Both inputs go through one range-checked step that stores the index, repaints and
 * emits a signal. Painting and hit testing take their geometry from the same rectangle function,
 * so a click lands on the segment that is drawn there.
 */
#include "uikit/segmented_button.h"

#include "theme/app_theme.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"

#include <algorithm>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kHeight = 44;
constexpr int kIconSize = 18;
constexpr int kGap = 8;
constexpr int kPadding = 16;
// A segment squeezed by a narrow window gives up padding, down to this, before its text is cut.
constexpr int kMinPadding = 8;

QFont labelFont() { return AppTheme::light().text().labelLarge.withWeight(600).font(); }
}  // namespace

SegmentedButton::SegmentedButton(QList<Segment> segments, QWidget* parent)
    : QWidget(parent), m_segments(std::move(segments)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(labelFont());
    QStringList icons;
    for (const auto& s : m_segments) icons << s.icon;
    Icons::setNames(this, icons);
}

// Unlike choose(), this changes the selection without emitting segmentChosen.
void SegmentedButton::setSelectedIndex(int index) {
    if (index < 0 || index >= count() || index == m_selected) return;
    m_selected = index;
    update();
}

// Each edge is truncated from the exact multiple, so neighbours meet without gaps and rounding
// does not add up: 102 px over four segments gives edges 0, 25, 51, 76, 102.
QRect SegmentedButton::segmentRect(int index) const {
    if (count() == 0) return {};
    const double w = double(width()) / count();
    return QRect(int(index * w), 0, int((index + 1) * w) - int(index * w), height());
}

// Segments share one width, so the widest label with its icon sets the size for all of them.
int SegmentedButton::widestContent() const {
    const QFontMetrics fm(font());
    int widest = 0;
    for (const auto& s : m_segments) {
        widest = std::max(widest, fm.horizontalAdvance(s.label) + (s.icon.isEmpty() ? 0 : kIconSize + kGap));
    }
    return widest;
}

QSize SegmentedButton::sizeHint() const { return {count() * (widestContent() + 2 * kPadding), kHeight}; }

QSize SegmentedButton::minimumSizeHint() const { return {count() * (widestContent() + 2 * kMinPadding), kHeight}; }

void SegmentedButton::choose(int index) {
    if (index < 0 || index >= count() || index == m_selected) return;
    m_selected = index;
    update();
    Q_EMIT segmentChosen(index);
}

void SegmentedButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            choose(i);
            return;
        }
    }
}

void SegmentedButton::keyPressEvent(QKeyEvent* event) {
    // Stepping past either end gives an index that choose() rejects, so the selection does not
    // wrap.
    if (event->key() == Qt::Key_Left) choose(m_selected - 1);
    else if (event->key() == Qt::Key_Right) choose(m_selected + 1);
    else QWidget::keyPressEvent(event);
}

void SegmentedButton::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.38);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double r = outer.height() / 2;
    QPainterPath shape;
    shape.addRoundedRect(outer, r, r);
    p.save();
    // The clip gives an end segment's fill the rounded corners; restoring drops it before the
    // outline is drawn.
    p.setClipPath(shape);
    p.fillRect(segmentRect(m_selected), AppPalette::withOpacity(pal.teal, 0.2));
    p.restore();
    p.setPen(QPen(pal.line.darker(110), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    for (int i = 1; i < count(); ++i) {
        const int x = segmentRect(i).left();
        p.drawLine(QPointF(x + 0.5, outer.top()), QPointF(x + 0.5, outer.bottom()));
    }
    const QFontMetrics fm(font());
    for (int i = 0; i < count(); ++i) {
        const QRect seg = segmentRect(i);
        const auto& s = m_segments[i];
        const QString& icon = s.icon;
        const int iconW = icon.isEmpty() ? 0 : kIconSize + kGap;
        // Spare width is halved and clamped. With no icon and a 70 px label, a 120 px segment gets
        // 16, a 90 px one 10, and an 80 px one 8, where the label is elided.
        const int pad = std::clamp((seg.width() - fm.horizontalAdvance(s.label) - iconW) / 2, kMinPadding, kPadding);
        const int textW = std::min(fm.horizontalAdvance(s.label), seg.width() - 2 * pad - iconW);
        const int contentW = textW + iconW;
        // Content is centred when there is room: in that 120 px segment it starts 25 px in, not
        // 16.
        int x = seg.left() + std::max(pad, (seg.width() - contentW) / 2);
        if (!icon.isEmpty()) {
            Icons::paint(p, QRectF(x, seg.center().y() - kIconSize / 2.0 + 0.5, kIconSize, kIconSize), icon, pal.ink);
            x += kIconSize + kGap;
        }
        p.setPen(pal.ink);
        p.drawText(QRect(x, seg.top(), seg.right() - x - pad / 2, seg.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   fm.elidedText(s.label, Qt::ElideRight, seg.right() - x - pad / 2));
    }
    if (FocusRing::shows(this)) {
        p.setPen(QPen(AppPalette::withOpacity(pal.teal, 0.7), 2));
        // Inset and radius shrink together, keeping the ring parallel to the outline.
        p.drawRoundedRect(outer.adjusted(1, 1, -1, -1), r - 1, r - 1);
    }
}
