#include "widgets/animated_entry.h"

#include "uikit/animation_controller.h"

#include <QElapsedTimer>
#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPaintDevice>
#include <QImage>
#include <QRegion>

#include <algorithm>
#include <cmath>

namespace {
std::optional<int> g_pictureMaxAge;
}  // namespace

// The entry's opacity effect, painting a picture of the child kept for up to pictureMaxAge().
class EntryFadeEffect final : public QGraphicsOpacityEffect {
public:
    explicit EntryFadeEffect(QWidget* child) : QGraphicsOpacityEffect(child), m_child(child) {}

    void drop() {
        m_picture = QImage();
        m_area = QRect();
        m_painted = QRegion();
    }

protected:
    void draw(QPainter* painter) override {
        const double o = opacity();
        if (o <= 0.0) return;
        if (o >= 1.0) {
            drawSource(painter);
            return;
        }
        const QRect needed = shownArea();
        if (needed.isEmpty()) return;
        if (m_picture.isNull() || !m_area.contains(needed) || m_childSize != m_child->size() ||
            m_age.hasExpired(AnimatedEntry::pictureMaxAge())) {
            take(painter, needed);
        }
        painter->save();
        painter->setOpacity(painter->opacity() * o);
        // Only where the child painted something: blending its empty gaps cost as much as its cards.
        const qreal dpr = m_picture.devicePixelRatio();
        for (const QRect& r : m_painted) {
            painter->drawImage(QRectF(r.translated(m_area.topLeft())), m_picture, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
        }
        painter->restore();
    }
    void sourceChanged(ChangeFlags) override { drop(); }

private:
    // The part of the child inside every ancestor up to its window, in the child's coordinates,
    // and below and right of it what the rest of the slide will bring into view.
    QRect shownArea() const {
        QRect r = m_child->rect();
        for (QWidget* a = m_child->parentWidget(); a; a = a->parentWidget()) {
            r &= QRect(m_child->mapFrom(a, QPoint(0, 0)), a->size());
            if (a->isWindow()) break;
        }
        if (r.isEmpty()) return r;
        const auto* entry = static_cast<const AnimatedEntry*>(m_child->parentWidget());
        const QPoint slide = entry->offset();
        return r.adjusted(0, 0, std::max(0, slide.x()), std::max(0, slide.y())) & m_child->rect();
    }
    void take(QPainter* painter, const QRect& area) {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // A picture taken again at the same size reuses the last one's memory.
        if (m_picture.size() != area.size() * dpr || m_picture.devicePixelRatio() != dpr) {
            m_picture = QImage(area.size() * dpr, QImage::Format_ARGB32_Premultiplied);
            m_picture.setDevicePixelRatio(dpr);
        }
        m_picture.fill(Qt::transparent);
        // Inside the effect's own paint the child renders as itself, not through the effect.
        m_child->render(&m_picture, QPoint(), QRegion(area), QWidget::DrawChildren);
        m_painted = paintedPart(m_picture, area.size());
        m_area = area;
        m_childSize = m_child->size();
        m_age.start();
    }

    // The tiles of the picture that hold a pixel that is not fully transparent, in logical pixels
    // from the picture's top left (`size` its logical size); the whole picture where they are too
    // scattered to be painted one by one.
    static QRegion paintedPart(const QImage& picture, const QSize& size) {
        constexpr int kTile = 32;
        const qreal dpr = picture.devicePixelRatio();
        const int w = picture.width();
        const int h = picture.height();
        QRegion painted;
        for (int y0 = 0; y0 < h; y0 += kTile) {
            const int y1 = std::min(h, y0 + kTile);
            for (int x0 = 0; x0 < w; x0 += kTile) {
                const int x1 = std::min(w, x0 + kTile);
                bool any = false;
                for (int y = y0; y < y1 && !any; ++y) {
                    const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
                    for (int x = x0; x < x1; ++x) {
                        if (line[x] != 0) {
                            any = true;
                            break;
                        }
                    }
                }
                if (!any) continue;
                // In logical pixels, grown to whole ones where the ratio does not divide the tile.
                painted += QRectF(x0 / dpr, y0 / dpr, (x1 - x0) / dpr, (y1 - y0) / dpr).toAlignedRect();
            }
        }
        constexpr int kMostPieces = 64;
        if (painted.rectCount() > kMostPieces) return QRegion(QRect(QPoint(0, 0), size));
        return painted & QRect(QPoint(0, 0), size);
    }

    QWidget* m_child;
    QImage m_picture;
    QRect m_area;
    QRegion m_painted;
    QSize m_childSize;
    QElapsedTimer m_age;
};

AnimatedEntry::AnimatedEntry(AnimationController* controller, double intervalStart, double intervalEnd, QWidget* child,
                             QWidget* parent)
    : AnimatedEntry(NoChildYet{}, controller, intervalStart, intervalEnd, parent) {
    setChild(child);
}

AnimatedEntry::AnimatedEntry(NoChildYet, AnimationController* controller, double intervalStart, double intervalEnd,
                             QWidget* parent)
    : QWidget(parent), m_controller(controller), m_start(intervalStart), m_end(intervalEnd) {}

AnimatedEntry* AnimatedEntry::awaitingChild(AnimationController* controller, double intervalStart, double intervalEnd,
                                            QWidget* parent) {
    return new AnimatedEntry(NoChildYet{}, controller, intervalStart, intervalEnd, parent);
}

void AnimatedEntry::setChild(QWidget* child) {
    Q_ASSERT(!m_child && child);
    m_child = child;
    m_effect = new EntryFadeEffect(child);
    if (m_child->parentWidget() != this) m_child->setParent(this);
    m_child->setGraphicsEffect(m_effect);
    m_child->installEventFilter(this);
    syncConstraints();
    if (m_controller) {
        connect(m_controller, &AnimationController::valueChanged, this, &AnimatedEntry::apply);
    }
    apply(m_controller ? m_controller->value() : 1.0);
}

void AnimatedEntry::setPictureMaxAgeOverride(std::optional<int> ms) { g_pictureMaxAge = ms; }

int AnimatedEntry::pictureMaxAge() { return g_pictureMaxAge.value_or(kPictureMs); }

double AnimatedEntry::progress(double value, double start, double end) {
    if (value <= start) return 0.0;
    if (value >= end || end <= start) return 1.0;
    static const QEasingCurve curve(QEasingCurve::OutCubic);
    return curve.valueForProgress((value - start) / (end - start));
}

QPoint AnimatedEntry::offset() const {
    if (!m_child) return QPoint();
    const double remaining = 1.0 - m_progress;
    return QPoint(int(std::lround(kStartOffset.x() * m_child->width() * remaining)),
                  int(std::lround(kStartOffset.y() * m_child->height() * remaining)));
}

void AnimatedEntry::apply(double controllerValue) {
    const double p = progress(controllerValue, m_start, m_end);
    if (p == m_progress) return;
    m_progress = p;
    // What a frame shows: the opacity in the painter's 256 steps and the offset in whole pixels. A
    // step of the controller that changes neither would paint the same pixels again; once fully
    // opaque and in place the block is shown, though the curve has a little left to run.
    const int level = int(std::lround(p * 256));
    const QPoint at = offset();
    const bool shown = p >= 1.0 || (level >= 256 && at.isNull());
    if (shown ? m_level == kShown : p > 0.0 && level == m_level && at == m_child->pos()) return;
    m_level = shown ? kShown : level;
    m_effect->setOpacity(shown ? 1.0 : p);
    // A fully shown block needs no offscreen pass.
    m_effect->setEnabled(!shown);
    if (shown || p <= 0.0) m_effect->drop();
    placeChild();
}

void AnimatedEntry::placeChild() {
    m_child->setGeometry(QRect(QPoint(0, 0), size()).translated(offset()));
}

void AnimatedEntry::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_child) return;
    m_child->resize(size());
    placeChild();
}

