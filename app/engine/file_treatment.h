// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace korvane {

class SessionLog;
struct FileEntry;

struct ToolResult
{
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

/// Starts `program` by name (found on PATH, never through a shell) with standard input closed, and
/// waits for it without blocking the event loop. Throws RunFailure when it cannot be started.
QCoro::Task<ToolResult> runTool(const QString &program, const QStringList &arguments);

/// True when `path`, split at "/" or at "\", has a segment "bin".
bool isProgramLocation(const QString &path);

/// Whether the quarantine attribute exists on this platform (macOS only).
bool hasQuarantineAttribute();

using StatusReporter = std::function<void(const QString &message, double progress)>;

/// Unpacks with `unzip -o` and clears quarantine there; throws RunFailure when unzip fails.
QCoro::Task<> extractZip(const QString &zipPath, const QString &destination, SessionLog &log);

/// Makes a freshly downloaded and verified file usable: quarantine, execute bit, ZIP unpacking.
QCoro::Task<> treatDownloadedFile(const FileEntry &entry, const QString &filePath, const QString &targetDir,
                                  double progress, SessionLog &log, const StatusReporter &status);

} // namespace korvane
