// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "engine/disk/work_dir_lock.h"
#include "engine/run/update_view.h"
#include "engine/update_run_config.h"

namespace korvane {

class SessionLog;

/// How a run ended. Ending the program is the caller's business.
enum class RunEnd {
    Launched, // the application was started and the finish pause is over
    Failed // the failure was logged, shown and its dialog closed
};

/// The update run: manifest, compare, download, verify, treat, launch. Never throws; every failure
/// ends in one failure path (log, status, error dialog). `view` may be null (no screen). `lock` is
/// the work directory's lock as the program took it before the run; without one the run takes it.
QCoro::Task<RunEnd> startUpdateProcess(UpdateRunConfig config, QPointer<UpdateView> view,
                                       std::shared_ptr<SessionLog> log,
                                       std::optional<WorkDirLockAttempt> lock = std::nullopt);

/// Stops what a run leaves working when the program ends: the transfer in flight stops (its part is
/// kept when it can be resumed) and the engine's blocking work gets at most `limit` to finish.
/// False when some of it still runs.
bool stopUpdateProcess(const UpdateRunConfig &config, std::chrono::milliseconds limit);

} // namespace korvane
