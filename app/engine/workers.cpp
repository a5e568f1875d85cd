// SPDX-License-Identifier: MIT
#include "engine/workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QThreadPool>

namespace korvane {

QThreadPool *engineWorkers()
{
    static QThreadPool *const pool = [] {
#ifdef __GLIBC__
        // glibc gives each thread that allocates its own arena, and memory freed there stays with it:
        // installing 100,000 files over four threads left the peak RSS 30-70 MB above the heap. Two
        // arenas keep it near the heap at no measurable cost with this few threads.
        mallopt(M_ARENA_MAX, 2);
#endif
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
