/*
 * Draws a row or column of destinations and lets mouse or keyboard pick one. itemRect() is the one
 * source of geometry: painting, hit testing and clicks all go through it, so what is drawn and
 * what reacts stay in step. Clicks and arrow keys both move the selection through
 * setSelectedIndex() and then emit destinationSelected(), while a selection set from code emits
 * nothing.
 */
#include "uikit/navigation_rail.h"

#include "theme/app_theme.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {
constexpr int kIcon = 24;
constexpr int kRailGap = 4;
constexpr int kLabelGap = 12;
constexpr int kCollapsedWidth = 64;
}  // namespace

NavigationRail::NavigationRail(Mode mode, QWidget* parent) : QWidget(parent), m_mode(mode) {
    setObjectName(QStringLiteral("uikit.navigationRail"));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void NavigationRail::setDestinations(QList<Destination> destinations) {
    m_destinations = std::move(destinations);
    // Keeps the selection within the new list: index 4 becomes 2 when three destinations remain,
    // and 0 when the list is empty. No signal tells of the change.
    m_selected = std::clamp(m_selected, 0, std::max(0, count() - 1));
    nameIcons();
    updateGeometry();
    update();
}

void NavigationRail::setSelectedIndex(int index) {
    // An index out of range or already selected is dropped, so callers need not check it first.
    if (index < 0 || index >= count() || index == m_selected) return;
    m_selected = index;
    nameIcons();
    update();
}

// Must run after each change of the selection or the list, or the names read back from the widget
// would no longer match the icons painted.
void NavigationRail::nameIcons() {
    QStringList icons;
    for (int i = 0; i < count(); ++i) icons << (i == m_selected ? m_destinations[i].selectedIcon : m_destinations[i].icon);
    Icons::setNames(this, icons);
}

void NavigationRail::setMode(Mode mode) {
    if (mode == m_mode) return;
    m_mode = mode;
    // The size hint depends on the mode, so the parent layout has to ask for it again.
    updateGeometry();
    update();
}

int NavigationRail::indexAt(const QPoint& pos) const {
    for (int i = 0; i < count(); ++i) {
        if (itemRect(i).contains(pos)) return i;
    }
    return -1;
}

QRect NavigationRail::itemRect(int index) const {
    if (index < 0 || index >= count()) return {};
    if (m_mode == Mode::BottomBar) {
        // Both edges are rounded from the exact width, so neighbours meet without gaps and the
        // last one ends at the widget's edge: 90 pixels over four items gives edges 0, 22, 45, 67
        // and 90.
        const double w = double(width()) / count();
        return QRect(int(index * w), 0, int((index + 1) * w) - int(index * w), height());
    }
    // Items start every 60 pixels (0, 60, 120); the 4 pixels between them belong to no
    // destination.
    return QRect(0, index * (kRailItemHeight + kRailGap), width(), kRailItemHeight);
}

QSize NavigationRail::sizeHint() const {
    if (m_mode == Mode::BottomBar) {
        return {count() * 80, kBarHeight};
    }
    // The gap is counted only between items: three take 3 * 56 + 2 * 4 = 176.
    const int h = count() * kRailItemHeight + std::max(0, count() - 1) * kRailGap;
    if (m_mode == Mode::Rail) {
        return {kCollapsedWidth, h};
    }
    // Measured in the heavier weight used for the selected label, so the width asked for does not
    // change as the selection moves.
    const QFontMetrics fm(AppTheme::light().text().titleSmall.withWeight(600).font());
    int widest = 0;
    for (const auto& d : m_destinations) widest = std::max(widest, fm.horizontalAdvance(d.label));
    return {kIndicatorSize.width() + kLabelGap + widest + 8, h};
}

void NavigationRail::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (int i = 0; i < count(); ++i) {
        if (itemRect(i).contains(event->position().toPoint())) {
            // The selection moves before the signal, so a handler reading selectedIndex() gets the
            // new one. The signal goes out even when the index was already selected.
            setSelectedIndex(i);
            Q_EMIT destinationSelected(i);
            return;
        }
    }
}

