#include "platform/background_threads.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace background_threads {

int usableCores() {
#ifdef Q_OS_LINUX
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, QThread::idealThreadCount());
}

int workerCount(int cores) { return std::max(1, cores - 1); }

void lowerCurrentThread() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
#ifdef Q_OS_LINUX
    // On Linux a nice value and a scheduling class belong to the thread they are set for, and a
    // new thread takes its maker's: the main thread's nice is the process's. The main thread is
    // the UI thread, which runs a pool's task itself when it waits for one not started yet.
    if (gettid() == getpid()) return;
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
    errno = 0;
    const int process = getpriority(PRIO_PROCESS, id_t(getpid()));
    if (errno == 0) setpriority(PRIO_PROCESS, id_t(gettid()), std::min(19, process + kNiceAbove));
#else
    QThread::currentThread()->setPriority(QThread::LowPriority);
#endif
}

namespace {

QThreadPool* sizedPool(const char* name) {
    auto* made = new QThreadPool;
    made->setObjectName(QString::fromLatin1(name));
    made->setMaxThreadCount(workerCount(usableCores()));
    return made;
}

}  // namespace

QThreadPool* pool() {
    static QThreadPool* const instance = sizedPool("background");
    instance->setMaxThreadCount(workerCount(usableCores()));
    return instance;
}

QThreadPool* sightPool() {
    static QThreadPool* const instance = sizedPool("in sight");
    instance->setMaxThreadCount(workerCount(usableCores()));
    return instance;
}

}  // namespace background_threads
