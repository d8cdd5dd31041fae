#include "uikit/surface_shadow.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QCache>
#include <QGraphicsOpacityEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr const char* kSurfaceProperty = "tivornPaintsSurface";

// The scroll area whose viewport `w` is, if it is one.
QAbstractScrollArea* viewportOwner(QWidget* w) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
    return area && area->viewport() == w ? area : nullptr;
}

// Cuts `box` (in the viewport's coordinates) to the viewport along the axes its area scrolls.
QRect cutToScrolling(QRect box, QWidget* viewport, const QAbstractScrollArea* area) {
    // An area scrolls along an axis it shows a bar for, or whose (hidden) bar has a range.
    if (area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff || area->horizontalScrollBar()->maximum() > 0) {
        box.setLeft(std::max(box.left(), 0));
        box.setRight(std::min(box.right(), viewport->width() - 1));
    }
    if (area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff || area->verticalScrollBar()->maximum() > 0) {
        box.setTop(std::max(box.top(), 0));
        box.setBottom(std::min(box.bottom(), viewport->height() - 1));
    }
    return box;
}

// Whether `parent` has a full-size layer below `child` (a page's backdrop): a shadow painted by
// `parent` would lie under it.
bool hasLayerBelow(QWidget* parent, QWidget* child) {
    for (QObject* o : parent->children()) {
        if (o == child) return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (w && !w->isWindow() && !w->isHidden() && w->geometry() == parent->rect()) return true;
    }
    return false;
}

// What the shadows' kept pictures may hold together.
constexpr qsizetype kPictureKilobytes = 4 * 1024;

bool paintsSurface(const QWidget* w) { return w->property(kSurfaceProperty).toBool(); }

// The part of a surface's shadow that can be seen, in the surface's coordinates: its shape moved by
// the offset and grown by the shadow's reach (and a pixel more).
QRect visibleBox(const QRectF& shape, const BoxShadow& s) {
    const int reach = shadow::reach(s) + 1;
    return shape.translated(s.offset).toAlignedRect().adjusted(-reach, -reach, reach, reach);
}

}  // namespace

// The shadows one widget paints, behind its children and over its own painting.
class ShadowLayer final : public QObject {
public:
    explicit ShadowLayer(QWidget* host) : QObject(host), m_host(host) {
        setObjectName(QStringLiteral("tivorn.shadowLayer"));
        host->installEventFilter(this);
    }

    static ShadowLayer* of(QWidget* host, bool create) {
        auto* layer = host->findChild<ShadowLayer*>(QStringLiteral("tivorn.shadowLayer"), Qt::FindDirectChildrenOnly);
        if (!layer && create) layer = new ShadowLayer(host);
        return layer;
    }

    void add(SurfaceShadow* caster) {
        if (!m_casters.contains(caster)) m_casters << caster;
    }
    void remove(SurfaceShadow* caster) { m_casters.removeAll(caster); }
    static void dropPictures() { pictures().clear(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_host || event->type() != QEvent::Paint || m_inPaint) return false;
        m_casters.removeAll(nullptr);
        if (m_casters.isEmpty()) return false;
        const QRegion region = static_cast<QPaintEvent*>(event)->region();
        if (viewportOwner(m_host)) {
            // A viewport's own painting belongs to its scroll area; the shadows go under it.
            paint(region);
            return false;
        }
        // The host paints itself first (a card's fill), then the shadows over that.
        m_inPaint = true;
        static_cast<QObject*>(m_host)->event(event);
        m_inPaint = false;
        paint(region);
        return true;
    }

private:
    void paint(const QRegion& region) {
        const QRect dirty = region.boundingRect();
        std::optional<QPainter> p;
        for (const QPointer<SurfaceShadow>& caster : std::as_const(m_casters)) {
            if (!caster) continue;
            const std::optional<BoxShadow> cast = caster->shadow();
            if (!cast) continue;
            const auto placed = caster->placementIn(m_host);
            if (!placed || placed->opacity <= 0 || !placed->clip.intersects(dirty)) continue;
            if (!p) {
                p.emplace(m_host);
                p->setRenderHint(QPainter::Antialiasing);
                p->setClipRegion(region);
            }
            p->save();
            p->setOpacity(placed->opacity);
            // A picture's parts meet at whole logical pixels, which only a whole ratio keeps whole.
            const qreal dpr = m_host->devicePixelRatioF();
            if (dpr == std::floor(dpr)) {
                paintPicture(*p, *placed, *cast, region, dpr);
            } else {
                p->setClipRect(placed->clip, Qt::IntersectClip);
                shadow::paintRounded(*p, placed->shape, placed->radius, *cast);
            }
            p->restore();
        }
    }

