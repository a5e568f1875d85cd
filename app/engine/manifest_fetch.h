// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/installed_release.h"

namespace korvane {

class SessionLog;
struct UpdateRunConfig;

/// Fetches the manifest from the configured address and picks the entry for `os`. Where the release
/// is signed, the signature is checked on the bytes as served and a serial older than the newest
/// this work directory accepted is refused. Throws RunFailure; one marked as on the network's side
/// when the server could not be reached or answered with an error.
QCoro::Task<Release> fetchRelease(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir);

} // namespace korvane
