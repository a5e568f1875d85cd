// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

namespace korvane {

/// Console size: "B" below 1 KiB, one decimal in KB, two decimals in MB; ties round up.
QString formatSize(qint64 bytes);

/// Scans `rootDir`, prints the framed report on `out` and writes the manifest. Returns the exit
/// code: 0 on success; 1 after a failure, which is described on `err` (no summary, no manifest).
int runGenerator(const QStringList &arguments, const QString &rootDir, QTextStream &out, QTextStream &err);

} // namespace korvane
