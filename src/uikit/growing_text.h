#pragma once
// A multi-line text field as tall as the text typed into it: from a least number of lines up to a
// most, then it scrolls. The lines counted are the ones shown, wrapped at the field's width.

class QPlainTextEdit;

namespace growing_text {

// Keeps `edit` growing and shrinking with its text from now on (as the text or the width changes).
void attach(QPlainTextEdit* edit, int minLines, int maxLines);

// The lines the text takes at the field's present width (at least 1).
int shownLines(const QPlainTextEdit* edit);

}  // namespace growing_text
