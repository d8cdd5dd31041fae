#pragma once
// Tooltips made from data (a deck's topic, a prompt, an error's text). A tooltip reads a text that
// looks like markup as markup, so every such text goes in through here: escaped, it shows as
// written, its tags and entities included, and long lines wrap.

#include <QString>

class QWidget;

namespace tool_tip {

// The tooltip that shows `text` as written; empty for an empty text.
QString fromPlainText(const QString& text);
// Sets that tooltip on `widget`.
void setPlain(QWidget* widget, const QString& text);

}  // namespace tool_tip
