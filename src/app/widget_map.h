#pragma once
// A map of what the windows show, for a program that drives the application from outside (the
// figures harness): every visible widget's class, object name, accessible name and text, and the
// part of it that can be seen, in screen coordinates. A navigation rail's destinations and a
// segmented button's segments are listed one by one. The harness finds what it clicks here, not at
// positions taken from old screenshots.
//
// The program a user runs never writes it: only the harness's own build of the application asks
// for it (app/widget_map_hook.h). A field that hides its text (a password) is listed without it,
// and the file is readable by its owner only.

#include <QByteArray>
#include <QString>

class QWidget;

namespace widgetmap {

// The map of `window` and the visible widgets in it, one JSON object a line.
QByteArray describe(QWidget* window);
// The map of every visible top-level window.
QByteArray describeAll();
// Writes describeAll() to `path` (replacing it whole, never half written, one JSON object a line,
// owner-only); false when it could not be written.
bool write(const QString& path);

}  // namespace widgetmap
