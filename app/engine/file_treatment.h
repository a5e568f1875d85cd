// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "engine/unpack_record.h"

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

/// Unpacks with `unzip -o` into a staging folder inside `workDir`, checks every member (no absolute
/// or ".." paths, no control characters, nothing through a link, none of the updater's own names),
/// then moves the members into `destination` and clears quarantine there. Links are kept as links,
/// wherever they lead. Returns the files and links unpacked, with their digests. Throws RunFailure
/// when unzip fails or a member is refused; the staging folder never outlives the call.
QCoro::Task<QList<UnpackedMember>> extractZip(const QString &zipPath, const QString &destination,
                                              const QString &workDir, SessionLog &log);

/// The archive step of the treatment: status "Açılıyor", extraction, execute bits below the target
/// folder, then the record that this archive (by its digest) is unpacked.
QCoro::Task<> unpackArchive(const FileEntry &entry, const QString &filePath, const QString &targetDir,
                            const QString &workDir, const QString &sha256, double progress, SessionLog &log,
                            const StatusReporter &status);

/// Whether the archive at `filePath` was recorded as completely unpacked with this digest into
/// `targetDir`, and every member recorded then is still there as it was unpacked.
QCoro::Task<UnpackCheck> checkUnpacked(const QString &filePath, const QString &targetDir, const QString &sha256,
                                       std::shared_ptr<std::atomic<bool>> cancel);

/// Makes a freshly downloaded and verified file usable: quarantine, execute bit, ZIP unpacking.
QCoro::Task<> treatDownloadedFile(const FileEntry &entry, const QString &filePath, const QString &targetDir,
                                  const QString &workDir, const QString &sha256, double progress, SessionLog &log,
                                  const StatusReporter &status);

} // namespace korvane
