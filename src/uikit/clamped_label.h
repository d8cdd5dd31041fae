#pragma once
// Text wrapped at word boundaries into at most a given number of lines, the last one cut with an
// ellipsis when the text needs more.

#include <QLabel>
#include <QStringList>

class QFont;

namespace clamped_text {
// The lines `text` takes at `width` in `font`, at most `maxLines` of them; the last is cut with "…"
// when the rest does not fit.
QStringList wrapLines(const QString& text, const QFont& font, double width, int maxLines);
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
