/*
 * Drives a value from 0 to 1 with a Qt animation and passes each new value to listeners through
 * apply(). A watched widget ties the run to its visibility: apply() pauses when a tick finds the
 * widget out of sight, and eventFilter() resumes on its next paint or show. The animation's own
 * state (running, paused or stopped) is what tells these cases apart.
 */
#include "uikit/animation_controller.h"

#include "uikit/motion.h"

#include <QEvent>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>

AnimationController::AnimationController(int durationMs, QObject* parent)
    : QObject(parent), m_animation(new QVariantAnimation(this)), m_duration(std::max(durationMs, 1)) {
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
}

bool AnimationController::isAnimating() const {
    return m_animation->state() == QAbstractAnimation::Running;
}

void AnimationController::forward() {
    m_animation->stop();
    if (Motion::reduced() || m_value >= 1.0) {
        apply(1.0);
        return;
    }
    m_animation->setStartValue(m_value);
    // Only the remaining share of the duration is used, so the speed stays the same from any
    // starting value: with 200 ms and a value of 0.25, the run takes 150 ms.
    m_animation->setDuration(std::max(1, int(m_duration * (1.0 - m_value))));
    m_animation->setLoopCount(1);
    m_animation->start();
}

void AnimationController::repeat() {
    m_animation->stop();
    m_animation->setStartValue(0.0);
    m_animation->setDuration(m_duration);
    m_animation->setLoopCount(-1);
    m_animation->start();
}

void AnimationController::stop() {
    // This ends a paused run too, so a later paint or show won't resume it.
    m_animation->stop();
}

void AnimationController::hold() {
    if (m_watched && m_animation->state() == QAbstractAnimation::Running) m_animation->pause();
}

void AnimationController::setValue(double value) {
    // Stopping first also keeps apply() from taking its out-of-sight branch, so listeners hear of
    // a changed value even when the widget is hidden.
    m_animation->stop();
    apply(std::clamp(value, 0.0, 1.0));
}

void AnimationController::apply(double value) {
    if (value == m_value) {
        return;
    }
    m_value = value;
    // The new value is already stored, but this tick isn't announced; listeners hear again from
    // the first changed value after the resume.
    if (m_watched && m_animation->state() == QAbstractAnimation::Running && !isInSight(m_watched)) {
        m_animation->pause();
        return;
    }
    Q_EMIT valueChanged(value);
}

void AnimationController::followVisibility(QWidget* widget) {
    if (m_watched) m_watched->removeEventFilter(this);
    m_watched = widget;
    if (widget) widget->installEventFilter(this);
}

bool AnimationController::isPausedOutOfSight() const {
    return m_watched && m_animation->state() == QAbstractAnimation::Paused;
}

bool AnimationController::isInSight(const QWidget* widget) {
    if (!widget || !widget->isVisible()) return false;
    if (widget->window()->windowState() & Qt::WindowMinimized) return false;
    return !widget->visibleRegion().isEmpty();
}

bool AnimationController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_watched && m_animation->state() == QAbstractAnimation::Paused) {
        // A paint or show means the widget is (again) on screen.
        if (event->type() == QEvent::Paint || event->type() == QEvent::Show) m_animation->resume();
    }
    // The event is only observed, so the widget still receives its paint or show.
    return QObject::eventFilter(watched, event);
}
