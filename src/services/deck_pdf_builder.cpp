/*
 * Turns a flashcard deck into a PDF: a cover, then either one card at a time or a grid of cards on
 * each page. The text and picture of a card become a column of blocks with known heights, which is
 * measured, cut or shrunk to the room there is, and drawn into a page sink. A layout splits the
 * document into steps that are drawn in order, with the cover first. The direct route draws all
 * steps onto a canvas in one go. The asynchronous route records them in short slices, hands the
 * recorded pages to a writer thread between slices, and collects the bytes once the writer has
 * finished.
 */
#include "services/deck_pdf_builder.h"

#include "services/deck_pdf_pages.h"

#include "platform/background_threads.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMutex>
#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// Any value other than Grid reads as "single", the same split that resolveLayout() makes.
QString toString(DeckPdfLayoutMode value) {
    return value == DeckPdfLayoutMode::Grid ? QStringLiteral("grid") : QStringLiteral("single");
}

QString toString(DeckPdfCardContent value) {
    return value == DeckPdfCardContent::TermsOnly ? QStringLiteral("termsOnly") : QStringLiteral("full");
}

namespace {

using deck_pdf::PageSink;

// The size is set in pixels, so text heights come out in the units of the canvas and do not depend
// on the device's resolution.
QFont pdfFont(const DeckPdfFonts& fonts, int size, bool bold) {
    QFont font(bold ? fonts.boldFamily : fonts.regularFamily);
    font.setPixelSize(size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// One piece of a card's column that is never split across pages: a line of text, a picture or a gap.
struct Block {
    // A Line uses layout, line and color, a Picture uses picture and framed, and a Gap uses
    // nothing but its height.
    enum class Kind { Line, Picture, Gap };
    Kind kind = Kind::Gap;
    qreal height = 0;
    // All lines of one text share this layout. The blocks keep it alive, because a QTextLine is
    // only a view into its QTextLayout.
    std::shared_ptr<QTextLayout> layout;
    int line = 0;
    QColor color;
    QImage picture;
    bool framed = false;
};

// A column of blocks, optionally inside a rounded frame with inner padding.
struct CardColumn {
    QList<Block> blocks;
    bool boxed = false;
    qreal padding = 0;
    QColor frameColor;

    // Height of blocks [from, to) as drawn. A boxed column counts its padding for every range,
    // since each slice gets a frame of its own: with padding 12 and blocks of 20, 6 and 18 the
    // whole is 68, and the first block alone is 44.
    qreal height(qsizetype from, qsizetype to) const {
        qreal h = boxed ? 2 * padding : 0;
        for (qsizetype i = from; i < to; ++i) h += blocks[i].height;
        return h;
    }
    qreal height() const { return height(0, blocks.size()); }
};

// Lays out `text` in `width`; maxLines 0 means no limit. Text that has no line (empty) still takes
// one line's height, so empty terms keep their place.
Block gapBlock(qreal height) {
    // The kind stays at its default, Gap, so only the height has to be set.
    Block block;
    block.height = height;
    return block;
}

// Breaks the whole text into lines first, then appends one Line block for each line kept. Lines
// past maxLines are dropped without an ellipsis. The device must be the one drawn on later,
// because it decides the font metrics and so the line breaks.
void addText(CardColumn& column, const QString& text, const QFont& font, const QColor& color, Qt::Alignment align,
             qreal width, int maxLines, QPaintDevice* device) {
    auto layout = std::make_shared<QTextLayout>(text, font, device);
    QTextOption option(align);
    // A word longer than the width is broken inside instead of running out of the column.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    const int count = maxLines > 0 ? std::min(layout->lineCount(), maxLines) : layout->lineCount();
    if (count == 0) {
        column.blocks.append(gapBlock(QFontMetricsF(font, device).height()));
        return;
    }
    for (int i = 0; i < count; ++i) {
        Block line;
        line.kind = Block::Kind::Line;
        line.height = layout->lineAt(i).height();
        line.layout = layout;
        line.line = i;
        line.color = color;
        column.blocks.append(line);
    }
}

void addGap(CardColumn& column, qreal height) { column.blocks.append(gapBlock(height)); }

// Decodes a card's picture, scaled down to about three pixels per point of the box it fills, so the
// document does not carry full-size originals. Throws when the bytes are not a picture.
QImage decodePicture(const QByteArray& bytes, int cardNumber, QSizeF box) {
    QImage image;
    if (!image.loadFromData(bytes) || image.isNull()) {
        throw std::runtime_error(QStringLiteral("The picture of card %1 cannot be read.").arg(cardNumber).toStdString());
    }
    const QSize limit = (box * 3).toSize();
    // Pictures are only ever scaled down here. A smaller one keeps its pixels and is enlarged when
    // it is drawn.
    if (image.width() > limit.width() || image.height() > limit.height()) {
        image = image.scaled(limit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

// Builds the column of a card and draws columns, or slices of them. It keeps references to the
// theme and fonts and a bare device pointer, so it must not outlive them; the layouts create one
// for each step.
class CardRenderer {
public:
    CardRenderer(const DeckPdfTheme& theme, const DeckPdfFonts& fonts, QPaintDevice* device)
        : m_theme(theme), m_fonts(fonts), m_device(device) {}

    // Terms-only output never touches the picture, so a card whose picture cannot be decoded fails
    // only the full layout.
    CardColumn buildCardContent(const FlashcardDraft& card, int cardNumber, bool compact, const DeckPdfOptions& options,
                                bool framedPicture, qreal width) const {
        if (options.cardContent == DeckPdfCardContent::TermsOnly) return buildTermsOnly(card, compact, width);
        return buildFullCard(card, cardNumber, compact, framedPicture, width);
    }

    // Stacks question, picture and answer, leaving out each part that is missing or blank together
    // with the gap that would follow it. The raw field decides whether a part appears, while its
    // display form is what gets printed. A card with none of the three gives an empty column,
    // which callers have to cope with.
    CardColumn buildFullCard(const FlashcardDraft& card, int cardNumber, bool compact, bool framedPicture, qreal width) const {
        CardColumn column;
        const int maxLines = compact ? 3 : 0;
        const qreal gap = compact ? 6 : 12;
        if (!card.question.trimmed().isEmpty()) {
            addText(column, card.displayQuestion(), pdfFont(m_fonts, compact ? 12 : 20, true), m_theme.textColor,
                    Qt::AlignHCenter, width, maxLines, m_device);
            addGap(column, gap);
        }
        if (card.imageBytes && !card.imageBytes->isEmpty()) {
            const qreal height = compact ? 144 : 240;
            Block picture;
            picture.kind = Block::Kind::Picture;
            picture.height = height;
            picture.framed = framedPicture;
            // The 12 taken off matches the inset of 6 on each side in draw(). Change both
            // together, or the picture is decoded for the wrong size.
            picture.picture = decodePicture(*card.imageBytes, cardNumber, QSizeF(width - 12, height - 12));
            column.blocks.append(picture);
            addGap(column, gap);
        }
        if (!card.answer.trimmed().isEmpty()) {
            addText(column, card.displayAnswer(), pdfFont(m_fonts, compact ? 11 : 18, true), m_theme.textColor,
                    Qt::AlignHCenter, width, maxLines, m_device);
        }
        return column;
    }

    // Unlike the full card, both texts are added even when blank and have no line limit, so
    // question and answer keep their places in the frame.
    CardColumn buildTermsOnly(const FlashcardDraft& card, bool compact, qreal width) const {
        CardColumn column;
        column.boxed = true;
        column.padding = compact ? 6.0 : 12.0;
        column.frameColor = m_theme.frameColor;
        // The text is broken for the width inside the padding; draw() narrows a boxed column by
        // the same amount.
        const qreal inner = width - 2 * column.padding;
        addText(column, card.displayQuestion(), pdfFont(m_fonts, compact ? 12 : 16, true), m_theme.textColor, Qt::AlignLeft,
                inner, 0, m_device);
        addGap(column, compact ? 4 : 6);
        addText(column, card.displayAnswer(), pdfFont(m_fonts, compact ? 11 : 14, false), m_theme.mutedColor, Qt::AlignLeft,
                inner, 0, m_device);
        return column;
    }

    // Draws blocks [from, to) of the column with its top-left at `at`, `width` wide.
    void draw(PageSink& page, const CardColumn& column, qsizetype from, qsizetype to, QPointF at, qreal width) const {
        if (column.boxed) {
            // The frame is sized for this slice alone, so a card split over pages shows a closed
            // box on each of them.
            const QRectF frame(at, QSizeF(width, column.height(from, to)));
            page.setPen(QPen(column.frameColor, 1));
            page.setBrush(Qt::NoBrush);
            // Moving the edges in by half a unit keeps the stroke, one unit wide, entirely inside
            // the rectangle.
            page.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 8);
            at += QPointF(column.padding, column.padding);
            width -= 2 * column.padding;
        }
        qreal y = at.y();
        for (qsizetype i = from; i < to; ++i) {
            const Block& block = column.blocks[i];
            if (block.kind == Block::Kind::Line) {
                const QTextLine line = block.layout->lineAt(block.line);
                page.setPen(QPen(block.color));
                // The line still carries its offset within the full layout. Subtracting it puts
                // the line at y, whichever line of the text this slice starts with.
                page.drawLine(line, QPointF(at.x(), y - line.y()));
            } else if (block.kind == Block::Kind::Picture) {
                const QRectF box(at.x(), y, width, block.height);
                if (block.framed) {
                    page.setPen(QPen(m_theme.frameColor, 1));
                    page.setBrush(Qt::NoBrush);
                    page.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8);
                }
                const QRectF inner = box.adjusted(6, 6, -6, -6);
                // Narrow or shrunken boxes can leave nothing inside the inset, and scaling a
                // picture to an empty size yields a null image. Such a picture is skipped but
                // still takes up its height.
                if (inner.width() > 0 && inner.height() > 0 && !block.picture.isNull()) {
                    const QSizeF fitted = QSizeF(block.picture.size()).scaled(inner.size(), Qt::KeepAspectRatio);
                    QRectF target(QPointF(0, 0), fitted);
                    target.moveCenter(inner.center());
                    page.drawImage(target, block.picture);
                }
            }
            y += block.height;
        }
    }

private:
    const DeckPdfTheme& m_theme;
    const DeckPdfFonts& m_fonts;
    QPaintDevice* m_device;
};

// The index counts from zero: index 0 of 12 gives "Card 1 of 12".
QString cardHeading(qsizetype index, qsizetype count) {
    return QStringLiteral("Card %1 of %2").arg(index + 1).arg(count);
}

// Draws exactly one page from two columns that are never sliced: topic and details run down from
// the top, and the date is anchored to the bottom.
void drawCover(PageSink& page, const DeckDraft& draft, const DeckPdfTheme& theme, const DeckPdfFonts& fonts) {
    page.nextPage();
    const QRectF area = QRectF(QPointF(0, 0), DeckPdfCanvas::contentSize()).adjusted(48, 48, -48, -48);
    QPaintDevice* device = page.device();
    CardColumn column;
    addText(column, draft.topic, pdfFont(fonts, 28, true), theme.textColor, Qt::AlignLeft, area.width(), 0, device);
    addGap(column, 16);
    const QFont detail = pdfFont(fonts, DeckPdfFonts::kDefaultSize, false);
    QStringList lines{QStringLiteral("Difficulty: ") + draft.difficulty, QStringLiteral("Language: ") + draft.language,
                      QStringLiteral("Cards: ") + QString::number(draft.displayCardCount())};
    if (draft.focus && !draft.focus->trimmed().isEmpty()) lines << QStringLiteral("Focus: ") + *draft.focus;
    if (draft.imageStyle && !draft.imageStyle->trimmed().isEmpty()) lines << QStringLiteral("Image style: ") + *draft.imageStyle;
    for (const QString& line : lines) addText(column, line, detail, theme.mutedColor, Qt::AlignLeft, area.width(), 0, device);
    CardRenderer renderer(theme, fonts, device);
    renderer.draw(page, column, 0, column.blocks.size(), area.topLeft(), area.width());

    CardColumn bottom;
    addText(bottom, QStringLiteral("Generated: ") + DeckPdfBuilder::formatDate(draft.generatedAt), detail, theme.mutedColor,
            Qt::AlignLeft, area.width(), 0, device);
    // Starting one column height above the lower edge makes the last line end on that edge, even
    // if the date wraps.
    renderer.draw(page, bottom, 0, bottom.blocks.size(), QPointF(area.left(), area.bottom() - bottom.height()), area.width());
}

// Cuts the column into runs that each fit `available`; a run holds at least one block, and a gap
// that would open a page is dropped.
QList<std::pair<qsizetype, qsizetype>> sliceColumn(const CardColumn& column, qreal available) {
    // Each pair is a half-open range of block indexes. With blocks of 60, a gap of 12 and 50, an
    // available height of 100 gives {0, 2} and {2, 3}, as 72 fits and 122 does not. With 65
    // available the gap no longer fits the first run and is skipped, giving {0, 1} and {2, 3}.
    QList<std::pair<qsizetype, qsizetype>> slices;
    qsizetype from = 0;
    const qsizetype count = column.blocks.size();
    while (from < count) {
        while (from < count && column.blocks[from].kind == Block::Kind::Gap && !slices.isEmpty()) ++from;
        if (from >= count) break;
        // Taking one block without measuring it keeps the loop moving when a block is taller than
        // a page.
        qsizetype to = from + 1;
        while (to < count && column.height(from, to + 1) <= available) ++to;
        slices.append({from, to});
        from = to;
    }
    // An empty column still yields one slice, {0, 0}, so a blank card gets its page with the
    // heading.
    if (slices.isEmpty()) slices.append({0, count});
    return slices;
}

// The two page arrangements; both start with the cover. A document is drawn in steps (the cover,
// then one card or one page of cards each), so it can be laid out a few steps at a time.
class DeckPdfLayout {
public:
    // resolveLayout() hands layouts out through a pointer to this base, so deleting them needs the
    // virtual destructor.
    virtual ~DeckPdfLayout() = default;
    // The count includes the cover. Steps are not pages: a long card in the single layout is one
    // step but fills several pages.
    virtual qsizetype stepCount(const DeckDraft& draft) const = 0;
    // Draws step `step` (0 is the cover) on the next pages; steps are drawn in order.
    virtual void drawStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                          const DeckPdfFonts& fonts, PageSink& pages) const = 0;
};

// Gives each card a step and at least one page. A card too tall for the page continues on further
// ones, with its heading repeated on each.
class SimpleDeckPdfLayout final : public DeckPdfLayout {
public:
    qsizetype stepCount(const DeckDraft& draft) const override { return 1 + draft.cards.size(); }

    void drawStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                  const DeckPdfFonts& fonts, PageSink& pages) const override {
        if (step == 0) {
            drawCover(pages, draft, theme, fonts);
            return;
        }
        const QRectF area = QRectF(QPointF(0, 0), DeckPdfCanvas::contentSize()).adjusted(36, 36, -36, -36);
        const qsizetype count = draft.cards.size();
        const QFont headingFont = pdfFont(fonts, 12, false);
        const qsizetype i = step - 1;
        // This page takes the first slice; the loop below opens a new one only for the slices
        // after it.
        pages.nextPage();
        CardRenderer renderer(theme, fonts, pages.device());
        CardColumn heading;
        addText(heading, cardHeading(i, count), headingFont, theme.mutedColor, Qt::AlignLeft, area.width(), 0, pages.device());
        // The 12 is the space between heading and card. It is taken off the height before slicing,
        // because the heading is drawn on every page of the card.
        const qreal headingHeight = heading.height() + 12;
        const QRectF rest = area.adjusted(0, headingHeight, 0, 0);
        const CardColumn column = renderer.buildCardContent(draft.cards[i], int(i + 1), false, options, true, rest.width());
        const auto slices = sliceColumn(column, rest.height());
        for (qsizetype s = 0; s < slices.size(); ++s) {
            if (s > 0) pages.nextPage();
            renderer.draw(pages, heading, 0, heading.blocks.size(), area.topLeft(), area.width());
            const auto [from, to] = slices[s];
            const qreal height = column.height(from, to);
            // A card that fits is centred; the parts of a longer one start at the top.
            const qreal top = slices.size() == 1 ? rest.top() + (rest.height() - height) / 2 : rest.top();
            renderer.draw(pages, column, from, to, QPointF(rest.left(), top), rest.width());
        }
    }
};

class GridDeckPdfLayout final : public DeckPdfLayout {
public:
    // At least one row and one column, because stepCount() divides by their product.
    GridDeckPdfLayout(int rows, int columns) : m_rows(std::max(1, rows)), m_columns(std::max(1, columns)) {}

    // Rounds up to whole pages: 10 cards on a 2 by 3 grid give (10 + 5) / 6 = 2 pages, 3 steps
    // with the cover. An empty deck gives 1, the cover alone.
    qsizetype stepCount(const DeckDraft& draft) const override { return 1 + (draft.cards.size() + perPage() - 1) / perPage(); }

    void drawStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                  const DeckPdfFonts& fonts, PageSink& pages) const override {
        if (step == 0) {
            drawCover(pages, draft, theme, fonts);
            return;
        }
        const QRectF area = QRectF(QPointF(0, 0), DeckPdfCanvas::contentSize()).adjusted(24, 24, -24, -24);
        const qreal cellWidth = area.width() / m_columns;
        const qreal cellHeight = area.height() / m_rows;
        // Step 1 is the first page of cards. With 6 cards to a page, step 2 starts at index 6.
        const qsizetype start = (step - 1) * perPage();
        pages.nextPage();
        CardRenderer renderer(theme, fonts, pages.device());
        for (qsizetype slot = 0; slot < perPage(); ++slot) {
            // Cells fill row by row: with 3 columns, slot 4 is the second cell of the second row.
            const QRectF cell(area.left() + (slot % m_columns) * cellWidth, area.top() + (slot / m_columns) * cellHeight, cellWidth,
                              cellHeight);
            const QRectF frame = cell.adjusted(4, 4, -4, -4);
            pages.setPen(QPen(theme.frameColor, 1));
            pages.setBrush(Qt::NoBrush);
            pages.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 8);
            const qsizetype index = start + slot;
            // The frame is already drawn by now, and the loop goes on, so unused cells on the last
            // page show up as empty frames.
            if (index >= draft.cards.size()) continue;
            const QRectF inner = frame.adjusted(8, 8, -8, -8);
            // The picture gets no frame of its own here, as the cell already has one.
            CardColumn column = renderer.buildCardContent(draft.cards[index], int(index + 1), true, options, false, inner.width());
            // A small cell gives the picture only the room the text leaves; a picture squeezed
            // below a sliver is left out with its gap.
            for (qsizetype b = 0; b < column.blocks.size() && column.height() > inner.height(); ++b) {
                Block& block = column.blocks[b];
                if (block.kind != Block::Kind::Picture) continue;
                // Takes the whole overflow off the picture. In a cell 200 high, a column of 240
                // shrinks a picture of 144 to 104; a column of 330 would leave 14, below the limit
                // of 24, so the picture goes.
                block.height = std::max<qreal>(0, block.height - (column.height() - inner.height()));
                if (block.height < 24) {
                    const bool gapAfter = b + 1 < column.blocks.size() && column.blocks[b + 1].kind == Block::Kind::Gap;
                    column.blocks.remove(b, gapAfter ? 2 : 1);
                }
                // A column holds at most one picture, so there is nothing more to shrink. Leaving
                // here also matters because the removal above invalidates the block reference.
                break;
            }
            const qreal height = column.height();
            // Text that is still too tall starts at the top and is cut off at the cell's edge.
            // Without the matching restore the clip would stay on and hide the frames of the next
            // cells.
            pages.save();
            pages.clipTo(inner);
            const qreal top = height <= inner.height() ? inner.top() + (inner.height() - height) / 2 : inner.top();
            renderer.draw(pages, column, 0, column.blocks.size(), QPointF(inner.left(), top), inner.width());
            pages.restore();
        }
    }

private:
    // Widened before multiplying, so large row and column counts do not overflow an int.
    qsizetype perPage() const { return qsizetype(m_rows) * m_columns; }

