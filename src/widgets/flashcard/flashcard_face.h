#pragma once
// One side of a flip card: FlashcardFace lays out the text over an optional picture (3 : 5 of the
// height, more for text that would not fit), FlashcardSurface is the rounded, bordered panel around it.

#include "widgets/flashcard/flashcard_style.h"

#include <QByteArray>
#include <QImage>
#include <QWidget>

#include <optional>

class DeckPreviewHover;
class RubyText;

class FlashcardFace final : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `text`. Bytes that do not decode to a picture count as none.
    FlashcardFace(RubyText* text, const std::optional<QByteArray>& imageBytes, const FlashcardStyle& style,
                  QWidget* parent = nullptr);

    RubyText* text() const { return m_text; }
    bool hasImage() const { return !m_image.isNull(); }
    QWidget* textArea() const { return m_textArea; }
    // None without a picture.
    QWidget* imageArea() const { return m_imageArea; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    RubyText* m_text;
    QImage m_image;
    QWidget* m_textArea;
    QWidget* m_imageArea = nullptr;
};

class FlashcardSurface final : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `face`, laid out inside the style's content padding.
    FlashcardSurface(FlashcardFace* face, const FlashcardStyle& style, QWidget* parent = nullptr);
    FlashcardFace* face() const { return m_face; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FlashcardFace* m_face;
    FlashcardStyle m_style;
};
