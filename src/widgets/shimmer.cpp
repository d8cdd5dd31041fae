/*
 * Paints a child widget into an image once, then lays a moving gradient over a copy of that image
 * for the current animation value. The controller's ticks only ask for a repaint; paintEvent()
 * reads the value and has frame() compose the picture. A resize or refreshChild() drops the image,
 * and the next frame() draws it again through paintChild(). ShimmerBox has no child and overrides
 * paintChild() to fill a rounded path instead.
 */
#include "widgets/shimmer.h"

#include "theme/app_theme.h"
#include "uikit/animation_controller.h"

#include <QPainter>
#include <QPainterPath>

Shimmer::Shimmer(QWidget* child, int periodMs, QColor base, QColor highlight, QWidget* parent)
    : QWidget(parent),
      m_child(child),
      m_controller(new AnimationController(periodMs, this)),
      m_period(periodMs),
      m_base(std::move(base)),
      m_highlight(std::move(highlight)) {
    setAttribute(Qt::WA_NoSystemBackground);
    if (m_child) {
        // Never shown itself: it is only painted into the cached image.
        m_child->setParent(this);
        // Hidden explicitly, so that showing the shimmer does not show the child along with it.
        m_child->hide();
        setSizePolicy(m_child->sizePolicy());
    }
    connect(m_controller, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    // A sweep out of sight (scrolled away, a minimised window) would only burn time.
    m_controller->followVisibility(this);
}

QLinearGradient Shimmer::gradient(double v, const QRectF& box, const QColor& base, const QColor& highlight) {
    const double s = 2 * v - 1;
    // Alignment x in [-1, 1] maps onto the box's width.
    auto toX = [&](double alignment) { return box.left() + (alignment + 1) / 2 * box.width(); };
    // Both ends shift together, one box width apart, with the highlight midway. For a box from 0
    // to 200 the line runs from 100 to 300 at v = 0 (highlight at 200) and from -100 to 100 at v =
    // 1 (highlight at 0).
    QLinearGradient g(QPointF(toX(-1 - s), box.center().y()), QPointF(toX(1 - s), box.center().y()));
    g.setColorAt(0.0, base);
    g.setColorAt(0.1, base);
    g.setColorAt(0.5, highlight);
    g.setColorAt(0.9, base);
    g.setColorAt(1.0, base);
    g.setSpread(QGradient::PadSpread);
    return g;
}

void Shimmer::refreshChild() {
    m_childImage = QImage();
    update();
}

void Shimmer::paintChild(QPainter& painter, const QSize& size) {
    if (!m_child) return;
    m_child->resize(size);
    // Without DrawWindowBackground the child's window background is not forced into the image, so
    // gaps can stay transparent; the sweep relies on that to keep off them.
    m_child->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
}

QImage Shimmer::frame(double v) {
    const qreal dpr = devicePixelRatioF();
    // Compared in device pixels: a dropped image (0 x 0) is redrawn, and so is one made for
    // another pixel ratio.
    if (m_childImage.size() != size() * dpr) {
        m_childImage = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        m_childImage.setDevicePixelRatio(dpr);
        m_childImage.fill(Qt::transparent);
        QPainter cp(&m_childImage);
        cp.setRenderHint(QPainter::Antialiasing);
        paintChild(cp, size());
    }
    // The copy shares its pixels until p paints on it and then detaches, so the sweep never gets
    // into the cached image.
    QImage out = m_childImage;
    QPainter p(&out);
    // Source-atop: the sweep lands only where the child itself painted.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(size())), gradient(v, QRectF(QPointF(0, 0), QSizeF(size())), m_base, m_highlight));
    return out;
}

void Shimmer::paintEvent(QPaintEvent*) {
    if (size().isEmpty()) return;
    QPainter p(this);
    p.drawImage(0, 0, frame(m_controller->value()));
}

void Shimmer::resizeEvent(QResizeEvent* event) {
    m_childImage = QImage();
    QWidget::resizeEvent(event);
}

void Shimmer::showEvent(QShowEvent* event) {
    m_controller->repeat();
    QWidget::showEvent(event);
}

void Shimmer::hideEvent(QHideEvent* event) {
    // Tabs stay alive while hidden; a hidden sweep would only burn time.
    m_controller->stop();
    QWidget::hideEvent(event);
}

ShimmerBox::ShimmerBox(std::optional<int> width, std::optional<int> height, CornerRadii radii, QColor base,
                       QColor highlight, QWidget* parent)
    : Shimmer(nullptr, kPeriodMs, base, highlight, parent), m_width(width), m_height(height), m_radii(radii) {
    setSizePolicy(m_width ? QSizePolicy::Fixed : QSizePolicy::Expanding,
                  m_height ? QSizePolicy::Fixed : QSizePolicy::Expanding);
    if (m_width) setFixedWidth(*m_width);
    if (m_height) setFixedHeight(*m_height);
}

ShimmerBox* ShimmerBox::withPaletteColors(std::optional<int> width, std::optional<int> height, CornerRadii radii,
                                          QWidget* parent) {
    // The colours are read once, here; a box already made keeps them when the palette changes.
    const auto p = AppPaletteContext::palette(parent);
    return new ShimmerBox(width, height, radii, AppPalette::withOpacity(p.line, 0.7),
                          AppPalette::withOpacity(p.surface, 0.9), parent);
}

QSize ShimmerBox::sizeHint() const {
    return {m_width.value_or(0), m_height.value_or(0)};
}

void ShimmerBox::paintChild(QPainter& painter, const QSize& size) {
    const QRectF r(QPointF(0, 0), QSizeF(size));
    QPainterPath path;
    const auto& c = m_radii;
    path.moveTo(r.left() + c.topLeft, r.top());
    path.lineTo(r.right() - c.topRight, r.top());
    // Angles count counter-clockwise from three o'clock, so each -90 turns a corner clockwise, the
    // way the outline runs. With a radius of 8 and a width of 100 this arc goes from (92, 0) to
    // (100, 8); a radius of 0 leaves a square corner.
    path.arcTo(QRectF(r.right() - 2 * c.topRight, r.top(), 2 * c.topRight, 2 * c.topRight), 90, -90);
    path.lineTo(r.right(), r.bottom() - c.bottomRight);
    path.arcTo(QRectF(r.right() - 2 * c.bottomRight, r.bottom() - 2 * c.bottomRight, 2 * c.bottomRight, 2 * c.bottomRight), 0, -90);
    path.lineTo(r.left() + c.bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * c.bottomLeft, 2 * c.bottomLeft, 2 * c.bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + c.topLeft);
    path.arcTo(QRectF(r.left(), r.top(), 2 * c.topLeft, 2 * c.topLeft), 180, -90);
    path.closeSubpath();
    painter.fillPath(path, baseColor());
}
