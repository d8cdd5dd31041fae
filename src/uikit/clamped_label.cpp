#include "uikit/clamped_label.h"
#include "uikit/tool_tip.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace clamped_text {

QStringList wrapLines(const QString& text, const QFont& font, double width, int maxLines) {
    QStringList lines;
    if (text.isEmpty() || width <= 0 || maxLines <= 0) return lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetricsF fm(font);
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            lines << fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace clamped_text

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), m_full(text), m_maxLines(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    relayout();
}

void ClampedLabel::setFullText(const QString& text) {
    if (text == m_full) return;
    m_full = text;
    relayout();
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
    return letters(m_lines.join(QString())) != letters(m_full);
}

int ClampedLabel::heightForWidth(int width) const {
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
    const int width = std::max(1, contentsRect().width());
    m_lines = clamped_text::wrapLines(m_full, font(), width, m_maxLines);
    const QString shown = m_lines.join(QLatin1Char('\n'));
    if (shown != text()) QLabel::setText(shown);
    setToolTip(isCut() ? tool_tip::fromPlainText(m_full) : QString());
}
