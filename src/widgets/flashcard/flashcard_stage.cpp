/*
 * Holds one card with two corner overlays and derives its own fixed height from its width. Each
 * resize first corrects the height, then places the children.
 */
#include "widgets/flashcard/flashcard_stage.h"

#include "widgets/flashcard/flashcard_view.h"

#include <algorithm>

FlashcardStage::FlashcardStage(std::function<int(int)> heightFor, QWidget* parent)
    : QWidget(parent), m_heightFor(std::move(heightFor)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A provisional height, from an assumed width of 400, until the first resize brings the real
    // one.
    setFixedHeight(m_heightFor(400));
}

void FlashcardStage::setTopLeft(QWidget* overlay) {
    m_topLeft = overlay;
    overlay->setParent(this);
}

void FlashcardStage::setTopRight(QWidget* overlay) {
    m_topRight = overlay;
    overlay->setParent(this);
}

void FlashcardStage::setCard(FlashcardView* card) {
    // Deferred deletion lets a card be replaced from within its own signal; setting the same card
    // again keeps it.
    if (m_card && m_card != card) m_card->deleteLater();
    m_card = card;
    if (card) {
        card->setParent(this);
        card->show();
        card->lower();
    }
    arrange();
}

void FlashcardStage::fitHeight() {
    // The height follows the width; the width never follows the height, so one pass settles.
    if (const int wanted = m_heightFor(width()); height() != wanted) {
        setFixedHeight(wanted);
        if (onHeightChanged) onHeightChanged();
    }
}

void FlashcardStage::arrange() {
    const QRect face = faceRect();
    if (m_card) m_card->setGeometry(face);
    if (m_topLeft) {
        m_topLeft->adjustSize();
        m_topLeft->move(face.topLeft() + QPoint(12, 12));
        m_topLeft->raise();
    }
    if (m_topRight) {
        m_topRight->adjustSize();
        // QRect::right() is left + width - 1, hence the + 1: on a 300 wide stage a 40 wide overlay
        // starts at 248.
        m_topRight->move(face.right() - 12 - m_topRight->width() + 1, face.top() + 12);
        m_topRight->raise();
    }
}

void FlashcardStage::resizeEvent(QResizeEvent*) {
    fitHeight();
    arrange();
}
