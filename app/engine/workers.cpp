// SPDX-License-Identifier: MIT
#include "engine/workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThreadPool>

namespace korvane {
namespace {

// A transfer and the digest taken ahead of it (or a host tool) run side by side; more threads would
// only take cores from the window on the small machines the updater runs on.
constexpr int workerCount = 2;

// Low enough that the window keeps its frame rate on a busy machine, high enough that a download
// still runs at full speed when the machine is idle (19 would be the lowest).
constexpr int workerNiceness = 5;

} // namespace

QThreadPool *engineWorkers()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(workerCount);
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
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), workerNiceness);
#endif
}

} // namespace korvane
