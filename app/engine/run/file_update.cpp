// SPDX-License-Identifier: MIT
#include "engine/run/file_update.h"

#include <cerrno>
#include <cstdio>

#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/session_log.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/net/response_head.h"
#include "engine/run/digests_ahead.h"
#include "engine/run/file_treatment.h"
#include "engine/run/part_file.h"
#include "engine/run/patch_route.h"
#include "engine/run/release_switch.h"
#include "engine/run/run_report.h"
#include "engine/update_run_config.h"

namespace korvane {

namespace {

/// Where an entry lands: its folder, made below the work directory, and the file in it.
struct Target
{
    QString dir;
    ResolvedFile file;
};

Target prepareTarget(const FileEntry &entry, WorkDirPaths &paths)
{
    // Folders are made one by one below the work directory and never through a link leading out.
    const expected<QString, Failure> madeDir = paths.makeFolders(entry.path);
    if (!madeDir)
        throw RunFailure(madeDir.error().message);
    const std::optional<ResolvedFile> resolvedFile = paths.resolveFile(entry.path, entry.name);
    if (!resolvedFile)
        throw RunFailure(leavesWorkDirText(paths.root() + u'/' + entry.relativePath()));
    return Target{*madeDir, *resolvedFile};
}

/// Whether a transfer that ended before its turn is tried again at its turn: everything but a part
/// the disk refused and a body refused for its size.
bool isNetworkBreak(const TransferFailure &failure)
{
    switch (failure.end) {
    case TransferEnd::TimedOut:
    case TransferEnd::NetworkFailed:
    case TransferEnd::RedirectRefused:
        return true;
    case TransferEnd::LocalFailed:
        return !failure.writeFailed;
    case TransferEnd::Completed:
    case TransferEnd::SizeMismatch:
    case TransferEnd::TooLarge:
    case TransferEnd::Cancelled:
        return false;
    }
    return false;
}

/// A body stopped at its first byte beyond the size (no length declared) says only how much at least came.
QString receivedLength(qint64 length, bool atLeast)
{
    return atLeast ? QStringLiteral("en az ") + QString::number(length) : QString::number(length);
}

RunFailure sizeMismatch(const FileEntry &entry, qint64 length, bool atLeast = false)
{
    // One multi-argument arg(): a name holding "%2" must not be substituted again.
    return RunFailure::own(QStringLiteral("%1 boyut uyuşmazlığı. Beklenen: %2, Alınan: %3")
                               .arg(entry.name, QString::number(entry.fileSize), receivedLength(length, atLeast)));
}

/// Checks the downloaded part by the size and digest the transfer counted, then stages it beside the
/// target for the switch. The part, its resume record, the target and the staged name share one
/// folder, walked to once for the whole step.
void placeVerified(const WorkDirFs &fs, const FileEntry &entry, const DownloadResult &result, const QString &partPath,
                   const QString &recordPath, const QString &filePath, ReleaseSwitch &release)
{
    const expected<FolderStep, int> folder = fs.openFolderOf(filePath);
    const auto removePart = [&] {
        if (folder)
            (void)folder->removeFile(partPath);
    };
    if (folder && !recordPath.isEmpty())
        (void)folder->removeFile(recordPath);
    if (result.length != entry.fileSize) {
        removePart();
        throw sizeMismatch(entry, result.length);
    }
    if (entry.sha256 && result.sha256 != *entry.sha256) {
        removePart();
        throw RunFailure::own(QStringLiteral("%1 SHA-256 uyuşmazlığı. Beklenen: %2, Alınan: %3")
                                  .arg(entry.name, *entry.sha256, result.sha256));
    }
    const QString staged = stagedPathFor(filePath);
    if (!folder)
        throw RunFailure(renameFailure(staged, systemErrorText(folder.error())));
    // A folder where the file belongs would be moved aside by the switch: it fails here, as a
    // rename onto it would.
    if (const auto there = folder->find(filePath); there && *there && S_ISDIR((*there)->st_mode)) {
        removePart();
        throw RunFailure(renameFailure(filePath, systemErrorText(EISDIR)));
    }
    // The digest vouches for the file the download closed: anything else under the part's name
    // (put there before the rename, or in the moment of it) is never staged. A rename may move the
    // change time, so the staged name is held to the same file and size only.
    const QString changed = QStringLiteral("the part changed after its download");
    const auto part = folder->find(partPath);
    if (!part || !*part || !isClosedPart(result, **part)) {
        removePart();
        throw RunFailure(renameFailure(staged, changed));
    }
    if (const expected<void, int> renamed = folder->rename(partPath, staged); !renamed) {
        removePart();
        throw RunFailure(renameFailure(staged, systemErrorText(renamed.error())));
    }
    const auto placed = folder->find(staged);
    if (!placed || !*placed || !S_ISREG((*placed)->st_mode) || (*placed)->st_dev != (*part)->st_dev
        || (*placed)->st_ino != (*part)->st_ino || (*placed)->st_size != (*part)->st_size) {
        (void)folder->removeFile(staged);
        throw RunFailure(renameFailure(staged, changed));
    }
    release.addFile(filePath);
}

} // namespace

QCoro::Task<bool> FileUpdate::bringUpToDate(const FileEntry &entry, qsizetype index, double progress)
{
    const QString workDir = m_paths.root();
    // Most files of a release are current, and a batch check ahead found each in its folder.
    QFuture<void> batchChecked = m_digests.batchCheck(index);
    if (batchChecked.isValid())
        co_await batchChecked;
    if (const std::optional<QString> kept = m_digests.checkedCurrent(entry, index)) {
        m_release.noteListed(*kept);
        if (m_downloads.isWaiting(index) || m_partsLeftOver) {
            const bool stopped = co_await m_downloads.dropWaiting(index);
            if (stopped || m_partsLeftOver)
                discardPart(WorkDirFs(workDir), partPathFor(*kept), resumeRecordPathFor(*kept));
        }
        co_return false;
    }
    const Target target = prepareTarget(entry, m_paths);
    const QString &filePath = target.file.path;
    const StatusReporter report = m_report.reporter();
    m_release.noteListed(filePath);

    QString localDigest; // computed once: the patch route needs it too
    const std::optional<QString> current = co_await m_digests.currentDigest(entry, target.file, index, &localDigest);
    if (current) {
        // A part is left only by a download this run stopped or by an earlier run; without either,
        // a release of many files is spared two removals each.
        const bool stopped = co_await m_downloads.dropWaiting(index);
        if (stopped || m_partsLeftOver)
            discardPart(WorkDirFs(workDir), partPathFor(filePath), resumeRecordPathFor(filePath));
        // An archive whose unpacking was never completed, or whose members changed since, is unpacked again.
        if (entry.isArchive()) {
            const ArchiveStep step{entry, filePath, filePath, target.dir, workDir};
            co_await keepUnpacked(step, *current, progress, ChangedMembers::UnpackAgain, m_config, m_report, m_paths,
                                  m_release);
        }
        co_return false;
    }

    m_report.status(QStringLiteral("İndiriliyor: ") + entry.name, progress);
    // Staging writes only names of the updater's own beside the file, which no listed name resolves
    // through; an unpacked archive's members are new folders and links, so what was resolved is
    // looked at again after one.
    std::optional<WorkDirWriting> writing;
    if (entry.isArchive())
        writing.emplace(m_paths);
    std::optional<QString> sha256 = co_await reuseStaged(entry, index, filePath);
    if (!sha256)
        sha256 = co_await fetchByPatch(entry, index, filePath, localDigest);
    if (!sha256)
        sha256 = co_await fetchVerified(entry, index, filePath, partPathFor(filePath), resumeRecordPathFor(filePath));
    const ArchiveStep step{entry, stagedPathFor(filePath), filePath, target.dir, workDir};
    co_await treatDownloadedFile(step, *sha256, progress, m_report.log(), report, m_release);
    co_return true;
}

/// A file an interrupted run staged with the digest the manifest asks for is switched in as it is.
QCoro::Task<std::optional<QString>> FileUpdate::reuseStaged(const FileEntry &entry, qsizetype index,
                                                            const QString &filePath)
{
    const QString staged = stagedPathFor(filePath);
    const QFileInfo info(staged);
    if (!entry.sha256 || !info.isFile() || info.isSymLink() || info.size() != entry.fileSize)
        co_return std::nullopt;
    Hashing hashing = startHashing(staged, m_config.cancel);
    const expected<FileDigest, QString> digest = co_await hashing;
    if (!digest || digest->sha256 != *entry.sha256)
        co_return std::nullopt;
    co_await m_downloads.dropWaiting(index);
    m_report.log().write(QStringLiteral("Hazırlanmış dosya kullanılıyor: ") + entry.name);
    m_release.addFile(filePath);
    co_return digest->sha256;
}

/// The patch route: when the installed copy is exactly the base of an offered patch, fetches the
/// patch, applies it into the part file and puts the proven result in place; returns its digest.
/// Nothing on any failure, after a log line: the caller then downloads the whole file.
QCoro::Task<std::optional<QString>> FileUpdate::fetchByPatch(const FileEntry &entry, qsizetype index,
                                                             const QString &filePath, QString localDigest)
{
    // A whole download already started ahead for this entry is used as it is.
    if (entry.patches.isEmpty() || !entry.sha256 || m_downloads.isWaiting(index))
        co_return std::nullopt;
    const QFileInfo installed(filePath);
    if (!installed.isFile() || installed.isSymLink())
        co_return std::nullopt;
    if (localDigest.isEmpty()) {
        // A size that differs told the file apart without reading it; a patch needs its digest.
        Hashing hashing = startHashing(filePath, m_config.cancel);
        const expected<FileDigest, QString> digest = co_await hashing;
        if (!digest)
            co_return std::nullopt;
        localDigest = digest->sha256;
    }
    const std::optional<PatchOffer> offer = choosePatch(entry, localDigest);
    if (!offer)
        co_return std::nullopt;
    const QString partPath = partPathFor(filePath);
    const QString recordPath = resumeRecordPathFor(filePath);
    // A whole download cut short that costs less to finish than the patch is finished instead.
    if (const std::optional<DownloadResume> resume = resumableOffset(entry, partPath, recordPath);
        resume && entry.fileSize - resume->offset <= offer->size)
        co_return std::nullopt;

    m_report.log().write(patchUsedLine(entry, *offer));
    const expected<void, QString> patched = co_await applyPatchOffer(entry, *offer, filePath, partPath);
    if (patched)
        co_return *entry.sha256;
    if (m_config.cancel->load())
        throw RunFailure::cancelled(); // the program is ending: no whole file either
    m_report.log().write(patchFailedLine(entry, patched.error()));
    m_report.fileProgress(0.0);
    co_return std::nullopt;
}

/// Downloads and applies one patch, and stages the entry's file it gave; the reason when it gave none.
QCoro::Task<expected<void, QString>> FileUpdate::applyPatchOffer(const FileEntry &entry, const PatchOffer &offer,
                                                                 const QString &filePath, const QString &partPath)
{
    const QString recordPath = resumeRecordPathFor(filePath);
    const QString patchPath = patchPathFor(filePath);
    const WorkDirFs fs(m_paths.root());
    discardPart(fs, partPath, recordPath);
    (void)fs.removeFile(patchPath);
    // The patch is fetched under the entry's rules: its digest vouches for the result.
    const FileEntry patchEntry{
        .name = entry.name,
        .fileSize = offer.size,
        .path = entry.path,
        .url = offer.url,
        .sha256 = entry.sha256,
    };
    const PartDownload fetch = m_downloads.start(patchEntry, patchPath, QString(), std::nullopt);
    const expected<DownloadResult, TransferFailure> fetched = co_await m_downloads.outcome(fetch);
    const int status = fetch.head->status;
    if (!fetched || status != HttpStatus::kOk || fetched->length != offer.size) {
        (void)fs.removeFile(patchPath);
        if (status != 0 && status != HttpStatus::kOk)
            co_return unexpected(QStringLiteral("sunucu %1 yanıtı döndürdü").arg(status));
        if (!fetched && fetched.error().end == TransferEnd::SizeMismatch)
            co_return unexpected(QStringLiteral("yamanın boyutu %1 bayt, beklenen %2")
                                     .arg(receivedLength(fetched.error().length, fetched.error().lengthAtLeast),
                                          QString::number(offer.size)));
        if (!fetched)
            co_return unexpected(fetched.error().description);
        co_return unexpected(QStringLiteral("yama %1 bayt geldi, beklenen %2")
                                 .arg(QString::number(fetched->length), QString::number(offer.size)));
    }
    QFuture<expected<void, QString>> applying = runOnWorkers([fs, entry, filePath, patchPath, partPath] {
        return applyDownloadedPatch(fs, entry, filePath, patchPath, partPath);
    });
    const expected<void, QString> applied = co_await applying;
    if (!applied)
        co_return applied;
    placeVerified(fs, entry, DownloadResult{.length = entry.fileSize, .sha256 = *entry.sha256}, partPath, QString(),
                  filePath, m_release);
    co_return {};
}

/// Downloads the entry and puts it in place once its size and digest are proven; returns the digest.
/// The new copy is proven on a file beside the target and only then renamed over it, so a failed or
/// bad download never costs the installed copy. A part an interrupted run left for this very entry
/// is continued.
QCoro::Task<QString> FileUpdate::fetchVerified(const FileEntry &entry, qsizetype index, const QString &filePath,
                                               const QString &partPath, const QString &recordPath)
{
    // A download started ahead for this very part is taken over; it decided on resuming when it started.
    std::optional<PartDownload> started = m_downloads.takeOver(index);
    if (started && started->partPath != partPath) {
        co_await m_downloads.stopUnused(*started);
        started.reset();
    }
    if (!started)
        started = m_downloads.startOrContinue(entry, partPath, recordPath);
    bool endedBeforeTurn = false;
    expected<DownloadResult, TransferFailure> result = co_await m_downloads.outcome(*started, &endedBeforeTurn);
    // A transfer that broke off before its turn is tried again now, as the file's own turn would
    // have done; what it fails with now is what the run reports.
    if (!result && endedBeforeTurn && isNetworkBreak(result.error())) {
        const PartDownload retry = m_downloads.startOrContinue(entry, partPath, recordPath);
        result = co_await m_downloads.outcome(retry);
    }
    // A part finished ahead that something before its turn disturbed (an archive unpacked over
    // its folder) is fetched again.
    if (result && !isIntactPart(partPath, *result)) {
        result = co_await downloadAnew(entry, partPath, recordPath);
    }
    if (!result)
        failDownload(entry, result.error(), partPath, recordPath);
    // A kept part that was damaged, or a server that joined two versions, costs one whole
    // download more, not the run. The second time nothing is resumed.
    if (result->resumedFrom > 0 && entry.sha256 && result->sha256 != *entry.sha256) {
        m_report.log().write(QStringLiteral("Devam edilen indirme doğrulanamadı, baştan indiriliyor: ") + entry.name);
        result = co_await downloadAnew(entry, partPath, recordPath);
        if (!result)
            failDownload(entry, result.error(), partPath, recordPath);
    }
    // The resume record goes with the step that stages the part.
    placeVerified(WorkDirFs(m_paths.root()), entry, *result, partPath, recordPath, filePath, m_release);
    co_return result->sha256;
}

QCoro::Task<DownloadOutcome> FileUpdate::downloadAnew(const FileEntry &entry, const QString &partPath,
                                                      const QString &recordPath)
{
    discardPart(WorkDirFs(m_paths.root()), partPath, recordPath);
    const PartDownload whole = m_downloads.start(entry, partPath, recordPath, std::nullopt);
    co_return co_await m_downloads.outcome(whole);
}

void FileUpdate::failDownload(const FileEntry &entry, const TransferFailure &failure, const QString &partPath,
                              const QString &recordPath)
{
    const WorkDirFs fs(m_paths.root());
    if (failure.end == TransferEnd::SizeMismatch) {
        discardPart(fs, partPath, recordPath);
        throw sizeMismatch(entry, failure.length, failure.lengthAtLeast);
    }
    // A transport failure keeps what arrived for the next run, when it was recorded.
    if (!keepsBrokenPart(failure, partPath, recordPath, entry.fileSize))
        discardPart(fs, partPath, recordPath);
    const RunFailure error
        = failure.end == TransferEnd::TimedOut ? RunFailure::timedOut(entry.name) : RunFailure(failure.description);
    m_report.log().write(QStringLiteral("Download hatası: ") + error.description());
    m_report.status(QStringLiteral("İndirme başarısız: ") + entry.name, 0.0);
    throw error;
}

QCoro::Task<UnpackCheck> keepUnpacked(const ArchiveStep &step, QString sha256, double progress, ChangedMembers changed,
                                      const UpdateRunConfig &config, RunReport &report, WorkDirPaths &paths,
                                      ReleaseSwitch &release)
{
    const UnpackCheck check
        = co_await checkUnpacked(step.filePath, step.targetDir, sha256, config.cancel, step.workDir);
    if (config.cancel->load())
        throw RunFailure::cancelled();
    if (check.state == UnpackState::MemberChanged)
        report.log().write(QStringLiteral("Açılmış dosya eksik ya da değişmiş: ") + step.targetDir + u'/'
                           + check.member);
    const bool unpack = check.state == UnpackState::NotRecorded
        || (check.state == UnpackState::MemberChanged && changed == ChangedMembers::UnpackAgain);
    if (unpack) {
        const WorkDirWriting writing(paths);
        co_await unpackArchive(step, sha256, progress, report.log(), report.reporter(), release);
    }
    co_return check;
}

} // namespace korvane
