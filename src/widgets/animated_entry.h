#pragma once
// One block of a staggered entrance: follows a controller owned by the screen and, over its own
// interval of the controller's run, fades its child in while sliding it up from 8% of its height.

#include <QPointF>
#include <QPointer>
#include <QWidget>

class AnimationController;
class QGraphicsOpacityEffect;

class AnimatedEntry : public QWidget {
    Q_OBJECT

public:
    // Fraction of the child's own size it starts away from its place.
    static constexpr QPointF kStartOffset{0, 0.08};

    // The entry takes ownership of the child.
    AnimatedEntry(AnimationController* controller, double intervalStart, double intervalEnd, QWidget* child,
                  QWidget* parent = nullptr);

    // The eased progress for a controller value: 0 before the interval, 1 after it, ease-out-cubic between.
    static double progress(double controllerValue, double intervalStart, double intervalEnd);

    QWidget* child() const { return m_child; }
    double currentProgress() const { return m_progress; }
    double opacity() const { return m_progress; }
    // The child's current displacement from its place, in pixels.
    QPoint offset() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply(double controllerValue);
    void placeChild();
    void syncConstraints();

    QPointer<AnimationController> m_controller;
    double m_start;
    double m_end;
    QWidget* m_child;
    QGraphicsOpacityEffect* m_effect;
    double m_progress = -1;
};
