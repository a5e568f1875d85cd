// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/disk/unpack_record.h"
#include "engine/release/manifest.h"
#include "engine/run/downloads_ahead.h"

namespace korvane {

class DigestsAhead;
class ReleaseSwitch;
class RunReport;
class WorkDirPaths;
struct ArchiveStep;
struct UpdateRunConfig;

/// Brings one listed file up to date at its turn. Where it lands is made below the work directory
/// and never through a link leading out. A current copy is kept (an archive whose unpacking is not
/// complete is unpacked again); otherwise the file is fetched, by a patch when the installed copy
/// is the base of one, else whole, continuing a part a broken run left, and staged for the switch
/// only once its size and digest are proven. Throws RunFailure.
class FileUpdate final
{
public:
    /// `partsLeftOver` tells whether the work directory held part files, resume records, downloaded
    /// patches or staged files when the run began (sweepAtStart).
    /// What is fetched or unpacked is staged and joins `release`; the installed copy stays as it is.
    FileUpdate(const UpdateRunConfig &config, RunReport &report, WorkDirPaths &paths, DigestsAhead &digests,
               DownloadsAhead &downloads, ReleaseSwitch &release, bool partsLeftOver)
        : m_config(config), m_report(report), m_paths(paths), m_digests(digests), m_downloads(downloads),
          m_release(release), m_partsLeftOver(partsLeftOver)
    {}

    /// True when the file was downloaded, false when it was current. `progress` is where the run's
    /// bar stands at the start of this file.
    QCoro::Task<bool> bringUpToDate(const FileEntry &entry, qsizetype index, double progress);

private:
    QCoro::Task<std::optional<QString>> reuseStaged(const FileEntry &entry, qsizetype index, const QString &filePath);
    QCoro::Task<std::optional<QString>> fetchByPatch(const FileEntry &entry, qsizetype index, const QString &filePath,
                                                     QString localDigest);
    QCoro::Task<expected<void, QString>> applyPatchOffer(const FileEntry &entry, const PatchOffer &offer,
                                                         const QString &filePath, const QString &partPath);
    QCoro::Task<QString> fetchVerified(const FileEntry &entry, qsizetype index, const QString &filePath,
                                       const QString &partPath, const QString &recordPath);
    /// The whole file again, from its first byte, into a fresh part.
    QCoro::Task<DownloadOutcome> downloadAnew(const FileEntry &entry, const QString &partPath,
                                              const QString &recordPath);
    [[noreturn]] void failDownload(const FileEntry &entry, const TransferFailure &failure, const QString &partPath,
                                   const QString &recordPath);

    const UpdateRunConfig &m_config;
    RunReport &m_report;
    WorkDirPaths &m_paths;
    DigestsAhead &m_digests;
    DownloadsAhead &m_downloads;
    ReleaseSwitch &m_release;
    bool m_partsLeftOver;
};

/// What keepUnpacked() does with members that changed since the archive was unpacked.
enum class ChangedMembers {
    UnpackAgain, // the archive is current on the server's word: unpack it over them
    Refuse, // nothing vouches for the archive now: leave them, the caller fails
};

/// The one step for "is this archive still unpacked", online and offline: whether `step.filePath`
/// (with `sha256`) is recorded as unpacked into `step.targetDir` and unchanged since. An archive
/// never completely unpacked is unpacked now, one whose members changed only with UnpackAgain; a
/// changed member is logged either way. Returns what the check found. Throws RunFailure when the
/// run is cancelled or the unpacking fails.
QCoro::Task<UnpackCheck> keepUnpacked(const ArchiveStep &step, QString sha256, double progress, ChangedMembers changed,
                                      const UpdateRunConfig &config, RunReport &report, WorkDirPaths &paths,
                                      ReleaseSwitch &release);

} // namespace korvane
