// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/base/expected.h"
#include "engine/base/sha256.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/release/manifest.h"

namespace korvane {

using Hashing = QFuture<expected<FileDigest, QString>>;

/// Starts the digest of the file at `filePath` on the engine's workers; a raised `cancel` (or
/// `stop`, when given) stops it.
Hashing startHashing(const QString &filePath, std::shared_ptr<std::atomic<bool>> cancel,
                     std::shared_ptr<std::atomic<bool>> stop = nullptr);

/// Tells which listed files are current, hashing the next ones on the engine's workers while this
/// one is checked, so a work directory where everything is current is checked on both cores.
class DigestsAhead final
{
public:
    DigestsAhead(std::shared_ptr<std::atomic<bool>> cancel, WorkDirPaths &paths)
        : m_cancel(std::move(cancel)), m_paths(paths)
    {}
    /// Stops the digests still running: a run that ended (a failure) keeps no core busy.
    ~DigestsAhead();
    DigestsAhead(const DigestsAhead &) = delete;
    DigestsAhead &operator=(const DigestsAhead &) = delete;

    /// Starts hashing the file at `current`, unless that was done before, and the files after it.
    /// The largest file is started at the first call: hashed on one core while the other walks
    /// through the rest, it does not finish the check alone. Results are taken strictly in order.
    void startAhead(const QList<FileEntry> &entries, qsizetype current);

    /// The digest of `file` (resolved for `entry`) when it is current (a regular file of the listed
    /// size and digest), nothing otherwise. The digest is computed only where the entry has one, or for an archive
    /// whose unpacking is recorded by digest; otherwise the text is empty. `computed` receives the digest whenever one
    /// was computed, current or not. Throws RunFailure when the file cannot be read.
    QCoro::Task<std::optional<QString>> currentDigest(const FileEntry &entry, const ResolvedFile &file, qsizetype index,
                                                      QString *computed = nullptr);

    /// The batch check of the entry at `index`, to be awaited before checkedCurrent(); a future
    /// that is not valid when the entry was not checked in a batch.
    QFuture<void> batchCheck(qsizetype index) const;
    /// Where `entry` lies when the batch check found it current (a regular file of the listed size
    /// and digest, in its folder, reached through no link) and nothing was written since; nothing
    /// otherwise, and then the caller checks the file as currentDigest() does.
    std::optional<QString> checkedCurrent(const FileEntry &entry, qsizetype index);

private:
    struct CheckBatch;

    /// Checks the files of one batch on a worker.
    static void checkBatch(CheckBatch &batch, const WorkDirFs &fs, const std::atomic<bool> *cancel,
                           const std::atomic<bool> *stop);
    /// Checks the small files after `from` in batches: one task and one hand-back per batch
    /// instead of one per file.
    void startBatches(const QList<FileEntry> &entries, qsizetype current);
    /// The batch that holds `index`, when it is still trusted.
    const CheckBatch *batchOf(qsizetype index) const;
    /// batchOf(), kept alive across a wait.
    std::shared_ptr<const CheckBatch> heldBatchOf(qsizetype index) const;

    struct Started
    {
        Hashing hashing;
        QString path;
        quint64 writes = 0; // digests started before a write are not trusted after it
    };

    /// Two files ahead keep both cores busy while one is checked, without reading far ahead of need.
    static constexpr qsizetype kHashAhead = 2;
    /// Small files further ahead, as long as they hold this few bytes together.
    static constexpr qsizetype kHashAheadSmall = 32;
    static constexpr qint64 kHashAheadBytes = 4 << 20;

    /// A file up to this size is checked in a batch.
    static constexpr qint64 kBatchFileBytes = 64 * 1024;
    /// One batch: enough files that its hand-off costs little beside them, few enough that the
    /// first one is in soon.
    static constexpr qsizetype kBatchFiles = 64;
    /// Batches checked ahead of the current file: both workers busy while one batch is taken.
    static constexpr qsizetype kBatchesAhead = 4;

    std::shared_ptr<std::atomic<bool>> m_cancel;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    WorkDirPaths &m_paths;
    QHash<qsizetype, Started> m_started;
    std::deque<std::shared_ptr<CheckBatch>> m_batches; // in manifest order
    qsizetype m_batchedUpTo = 0; // entries before it were given to a batch or left out of them
    bool m_largestStarted = false;
    qsizetype m_lookedUpTo = 0; // entries before it were looked at under m_lookedWrites
    quint64 m_lookedWrites = 0;
};

} // namespace korvane
