#pragma once
// One block of a staggered entrance: follows a controller owned by the screen and, over its own
// interval of the controller's run, fades its child in while sliding it up from 8% of its height.
//
// The fade paints a picture of the child's shown part instead of rendering the child's whole
// subtree offscreen at every frame: the picture is taken again when the child's size changes, when
// more of it comes into view, and otherwise every kPictureMs, so a change inside the child shows
// within that time while it fades in, and at once when it has (the child then paints itself).
// The picture is blended only where the child painted. A step of the controller that would show
// the same frame (the same opacity step, the same place in whole pixels) paints nothing, and the
// fade ends once the child shows fully opaque and in place.

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <optional>

class AnimationController;
class EntryFadeEffect;

class AnimatedEntry : public QWidget {
    Q_OBJECT

public:
    // Fraction of the child's own size it starts away from its place.
    static constexpr QPointF kStartOffset{0, 0.08};
    // The oldest picture of the child the fade paints.
    static constexpr int kPictureMs = 200;
    // Tests hold the picture longer (none: kPictureMs again).
    static void setPictureMaxAgeOverride(std::optional<int> ms);
    static int pictureMaxAge();

    // The entry takes ownership of the child.
    AnimatedEntry(AnimationController* controller, double intervalStart, double intervalEnd, QWidget* child,
                  QWidget* parent = nullptr);
    // An entry whose child is made under it (with the entry as its parent) and then handed to it
    // with setChild(), once: a large child moved under the entry after it was filled would be
    // restyled whole.
    static AnimatedEntry* awaitingChild(AnimationController* controller, double intervalStart, double intervalEnd,
                                        QWidget* parent);
    void setChild(QWidget* child);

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
    struct NoChildYet {};
    AnimatedEntry(NoChildYet, AnimationController* controller, double intervalStart, double intervalEnd, QWidget* parent);
    void apply(double controllerValue);
    void placeChild();
    void syncConstraints();

    QPointer<AnimationController> m_controller;
    double m_start;
    double m_end;
    QWidget* m_child = nullptr;
    EntryFadeEffect* m_effect = nullptr;
    double m_progress = -1;
    static constexpr int kShown = 257;
    int m_level = -1;  // the opacity last shown, in the painter's steps (kShown: shown whole)
};
