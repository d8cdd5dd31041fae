#pragma once
// The press feedback of a tappable surface: an ink circle spreading from the press point until it
// covers the surface, held while the press lasts and faded once it ends. The owner forwards its
// presses and releases and paints the ripple inside its own shape, over what it draws.

#include <QObject>
#include <QPointF>

class QColor;
class QPainter;
class QPainterPath;
class QVariantAnimation;
class QWidget;

class InkRipple final : public QObject {
    Q_OBJECT

public:
    static constexpr double kOpacity = 0.12;  // of the ink, at full strength
    static constexpr int kSpreadMs = 300;
    static constexpr int kFadeMs = 200;

    explicit InkRipple(QWidget* owner);

    // A press at `at` (the owner's coordinates) starts a new ripple there.
    void press(const QPointF& at);
    // The press ended (released, left, cancelled): the ripple fades out.
    void release();
    // Gone at once (the owner is hidden or handed to something else).
    void stop();

    // 1 while pressed, down to 0 as it fades; 0 when none shows.
    double strength() const { return m_strength; }

    // Paints the ripple clipped to `shape`, in `ink` at kOpacity of its strength.
    void paint(QPainter& painter, const QPainterPath& shape, const QColor& ink) const;

private:
    QWidget* m_owner;
    QVariantAnimation* m_animation;
    QPointF m_centre;
    double m_spread = 0;  // 0 to 1 of the distance to the farthest corner of the shape
    double m_strength = 0;
    bool m_fading = false;
};
