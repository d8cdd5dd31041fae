#pragma once
// A map of what the windows show, for a program that drives the application from outside (the
// figures harness): every visible widget's class, object name, accessible name and text, and the
// part of it that can be seen, in screen coordinates. A navigation rail's destinations and a
// segmented button's segments are listed one by one. The harness finds what it clicks here, not at
// positions taken from old screenshots.
//
// Off unless the process environment names a file in TIVORN_WIDGET_MAP: then SIGUSR1 makes the
// application write the map there (replaced whole, never half written), one JSON object a line.

#include <QByteArray>
#include <QString>

class QObject;
class QWidget;

namespace widgetmap {

// The map of `window` and the visible widgets in it, one JSON object a line.
QByteArray describe(QWidget* window);
// The map of every visible top-level window.
QByteArray describeAll();
// Writes describeAll() to `path` (replacing it whole); false when it could not be written.
bool write(const QString& path);
// Installs the SIGUSR1 handler when TIVORN_WIDGET_MAP is set; false when it is not set or the
// handler could not be installed.
bool installFromEnvironment(QObject* parent);

}  // namespace widgetmap
