#include "uikit/selectable_text.h"

#include "uikit/clamped_label.h"

#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <memory>

SelectableText::SelectableText(const QString& text, const QFont& font, double lineHeight, QWidget* parent) : QTextEdit(parent) {
    setFont(font);
    document()->setDefaultFont(font);
    document()->setDocumentMargin(0);
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0px; }"));
    viewport()->setAutoFillBackground(false);
    setPlainText(text);
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    QTextBlockFormat lines;
    lines.setLineHeight(clamped_text::pitch(font, lineHeight), QTextBlockFormat::FixedHeight);
    all.mergeBlockFormat(lines);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int SelectableText::heightForWidth(int width) const {
    const std::unique_ptr<QTextDocument> measure(document()->clone());
    measure->setTextWidth(std::max(1, width));
    return int(std::ceil(measure->size().height()));
}

QSize SelectableText::sizeHint() const { return {fontMetrics().averageCharWidth() * 40, heightForWidth(width())}; }

QSize SelectableText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void SelectableText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    updateGeometry();
}
