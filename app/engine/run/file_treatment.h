// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "engine/disk/unpack_record.h"

namespace korvane {

class ReleaseSwitch;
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
/// `shownArguments`, when given, stand for `arguments` in the failure text (a staged path is
/// named by where it is installed). With a `folder` descriptor the tool starts in that folder.
QCoro::Task<ToolResult> runTool(const QString &program, const QStringList &arguments, QStringList shownArguments = {},
                                int folder = -1);

/// True when `path`, split at "/" or at "\", has a segment "bin".
bool isProgramLocation(const QString &path);

/// Whether the quarantine attribute exists on this platform (macOS only).
bool hasQuarantineAttribute();

using StatusReporter = std::function<void(const QString &message, double progress)>;

/// Unpacks with `unzip -o` into a staging folder inside `workDir`, checks every member (no absolute
/// or ".." paths, no control characters, nothing through a link, none of the updater's own names),
/// then moves the members into `destination` and clears quarantine there. `finalDestination` is
/// where the members end up after the switch: names are checked and logged against it, as the
/// archive is logged as `shownZipPath` (where it is installed). Links are
/// kept as links, wherever they lead. Returns the files and links unpacked, with their digests.
/// Throws RunFailure when unzip fails or a member is refused; the staging folder never outlives the call.
QCoro::Task<QList<UnpackedMember>> extractZip(const QString &zipPath, const QString &destination,
                                              const QString &workDir, SessionLog &log, const QString &finalDestination,
                                              const QString &shownZipPath);

/// One listed file being treated: `zipPath` is the copy to read (the staged one after a
/// download), `filePath` where it is installed, `targetDir` its folder.
struct ArchiveStep
{
    const FileEntry &entry;
    QString zipPath;
    QString filePath;
    QString targetDir;
    QString workDir;
};

/// The archive step of the treatment: status "Açılıyor", extraction into a staged tree beside the
/// archive, execute bits there, then the staged record that this archive (by its digest) is
/// unpacked. The tree and the record join `release`.
QCoro::Task<> unpackArchive(const ArchiveStep &step, const QString &sha256, double progress, SessionLog &log,
                            const StatusReporter &status, ReleaseSwitch &release);

/// Whether the archive at `filePath` was recorded as completely unpacked with this digest into
/// `targetDir`, and every member recorded then is still there as it was unpacked.
QCoro::Task<UnpackCheck> checkUnpacked(const QString &filePath, const QString &targetDir, const QString &sha256,
                                       std::shared_ptr<std::atomic<bool>> cancel, const QString &workDir);

/// Makes a freshly downloaded and verified (staged) file usable: quarantine, execute bit, ZIP unpacking.
QCoro::Task<> treatDownloadedFile(const ArchiveStep &step, const QString &sha256, double progress, SessionLog &log,
                                  const StatusReporter &status, ReleaseSwitch &release);

} // namespace korvane