bool AnimatedEntry::event(QEvent* event) {
    // Shown again: what the child came to need while hidden (a card opened on a tab not shown
    // yet) is taken up now.
    if (m_child && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)) {
        syncConstraints();
        updateGeometry();
    }
    return QWidget::event(event);
}

bool AnimatedEntry::eventFilter(QObject* watched, QEvent* event) {
    // The child's own layout changed (a card opened or closed). The child tells its parent only
    // while the parent is visible; the entry passes it on to the layout it stands in always.
    if (watched == m_child && event->type() == QEvent::LayoutRequest) {
        syncConstraints();
        updateGeometry();
    }
    return QWidget::eventFilter(watched, event);
}

void AnimatedEntry::syncConstraints() {
    // The entry stands in for its child in the parent's layout.
    setSizePolicy(m_child->sizePolicy());
    setMinimumSize(m_child->minimumSize());
    setMaximumSize(m_child->maximumSize());
}

QSize AnimatedEntry::sizeHint() const { return m_child ? m_child->sizeHint() : QSize(); }

QSize AnimatedEntry::minimumSizeHint() const { return m_child ? m_child->minimumSizeHint() : QSize(); }

bool AnimatedEntry::hasHeightForWidth() const { return m_child && m_child->hasHeightForWidth(); }

int AnimatedEntry::heightForWidth(int width) const { return m_child ? m_child->heightForWidth(width) : -1; }
