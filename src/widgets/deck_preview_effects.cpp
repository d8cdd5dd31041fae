#include "widgets/deck_preview_effects.h"

#include "theme/app_theme.h"
#include "uikit/animation_controller.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// An alignment (-1..1 on each axis) inside the rectangle.
QPointF aligned(const QRectF& r, double x, double y) {
    return {r.center().x() + x * r.width() / 2, r.center().y() + y * r.height() / 2};
}

void fillRadial(QPainter& p, const QRectF& r, QPointF center, double radiusFraction, const QColor& from, const QColor& to) {
    const double radius = radiusFraction * std::min(r.width(), r.height());
    if (radius <= 0) return;
    QRadialGradient g(center, radius);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(r, g);
}

}  // namespace

QCoro::Task<QImage> decodePreviewImage(QByteArray bytes, QSize cover) {
    if (bytes.isEmpty()) co_return QImage();
    // Named, not temporaries of the awaited expression: GCC 12 may destroy those twice.
    const auto decode = [bytes, cover] {
        QImage image = QImage::fromData(bytes);
        if (image.isNull() || !cover.isValid() || cover.isEmpty()) return image;
        const QSize scaled = image.size().scaled(cover, Qt::KeepAspectRatioByExpanding);
        if (scaled.width() >= image.width()) return image;  // never enlarged here
        return image.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    QFuture<QImage> decoding = QtConcurrent::run(decode);
    QImage image = co_await decoding;
    co_return image;
}

// ---- DeckPreviewEffect ----------------------------------------------------------------------------

DeckPreviewEffect::DeckPreviewEffect(DeckPreviewEffectStyle style, QGradient base, QWidget* child, double cornerRadius,
                                     QWidget* parent)
    : QWidget(parent), m_style(style), m_base(std::move(base)), m_radius(cornerRadius),
      m_loop(new AnimationController(kPeriodMs, this)) {
    setAttribute(Qt::WA_NoSystemBackground);
    connect(m_loop, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    m_loop->followVisibility(this);
    setChild(child);
}

DeckPreviewEffect::~DeckPreviewEffect() = default;

void DeckPreviewEffect::setBaseGradient(QGradient base) {
    m_base = std::move(base);
    update();
}

void DeckPreviewEffect::setChild(QWidget* child) {
    if (m_child == child) return;
    if (m_child) m_child->deleteLater();
    m_child = child;
    if (child) {
        child->setParent(this);
        child->setGeometry(rect());
        // The moving layers are drawn under the child and never take its clicks.
        child->show();
    }
}

double DeckPreviewEffect::phase() const { return m_loop->value(); }

void DeckPreviewEffect::setPhase(double value) { m_loop->setValue(value); }

bool DeckPreviewEffect::isRunning() const { return m_loop->isAnimating(); }

double DeckPreviewEffect::highlightOpacity(double v) {
    const double a = 2 * std::numbers::pi * v;
    return std::clamp(0.2 + 0.1 * std::sin(1.5 * a), 0.15, 0.35);
}

QPointF DeckPreviewEffect::highlightCenter(double v) {
    const double a = 2 * std::numbers::pi * v;
    return {0.35 * std::cos(a), 0.35 * std::sin(a)};
}

void DeckPreviewEffect::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_child) m_child->setGeometry(rect());
}

void DeckPreviewEffect::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_loop->isAnimating()) m_loop->repeat();
}

void DeckPreviewEffect::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_loop->stop();
}