    // A shadow is painted from a picture of it (a few unscaled blits and fills instead of nine
    // filtered, stretched images), a rectangle of the region at a time (a rectangular clip keeps
    // the blits on the painter's fast path). The pictures are shared by every layer and kept by
    // what they show: surfaces of one size and shadow (a grid's tiles) share one; a card fading in
    // or sliding by whole pixels paints the same one at every frame; a theme's other colour is
    // another picture.
    static void paintPicture(QPainter& p, const SurfaceShadow::Placement& placed, const BoxShadow& cast, const QRegion& region, qreal dpr) {
        const QPointF whole(std::floor(placed.shape.x()), std::floor(placed.shape.y()));
        const PictureKey key{placed.shape.translated(-whole), placed.radius, cast, dpr};
        std::optional<shadow::Picture> unkept;
        const shadow::Picture* picture = pictures().object(key);
        if (!picture) {
            auto made = std::make_unique<shadow::Picture>(key.shape, key.radius, key.shadow, key.dpr);
            const qsizetype cost = std::max<qsizetype>(1, made->bytes() / 1024);
            if (cost <= pictures().maxCost()) {
                picture = made.get();
                pictures().insert(key, made.release(), cost);
            } else {
                picture = &unkept.emplace(std::move(*made));
            }
        }
        // While the surface fades in with it, what of the shadow lies under the surface is left
        // out: the surface over it is what the fade shows there, and painting it cost a blend of
        // the surface's whole area, and of a band along its edges, at every frame. Once shown
        // whole, the shadow is painted whole.
        // (What its rounded corners and its edges' part-covered pixels leave uncovered is painted still.)
        const QRegion covered = placed.opacity < 1 ? coveredBy(key.shape, key.radius).translated(whole.toPoint()) : QRegion();
        for (const QRect& r : region.intersected(placed.clip)) {
            p.setClipRect(r);
            picture->paint(p, whole.toPoint(), covered);
        }
    }

