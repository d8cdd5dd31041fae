/*
 * Converts plain text to rich text with its markup escaped; empty input stays empty, which shows
 * no tooltip.
 */
#include "uikit/tool_tip.h"

#include <QTextDocument>
#include <QWidget>

namespace tool_tip {

QString fromPlainText(const QString& text) {
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setPlain(QWidget* widget, const QString& text) { widget->setToolTip(fromPlainText(text)); }

}  // namespace tool_tip
