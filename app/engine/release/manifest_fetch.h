// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/release/installed_release.h"

namespace korvane {

class SessionLog;
class TransferPool;
struct UpdateRunConfig;

/// Fetches the manifest from the configured address and picks the entry for `os`. Where the release
/// is signed, the signature is checked on the bytes as served and a serial older than the newest
/// this work directory accepted is refused. The manifest comes compressed where the server can, and
/// only when it changed since the copy kept from the last start; a kept copy goes through every
/// check again and, failing one, is dropped for the server's whole copy. Requests go through
/// `pool`, on the connection the downloads use. Throws RunFailure; one marked as on the network's
/// side when the server could not be reached or answered with an error.
QCoro::Task<Release> fetchRelease(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir,
                                  TransferPool &pool);

} // namespace korvane
