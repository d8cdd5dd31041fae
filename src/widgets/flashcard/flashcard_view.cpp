#include "widgets/flashcard/flashcard_view.h"

#include "uikit/motion.h"
#include "uikit/shadow.h"
#include "widgets/flashcard/flashcard_animator.h"
#include "widgets/flashcard/flashcard_face.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

BoxShadow cardShadow(const FlashcardStyle& style) {
    return BoxShadow{.color = style.shadowColor, .offset = QPointF(0, 14), .blur = 22};
}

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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(shadowInsets());
    layout->addWidget(m_animator);
    connect(m_animator, &FlashcardAnimator::tapped, this, &FlashcardView::tapped);
}

int FlashcardView::flipDuration() const { return Motion::reduced() ? 0 : m_duration; }

void FlashcardView::setShowBack(bool showBack) {
    m_showBack = showBack;
    m_animator->configure(showBack, flipDuration());
}

QMargins FlashcardView::shadowInsets() {
    const BoxShadow s = cardShadow(FlashcardStyle{});
    const int reach = shadow::reach(s);
    const int down = int(s.offset.y());
    return QMargins(reach, std::max(0, reach - down), reach, reach + down);
}

void FlashcardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    shadow::paintRounded(p, QRectF(m_animator->geometry()), m_style.borderRadius, cardShadow(m_style));
}
