#pragma once
// A value running from 0 to 1 over a duration, once or repeating, that several widgets can follow
// (a screen's entrance, a shimmer sweep). Tests and screenshots set the value directly.
//
// A loop that only draws on one widget follows that widget's visibility (followVisibility): it
// pauses at the first tick that finds nothing of the widget on screen (hidden, scrolled out of its
// viewport, the window minimised) and goes on from where it was at the widget's next show or paint,
// which is what bringing it back into view causes. A placeholder left on screen while its picture
// never comes costs nothing once it is out of sight.

#include <QObject>
#include <QPointer>

class QVariantAnimation;
class QWidget;

class AnimationController final : public QObject {
    Q_OBJECT

public:
    explicit AnimationController(int durationMs, QObject* parent = nullptr);

    double value() const { return m_value; }
    int duration() const { return m_duration; }
    bool isAnimating() const;

    // Runs once from the current value to 1; with reduced motion it jumps to 1.
    void forward();
    // Runs from 0 to 1 linearly, again and again, until stopped.
    void repeat();
    void stop();
    // Pauses a run where it is, as if its widget had gone out of sight: the widget's next show or
    // paint goes on from there (only with followVisibility).
    void hold();
    // Stops and jumps to the value.
    void setValue(double value);

    // Runs only while some of `widget` can be seen (see above); one widget per controller.
    void followVisibility(QWidget* widget);
    // Whether a run is held because its widget cannot be seen.
    bool isPausedOutOfSight() const;
    // Whether any of the widget is on screen now: shown, in a window that is not minimised, and
    // not clipped away by its ancestors.
    static bool isInSight(const QWidget* widget);

Q_SIGNALS:
    void valueChanged(double value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(double value);

    QVariantAnimation* m_animation;
    QPointer<QWidget> m_watched;
    int m_duration;
    double m_value = 0;
};