    int m_rows;
    int m_columns;
};

// Rows and columns matter only for the grid; every other mode gets the single-card layout.
std::unique_ptr<DeckPdfLayout> resolveLayout(const DeckPdfOptions& options) {
    if (options.layoutMode == DeckPdfLayoutMode::Grid) return std::make_unique<GridDeckPdfLayout>(options.rows, options.columns);
    return std::make_unique<SimpleDeckPdfLayout>();
}

// Every step of the document, drawn at once.
void drawDocument(const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme, PageSink& pages) {
    const DeckPdfFonts fonts = DeckPdfBuilder::loadThemeData();
    const std::unique_ptr<DeckPdfLayout> layout = resolveLayout(options);
    const qsizetype steps = layout->stepCount(draft);
    for (qsizetype step = 0; step < steps; ++step) layout->drawStep(step, draft, options, theme, fonts, pages);
}

}  // namespace

// Registers the two packaged fonts on the first call and returns the remembered result afterwards.
// The lock covers the loading too, so callers on several threads neither register the fonts twice
// nor see a half-set value. A fallback is remembered as well and is not retried.
DeckPdfFonts DeckPdfBuilder::loadThemeData() {
    static QMutex mutex;
    static std::optional<DeckPdfFonts> loaded;
    QMutexLocker lock(&mutex);
    if (loaded) return *loaded;
    const auto family = [](const QString& path) -> QString {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
        // value(0) gives an empty string for an empty list, so a font that did not register looks
        // the same as a file that did not open.
        return families.value(0);
    };
    const QString regular = family(QStringLiteral(":/assets/fonts/NotoSans-Regular.ttf"));
    const QString bold = family(QStringLiteral(":/assets/fonts/NotoSans-Bold.ttf"));
    // Both fonts have to load. If one is missing, both families fall back to the system font, so
    // regular and bold text never come from different typefaces.
    if (!regular.isEmpty() && !bold.isEmpty()) {
        loaded = DeckPdfFonts{.regularFamily = regular, .boldFamily = bold, .packaged = true};
    } else {
        const QString fallback = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        loaded = DeckPdfFonts{.regularFamily = fallback, .boldFamily = fallback, .packaged = false};
    }
    return *loaded;
}

