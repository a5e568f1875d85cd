// SPDX-License-Identifier: MIT
#pragma once

class QThreadPool;

namespace korvane {

/// The pool for the update run's blocking work (transfers, hashing, host tools). Its threads run
/// at a slightly lower scheduling priority than the UI thread, so that on a busy machine the
/// window keeps its frame rate while a download runs at full speed.
QThreadPool *engineWorkers();

/// Called first by every task on engineWorkers(): lowers the calling thread's priority once.
void lowerCurrentWorkerPriority();

} // namespace korvane
