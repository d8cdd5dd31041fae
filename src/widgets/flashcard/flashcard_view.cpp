/*
 * Assembles the flip card: two sides sharing one picture and style, the animator that turns them,
 * and a shadow cast around the animator's box. Changes of side go through the animator, and its
 * taps are passed on as the view's own, so the owner decides whether a tap flips the card.
 */
#include "widgets/flashcard/flashcard_view.h"

#include "uikit/motion.h"
#include "uikit/shadow.h"
#include "uikit/surface_shadow.h"
#include "widgets/flashcard/flashcard_animator.h"
#include "widgets/flashcard/flashcard_face.h"

#include <QPointer>
#include <QVBoxLayout>

namespace {

BoxShadow cardShadow(const FlashcardStyle& style) {
    return BoxShadow{.color = style.shadowColor, .offset = QPointF(0, 14), .blur = 22};
}

// The parts are created without a parent; each is adopted by the one around it, and the surface
// finally by the animator.
FlashcardSurface* side(RubyText::Content content, const TextStyle& textStyle, const std::optional<QByteArray>& image,
                       const FlashcardStyle& style, const QString& name) {
    auto* text = new RubyText(std::move(content), textStyle);
    auto* surface = new FlashcardSurface(new FlashcardFace(text, image, style), style);
    surface->setObjectName(name);
    return surface;
}

}  // namespace

FlashcardView::FlashcardView(RubyText::Content front, RubyText::Content back, const std::optional<QByteArray>& imageBytes,
                             bool showBack, const FlashcardStyle& style, QWidget* parent, int durationMs)
    : QWidget(parent), m_style(style), m_showBack(showBack), m_duration(durationMs) {
    setObjectName(QStringLiteral("flashcard"));
    m_animator = new FlashcardAnimator(side(std::move(front), style.questionStyle, imageBytes, style, QStringLiteral("flashcard.front")),
                                       side(std::move(back), style.answerStyle, imageBytes, style, QStringLiteral("flashcard.back")),
                                       showBack, flipDuration(), this);
    // The view is the card's face; its shadow falls outside it.
    auto* cast = new SurfaceShadow(this);
    // The shape is read through a guarded pointer, so a call after the animator is gone falls back
    // to the view's own box.
    cast->setShape([this, animator = QPointer<QWidget>(m_animator)] {
        return SurfaceShadow::Shape{QRectF(animator ? animator->geometry() : rect()), double(m_style.borderRadius)};
    });
    cast->setShadow(cardShadow(m_style));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_animator);
    connect(m_animator, &FlashcardAnimator::tapped, this, &FlashcardView::tapped);
}

// Asked anew for each flip, so a change of the reduced-motion setting counts from the next one.
// Zero makes the animator jump to the target.
int FlashcardView::flipDuration() const { return Motion::reduced() ? 0 : m_duration; }

void FlashcardView::setShowBack(bool showBack) {
    // The flag names the side asked for and changes at once, while the animator may still be
    // showing the other one.
    m_showBack = showBack;
    m_animator->configure(showBack, flipDuration());
}

