#pragma once
// The figures harness's way in (bench/app/app_figures.py): built only into tivorn-figures, the
// application the harness builds for itself with -DTIVORN_WIDGET_MAP_HOOK=ON, never into the
// program a user runs. When the process environment names a file in TIVORN_WIDGET_MAP, SIGUSR1
// makes the application write its widget map there (app/widget_map.h).

class QObject;

namespace widgetmap {

// Installs the SIGUSR1 handler when TIVORN_WIDGET_MAP is set; false when it is not set or the
// handler could not be installed.
bool installFromEnvironment(QObject* parent);

}  // namespace widgetmap
