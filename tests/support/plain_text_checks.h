#pragma once
// Text that someone else wrote (a deck title, a card, an e-mail address, a report) is shown as the
// text it is, never read as markup: every label under a widget that holds text with a "<" must be
// set to plain text.

#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace testsupport {

struct MarkupLabels {
    QStringList shown;  // the texts of the labels that hold a "<"
    QStringList rich;   // of those, the ones not set to plain text, as "objectName: text"
};

inline MarkupLabels markupLabels(const QWidget* root) {
    MarkupLabels found;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->text().contains(QLatin1Char('<'))) continue;
        found.shown << label->text();
        if (label->textFormat() != Qt::PlainText) found.rich << label->objectName() + QStringLiteral(": ") + label->text();
    }
    return found;
}

}  // namespace testsupport
