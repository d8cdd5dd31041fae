#include "widgets/animated_entry.h"

#include "uikit/animation_controller.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>

#include <cmath>

AnimatedEntry::AnimatedEntry(AnimationController* controller, double intervalStart, double intervalEnd, QWidget* child,
                             QWidget* parent)
    : QWidget(parent),
      m_controller(controller),
      m_start(intervalStart),
      m_end(intervalEnd),
      m_child(child),
      m_effect(new QGraphicsOpacityEffect(child)) {
    m_child->setParent(this);
    m_child->setGraphicsEffect(m_effect);
    m_child->installEventFilter(this);
    syncConstraints();
    if (m_controller) {
        connect(m_controller, &AnimationController::valueChanged, this, &AnimatedEntry::apply);
    }
    apply(m_controller ? m_controller->value() : 1.0);
}

double AnimatedEntry::progress(double value, double start, double end) {
    if (value <= start) return 0.0;
    if (value >= end || end <= start) return 1.0;
    static const QEasingCurve curve(QEasingCurve::OutCubic);
    return curve.valueForProgress((value - start) / (end - start));
}

QPoint AnimatedEntry::offset() const {
    const double remaining = 1.0 - m_progress;
    return QPoint(int(std::lround(kStartOffset.x() * m_child->width() * remaining)),
                  int(std::lround(kStartOffset.y() * m_child->height() * remaining)));
}

void AnimatedEntry::apply(double controllerValue) {
    const double p = progress(controllerValue, m_start, m_end);
    if (p == m_progress) return;
    m_progress = p;
    m_effect->setOpacity(p);
    // A fully shown block needs no offscreen pass.
    m_effect->setEnabled(p < 1.0);
    placeChild();
}

void AnimatedEntry::placeChild() {
    m_child->setGeometry(QRect(QPoint(0, 0), size()).translated(offset()));
}

void AnimatedEntry::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_child->resize(size());
    placeChild();
}

bool AnimatedEntry::event(QEvent* event) {
    // Shown again: what the child came to need while hidden (a card opened on a tab not shown
    // yet) is taken up now.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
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

QSize AnimatedEntry::sizeHint() const { return m_child->sizeHint(); }

QSize AnimatedEntry::minimumSizeHint() const { return m_child->minimumSizeHint(); }

bool AnimatedEntry::hasHeightForWidth() const { return m_child->hasHeightForWidth(); }

int AnimatedEntry::heightForWidth(int width) const { return m_child->heightForWidth(width); }
