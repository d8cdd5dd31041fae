#pragma once
// A flip card filling the stage (its shadow falls outside it), with small overlays (an audio
// button, a badge) pinned to the top corners of the card's face, 12 in from its edges. The stage's height follows
// its width through the function it is given; a replaced card is deleted.

#include <QWidget>

#include <functional>

class FlashcardView;

class FlashcardStage final : public QWidget {
public:
    explicit FlashcardStage(std::function<int(int width)> heightFor, QWidget* parent = nullptr);

    // Pins `overlay` (made a child of the stage) to the face's top-left or top-right corner.
    void setTopLeft(QWidget* overlay);
    void setTopRight(QWidget* overlay);

    FlashcardView* card() const { return m_card; }
    // Shows `card` (made a child, under the overlays); none: no card.
    void setCard(FlashcardView* card);
    // Places the card and the overlays again (after an overlay changed its size or visibility).
    void arrange();
    // The card's face, in the stage's coordinates: the whole stage.
    QRect faceRect() const { return rect(); }

    // Called when the stage changed its own height, for layouts that cache its size hint.
    std::function<void()> onHeightChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();

    std::function<int(int)> m_heightFor;
    QWidget* m_topLeft = nullptr;
    QWidget* m_topRight = nullptr;
    FlashcardView* m_card = nullptr;
};
