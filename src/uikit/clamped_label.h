#pragma once
// Text wrapped at word boundaries into at most a given number of lines, the last one cut with an
// ellipsis when the text needs more; and lines drawn a text style's pitch apart.

#include <QLabel>
#include <QStringList>

#include <climits>

class QFont;
class QPainter;

namespace clamped_text {

enum class Wrap {
    None,      // one line per line of the text's own
    Words,     // between words; a word wider than the width stands alone on a line, overflowing it
    Anywhere,  // between words, and inside a word wider than the width
};

// The lines `text` takes at `width` in `font`, at most `maxLines` of them; the last is cut with "…"
// when the rest does not fit. Each line of the text's own starts a new line.
QStringList wrapLines(const QString& text, const QFont& font, double width, int maxLines, Wrap wrap = Wrap::Anywhere);

// The distance from one line's top to the next: `lineHeight` times the font's size, or the font's
// own line spacing when `lineHeight` is 0.
double pitch(const QFont& font, double lineHeight);
// The height `lines` lines take at that pitch, on whole pixels.
int linesHeight(qsizetype lines, double pitch);
// Draws `lines` one `pitch` apart inside `rect`: the block of lines placed by the vertical part of
// `alignment`, each line by its horizontal part. Each line's box is a pitch high, the room it adds
// to the font's height shared above and below in the proportion of ascent and descent, so the
// glyphs keep their place within the line.
void drawLines(QPainter& painter, const QStringList& lines, const QFont& font, const QRectF& rect, Qt::Alignment alignment,
               double pitch);

}  // namespace clamped_text

// A label that shows at most `maxLines` wrapped lines of its text, the last cut with an ellipsis;
// fullText() keeps the whole text, and a cut text shows whole as the tooltip.
class ClampedLabel final : public QLabel {
    Q_OBJECT

public:
    ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return m_full; }
    // The lines shown now.
    QStringList shownLines() const { return m_lines; }
    bool isCut() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();

    QString m_full;
    int m_maxLines;
    QStringList m_lines;
};