    // The pixels a rounded rectangle covers whole: its straight middle and, in each corner, what lies
    // a pixel and more inside the corner's arc. Kept by shape, as the pictures are: a card fading
    // in asks for the same one at every frame.
    struct CoverKey {
        QRectF shape;
        double radius = 0;
        bool operator==(const CoverKey&) const = default;
        friend size_t qHash(const CoverKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.shape.x(), k.shape.y(), k.shape.width(), k.shape.height(), k.radius);
        }
    };
    static QRegion coveredBy(const QRectF& shape, double radius) {
        static QCache<CoverKey, QRegion> kept(64);
        const CoverKey key{shape, radius};
        if (const QRegion* region = kept.object(key)) return *region;
        const QRegion covered = coverOf(shape, radius);
        kept.insert(key, new QRegion(covered));
        return covered;
    }
    static QRegion coverOf(const QRectF& shape, double radius) {
        const QRect whole(QPoint(int(std::ceil(shape.left())), int(std::ceil(shape.top()))),
                          QPoint(int(std::floor(shape.right())) - 1, int(std::floor(shape.bottom())) - 1));
        if (whole.isEmpty()) return {};
        const int corner = int(std::ceil(radius));
        QRegion covered = QRegion(whole.adjusted(corner, 0, -corner, 0)) | QRegion(whole.adjusted(0, corner, 0, -corner));
        const double inner = radius - 1;
        if (inner > 0) {
            const QSizeF arc(2 * inner, 2 * inner);
            for (const QPointF centre : {QPointF(shape.left() + radius, shape.top() + radius), QPointF(shape.right() - radius, shape.top() + radius),
                                         QPointF(shape.left() + radius, shape.bottom() - radius), QPointF(shape.right() - radius, shape.bottom() - radius)}) {
                covered |= QRegion(QRectF(centre - QPointF(inner, inner), arc).toRect(), QRegion::Ellipse) & whole;
            }
        }
        return covered;
    }

    // What a shadow's picture shows: the surface's shape, moved by whole pixels to its top-left
    // pixel, its corners, the shadow and the pixel ratio.
    struct PictureKey {
        QRectF shape;
        double radius = 0;
        BoxShadow shadow;
        qreal dpr = 1;
        bool operator==(const PictureKey&) const = default;
        friend size_t qHash(const PictureKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.shape.x(), k.shape.y(), k.shape.width(), k.shape.height(), k.radius, k.shadow.color.rgba(),
                              k.shadow.offset.x(), k.shadow.offset.y(), k.shadow.blur, k.shadow.spread, k.dpr);
        }
    };
    // The least recently painted go first past kPictureKilobytes.
    static QCache<PictureKey, shadow::Picture>& pictures() {
        static QCache<PictureKey, shadow::Picture> cache(kPictureKilobytes);
        return cache;
    }

    QWidget* m_host;
    QList<QPointer<SurfaceShadow>> m_casters;
    bool m_inPaint = false;
};

// The layer under a floating surface that paints its shadow.
class ShadowUnderlay final : public QWidget {
public:
    ShadowUnderlay(SurfaceShadow* caster, QWidget* surface) : QWidget(surface->parentWidget()), m_caster(caster), m_surface(surface) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const std::optional<BoxShadow> cast = m_caster->shadow();
        if (!cast) return;
        const SurfaceShadow::Shape s = m_caster->shape();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        shadow::paintRounded(p, s.rect.translated(m_surface->pos() - pos()), s.radius, *cast);
    }

private:
    SurfaceShadow* m_caster;
    QWidget* m_surface;
};

SurfaceShadow::SurfaceShadow(QWidget* surface) : QObject(surface), m_surface(surface) {
    setObjectName(QStringLiteral("surfaceShadow"));
    surface->installEventFilter(this);
}

SurfaceShadow::~SurfaceShadow() {
    delete m_underlay;
    if (m_painter) {
        if (auto* layer = ShadowLayer::of(m_painter, false)) layer->remove(this);
        m_painter->update(m_painted);
    }
}

void SurfaceShadow::dropPictures() { ShadowLayer::dropPictures(); }

void SurfaceShadow::markSurface(QWidget* widget) { widget->setProperty(kSurfaceProperty, true); }

void SurfaceShadow::setShadow(std::optional<BoxShadow> shadow) {
    m_live = nullptr;
    m_shadow = shadow;
    refresh();
}

void SurfaceShadow::setShadow(std::function<BoxShadow()> shadow) {
    m_live = std::move(shadow);
    refresh();
}

void SurfaceShadow::setRadius(double radius) {
    m_radius = radius;
    refresh();
}

void SurfaceShadow::setShape(ShapeFunction shape) {
    m_shape = std::move(shape);
    refresh();
}

SurfaceShadow::Shape SurfaceShadow::shape() const {
    if (m_shape) return m_shape();
    return {QRectF(m_surface->rect()), m_radius};
}

void SurfaceShadow::setFloating(bool floating) {
    m_floating = floating;
    refresh();
}

