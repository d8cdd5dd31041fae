#include "owned_process.h"

#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

void endWithTestProgram(QProcess& process) {
    const pid_t program = ::getpid();
    process.setChildProcessModifier([program] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A program that ended between the fork and the line above sends no signal any more.
        if (::getppid() != program) ::_exit(127);
    });
}

}  // namespace testsupport
