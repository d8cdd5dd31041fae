#pragma once
// A little life for deck artwork: DeckPreviewEffect draws slowly moving light over a deck's base
// gradient, with the preview image (or its loader) on top; DeckPreviewHover shifts and zooms an
// image a little towards the mouse pointer.

#include <QByteArray>
#include <QGradient>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <memory>

#include <QCoro/QCoroTask>

class AnimationController;
class QVariantAnimation;

// Decodes preview image bytes on a worker thread, so a page of tiles whose pictures arrive at once
// does not hold up the UI thread; a null image when the bytes hold no picture. With a `cover`
// size the picture is also scaled there (smoothly) to just cover it, so painting is a plain copy.
QCoro::Task<QImage> decodePreviewImage(QByteArray bytes, QSize cover = {});

enum class DeckPreviewEffectStyle { glowShimmer };

// Layers, back to front: the base gradient, a fixed light spot, a turning colour wheel, a fixed
// warm glow, a wandering highlight, then the child. One 2800 ms loop drives the wheel and the
// highlight; it runs only while the effect can be seen: not while it is hidden (tabs keep hidden
// screens alive) or scrolled out of sight, nor while an opaque child covers it at rest (a
// DeckPreviewHover whose picture has no transparency says so with Qt::WA_OpaquePaintEvent).
//
// The layers are drawn once per size, theme and base: for each effect what its ancestors paint
// beneath it with the base and the light spot over that; the wheel's colours, the glow and the
// highlight's disc for all effects of one size and theme. The moving layers of a loop position
// (the turned wheel, the glow and the highlight, cut to the rounded corners) are drawn once for
// all effects of one size and theme that show that position, as Home's tiles do, all started
// together. The effect paints every pixel (it is opaque to the toolkit), so a tick draws the
// artwork alone: its bottom layers with those moving layers over them.
class DeckPreviewEffect : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPeriodMs = 2800;
    // While it runs the loop shows this many frames, evenly spaced: 60 a second, a display's usual
    // rate (any frame shown is the one of its moment in the loop, rounded down to a frame).
    static constexpr int kFramesPerLoop = kPeriodMs * 60 / 1000;

    // `base` fills the whole box (object bounding mode, as deckPreviewGradient gives it). The
    // effect takes ownership of `child`, which covers the box.
    explicit DeckPreviewEffect(DeckPreviewEffectStyle style, QGradient base, QWidget* child = nullptr,
                               double cornerRadius = 0, QWidget* parent = nullptr);
    ~DeckPreviewEffect() override;

    DeckPreviewEffectStyle style() const { return m_style; }
    void setBaseGradient(QGradient base);
    QGradient baseGradient() const { return m_base; }
    // Replaces the child (the old one is deleted); none leaves only the artwork.
    void setChild(QWidget* child);
    QWidget* child() const { return m_child; }
    double cornerRadius() const { return m_radius; }

    // The loop's position, 0..1 (tests and screenshots set it; setting it stops the loop).
    double phase() const;
    void setPhase(double value);
    bool isRunning() const;

    // Whether an opaque child covers the whole box (the moving layers cannot be seen).
    bool isCoveredByChild() const;

    // Opacity of the wandering highlight at loop position v: 0.2 + 0.1 sin(1.5 * 2πv), kept within 0.15..0.35.
    static double highlightOpacity(double v);
    // Its centre in alignment units (-1..1 across the box): 0.35 (cos 2πv, sin 2πv).
    static QPointF highlightCenter(double v);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class DeckPreviewHover;
    struct Shared;
    // A tick of the loop: drawn, or held while the child covers the box.
    void onTick();
    // The child's cover changed: a held loop goes on from where it was.
    void childCoverChanged();
    void ensureLayers(const QSize& size, double dpr);
    QImage backdrop(double dpr) const;
    // The loop position to draw: while running, that of the frame shown.
    double drawnPhase() const;

    DeckPreviewEffectStyle m_style;
    QGradient m_base;
    QPointer<QWidget> m_child;
    double m_radius;
    AnimationController* m_loop;
    std::shared_ptr<const Shared> m_shared;  // the layers all effects of this size and theme use
    QImage m_under;                         // what the ancestors paint beneath the box
    QImage m_bottom;                        // that with the base gradient and the light spot over it, cut
    QPoint m_backdropAt;                    // where in the window the box was when m_under was drawn
    bool m_bottomValid = false;
    int m_shownFrame = -1;
};

// Paints an image covering its box (cropped to fill, centred). While the pointer is over it the
// image moves towards the pointer by up to `maxOffset` pixels on each axis and is scaled by
// `hoverScale` about its centre; leaving puts it back. Every change animates over `durationMs`
// with an ease-out-cubic curve. Home's goal tiles use 10 px and 1.04, flip cards 6 px and 1.03.
class DeckPreviewHover : public QWidget {
    Q_OBJECT

public:
    DeckPreviewHover(QImage image, double maxOffset, double hoverScale, int durationMs = 160, QWidget* parent = nullptr);

    void setImage(QImage image);
    QImage image() const { return m_image; }
    double maxOffset() const { return m_maxOffset; }
    double hoverScale() const { return m_hoverScale; }
    int duration() const { return m_duration; }

    bool isHovering() const { return m_hovering; }
    // Whether the picture covers the whole box with no transparency, at rest (not moved or scaled).
    bool coversBox() const;
    // Where the image is heading, and where it is drawn now (mid-animation they differ).
    QPointF targetOffset() const { return m_targetOffset; }
    QPointF currentOffset() const { return m_offset; }
    double currentScale() const { return m_scale; }

    // The offset for a pointer at `pos` over a box of `size`.
    static QPointF offsetFor(const QPointF& pos, const QSizeF& size, double maxOffset);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void moveTo(QPointF offset, double scale);
    void updateCover();

    QImage m_image;
    bool m_opaqueImage = false;
    double m_maxOffset;
    double m_hoverScale;
    int m_duration;
    bool m_hovering = false;
    QPointF m_targetOffset;
    QPointF m_offset;
    double m_scale = 1.0;
    QPointF m_fromOffset;
    double m_fromScale = 1.0;
    double m_targetScale = 1.0;
    QVariantAnimation* m_animation;
};