void SurfaceShadow::refresh() {
    if (m_underlay) m_underlay->update();
    if (m_painter) m_painter->update(m_painted);
    place();
}

std::optional<SurfaceShadow::Placement> SurfaceShadow::placementIn(QWidget* painter) const {
    const std::optional<BoxShadow> cast = shadow();
    if (!cast || !m_surface->isVisibleTo(painter)) return std::nullopt;
    const Shape s = shape();
    QRect box = visibleBox(s.rect, *cast);
    double opacity = 1;
    QPoint at(0, 0);  // the surface's origin in the coordinates of `w`
    for (QWidget* w = m_surface; w != painter; w = w->parentWidget()) {
        if (!w) return std::nullopt;
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect()); fade && fade->isEnabled()) opacity *= fade->opacity();
        if (w != m_surface) {
            if (auto* area = viewportOwner(w)) box = cutToScrolling(box.translated(at), w, area).translated(-at);
        }
        at += w->pos();
    }
    if (box.isEmpty()) return std::nullopt;
    return Placement{s.rect.translated(at), s.radius, box.translated(at), opacity};
}

void SurfaceShadow::place() {
    if (m_placing) return;
    m_placing = true;
    if (m_floating) {
        const std::optional<BoxShadow> cast = shadow();
        QWidget* parent = m_surface->parentWidget();
        if (m_underlay && m_underlay->parentWidget() != parent) delete m_underlay;
        if (cast && parent) {
            if (!m_underlay) m_underlay = new ShadowUnderlay(this, m_surface);
            m_underlay->setGeometry(visibleBox(shape().rect, *cast).translated(m_surface->pos()));
            m_underlay->stackUnder(m_surface);
            m_underlay->setVisible(!m_surface->isHidden());
            m_underlay->update();
        } else if (m_underlay) {
            m_underlay->hide();
        }
        m_placing = false;
        return;
    }
    QWidget* painter = nullptr;
    QRect painted;
    QList<QWidget*> chain{m_surface};
    const std::optional<BoxShadow> cast = shadow();
    if (cast && m_surface->parentWidget() && !m_surface->isWindow()) {
        QRect need = visibleBox(shape().rect, *cast).translated(m_surface->pos());
        QWidget* w = m_surface->parentWidget();
        for (;;) {
            chain << w;
            if (auto* area = viewportOwner(w)) need = cutToScrolling(need, w, area);
            QWidget* up = w->parentWidget();
            // A viewport has cut the box along the axes it scrolls; across the others the shadow
            // may hang out of it (a sideways list's tiles cast their shadows below the list).
            if (w->isWindow() || !up || w->rect().contains(need) || paintsSurface(w) || hasLayerBelow(up, w)) {
                painter = w;
                break;
            }
            need.translate(w->pos());
            w = up;
        }
        painted = need;
    }
    if (painter != m_painter) {
        if (m_painter) {
            if (auto* layer = ShadowLayer::of(m_painter, false)) layer->remove(this);
        }
        if (painter) ShadowLayer::of(painter, true)->add(this);
    }
    if (m_painter) m_painter->update(m_painted);
    m_painter = painter;
    m_painted = painted;
    if (m_painter && m_surface->isVisibleTo(m_painter)) m_painter->update(m_painted);
    watch(chain);
    m_placing = false;
}

void SurfaceShadow::watch(const QList<QWidget*>& chain) {
    bool same = chain.size() == m_watched.size();
    for (qsizetype i = 0; same && i < chain.size(); ++i) same = m_watched.at(i) == chain.at(i);
    if (same) return;
    for (const QPointer<QWidget>& w : std::as_const(m_watched)) {
        if (w && w != m_surface) w->removeEventFilter(this);
    }
    m_watched.clear();
    for (QWidget* w : chain) {
        if (w != m_surface) w->installEventFilter(this);
        m_watched << w;
    }
}

bool SurfaceShadow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::ZOrderChange:
        place();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
