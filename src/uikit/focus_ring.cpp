#include "uikit/focus_ring.h"

#include "theme/app_theme.h"

#include <QComboBox>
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
    const double r = std::max(0.0, std::min(radius, std::min(outer.width(), outer.height()) / 2));
    const double band = kBandWidth / 2;
    painter.setPen(QPen(palette.teal, kBandWidth));
    painter.drawRoundedRect(outer.adjusted(band, band, -band, -band), std::max(0.0, r - band), std::max(0.0, r - band));
    const double line = kBandWidth + kLineWidth / 2;
    painter.setPen(QPen(palette.surface, kLineWidth));
    painter.drawRoundedRect(outer.adjusted(line, line, -line, -line), std::max(0.0, r - line), std::max(0.0, r - line));
    painter.restore();
}

FocusRingStyle::FocusRingStyle(QStyle* base) : QProxyStyle(base ? base : QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("uikit.focusRingStyle"));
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
    const QByteArray kind = box->itemDelegate()->metaObject()->className();
    if (kind == "QComboBoxDelegate" || kind == "QComboMenuDelegate") box->setItemDelegate(new QStyledItemDelegate(box));
}
