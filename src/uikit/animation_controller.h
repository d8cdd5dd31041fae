#pragma once
// A value running from 0 to 1 over a duration, once or repeating, that several widgets can follow
// (a screen's entrance, a shimmer sweep). Tests and screenshots set the value directly.

#include <QObject>

class QVariantAnimation;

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
    // Stops and jumps to the value.
    void setValue(double value);

Q_SIGNALS:
    void valueChanged(double value);

private:
    void apply(double value);

    QVariantAnimation* m_animation;
    int m_duration;
    double m_value = 0;
};
