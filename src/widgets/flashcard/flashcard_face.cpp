/*
 * Builds and lays out one side of a card: a text, an optional picture below it and a painted panel
 * around both. The image bytes are decoded once in the constructor, and that result decides
 * whether a picture area exists at all. From then on each resize divides the height between text
 * and picture, and the picture area in turn fits its hover child into what it was given.
 */
#include "widgets/flashcard/flashcard_face.h"

#include "widgets/deck_preview_effects.h"
#include "widgets/flashcard/ruby_text.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shows the picture whole ("contain"): the hover child covers exactly the fitted rectangle, so its
// cover-fit equals a contain-fit of the area, and its corners are rounded.
class ImageArea final : public QWidget {
public:
    ImageArea(const QImage& image, const FlashcardStyle& style, QWidget* parent)
        : QWidget(parent), m_size(image.size()), m_padding(style.imagePadding), m_radius(style.imageRadius) {
        setObjectName(QStringLiteral("flashcard.image"));
        m_hover = new DeckPreviewHover(image, 6, 1.03, 160, this);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        const QRect box = rect().marginsRemoved(m_padding);
        // An empty box or picture leaves nothing to fit, so the child is collapsed. This happens
        // when the text takes the whole height of the face.
        if (box.isEmpty() || m_size.isEmpty()) {
            m_hover->setGeometry(QRect());
            return;
        }
        // A 400 x 200 picture in a 208 x 208 area with padding 4 has a 200 x 200 box, is fitted to
        // 200 x 100 and lands at y = 4 + 50 = 54.
        const QSize fitted = m_size.scaled(box.size(), Qt::KeepAspectRatio);
        const QRect placed(box.x() + (box.width() - fitted.width()) / 2, box.y() + (box.height() - fitted.height()) / 2,
                           fitted.width(), fitted.height());
        m_hover->setGeometry(placed);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(placed.size())), m_radius, m_radius);
        // The mask is in the child's own coordinates, hence the path from (0, 0). It also keeps
        // the pointer from reaching the child through the cut-off corners.
        m_hover->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

private:
    QSize m_size;
    QMargins m_padding;
    double m_radius;
    DeckPreviewHover* m_hover;
};

}  // namespace

FlashcardFace::FlashcardFace(RubyText* text, const std::optional<QByteArray>& imageBytes, const FlashcardStyle& style,
                             QWidget* parent)
    : QWidget(parent), m_text(text) {
    setObjectName(QStringLiteral("flashcard.face"));
    if (imageBytes && !imageBytes->isEmpty()) m_image = QImage::fromData(*imageBytes);
    m_textArea = new QWidget(this);
    m_textArea->setObjectName(QStringLiteral("flashcard.textArea"));
    auto* textLayout = new QVBoxLayout(m_textArea);
    textLayout->setContentsMargins(0, 0, 0, 0);
    // Equal stretches above and below keep the text vertically centred in its area.
    textLayout->addStretch(1);
    text->setParent(m_textArea);
    textLayout->addWidget(text);
    textLayout->addStretch(1);
    if (!m_image.isNull()) m_imageArea = new ImageArea(m_image, style, this);
}

void FlashcardFace::resizeEvent(QResizeEvent*) {
    if (!m_imageArea) {
        m_textArea->setGeometry(rect());
        return;
    }
    // Text over picture, 3 : 5 of the height; text that needs more takes it from the picture
    // rather than running over it.
    const int shared = height() * 3 / 8;
    // Wrapped text gets taller as the face gets narrower, so its height is asked for at the
    // current width.
    const int needed = m_text->hasHeightForWidth() ? m_text->heightForWidth(width()) : m_text->sizeHint().height();
    // With a height of 300 the text gets at least 112: a need of 40 leaves 188 for the picture, a
    // need of 150 leaves 150, and a need of 300 or more leaves none.
    const int textHeight = std::clamp(needed, shared, height());
    m_textArea->setGeometry(0, 0, width(), textHeight);
    m_imageArea->setGeometry(0, textHeight, width(), height() - textHeight);
}

FlashcardSurface::FlashcardSurface(FlashcardFace* face, const FlashcardStyle& style, QWidget* parent)
    : QWidget(parent), m_face(face), m_style(style) {
    setObjectName(QStringLiteral("flashcard.surface"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(style.contentPadding);
    face->setParent(this);
    layout->addWidget(face);
}

void FlashcardSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_style.borderColor, 1));
    p.setBrush(m_style.surfaceColor);
    // A 1 px pen straddles the path, so half a pixel of inset keeps the whole border inside the
    // widget and on full pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(box, m_style.borderRadius, m_style.borderRadius);
}