void NavigationRail::keyPressEvent(QKeyEvent* event) {
    // The arrow keys follow the layout's direction; those across it, like other keys, go on to
    // QWidget.
    const bool vertical = m_mode != Mode::BottomBar;
    int next = m_selected;
    if (event->key() == (vertical ? Qt::Key_Down : Qt::Key_Right)) next = m_selected + 1;
    else if (event->key() == (vertical ? Qt::Key_Up : Qt::Key_Left)) next = m_selected - 1;
    else {
        QWidget::keyPressEvent(event);
        return;
    }
    // Stops at both ends without wrapping round; the key is still consumed there.
    if (next >= 0 && next < count()) {
        setSelectedIndex(next);
        Q_EMIT destinationSelected(next);
    }
}

void NavigationRail::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    const auto theme = AppTheme::light();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor indicator = AppPalette::withOpacity(pal.teal, 0.2);
    const QFont selectedFont = theme.text().titleSmall.withWeight(600).font();
    const QFont otherFont = theme.text().titleSmall.withWeight(500).font();
    const QFont barFont = theme.text().labelMedium.font();
    for (int i = 0; i < count(); ++i) {
        const auto& d = m_destinations[i];
        const bool selected = i == m_selected;
        const QRect item = itemRect(i);
        const QString icon = selected ? d.selectedIcon : d.icon;
        QRectF ind;
        if (m_mode == Mode::BottomBar) {
            // The bar's indicator is 64 wide, not the rail's 56. It spans 12 to 44 from the top,
            // which puts the label below at 48 to 66 of the bar's 80.
            ind = QRectF(item.center().x() - 32, item.top() + 12, 64, kIndicatorSize.height());
        } else {
            // The collapsed rail centres the indicator, (64 - 56) / 2 = 4 from the left at its
            // hinted width; the extended one keeps it at the left edge to leave room for the
            // label.
            const int left = m_mode == Mode::Rail ? (item.width() - kIndicatorSize.width()) / 2 : 0;
            ind = QRectF(item.left() + left, item.center().y() - kIndicatorSize.height() / 2.0,
                         kIndicatorSize.width(), kIndicatorSize.height());
        }
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(indicator);
            p.drawRoundedRect(ind, ind.height() / 2, ind.height() / 2);
        }
        Icons::paint(p, QRectF(ind.center().x() - kIcon / 2.0, ind.center().y() - kIcon / 2.0, kIcon, kIcon), icon, pal.ink);
        if (m_mode == Mode::ExtendedRail) {
            p.setFont(selected ? selectedFont : otherFont);
            p.setPen(selected ? pal.ink : AppPalette::withOpacity(pal.ink, 0.6));
            // The label takes what is left beside the indicator and is elided to fit. In an item
            // 200 wide it starts at 56 + 12 = 68 and gets 199 - 56 - 12 = 131, as QRect::right()
            // is the last pixel inside.
            const QRect text(int(ind.right()) + kLabelGap, item.top(), item.right() - int(ind.right()) - kLabelGap, item.height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, p.fontMetrics().elidedText(d.label, Qt::ElideRight, text.width()));
        } else if (m_mode == Mode::BottomBar) {
            QFont f = barFont;
            f.setWeight(selected ? QFont::DemiBold : QFont::Medium);
            p.setFont(f);
            p.setPen(selected ? pal.ink : AppPalette::withOpacity(pal.ink, 0.7));
            const QRect text(item.left() + 2, int(ind.bottom()) + 4, item.width() - 4, 18);
            p.drawText(text, Qt::AlignHCenter | Qt::AlignTop, p.fontMetrics().elidedText(d.label, Qt::ElideRight, text.width()));
        }
        // The keyboard moves the selection itself: the ring goes round the selected destination.
        if (selected && FocusRing::shows(this)) FocusRing::paint(p, QRectF(item).adjusted(2, 2, -2, -2), 16, pal);
    }
}

// Repaints on gaining and losing focus, since the focus ring is drawn in paintEvent().
void NavigationRail::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void NavigationRail::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}