void DeckPreviewEffect::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    const QRectF r = rect();
    const double v = m_loop->value();
    const double a = 2 * std::numbers::pi * v;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_radius > 0) {
        QPainterPath clip;
        clip.addRoundedRect(r, m_radius, m_radius);
        p.setClipPath(clip);
    }
    const QColor clearSurface = AppPalette::withOpacity(pal.surface, 0);

    // 1. The base gradient.
    p.fillRect(r, QBrush(m_base));
    // 2. A fixed light spot.
    fillRadial(p, r, aligned(r, -0.2, -0.2), 0.85, AppPalette::withOpacity(pal.surface, 0.45), clearSurface);
    // 3. The colour wheel, turned by a. Qt's conical gradient runs counter-clockwise, the wheel
    // clockwise, so the stops are mirrored.
    {
        p.save();
        p.setOpacity(0.35);
        p.translate(r.center());
        p.rotate(a * 180 / std::numbers::pi);
        QConicalGradient wheel(QPointF(0, 0), 0);
        wheel.setColorAt(1 - 0.0, AppPalette::withOpacity(pal.teal, 0.0));
        wheel.setColorAt(1 - 0.25, AppPalette::withOpacity(pal.teal, 0.22));
        wheel.setColorAt(1 - 0.5, AppPalette::withOpacity(pal.coral, 0.20));
        wheel.setColorAt(1 - 0.75, AppPalette::withOpacity(pal.gold, 0.18));
        wheel.setColorAt(0.0, AppPalette::withOpacity(pal.teal, 0.0));
        // Large enough to cover the box at any angle.
        const double reach = std::hypot(r.width(), r.height());
        p.fillRect(QRectF(-reach, -reach, 2 * reach, 2 * reach), wheel);
        p.restore();
    }
    // 4. A fixed warm glow.
    fillRadial(p, r, aligned(r, 0.7, 0.8), 0.9, AppPalette::withOpacity(pal.coral, 0.22), clearSurface);
    // 5. The wandering highlight.
    const QPointF c = highlightCenter(v);
    fillRadial(p, r, aligned(r, c.x(), c.y()), 0.85, AppPalette::withOpacity(pal.surface, highlightOpacity(v)), clearSurface);
    // 6. The child is a child widget, drawn on top by the toolkit.
}

// ---- DeckPreviewHover -----------------------------------------------------------------------------

DeckPreviewHover::DeckPreviewHover(QImage image, double maxOffset, double hoverScale, int durationMs, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)), m_maxOffset(maxOffset), m_hoverScale(hoverScale),
      m_duration(std::max(0, durationMs)), m_animation(new QVariantAnimation(this)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        m_offset = m_fromOffset + (m_targetOffset - m_fromOffset) * t;
        m_scale = m_fromScale + (m_targetScale - m_fromScale) * t;
        update();
    });
}

void DeckPreviewHover::setImage(QImage image) {
    m_image = std::move(image);
    update();
}

QPointF DeckPreviewHover::offsetFor(const QPointF& pos, const QSizeF& size, double maxOffset) {
    if (size.width() <= 0 || size.height() <= 0) return {};
    const double nx = (pos.x() / size.width() - 0.5) * 2;
    const double ny = (pos.y() / size.height() - 0.5) * 2;
    return {std::clamp(nx, -1.0, 1.0) * maxOffset, std::clamp(ny, -1.0, 1.0) * maxOffset};
}

void DeckPreviewHover::moveTo(QPointF offset, double scale) {
    if (offset == m_targetOffset && scale == m_targetScale) return;
    m_fromOffset = m_offset;
    m_fromScale = m_scale;
    m_targetOffset = offset;
    m_targetScale = scale;
    m_animation->stop();
    if (m_duration == 0) {
        m_offset = offset;
        m_scale = scale;
        update();
        return;
    }
    m_animation->setDuration(m_duration);
    m_animation->start();
}

void DeckPreviewHover::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    m_hovering = true;
    moveTo(offsetFor(event->position(), size(), m_maxOffset), m_hoverScale);
}

void DeckPreviewHover::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    m_hovering = true;
    moveTo(offsetFor(event->position(), size(), m_maxOffset), m_hoverScale);
}

void DeckPreviewHover::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_hovering = false;
    moveTo({}, 1.0);
}

void DeckPreviewHover::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = rect();
    // Cover: crop the image to the box's aspect ratio, centred.
    const QSizeF scaled = QSizeF(m_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    QRectF source(QPointF(0, 0), QSizeF(m_image.size()));
    if (scaled.width() > 0 && scaled.height() > 0) {
        const double fx = m_image.width() / scaled.width();
        const double fy = m_image.height() / scaled.height();
        source = QRectF((scaled.width() - box.width()) / 2 * fx, (scaled.height() - box.height()) / 2 * fy,
                        box.width() * fx, box.height() * fy);
    }
    p.translate(box.center() + m_offset);
    p.scale(m_scale, m_scale);
    p.translate(-box.center());
    p.drawImage(box, m_image, source);
}
