// SPDX-License-Identifier: MIT
#include "engine/workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThreadPool>

namespace korvane {

QThreadPool *engineWorkers()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(-1); // keep the threads whose priority was already lowered
        return p;
    }();
    return pool;
}

void lowerCurrentWorkerPriority()
{
    // Per-thread nice value on Linux; a no-op where it is not supported.
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
#ifdef Q_OS_LINUX
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
#endif
}

} // namespace korvane
