// SPDX-License-Identifier: MIT
// Starting the real program (the test host) and waiting for it, for tests between processes.
#pragma once

#include <chrono>
#include <memory>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace korvane::test {

/// The environment the test host runs in below `root`: the work directory at
/// root/data/com.velmorant.updater, the hand-over socket and the runtime folder below `root`, the
/// manifest at `manifestUrl`, no pause before the exit.
QProcessEnvironment testHostEnvironment(const QString &root, const QString &manifestUrl);

/// Starts `program` with `arguments` in `environment`, its output dropped and its errors shown.
std::unique_ptr<QProcess> startProgram(const QString &program, const QStringList &arguments,
                                       const QProcessEnvironment &environment);

/// Waits for `process` to end with the event loop turning, so an in-process server keeps answering;
/// false when it still runs after `limit`.
bool waitForExit(QProcess &process, std::chrono::milliseconds limit = std::chrono::minutes(1));

} // namespace korvane::test
