// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include "engine/base/expected.h"

class QTextStream;

namespace korvane {

/// Console size: "B" below 1 KiB, one decimal in KB, two decimals in MB; ties round up.
QString formatSize(qint64 bytes);

/// The exit code of a console mode that ended with `done`: 0, or 1 after "Error: …" on `err` (what
/// `out` holds goes first).
int consoleExitCode(const expected<void, QString> &done, QTextStream &out, QTextStream &err);

/// Scans `rootDir`, prints the framed report on `out` and writes the manifest. Returns the exit
/// code: 0 on success; 1 after a failure, which is described on `err` (no summary, no manifest).
int runGenerator(const QStringList &arguments, const QString &rootDir, QTextStream &out, QTextStream &err);

} // namespace korvane
