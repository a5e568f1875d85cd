// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "engine/run/update_view.h"
#include "engine/update_run_config.h"

namespace korvane {

class SessionLog;

/// The update run: manifest, compare, download, verify, treat, launch, exit. Never throws; every
/// failure ends in one failure path (log, status, error dialog). `view` may be null (no screen).
QCoro::Task<> startUpdateProcess(UpdateRunConfig config, QPointer<UpdateView> view, std::shared_ptr<SessionLog> log);

} // namespace korvane