// Keeps ASCII letters, digits, hyphens and underscores and turns each run of anything else into
// one underscore: "C++ & Qt: Basics!" becomes "C_Qt_Basics_". Letters outside ASCII are replaced
// too, so a topic written wholly in another script comes out as "_".
QString DeckPdfBuilder::sanitizeFileName(const QString& text) {
    static const QRegularExpression disallowed(QStringLiteral("[^A-Za-z0-9_-]+"));
    static const QRegularExpression underscores(QStringLiteral("_+"));
    QString name = text;
    name.replace(disallowed, QStringLiteral("_"));
    // Merges underscores from the text with those just put in: "a_ b" is "a__b" at this point and
    // ends as "a_b".
    name.replace(underscores, QStringLiteral("_"));
    return name.trimmed();
}

// A topic "C++ Basics" with a display count of 20 gives "C_Basics-20cards.pdf".
QString DeckPdfBuilder::defaultFileName(const DeckDraft& draft) {
    QString base = sanitizeFileName(draft.topic);
    if (base.isEmpty()) base = QStringLiteral("deck");
    return base + QLatin1Char('-') + QString::number(draft.displayCardCount()) + QStringLiteral("cards.pdf");
}

// The date is the local one, so the same moment can print as different days in different time
// zones.
QString DeckPdfBuilder::formatDate(const Timestamp& time) {
    return QDateTime::fromMSecsSinceEpoch(time.micros() / 1000, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd"));
}

// Draws every step before returning. Finishing the canvas is left to the caller, as buildNow()
// does.
void DeckPdfBuilder::paint(const DeckDraft& draft, const DeckPdfOptions& options, DeckPdfCanvas& canvas) const {
    deck_pdf::CanvasSink pages(canvas);
    drawDocument(draft, options, m_theme, pages);
}

// Blocks the calling thread until the document is complete. An unreadable picture throws out of
// here and no document is returned.
DeckPdfDocument DeckPdfBuilder::buildNow(const DeckDraft& draft, const DeckPdfOptions& options) const {
    deck_pdf::PdfWriterCanvas canvas(draft.topic);
    paint(draft, options, canvas);
    return DeckPdfDocument{.bytes = canvas.finish(), .fileName = defaultFileName(draft)};
}

// Counts in the same unit as the steps argument of buildOpening(), the cover included.
qsizetype DeckPdfBuilder::stepCount(const DeckDraft& draft, const DeckPdfOptions& options) {
    return resolveLayout(options)->stepCount(draft);
}

QCoro::Task<DeckPdfDocument> DeckPdfBuilder::build(DeckDraft draft, DeckPdfOptions options, std::function<bool()> wanted) const {
    // A negative limit stands for the whole document.
    return buildSteps(std::move(draft), options, -1, std::move(wanted));
}

QCoro::Task<DeckPdfDocument> DeckPdfBuilder::buildOpening(DeckDraft draft, DeckPdfOptions options, qsizetype steps,
                                                          std::function<bool()> wanted) const {
    // At least the cover is built. The lower bound also keeps a zero or negative request from
    // being taken for the "no limit" value.
    return buildSteps(std::move(draft), options, std::max<qsizetype>(1, steps), std::move(wanted));
}

// Both asynchronous builds run through here. The deck and options are taken by value because they
// must survive the suspensions. Layout errors, a build that is no longer wanted and errors of the
// writer all reach the caller as exceptions, after the writer has finished.
QCoro::Task<DeckPdfDocument> DeckPdfBuilder::buildSteps(DeckDraft draft, DeckPdfOptions options, qsizetype stepLimit,
                                                        std::function<bool()> wanted) const {
    // The pages are laid out here, on the GUI thread, a slice at a time: Qt 6.4 shares FreeType
    // faces between threads without guarding their release, and text laid out on pool threads
    // corrupted the heap when those threads ended. The writer thread gets the text as glyphs and
    // makes only fonts of its own, which it releases before it ends. Everything the slices use
    // lives in this frame, so the builder may go first.
    const DeckPdfTheme theme = m_theme;
    // One turn of the event loop first, so the page can show that an export is under way.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    const DeckPdfFonts fonts = loadThemeData();
    const std::unique_ptr<DeckPdfLayout> layout = resolveLayout(options);
    deck_pdf::PdfWriterThread writer(draft.topic);
    deck_pdf::RecordingSink pages;
    std::exception_ptr failure;
    try {
        const qsizetype all = layout->stepCount(draft);
        // The limit is capped by the deck: a limit of 5 gives 5 of 30 steps, but 3 when there are
        // only 3.
        const qsizetype steps = stepLimit < 0 ? all : std::min(all, stepLimit);
        QElapsedTimer slice;
        slice.start();
        for (qsizetype step = 0; step < steps; ++step) {
            // The time is checked between steps, so a step is never interrupted and a slow one can
            // overrun the slice.
            if (slice.elapsed() >= kSliceMs) {
                // Handing over the pages before the pause lets the writer work on them while the
                // event loop runs.
                writer.push(pages.takePages());
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                // Asked only after a pause, so a document that fits in one slice is never
                // abandoned. An empty function means the build stays wanted.
                if (wanted && !wanted()) throw std::runtime_error(kNoLongerWanted);
                // Waiting here keeps recorded pages from piling up in memory when layout is faster
                // than writing.
                if (writer.backlog() > deck_pdf::PdfWriterThread::kMaxBacklog) co_await writer.drained();
                // A writer that failed has its message ready; nothing more is laid out.
                if (writer.ended()) break;
                // Restarted after the waits, so time spent in the event loop or on the writer does
                // not count against the next slice.
                slice.restart();
            }
            layout->drawStep(step, draft, options, theme, fonts, pages);
        }
        // Sends the pages recorded since the last pause; for a short document that is all of them.
        writer.push(pages.takePages());
    } catch (...) {
        // Kept for later because a coroutine cannot co_await inside a catch block, and the writer
        // still has to be waited for.
        failure = std::current_exception();
        writer.cancel();
    }
    // Reached after success and failure alike, before finished() is awaited.
    writer.close();
    // This frame's copy of the deck may be the last one left (its page closed meanwhile):
    // freeing 100,000 cards would hold the UI thread for a while.
    const QString fileName = defaultFileName(draft);
    // The draft is empty after this, so the file name had to be made first. It carries the count
    // of the whole deck even when only the opening pages were built.
    background_threads::release(std::exchange(draft, {}));
    deck_pdf::PdfWriterThread::Outcome outcome = co_await writer.finished();
    // A layout failure takes precedence over whatever the cancelled writer reports.
    if (failure) std::rethrow_exception(failure);
    if (!outcome.error.isEmpty()) throw std::runtime_error(outcome.error.toStdString());
    co_return DeckPdfDocument{.bytes = std::move(outcome.bytes), .fileName = fileName};
}
