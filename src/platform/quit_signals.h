#pragma once
// Ends the event loop in an orderly way when the process is asked to stop (SIGTERM at logout or
// shutdown, SIGINT from a terminal, SIGHUP when its terminal goes away), so that everything that
// runs on quitting — the final flush of the stores — still runs.

class QObject;

namespace quitsignals {

// Installs the handlers once for the process; the event loop is told through a socket pair and
// quits from there (a signal handler itself may do next to nothing). Returns false when the
// handlers could not be installed; the process then keeps the default behaviour.
bool install(QObject* parent);

}  // namespace quitsignals
