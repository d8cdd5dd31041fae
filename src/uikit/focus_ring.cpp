/*
 * Draws the keyboard focus ring by two routes that both end in FocusRing::paint. As a style, it
 * replaces the focus frame primitive; for a control without one, addTo installs a filter that
 * paints over the finished control. Both depend on keyboard focus state: shows reads the window's
 * WA_KeyboardFocusChange, while drawPrimitive reads the matching flag in the style option. The
 * style also filters the application's events and clears that attribute on a mouse press, so rings
 * vanish until the keyboard moves focus again.
 */
#include "uikit/focus_ring.h"

#include "theme/app_theme.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QStyledItemDelegate>
#include <QWidget>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace {
// The corner radius of the application's buttons (the style sheet's).
constexpr double kButtonRadius = 14;
constexpr double kFrameRadius = 6;
}  // namespace

void FocusRing::paint(QPainter& painter, const QRectF& outer, double radius, const AppPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The radius is capped at half the shorter side: 14 on a box 20 high becomes 10.
    const double r = std::max(0.0, std::min(radius, std::min(outer.width(), outer.height()) / 2));
    // A pen straddles its path, so each stroke is inset by half its width. With a band of 2 and a
    // line of 1.5 the paths lie 1 and 2.75 inside the edge, covering 0 to 2 and 2 to 3.5 without
    // overlap. Radii shrink by the same insets, 14 giving 13 and 11.25, which keeps the curves
    // parallel.
    const double band = kBandWidth / 2;
    painter.setPen(QPen(palette.teal, kBandWidth));
    painter.drawRoundedRect(outer.adjusted(band, band, -band, -band), std::max(0.0, r - band), std::max(0.0, r - band));
    const double line = kBandWidth + kLineWidth / 2;
    painter.setPen(QPen(palette.surface, kLineWidth));
    painter.drawRoundedRect(outer.adjusted(line, line, -line, -line), std::max(0.0, r - line), std::max(0.0, r - line));
    painter.restore();
}

bool FocusRing::shows(const QWidget* widget) {
    return widget && widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

namespace {

// Paints the ring over its control once the control has painted itself.
class RingPainter final : public QObject {
public:
    RingPainter(QWidget* control, double radius) : QObject(control), m_radius(radius) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* control = qobject_cast<QWidget*>(watched);
        if (!control || event->type() != QEvent::Paint || m_painting) return false;
        // The flag lets a paint event that arrives during the control's own painting pass through
        // unfiltered, instead of starting a second round.
        m_painting = true;
        // The control paints first (it takes the event here instead of after the filter).
        static_cast<QObject*>(control)->event(event);
        m_painting = false;
        if (FocusRing::shows(control)) {
            QPainter p(control);
            FocusRing::paint(p, QRectF(control->rect()), m_radius, AppPaletteContext::palette(control));
        }
        // The event is consumed because the control has already handled it; delivering it again
        // would paint over the ring.
        return true;
    }

private:
    double m_radius;
    bool m_painting = false;
};

}  // namespace

void FocusRing::addTo(QWidget* control, double radius) {
    // The filter is a child of the control and is deleted with it. Each call adds another filter,
    // so call this once per control.
    control->installEventFilter(new RingPainter(control, radius));
}

FocusRingStyle::FocusRingStyle(QStyle* base) : QProxyStyle(base ? base : QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("uikit.focusRingStyle"));
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

bool FocusRingStyle::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        QWidget* window = static_cast<QWidget*>(watched)->window();
        if (window->testAttribute(Qt::WA_KeyboardFocusChange)) {
            window->setAttribute(Qt::WA_KeyboardFocusChange, false);
            // The press may land on something that takes no focus, so the focused widget would get
            // no repaint of its own and its old ring would stay on screen.
            if (QWidget* focus = window->focusWidget()) focus->update();
        }
    }
    return QProxyStyle::eventFilter(watched, event);
}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    if (element != PE_FrameFocusRect) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // As the base style: the ring shows focus that came from the keyboard, not from a click.
    if (!option || !painter || !(option->state & State_KeyboardFocusChange)) return;
    const AppPalette palette = AppPaletteContext::palette(widget);
    // For a button the option's rectangle surrounds the label, so the widget's own rectangle is
    // used to follow the outer edge.
    if (widget && widget->inherits("QPushButton")) {
        FocusRing::paint(*painter, QRectF(widget->rect()), kButtonRadius, palette);
        return;
    }
    FocusRing::paint(*painter, QRectF(option->rect), kFrameRadius, palette);
}

void FocusRingStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    auto* box = qobject_cast<QComboBox*>(widget);
    if (!box || !box->itemDelegate()) return;
    // The delegates are recognised by class name since Qt keeps these classes private. A delegate
    // of another class stays, including the one set here, so polishing again changes nothing.
    const QByteArray kind = box->itemDelegate()->metaObject()->className();
    if (kind == "QComboBoxDelegate" || kind == "QComboMenuDelegate") box->setItemDelegate(new QStyledItemDelegate(box));
}
