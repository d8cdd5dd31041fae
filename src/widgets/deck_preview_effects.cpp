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
#include <array>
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

namespace {

QColor clearOf(const AppPalette& pal) { return AppPalette::withOpacity(pal.surface, 0); }

// A transparent picture of `size` logical pixels at `dpr` device pixels each.
QImage blankLayer(QSizeF size, double dpr) {
    QImage image((size * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// x * a / 255 on the four premultiplied channels of x at once.
inline quint32 byteMul(quint32 x, quint32 a) {
    quint32 t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

constexpr int kWheelSteps = 4096;  // positions around the colour wheel

}  // namespace

// The layers every effect of one size and theme draws alike.
struct DeckPreviewEffect::Shared {
    QSize size;
    double dpr = 1;
    double radius = 0;
    AppPalette palette;
    // The colour wheel: its colour at each of kWheelSteps positions around it (at its opacity),
    // and the position of each device pixel of the box, unturned. Turning the wheel adds a step.
    std::vector<quint32> wheelColours;
    std::vector<quint16> wheelSteps;
    QImage glow;       // the fixed warm glow over the whole box
    QImage highlight;  // the wandering highlight's disc at full opacity, centred on its middle
    double highlightRadius = 0;
    QImage corners;      // how much of each device pixel the rounded box covers (alpha), none without a radius
    int cornerSide = 0;  // the square at each corner where the box does not cover every pixel
    // The moving layers at the last few loop positions drawn: the effects that show a position
    // at one tick draw it once.
    struct Overlay {
        double phase = -1;
        QImage image;
    };
    mutable std::array<Overlay, 3> overlays;
    mutable size_t nextOverlay = 0;

    static std::shared_ptr<const Shared> get(const QSize& size, double dpr, double radius, const AppPalette& pal) {
        // A few sizes and themes at most are alive at once; the oldest is forgotten past them.
        static QList<std::shared_ptr<const Shared>> cache;
        for (const auto& entry : std::as_const(cache)) {
            if (entry->size == size && entry->dpr == dpr && entry->radius == radius && entry->palette == pal) return entry;
        }
        auto made = std::make_shared<Shared>();
        made->size = size;
        made->dpr = dpr;
        made->radius = radius;
        made->palette = pal;
        made->draw();
        cache.prepend(made);
        if (cache.size() > 8) cache.removeLast();
        return made;
    }

    // The wheel turned to loop position v, the glow and the highlight, cut to the rounded box:
    // all that moves, on one picture (over is associative: laid over the bottom layers together,
    // they give what each laid over them in turn gives).
    const QImage& overlay(double v) const {
        for (const Overlay& kept : overlays) {
            if (kept.phase == v) return kept.image;
        }
        Overlay& slot = overlays[nextOverlay];
        nextOverlay = (nextOverlay + 1) % overlays.size();
        if (slot.image.isNull()) slot.image = blankLayer(QSizeF(size), dpr);
        drawOverlay(slot.image, v);
        slot.phase = v;
        return slot.image;
    }

    void drawOverlay(QImage& out, double v) const {
        const int w = out.width();
        const int h = out.height();
        // 3. The colour wheel, turned clockwise by the loop: each pixel's colour read from its step.
        {
            const int turn = int(std::lround(v * kWheelSteps)) % kWheelSteps;
            const quint32* colours = wheelColours.data();
            const quint16* steps = wheelSteps.data();
            for (int y = 0; y < h; ++y) {
                auto* line = reinterpret_cast<quint32*>(out.scanLine(y));
                const quint16* step = steps + size_t(y) * size_t(w);
                for (int x = 0; x < w; ++x) line[x] = colours[(step[x] + turn) & (kWheelSteps - 1)];
            }
        }
        QPainter o(&out);
        // 4. The fixed warm glow.
        o.drawImage(QPointF(0, 0), glow);
        // 5. The wandering highlight.
        const QRectF r(QPointF(0, 0), QSizeF(size));
        const QPointF c = highlightCenter(v);
        const QPointF at = aligned(r, c.x(), c.y());
        const QSizeF disc = QSizeF(highlight.size()) / dpr;
        o.setOpacity(highlightOpacity(v));
        o.drawImage(QPointF(std::round((at.x() - disc.width() / 2) * dpr) / dpr, std::round((at.y() - disc.height() / 2) * dpr) / dpr),
                    highlight);
        o.end();
        cutCorners(out, nullptr);
    }

    // Cuts a picture of the box to the rounded corners, showing `under` (if any) where it is cut.
    void cutCorners(QImage& picture, const QImage* under) const {
        if (cornerSide <= 0) return;
        const int side = cornerSide;
        const int w = picture.width();
        const int h = picture.height();
        for (const QPoint corner : {QPoint(0, 0), QPoint(w - side, 0), QPoint(0, h - side), QPoint(w - side, h - side)}) {
            for (int y = corner.y(); y < corner.y() + side; ++y) {
                const auto* cover = reinterpret_cast<const quint32*>(corners.constScanLine(y));
                const auto* below = under ? reinterpret_cast<const quint32*>(under->constScanLine(y)) : nullptr;
                auto* out = reinterpret_cast<quint32*>(picture.scanLine(y));
                for (int x = corner.x(); x < corner.x() + side; ++x) {
                    const quint32 a = cover[x] >> 24;
                    if (a == 255) continue;
                    out[x] = byteMul(out[x], a) + (below ? byteMul(below[x], 255 - a) : 0);
                }
            }
        }
    }

    void draw() {
        const QRectF r(QPointF(0, 0), QSizeF(size));
        const QColor clear = clearOf(palette);
        const QSize device = (QSizeF(size) * dpr).toSize().expandedTo(QSize(1, 1));
        {
            // The wheel's colours are those of a gradient with its stops, painted at its opacity.
            // Qt's conical gradient runs counter-clockwise, the wheel clockwise, so the stops are mirrored.
            QLinearGradient g(0, 0, kWheelSteps, 0);
            g.setColorAt(1 - 0.0, AppPalette::withOpacity(palette.teal, 0.0));
            g.setColorAt(1 - 0.25, AppPalette::withOpacity(palette.teal, 0.22));
            g.setColorAt(1 - 0.5, AppPalette::withOpacity(palette.coral, 0.20));
            g.setColorAt(1 - 0.75, AppPalette::withOpacity(palette.gold, 0.18));
            g.setColorAt(0.0, AppPalette::withOpacity(palette.teal, 0.0));
            QImage strip(kWheelSteps, 1, QImage::Format_ARGB32_Premultiplied);
            strip.fill(Qt::transparent);
            QPainter p(&strip);
            p.setOpacity(0.35);
            p.fillRect(strip.rect(), g);
            p.end();
            const auto* colours = reinterpret_cast<const quint32*>(strip.constScanLine(0));
            wheelColours.assign(colours, colours + kWheelSteps);
            // Each pixel's angle about the box's centre, counter-clockwise from the right.
            wheelSteps.resize(size_t(device.width()) * size_t(device.height()));
            const double cx = device.width() / 2.0;
            const double cy = device.height() / 2.0;
            for (int y = 0; y < device.height(); ++y) {
                for (int x = 0; x < device.width(); ++x) {
                    double turn = std::atan2(cy - (y + 0.5), (x + 0.5) - cx) / (2 * std::numbers::pi);
                    if (turn < 0) turn += 1;
                    wheelSteps[size_t(y) * size_t(device.width()) + size_t(x)] = quint16(int(turn * kWheelSteps) % kWheelSteps);
                }
            }
        }
        {
            glow = blankLayer(r.size(), dpr);
            QPainter p(&glow);
            p.setRenderHint(QPainter::Antialiasing);
            fillRadial(p, r, aligned(r, 0.7, 0.8), 0.9, AppPalette::withOpacity(palette.coral, 0.22), clear);
        }
        {
            highlightRadius = 0.85 * std::min(r.width(), r.height());
            const double side = 2 * std::ceil(highlightRadius);
            highlight = blankLayer(QSizeF(side, side), dpr);
            QPainter p(&highlight);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF box(0, 0, side, side);
            fillRadial(p, box, box.center(), highlightRadius / side, AppPalette::withOpacity(palette.surface, 1.0), clear);
        }
        if (radius > 0) {
            corners = QImage(device, QImage::Format_ARGB32_Premultiplied);
            corners.fill(Qt::transparent);
            QPainter p(&corners);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            // Cut the way a painter's clip to the rounded box cuts what it fills.
            QPainterPath box;
            box.addRoundedRect(r, radius, radius);
            p.setClipPath(box);
            p.fillRect(r, Qt::black);
            cornerSide = std::min({int(std::ceil(radius * dpr)) + 2, device.width(), device.height()});
        }
    }
};

DeckPreviewEffect::DeckPreviewEffect(DeckPreviewEffectStyle style, QGradient base, QWidget* child, double cornerRadius,
                                     QWidget* parent)
    : QWidget(parent), m_style(style), m_base(std::move(base)), m_radius(cornerRadius),
      m_loop(new AnimationController(kPeriodMs, this)) {
    // Every pixel is painted, over a picture of what lies beneath (see ensureLayers), so a tick
    // repaints the artwork alone and none of the widgets under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(m_loop, &AnimationController::valueChanged, this, &DeckPreviewEffect::onTick);
    m_loop->followVisibility(this);
    setChild(child);
}

DeckPreviewEffect::~DeckPreviewEffect() = default;

void DeckPreviewEffect::setBaseGradient(QGradient base) {
    m_base = std::move(base);
    m_bottomValid = false;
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
    childCoverChanged();
}

double DeckPreviewEffect::phase() const { return m_loop->value(); }

void DeckPreviewEffect::setPhase(double value) { m_loop->setValue(value); }

bool DeckPreviewEffect::isRunning() const { return m_loop->isAnimating(); }

bool DeckPreviewEffect::isCoveredByChild() const {
    return m_child && !m_child->isHidden() && m_child->testAttribute(Qt::WA_OpaquePaintEvent) &&
           m_child->geometry().contains(rect());
}

void DeckPreviewEffect::onTick() {
    if (isCoveredByChild()) {
        m_loop->hold();
        return;
    }
    // A new frame once the loop has moved on to the next (the toolkit's ticks come every 16 ms).
    const int frame = int(m_loop->value() * kFramesPerLoop);
    if (frame == m_shownFrame) return;
    m_shownFrame = frame;
    update();
}

void DeckPreviewEffect::childCoverChanged() {
    // A paint of the box goes on with a held loop (see AnimationController::hold).
    if (!isCoveredByChild()) update();
}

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

QImage DeckPreviewEffect::backdrop(double dpr) const {
    // What the ancestors paint under the box, each without its children, the window with its
    // background: the picture a transparent widget would have been drawn over.
    QImage under = blankLayer(QSizeF(size()), dpr);
    QList<QWidget*> chain;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        chain.prepend(w);
        if (w->isWindow()) break;
    }
    for (QWidget* ancestor : std::as_const(chain)) {
        const QRect box(mapTo(ancestor, QPoint(0, 0)), size());
        ancestor->render(&under, QPoint(0, 0), QRegion(box),
                         ancestor->isWindow() ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
    }
    return under;
}

void DeckPreviewEffect::ensureLayers(const QSize& size, double dpr) {
    const AppPalette pal = AppPaletteContext::palette(this);
    if (!m_shared || m_shared->size != size || m_shared->dpr != dpr || m_shared->radius != m_radius || !(m_shared->palette == pal)) {
        m_shared = Shared::get(size, dpr, m_radius, pal);
        m_bottomValid = false;
    }
    // The ancestors' picture depends on where in the window the box is (a page's background).
    const QPoint at = parentWidget() ? mapTo(window(), QPoint(0, 0)) : QPoint();
    if (at != m_backdropAt) m_bottomValid = false;
    if (m_bottomValid) return;
    m_backdropAt = at;
    // What lies beneath, then 1. the base gradient and 2. the fixed light spot.
    const QRectF r(QPointF(0, 0), QSizeF(size));
    m_under = parentWidget() ? backdrop(dpr) : blankLayer(r.size(), dpr);
    QImage base = blankLayer(r.size(), dpr);
    {
        QPainter p(&base);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(r, QBrush(m_base));
        fillRadial(p, r, aligned(r, -0.2, -0.2), 0.85, AppPalette::withOpacity(pal.surface, 0.45), clearOf(pal));
    }
    // The bottom layers, cut to the rounded box: at the corners what lies beneath shows through
    // as much as the box leaves of each pixel.
    m_bottom = m_under;
    {
        QPainter p(&m_bottom);
        p.drawImage(QPointF(0, 0), base);
    }
    m_shared->cutCorners(m_bottom, &m_under);
    // Over an opaque backdrop (a window paints its background) the artwork is opaque too; as such
    // it goes to the screen as a plain copy.
    bool opaque = true;
    for (int y = 0; opaque && y < m_bottom.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(m_bottom.constScanLine(y));
        opaque = std::all_of(line, line + m_bottom.width(), [](quint32 px) { return (px >> 24) == 0xff; });
    }
    if (opaque) m_bottom.reinterpretAsFormat(QImage::Format_RGB32);
    m_bottomValid = true;
}

double DeckPreviewEffect::drawnPhase() const {
    const double v = m_loop->value();
    if (!m_loop->isAnimating()) return v;
    return std::floor(v * kFramesPerLoop) / kFramesPerLoop;
}

void DeckPreviewEffect::paintEvent(QPaintEvent* event) {
    if (width() <= 0 || height() <= 0) return;
    ensureLayers(size(), devicePixelRatioF());
    const QImage& overlay = m_shared->overlay(drawnPhase());
    QPainter p(this);
    const auto draw = [&] {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(0, 0), m_bottom);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(QPointF(0, 0), overlay);
    };
    // Under a clip of many rectangles (a mask with rounded corners makes one) the painter draws a
    // picture pixel by pixel; within one rectangle it copies and blends whole lines. So the largest
    // rectangle of the region, most of the box, is drawn on its own, and only the rest the slow way.
    const QRegion& region = event->region();
    QRect largest;
    for (const QRect& rect : region) {
        if (qint64(rect.width()) * rect.height() > qint64(largest.width()) * largest.height()) largest = rect;
    }
    p.setClipRect(largest);
    draw();
    if (region.rectCount() > 1) {
        p.setClipRegion(region.subtracted(largest));
        draw();
    }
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
        if (t >= 1.0) {  // exactly at rest again
            m_offset = m_targetOffset;
            m_scale = m_targetScale;
        }
        updateCover();
        update();
    });
    setImage(std::move(m_image));
}

namespace {

bool isOpaque(const QImage& image) {
    if (image.isNull()) return false;
    if (!image.hasAlphaChannel()) return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) != 255) return false;
        }
    }
    return true;
}

}  // namespace

void DeckPreviewHover::setImage(QImage image) {
    m_image = std::move(image);
    m_opaqueImage = isOpaque(m_image);
    updateCover();
    update();
}

bool DeckPreviewHover::coversBox() const { return m_opaqueImage && m_offset.isNull() && m_scale == 1.0; }

void DeckPreviewHover::updateCover() {
    const bool covers = coversBox();
    if (covers == testAttribute(Qt::WA_OpaquePaintEvent)) return;
    // Opaque: nothing under the picture is drawn, and an effect under it holds its loop.
    setAttribute(Qt::WA_OpaquePaintEvent, covers);
    if (auto* effect = qobject_cast<DeckPreviewEffect*>(parentWidget())) effect->childCoverChanged();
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
        updateCover();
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
