#include "uikit/card.h"

#include "theme/app_theme.h"

#include <QPainter>

#include <cmath>

Card::Card(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
}

void Card::setRadius(int radius) { m_radius = radius; update(); }

void Card::setSurfaceOpacity(double opacity) { m_opacity = opacity; update(); }

void Card::setBorder(bool border) { m_border = border; update(); }

void Card::setFill(QColor AppPalette::*slot) { m_fill = slot; update(); }

void Card::setFullyRounded(bool fullyRounded) { m_fullyRounded = fullyRounded; update(); }

void Card::setShadow(std::optional<BoxShadow> shadow) { m_shadow = shadow; update(); }

QMargins Card::surfaceInsets() const {
    if (m_insets) return *m_insets;
    return m_shadow ? insetsFor(*m_shadow) : QMargins();
}

void Card::setSurfaceInsets(std::optional<QMargins> insets) {
    m_insets = insets;
    update();
}

QMargins Card::insetsFor(const BoxShadow& s) {
    const int reach = shadow::reach(s);
    const int dx = int(std::ceil(std::abs(s.offset.x())));
    const int dy = int(std::ceil(std::abs(s.offset.y())));
    return {reach, std::max(0, reach - dy), reach + dx, reach + dy};
}

QRectF Card::surfaceRect() const {
    return QRectF(rect().marginsRemoved(surfaceInsets())).adjusted(0.5, 0.5, -0.5, -0.5);
}

void Card::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = surfaceRect();
    const double radius = m_fullyRounded ? r.height() / 2 : m_radius;
    if (m_shadow) {
        shadow::paintRounded(p, r, radius, *m_shadow);
    }
    p.setPen(m_border ? QPen(pal.line, 1) : Qt::NoPen);
    p.setBrush(AppPalette::withOpacity(pal.*m_fill, m_opacity));
    p.drawRoundedRect(r, radius, radius);
}
