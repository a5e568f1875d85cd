// SPDX-License-Identifier: MIT
#include "engine/run/downloads_ahead.h"

#include <algorithm>
#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include "engine/disk/resume_record.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/net/http_overrides.h"
#include "engine/net/response_head.h"
#include "engine/run/part_file.h"
#include "engine/run/release_switch.h"
#include "engine/run/run_report.h"
#include "engine/update_run_config.h"

namespace korvane {

namespace {

/// Whether a download that ended before its turn (or was stopped) leaves a part worth continuing.
bool keepsPart(const DownloadOutcome &outcome, const QString &partPath, const QString &recordPath, qint64 fileSize)
{
    if (outcome)
        return false; // complete, yet never checked: nothing to continue
    return keepsBrokenPart(outcome.error(), partPath, recordPath, fileSize);
}

/// A relative path as the file system may compare it: "\\" separates too, case may not count.
size_t pathKey(const QString &relative)
{
    QString key = relative.toLower();
    key.replace(u'\\', u'/');
    return qHash(key);
}

/// Keys (pathKey) of entries that must not be fetched ahead: listed twice (they share a part
/// file), or lying below a folder that another entry names as a file. Hashes, not paths, to stay
/// small for a release of 100,000 files; a collision only keeps a file from starting early.
QSet<size_t> sharedPaths(const QList<FileEntry> &entries)
{
    QSet<size_t> files;
    QSet<size_t> shared;
    files.reserve(entries.size());
    for (const FileEntry &entry : entries) {
        const size_t key = pathKey(entry.relativePath());
        if (files.contains(key))
            shared.insert(key);
        files.insert(key);
    }
    for (const FileEntry &entry : entries) {
        QString folder = entry.path;
        folder.replace(u'\\', u'/');
        for (qsizetype slash = 0; slash >= 0 && !folder.isEmpty();) {
            slash = folder.indexOf(u'/', slash + 1);
            if (files.contains(pathKey(slash < 0 ? folder : folder.left(slash))))
                shared.insert(pathKey(entry.relativePath()));
        }
    }
    return shared;
}

} // namespace

DownloadsAhead::DownloadsAhead(const UpdateRunConfig &config, RunReport &report, const QList<FileEntry> &entries,
                               TransferPool &pool, const QString &workDir)
    : m_config(config), m_report(report), m_fs(workDir), m_pool(&pool), m_sharedPaths(sharedPaths(entries))
{}

void DownloadsAhead::startAhead(const QList<FileEntry> &entries, qsizetype current, WorkDirPaths &paths)
{
    m_entries = &entries;
    m_current = current;
    m_paths = &paths;
    // What is still coming ahead of the turn. A part that already arrived holds disk, not a stream:
    // behind a long round trip the streams stay full while earlier files wait for their turn.
    qint64 bytes = 0;
    qsizetype count = 0;
    bool oversizedAhead = false;
    for (auto it = m_waiting.cbegin(); it != m_waiting.cend(); ++it) {
        if (it.key() <= current || it->ended->load())
            continue;
        if (it->size > m_config.bytesAhead)
            oversizedAhead = true;
        else
            bytes += it->size;
        ++count;
    }
    m_cursor = std::max(m_cursor, current + 1);
    const qsizetype horizon = std::min<qsizetype>(entries.size(), current + 1 + kScanAhead);
    while (m_cursor < horizon && count < m_config.downloadsAhead) {
        const FileEntry &entry = entries.at(m_cursor);
        // One file larger than the whole bound runs ahead on its own, the others flowing beside it:
        // waiting for its turn, it would leave the link idle while the files before it are checked,
        // and the files after it behind it. A second one waits.
        const bool oversized = entry.fileSize > m_config.bytesAhead;
        if (oversized ? oversizedAhead : bytes + entry.fileSize > m_config.bytesAhead)
            return;
        const qsizetype index = m_cursor++;
        const QString relative = entry.relativePath();
        const QFileInfo quick(paths.root() + u'/' + relative);
        // A file of the listed size is checked at its turn; one that a patch may bring up to date
        // waits for its turn too, so the whole file is not fetched beside the patch.
        const bool patchable = !entry.patches.isEmpty() && entry.sha256 && quick.isFile();
        if ((quick.isFile() && quick.size() == entry.fileSize) || quick.isSymLink() || quick.isDir() || patchable
            || m_sharedPaths.contains(pathKey(relative)))
            continue;
        // A file an interrupted run staged is checked at its turn too: it may need no download.
        if (entry.sha256 && QFileInfo(stagedPathFor(quick.filePath())).size() == entry.fileSize)
            continue;
        const expected<QString, Failure> madeDir = paths.makeFolders(entry.path);
        const std::optional<ResolvedFile> file = madeDir ? paths.resolveFile(entry.path, entry.name) : std::nullopt;
        if (!file)
            continue; // its turn reports why
        m_waiting.insert(index, startOrContinue(entry, partPathFor(file->path), resumeRecordPathFor(file->path), true));
        if (oversized)
            oversizedAhead = true;
        else
            bytes += entry.fileSize;
        ++count;
    }
}

void DownloadsAhead::refill()
{
    if (m_entries && m_paths)
        startAhead(*m_entries, m_current, *m_paths);
}

PartDownload DownloadsAhead::start(const FileEntry &entry, const QString &partPath, const QString &recordPath,
                                   std::optional<DownloadResume> resume, bool ahead)
{
    const QString url = entry.url;
    const qint64 fileSize = entry.fileSize;
    // Recorded before the body's first byte reaches the part, so even a kill leaves a part that
    // can be continued; a body that arrives whole first needs no record (most small files).
    // Only where a digest or a strong ETag vouches for joining old and new bytes.
    const ResumeRecord record{
        .url = url, .fileSize = fileSize, .sha256 = entry.sha256.value_or(QString()), .etag = {}, .lastModified = {}};
    const bool hasDigest = entry.sha256.has_value();
    PooledDownload request;
    request.url = url;
    request.filePath = partPath;
    request.workDir = m_fs.root();
    request.expectedSize = fileSize;
    request.limits = m_config.transferLimits(url, hasDigest);
    request.resume = resume;
    request.atTurn = !ahead;
    request.progress = std::make_shared<TransferProgress>();
    // Filled on the pool's receiving thread, read on its writing thread once the first block is handed over.
    auto finalHead = std::make_shared<ResponseHead>();
    request.onFinalHead = [finalHead](const ResponseHead &head) { *finalHead = head; };
    const WorkDirFs fs = m_fs; // the callbacks run on the pool's thread
    request.beforeFirstWrite = [finalHead, recordPath, record, hasDigest, fs] {
        if (recordPath.isEmpty())
            return;
        const ResponseHead &head = *finalHead;
        ResumeRecord recorded = record;
        recorded.etag = head.etag;
        recorded.lastModified = head.lastModified;
        if ((head.status != HttpStatus::kOk && head.status != HttpStatus::kPartialContent)
            || (!hasDigest && !recorded.hasStrongEtag())) {
            (void)fs.removeFile(recordPath);
            return;
        }
        // Without a record a later run starts this file over; this download goes on all the same.
        (void)writeResumeRecord(fs, recordPath, recorded);
    };
    auto ended = std::make_shared<std::atomic<bool>>(false);
    request.onEnd = [partPath, recordPath, fs, ended](const DownloadOutcome &outcome) {
        // The program is ending: nobody will look at this part again unless it can be continued.
        if (!outcome && outcome.error().end == TransferEnd::Cancelled && !QFile::exists(recordPath))
            (void)fs.removeFile(partPath);
        ended->store(true);
    };
    request.onAbandoned = [partPath, recordPath, fileSize, fs](const DownloadOutcome &outcome) {
        if (!keepsPart(outcome, partPath, recordPath, fileSize))
            discardPart(fs, partPath, recordPath);
    };
    PartDownload download{
        .partPath = partPath,
        .resume = resume,
        .progress = request.progress,
        .size = fileSize,
        .name = entry.name,
        .head = finalHead,
        .ended = ended,
    };
    download.ticket = m_pool->start(std::move(request));
    m_anyStarted = true;
    return download;
}

PartDownload DownloadsAhead::startOrContinue(const FileEntry &entry, const QString &partPath, const QString &recordPath,
                                             bool ahead)
{
    const std::optional<DownloadResume> resume = resumableOffset(entry, partPath, recordPath);
    if (!resume)
        discardPart(m_fs, partPath, recordPath);
    return start(entry, partPath, recordPath, resume, ahead);
}

QCoro::Task<DownloadOutcome> DownloadsAhead::outcome(const PartDownload &download, bool *endedBeforeTurn)
{
    // Copies: the caller's download need not outlive the first suspension.
    const std::shared_ptr<TransferProgress> progress = download.progress;
    const qint64 fileSize = download.size;
    const QString name = download.name;
    RunReport::DownloadShown shown;
    const auto publish
        = [this, progress, fileSize, name, &shown] { m_report.downloadProgress(*progress, name, fileSize, shown); };
    QTimer ticker;
    ticker.setInterval(kFrameInterval);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, publish);
    // Behind a long round trip a turn may wait while the files after it arrive; their streams go
    // to the next files at once, not only at the next turn.
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [this] { refill(); });
    ticker.start();
    QFuture<DownloadOutcome> transfer = m_pool->take(download.ticket);
    if (endedBeforeTurn)
        *endedBeforeTurn = transfer.isFinished();
    DownloadOutcome result = co_await transfer;
    ticker.stop();
    publish();
    co_return result;
}

QCoro::Task<> DownloadsAhead::stopUnused(const PartDownload &download)
{
    m_pool->cancel(download.ticket);
    QFuture<DownloadOutcome> ended = m_pool->take(download.ticket);
    co_await ended;
}

std::optional<PartDownload> DownloadsAhead::takeOver(qsizetype index)
{
    // QHash::take() hands out a default value for a missing key: an empty download is no download.
    const auto it = m_waiting.find(index);
    if (it == m_waiting.end())
        return std::nullopt;
    PartDownload download = std::move(*it);
    m_waiting.erase(it);
    return download;
}

QCoro::Task<bool> DownloadsAhead::dropWaiting(qsizetype index)
{
    const std::optional<PartDownload> started = takeOver(index);
    if (!started)
        co_return false;
    co_await stopUnused(*started);
    co_return true;
}

void DownloadsAhead::shutdown()
{
    m_pool->shutdown();
}

} // namespace korvane
