/*
 * Breaks text into a limited number of lines with Qt's text layout, elides what is left over, and
 * draws such lines at a chosen pitch. The label keeps the full text apart and hands QLabel only
 * the finished lines, joined by newlines. relayout() repeats this after a change of text, size or
 * font, and heightForWidth() runs the same wrapping for a width that is only proposed.
 */
#include "uikit/clamped_label.h"
#include "uikit/tool_tip.h"
#include "theme/app_theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace clamped_text {

QStringList wrapLines(const QString& text, const QFont& font, double width, int maxLines, Wrap wrap) {
    QStringList lines;
    if (text.isEmpty() || width <= 0 || maxLines <= 0) return lines;
    QTextOption option;
    option.setWrapMode(wrap == Wrap::Anywhere ? QTextOption::WrapAtWordBoundaryOrAnywhere
                       : wrap == Wrap::Words  ? QTextOption::WordWrap
                                              : QTextOption::NoWrap);
    const QFontMetricsF fm(font);
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        bool full = false;
        qsizetype made = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++made;
            // With a limit of one line this holds at once, and the whole text goes into a single
            // elided line.
            if (lines.size() == maxLines - 1) {
                // The last line holds what is left, cut where it does not fit.
                QStringList rest{paragraph.mid(line.textStart())};
                // The paragraphs after this one join the last line, with a space for each line
                // break, so the ellipsis also tells of them when they do not fit.
                rest += paragraphs.mid(p + 1);
                lines << fm.elidedText(rest.join(QLatin1Char(' ')).simplified(), Qt::ElideRight, width);
                full = true;
                break;
            }
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (full) break;
        // Keeps a blank line of the text's own should the layout make none for it.
        if (made == 0) lines << QString();
    }
    return lines;
}

double pitch(const QFont& font, double lineHeight) {
    return lineHeight > 0 ? lineHeight * TextStyle::sizeOf(font) : QFontMetricsF(font).lineSpacing();
}

// The tiny amount taken off keeps rounding noise from adding a pixel: 60.0000000001 stays 60,
// while 60.5 becomes 61.
int linesHeight(qsizetype lines, double pitch) { return int(std::ceil(double(lines) * pitch - 1e-6)); }

void drawLines(QPainter& painter, const QStringList& lines, const QFont& font, const QRectF& rect, Qt::Alignment alignment,
               double pitch) {
    const QFontMetricsF metrics(font);
    // The baseline within a line's box: ascent 12, descent 4 and a pitch of 20 give 15, so 3 of
    // the 4 extra pixels go above the glyphs.
    const double ascent = pitch * metrics.ascent() / (metrics.ascent() + metrics.descent());
    const double block = double(lines.size()) * pitch;
    double top = rect.top();
    if (alignment & Qt::AlignBottom) top = rect.top() + rect.height() - block;
    else if (alignment & Qt::AlignVCenter) top = rect.top() + (rect.height() - block) / 2;
    painter.save();
    painter.setFont(font);
    for (const QString& line : lines) {
        const double advance = metrics.horizontalAdvance(line);
        double left = rect.left();
        if (alignment & Qt::AlignRight) left = rect.left() + rect.width() - advance;
        else if (alignment & Qt::AlignHCenter) left = rect.left() + (rect.width() - advance) / 2;
        painter.drawText(QPointF(left, top + ascent), line);
        top += pitch;
    }
    painter.restore();
}

}  // namespace clamped_text

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), m_full(text), m_maxLines(std::max(1, maxLines)) {
    // Markup in the text shows as typed, and QLabel's own wrapping stays off because the lines
    // come already broken.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    relayout();
}

void ClampedLabel::setFullText(const QString& text) {
    if (text == m_full) return;
    m_full = text;
    relayout();
    // The size hint follows the full text, so it can change even when the lines shown stay the
    // same.
    updateGeometry();
}

bool ClampedLabel::isCut() const {
    // Lines break at spaces or, in a run too long for a line, between two letters, so the text
    // is shown whole when the lines hold all of its letters in order, whatever the spaces.
    const auto letters = [](const QString& text) {
        QString kept;
        kept.reserve(text.size());
        for (const QChar c : text)
            if (!c.isSpace()) kept.append(c);
        return kept;
    };
    // An ellipsis or a missing letter makes the two differ: "one two three" shown as "one" and
    // "two…" compares "onetwo…" with "onetwothree".
    return letters(m_lines.join(QString())) != letters(m_full);
}

int ClampedLabel::heightForWidth(int width) const {
    // An empty text gives no lines but still takes the height of one.
    const int lines = std::max<int>(1, int(clamped_text::wrapLines(m_full, font(), width, m_maxLines).size()));
    return int(std::ceil(QFontMetricsF(font()).lineSpacing() * lines)) + 1;
}

QSize ClampedLabel::sizeHint() const {
    const QFontMetricsF fm(font());
    const int width = int(std::ceil(fm.horizontalAdvance(m_full))) + 2;
    return {width, heightForWidth(width)};
}

QSize ClampedLabel::minimumSizeHint() const {
    const QFontMetricsF fm(font());
    return {int(std::ceil(fm.horizontalAdvance(QStringLiteral("…")))) + 2, int(std::ceil(fm.lineSpacing()))};
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout();
}

void ClampedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        relayout();
        updateGeometry();
    }
}

void ClampedLabel::relayout() {
    // wrapLines() gives nothing for a width of zero, so a label without room is wrapped at 1.
    const int width = std::max(1, contentsRect().width());
    m_lines = clamped_text::wrapLines(m_full, font(), width, m_maxLines);
    const QString shown = m_lines.join(QLatin1Char('\n'));
    if (shown != text()) QLabel::setText(shown);
    setToolTip(isCut() ? tool_tip::fromPlainText(m_full) : QString());
}
