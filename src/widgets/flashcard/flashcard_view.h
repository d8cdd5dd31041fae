#pragma once
// The flip card: the question on the front, the answer on the back, an optional picture on both,
// turned with a perspective flip when its owner changes showBack. The owner keeps the flag and
// makes one view per shown card.

#include "widgets/flashcard/flashcard_style.h"
#include "widgets/flashcard/ruby_text.h"

#include <QByteArray>
#include <QWidget>

#include <optional>

class FlashcardAnimator;

class FlashcardView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 320;

    FlashcardView(RubyText::Content front, RubyText::Content back, const std::optional<QByteArray>& imageBytes,
                  bool showBack, const FlashcardStyle& style, QWidget* parent = nullptr, int durationMs = kDurationMs);

    // Turns the card (at once with reduced motion).
    void setShowBack(bool showBack);
    bool showBack() const { return m_showBack; }
    FlashcardAnimator* animator() const { return m_animator; }
    const FlashcardStyle& style() const { return m_style; }

Q_SIGNALS:
    void tapped();

private:
    int flipDuration() const;

    FlashcardStyle m_style;
    bool m_showBack;
    int m_duration;
    FlashcardAnimator* m_animator;
};
