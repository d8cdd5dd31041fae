#pragma once
// Processes a test starts beside itself (the generation worker, the gateway) end with the test
// program, also when CTest kills the program at its time-out: that kill reaches the program alone,
// so nothing of the program's own (destructors, cleanupTestCase) runs to stop them.

class QProcess;

namespace testsupport {

// Has the process sent SIGTERM when the thread that starts it ends: start it from the program's
// main thread (every test function and fixture runs there), and it ends when the program does,
// however that happens. Call before QProcess::start; it replaces any other child modifier.
void endWithTestProgram(QProcess& process);

}  // namespace testsupport
