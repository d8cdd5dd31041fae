/*
 * Keeps a plain text field as tall as the lines it shows, within a minimum and maximum. attach
 * creates a helper owned by the field, which refits on changes of text, font, style or viewport
 * size. Each refit counts wrapped lines with shownLines, clamps the count and has the theme turn
 * it into a fixed height.
 */
#include "uikit/growing_text.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

namespace growing_text {

namespace {

class Grower final : public QObject {
public:
    // m_max is built from m_min, so m_min must stay declared before it. Limits of 5 and 3 become 5
    // and 5, which keeps the range valid for std::clamp.
    Grower(QPlainTextEdit* edit, int minLines, int maxLines)
        : QObject(edit), m_edit(edit), m_min(std::max(1, minLines)), m_max(std::max(m_min, maxLines)) {
        edit->installEventFilter(this);
        // The viewport takes its new width after the field's own resize event: refitted then.
        edit->viewport()->installEventFilter(this);
        connect(edit, &QPlainTextEdit::textChanged, this, &Grower::fit);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((watched == m_edit && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) ||
            (watched == m_edit->viewport() && event->type() == QEvent::Resize))
            fit();
        return false;
    }

private:
    void fit() {
        // With limits 2 and 6, one line gives 2, four give 4 and nine give 6.
        const int lines = std::clamp(shownLines(m_edit), m_min, m_max);
        const double spacing = QFontMetricsF(m_edit->font()).lineSpacing();
        const int height = AppTheme::light().input().multiLineHeight(lines, spacing, m_edit->document()->documentMargin());
        // A new height resizes the viewport, which calls fit again; this check ends the round once
        // the height agrees.
        if (m_edit->minimumHeight() != height || m_edit->maximumHeight() != height) m_edit->setFixedHeight(height);
    }

    QPlainTextEdit* m_edit;
    int m_min;
    int m_max;
};

}  // namespace

void attach(QPlainTextEdit* edit, int minLines, int maxLines) { new Grower(edit, minLines, maxLines); }

int shownLines(const QPlainTextEdit* edit) {
    // Laid out here as the field lays its blocks out: its font, its wrapping, the viewport's width
    // less the document's margins.
    const double width = std::max(1.0, edit->viewport()->width() - 2 * edit->document()->documentMargin());
    QTextOption option = edit->document()->defaultTextOption();
    option.setWrapMode(edit->lineWrapMode() == QPlainTextEdit::NoWrap ? QTextOption::NoWrap : edit->wordWrapMode());
    int lines = 0;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout layout(block.text(), edit->font());
        layout.setTextOption(option);
        layout.beginLayout();
        int blockLines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides where this line breaks, so it must be set before the next
            // createLine.
            line.setLineWidth(width);
            ++blockLines;
        }
        layout.endLayout();
        // An empty paragraph still takes a line: a short one, an empty one and one wrapped in two
        // give 4.
        lines += std::max(1, blockLines);
    }
    return std::max(1, lines);
}

}  // namespace growing_text
