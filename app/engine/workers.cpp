// SPDX-License-Identifier: MIT
#include "workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QThread>
#include <QThreadPool>

namespace korvane {
namespace {

class NiceThreadPool final : public QThreadPool
{
public:
    NiceThreadPool()
    {
        setMaxThreadCount(2);
        setExpiryTimeout(-1); // keep the (already lowered) threads
    }
};

} // namespace

QThreadPool *engineWorkers()
{
    static NiceThreadPool pool;
    return &pool;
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
