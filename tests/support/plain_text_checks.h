#pragma once
// Text that someone else wrote (a deck title, a card, an e-mail address, a report) is shown as the
// text it is, never read as markup: every label under a widget that holds text with a "<", or an
// entity such as "&lt;" that a label left to guess would turn into "<", must be set to plain text.

#include <QLabel>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

namespace testsupport {

struct MarkupLabels {
    QStringList shown;  // the texts of the labels that hold a "<" or an entity, as they read on screen
    QStringList rich;   // of those, the ones not set to plain text, as "objectName: text"
};

// What a label puts on the screen for its text: the text itself when it is plain, else the text
// the markup leaves (tags gone, entities turned into their characters).
inline QString labelShownText(const QLabel* label) {
    const QString text = label->text();
    const Qt::TextFormat format = label->textFormat();
    const bool markup = format == Qt::RichText || format == Qt::MarkdownText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!markup) return text;
    QTextDocument document;
    if (format == Qt::MarkdownText) document.setMarkdown(text);
    else document.setHtml(text);
    return document.toPlainText();
}

// What a tooltip puts on the screen, read as Qt reads tooltips (markup when it looks like markup).
inline QString toolTipShownText(const QString& tip) {
    QTextDocument shown;
    if (Qt::mightBeRichText(tip)) shown.setHtml(tip);
    else shown.setPlainText(tip);
    return shown.toPlainText();
}

inline MarkupLabels markupLabels(const QWidget* root) {
    MarkupLabels found;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        const QString text = label->text();
        if (!text.contains(QLatin1Char('<')) && !Qt::mightBeRichText(text)) continue;
        found.shown << labelShownText(label);
        if (label->textFormat() != Qt::PlainText) found.rich << label->objectName() + QStringLiteral(": ") + text;
    }
    return found;
}

}  // namespace testsupport
