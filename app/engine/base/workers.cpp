// SPDX-License-Identifier: MIT
#include "engine/base/workers.h"

#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QThreadPool>
#include <QThreadStorage>

namespace korvane {
namespace {

// Two digests taken ahead (or host tools) run side by side, one a core; more would take cores from
// the window. The transfers' loop, which mostly waits in poll, runs beside them (startBesideWorkers).
constexpr int workerCount = 2;

// Below the window, so it keeps its frame rate on a busy machine; a nice value only matters under
// contention, so on an idle machine a download still runs at full speed (19 would be the lowest).
constexpr int workerNiceness = 10;

// Frees the thread's OpenSSL state (error queue, random generators) as its thread ends. Qt destroys
// thread storage before it wakes whoever waits for the thread, so no thread that is still ending
// when the process exits holds OpenSSL memory (which LeakSanitizer would report as lost).
struct OpenSslThreadState
{
    ~OpenSslThreadState() { OPENSSL_thread_stop(); }
};

QThreadStorage<OpenSslThreadState *> openSslThreadState;

} // namespace

QThreadPool *engineWorkers()
{
    static QThreadPool *const pool = [] {
#ifdef __GLIBC__
        // glibc gives each thread that allocates its own arena, and memory freed there stays with it:
        // installing 100,000 files over four threads left the peak RSS 30-70 MB above the heap. Two
        // arenas keep it near the heap at no measurable cost with this few threads.
        mallopt(M_ARENA_MAX, 2);
#endif
        auto *created = new QThreadPool;
        created->setMaxThreadCount(workerCount);
        created->setExpiryTimeout(-1); // keep the threads whose priority was already lowered
        return created;
    }();
    return pool;
}

namespace {

/// A reserved thread counts against the pool's maximum until it ends, so the maximum grows by the
/// loops running beside the workers. One count under a lock: a loop ending and the next one starting
/// may change it from two threads at once.
void countBesideWorkers(int change)
{
    static std::mutex mutex;
    static int running = 0;
    const std::lock_guard lock(mutex);
    running += change;
    engineWorkers()->setMaxThreadCount(workerCount + running);
}

} // namespace

void startBesideWorkers(std::function<void()> loop)
{
    countBesideWorkers(+1);
    QThreadPool *const pool = engineWorkers();
    pool->reserveThread();
    pool->startOnReservedThread([loop = std::move(loop)] {
        loop();
        countBesideWorkers(-1);
    });
}

void prepareCurrentWorker()
{
    thread_local bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    openSslThreadState.setLocalData(new OpenSslThreadState);
    // Per-thread nice value on Linux; a no-op where it is not supported.
#ifdef Q_OS_LINUX
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), workerNiceness);
#endif
}

} // namespace korvane
