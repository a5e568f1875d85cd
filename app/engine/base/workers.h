// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

class QThreadPool;

namespace korvane {

/// The pool for the update run's blocking work (transfers, hashing, host tools). Its threads run
/// at a lower scheduling priority than the UI thread, so that on a busy machine the
/// window keeps its frame rate while a download runs at full speed.
QThreadPool *engineWorkers();

/// Called first by every task on engineWorkers(): once per thread, lowers its priority and has
/// OpenSSL's state of the thread freed when the thread ends.
void prepareCurrentWorker();

/// Runs `loop`, which mostly waits (the transfers' poll loop), on a thread of engineWorkers() of
/// its own: it takes no worker's place, so hashing keeps both.
void startBesideWorkers(std::function<void()> loop);

/// Runs `work` on engineWorkers() at their lower priority. Keep the returned future in a named
/// local before co_await-ing it (GCC 12 mishandles temporaries across a suspension).
template<typename Work> QFuture<std::invoke_result_t<std::decay_t<Work>>> runOnWorkers(Work &&work)
{
    return QtConcurrent::run(engineWorkers(), [work = std::forward<Work>(work)]() mutable {
        prepareCurrentWorker();
        return work();
    });
}

} // namespace korvane
