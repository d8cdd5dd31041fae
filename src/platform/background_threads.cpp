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
    // On Linux a nice value belongs to the thread it is set for.
    const auto self = id_t(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(19, now + kNiceAbove));
#else
    QThread::currentThread()->setPriority(QThread::LowPriority);
#endif
}

QThreadPool* pool() {
    static QThreadPool* const instance = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("background"));
        made->setMaxThreadCount(workerCount(usableCores()));
        return made;
    }();
    return instance;
}

}  // namespace background_threads
