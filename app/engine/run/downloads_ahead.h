// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/disk/work_dir_fs.h"
#include "engine/net/transfer_pool.h"
#include "engine/release/manifest.h"

namespace korvane {

class RunReport;
class WorkDirPaths;
struct UpdateRunConfig;

/// A download in the transfer pool for one entry's part file.
struct PartDownload
{
    TransferPool::Ticket ticket = 0;
    QString partPath;
    std::optional<DownloadResume> resume;
    std::shared_ptr<TransferProgress> progress;
    qint64 size = 0;
    QString name;
    /// The final response's head, filled on the pool's thread before the outcome is handed out.
    std::shared_ptr<ResponseHead> head;
    /// Raised on the pool's thread once the transfer ended, however it did.
    std::shared_ptr<std::atomic<bool>> ended;
};

/// The downloads of one update run in its transfer pool: those started at a file's turn, and those
/// of the files after it that surely need one, started ahead so the transfers overlap. Each is
/// taken, checked and put in place only at its file's turn.
class DownloadsAhead final
{
public:
    /// The downloads go through `pool`, the run's, which the manifest used before them.
    DownloadsAhead(const UpdateRunConfig &config, RunReport &report, const QList<FileEntry> &entries,
                   TransferPool &pool, const QString &workDir);

    /// Starts the downloads of the files after `current` that surely need one (missing, or of
    /// another size), in manifest order, while at most downloadsAhead of them and bytesAhead bytes
    /// are in flight (a part that arrived holds disk, not a stream) and the search stays within
    /// kScanAhead entries of `current`. A file whose size matches is left to its turn, which checks it.
    void startAhead(const QList<FileEntry> &entries, qsizetype current, WorkDirPaths &paths);

    /// Whether downloads started ahead still wait for their turn.
    bool anyWaiting() const { return !m_waiting.isEmpty(); }
    bool isWaiting(qsizetype index) const { return m_waiting.contains(index); }
    /// The download started ahead for the entry at `index`, now the caller's; it no longer waits here.
    std::optional<PartDownload> takeOver(qsizetype index);

    /// Starts the download of `entry` into `partPath`, continuing at `resume`. Without a
    /// `recordPath` (a patch) nothing is kept for resuming. A download for the file whose turn it
    /// is goes before every download started `ahead`.
    PartDownload start(const FileEntry &entry, const QString &partPath, const QString &recordPath,
                       std::optional<DownloadResume> resume, bool ahead = false);

    /// start(), continuing the part a broken run left for this very entry; another part is removed.
    PartDownload startOrContinue(const FileEntry &entry, const QString &partPath, const QString &recordPath,
                                 bool ahead = false);

    /// Awaits a download, showing its progress on the per-file bar. `endedBeforeTurn` tells whether
    /// it had already ended when its turn came.
    QCoro::Task<DownloadOutcome> outcome(const PartDownload &download, bool *endedBeforeTurn = nullptr);

    /// Stops a download that is not needed after all and waits until it let go of its part.
    QCoro::Task<> stopUnused(const PartDownload &download);
    /// stopUnused() for the download started ahead for `index`; whether there was one.
    QCoro::Task<bool> dropWaiting(qsizetype index);
    /// Whether any download was started in this run (it may have left a part).
    bool anyStarted() const { return m_anyStarted; }

    /// Stops every transfer; what they leave follows the rules of a broken download.
    void shutdown();

private:
    /// How far past the current file the search for downloads looks.
    static constexpr qsizetype kScanAhead = 256;

    /// startAhead() again where it was last called, while a turn waits for its transfer: the
    /// transfers ahead that ended meanwhile make room for the next ones.
    void refill();

    const UpdateRunConfig &m_config;
    RunReport &m_report;
    WorkDirFs m_fs;
    TransferPool *m_pool;
    QHash<qsizetype, PartDownload> m_waiting; // by manifest index, not yet taken
    qsizetype m_cursor = 0; // the next entry the search ahead looks at
    // Where startAhead() was last called; the run's list and paths outlive this object.
    const QList<FileEntry> *m_entries = nullptr;
    qsizetype m_current = 0;
    WorkDirPaths *m_paths = nullptr;
    QSet<size_t> m_sharedPaths;
    bool m_anyStarted = false;
};

} // namespace korvane
