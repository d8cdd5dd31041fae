/*
 * Turns a card between two child faces by driving one linear value, 0 for front and 1 for back,
 * which is eased into an angle and then into a projective transform. A turn takes snapshots, hides
 * the live faces and paints the snapshot the angle selects; settling shows one live face again and
 * drops the snapshots. The value outlives a stopped animation, so a new turn starts from wherever
 * the last one got to.
 */
#include "widgets/flashcard/flashcard_animator.h"

#include "widgets/flashcard/flashcard_face.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace {

QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

}  // namespace

FlashcardAnimator::FlashcardAnimator(FlashcardSurface* front, FlashcardSurface* back, bool showBack, int durationMs,
                                     QWidget* parent)
    : QWidget(parent),
      m_front(front),
      m_back(back),
      m_animation(new QVariantAnimation(this)),
      m_duration(durationMs),
      m_value(showBack ? 1.0 : 0.0) {
    setObjectName(QStringLiteral("flashcard.animator"));
    setCursor(Qt::PointingHandCursor);
    front->setParent(this);
    back->setParent(this);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
    connect(m_animation, &QVariantAnimation::finished, this, [this] { settle(); });
    settle();
}

double FlashcardAnimator::ease(double t) {
    // Built once, on the first call, and reused for each frame. The animation itself runs
    // linearly, so this is where the easing comes in.
    static const QEasingCurve curve = easeInOut();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double FlashcardAnimator::angle() const { return ease(m_value) * M_PI; }

bool FlashcardAnimator::isTurning() const { return m_animation->state() == QAbstractAnimation::Running; }

QTransform FlashcardAnimator::transformFor(double angle, const QSizeF& size, bool backFace) {
    // Past a quarter turn the front's cosine is negative, which would mirror it. Half a turn more
    // makes it positive again: at angle pi the back gets 2 pi and lies flat and readable.
    const double a = backFace ? angle + M_PI : angle;
    const double cx = size.width() / 2;
    const double cy = size.height() / 2;
    // x' = x cos a / w, y' = y / w with w = 1 - p x sin a: the turn seen through the perspective.
    const QTransform turn(std::cos(a), 0, -kPerspective * std::sin(a), 0, 1, 0, 0, 0, 1);
    // QTransform applies the left factor first: the centre moves to the origin, the turn happens
    // there, and the box moves back.
    return QTransform::fromTranslate(-cx, -cy) * turn * QTransform::fromTranslate(cx, cy);
}

void FlashcardAnimator::configure(bool showBack, int durationMs) {
    m_duration = durationMs;
    const double target = showBack ? 1.0 : 0.0;
    m_animation->stop();
    if (m_value == target) {
        settle();
        return;
    }
    // The time left is proportional to the distance left: at 320 ms, going from 0.25 to 1 takes
    // 240 ms. A zero duration gives 0 here and jumps straight to the target.
    const int remaining = int(std::lround(std::abs(target - m_value) * m_duration));
    if (remaining <= 0) {
        apply(target);
        settle();
        return;
    }
    // Must come before the first hiding of the faces, so that there is something to paint in their
    // place.
    snapshot();
    m_animation->setStartValue(m_value);
    m_animation->setEndValue(target);
    m_animation->setDuration(remaining);
    m_animation->start();
    apply(m_value);
}

void FlashcardAnimator::setValue(double value) {
    m_animation->stop();
    if (value <= 0 || value >= 1) {
        apply(std::clamp(value, 0.0, 1.0));
        settle();
        return;
    }
    snapshot();
    apply(value);
}

void FlashcardAnimator::apply(double value) {
    m_value = value;
    // Mid-turn both live faces step aside for their snapshots.
    if (value > 0 && value < 1) {
        m_front->hide();
        m_back->hide();
    }
    update();
}

void FlashcardAnimator::settle() {
    const bool back = showsBack();
    m_front->setGeometry(rect());
    m_back->setGeometry(rect());
    m_front->setVisible(!back);
    m_back->setVisible(back);
    // Dropping the snapshots makes the next turn grab the faces afresh, with whatever they show by
    // then.
    m_frontShot = {};
    m_backShot = {};
    update();
}

void FlashcardAnimator::snapshot() {
    // Reversing in mid-turn reuses the snapshots already taken, as long as they match the current
    // size.
    if (!m_frontShot.isNull() && m_frontShot.deviceIndependentSize() == QSizeF(size())) return;
    m_front->setGeometry(rect());
    m_back->setGeometry(rect());
    m_frontShot = m_front->grab();
    m_backShot = m_back->grab();
}

void FlashcardAnimator::paintEvent(QPaintEvent*) {
    if (m_frontShot.isNull() || (m_value <= 0 || m_value >= 1)) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    const bool back = showsBack();
    p.setTransform(transformFor(angle(), QSizeF(size()), back));
    p.drawPixmap(QPointF(0, 0), back ? m_backShot : m_frontShot);
}

void FlashcardAnimator::resizeEvent(QResizeEvent*) {
    m_front->setGeometry(rect());
    m_back->setGeometry(rect());
    if (isTurning()) {
        // Clearing the front snapshot alone is enough to make both be taken again.
        m_frontShot = {};
        snapshot();
    }
}

// An ignored press would go on to the parent; accepting it brings the matching release here.
void FlashcardAnimator::mousePressEvent(QMouseEvent* event) { event->accept(); }

void FlashcardAnimator::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit tapped();
}
