#pragma once
// Turns a card about its vertical axis between two finished faces. At rest the live face is shown
// (so its picture reacts to the pointer); during a turn both faces are drawn from snapshots taken
// when the turn starts, one projective transform per frame. The face drawn follows the angle: the
// front up to and including a quarter turn, the back past it.

#include <QPixmap>
#include <QTransform>
#include <QWidget>

class FlashcardSurface;
class QVariantAnimation;

class FlashcardAnimator final : public QWidget {
    Q_OBJECT
public:
    static constexpr double kPerspective = 0.0012;

    // Takes ownership of both faces. Starts at rest on the side `showBack` names, without a turn.
    FlashcardAnimator(FlashcardSurface* front, FlashcardSurface* back, bool showBack, int durationMs,
                      QWidget* parent = nullptr);

    // A new configuration: takes the duration, then turns towards the side asked for from wherever
    // the card stands (a second call mid-turn turns it back from its current angle).
    void configure(bool showBack, int durationMs);

    FlashcardSurface* front() const { return m_front; }
    FlashcardSurface* back() const { return m_back; }
    int duration() const { return m_duration; }
    // The controller's value: 0 front, 1 back.
    double value() const { return m_value; }
    // The eased value times pi.
    double angle() const;
    bool isTurning() const;
    // Whether the back is what shows now (the angle is past a quarter turn).
    bool showsBack() const { return backAt(angle()); }

    static double ease(double t);
    static bool backAt(double angle) { return angle > M_PI / 2; }
    // Perspective turn by `angle` about the vertical centre line of a box of `size`; the back is
    // turned half a turn further so that its text does not read mirrored.
    static QTransform transformFor(double angle, const QSizeF& size, bool backFace);
    // Jumps to a value (tests and screenshots look at a turn half way).
    void setValue(double value);

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void apply(double value);
    void settle();
    void snapshot();

    FlashcardSurface* m_front;
    FlashcardSurface* m_back;
    QVariantAnimation* m_animation;
    int m_duration;
    double m_value;
    QPixmap m_frontShot;
    QPixmap m_backShot;
};
