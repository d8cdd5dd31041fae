/*
 * Paints a rounded panel and keeps a shadow caster, made the first time a shadow is set. Setters
 * store the look and ask for a repaint, and those that change the outline also refresh the shadow.
 * The caster reads the outline back through a callback, so it follows the panel's current
 * rectangle and radius.
 */
#include "uikit/card.h"

#include "theme/app_theme.h"
#include "uikit/surface_shadow.h"

#include <QPainter>

Card::Card(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    SurfaceShadow::markSurface(this);
}

void Card::setRadius(int radius) {
    m_radius = radius;
    update();
    if (m_shadow) m_shadow->refresh();
}

void Card::setSurfaceOpacity(double opacity) { m_opacity = opacity; update(); }

void Card::setBorder(bool border) { m_border = border; update(); }

void Card::setFill(QColor AppPalette::*slot) { m_fill = slot; update(); }

void Card::setFullyRounded(bool fullyRounded) {
    m_fullyRounded = fullyRounded;
    update();
    if (m_shadow) m_shadow->refresh();
}

SurfaceShadow* Card::caster() {
    if (!m_shadow) {
        m_shadow = new SurfaceShadow(this);
        m_shadow->setShape([this] {
            const QRectF r = surfaceRect();
            return SurfaceShadow::Shape{r, m_fullyRounded ? r.height() / 2 : m_radius};
        });
    }
    return m_shadow;
}

void Card::setShadow(std::optional<BoxShadow> shadow) {
    // Clearing a shadow that was never set must not make a caster.
    if (!m_shadow && !shadow) return;
    caster()->setShadow(shadow);
}

void Card::setShadow(std::function<BoxShadow()> shadow) { caster()->setShadow(std::move(shadow)); }

std::optional<BoxShadow> Card::shadow() const { return m_shadow ? m_shadow->shadow() : std::nullopt; }

// Half a pixel in on each side puts the one-pixel border on whole pixels instead of blurring it
// over two; a pill 40 high thus gets a radius of 19.5.
QRectF Card::surfaceRect() const { return QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5); }

void Card::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = surfaceRect();
    const double radius = m_fullyRounded ? r.height() / 2 : m_radius;
    p.setPen(m_border ? QPen(pal.line, 1) : Qt::NoPen);
    p.setBrush(AppPalette::withOpacity(pal.*m_fill, m_opacity));
    p.drawRoundedRect(r, radius, radius);
}
