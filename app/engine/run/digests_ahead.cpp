// SPDX-License-Identifier: MIT
#include "engine/run/digests_ahead.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>

#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {

struct DigestsAhead::CheckBatch
{
    /// One listed file, and what the check found of it.
    struct Item
    {
        QString folder; // resolved; null for an entry left to its turn
        QString name;
        QString sha256; // null when the entry lists none
        qint64 listedSize = 0;
        bool current = false; // a regular file of the listed size and digest, reached through no link
        bool hashed = false;
        std::array<unsigned char, 32> digest{};
    };

    qsizetype first = 0; // the manifest index of items[0]
    quint64 writes = 0; // found before a write, not trusted after it
    std::vector<Item> items;
    QFuture<void> done;
};

/// Each file relative to its folder's descriptor: the folder is walked to once for a run of files
/// in it, a file costs a stat, an open and a read. A folder swapped for a link is not entered, a
/// file that is a link not opened; such a file, and one that cannot be read, is left not current,
/// for its turn to look at again.
void DigestsAhead::checkBatch(CheckBatch &batch, const WorkDirFs &fs, const std::atomic<bool> *cancel,
                              const std::atomic<bool> *stop)
{
    const QString *openPath = nullptr;
    UniqueFd folder;
    for (CheckBatch::Item &item : batch.items) {
        if (item.folder.isNull())
            continue;
        if ((cancel && cancel->load(std::memory_order_relaxed)) || (stop && stop->load(std::memory_order_relaxed)))
            return;
        if (!openPath || item.folder != *openPath) {
            openPath = &item.folder;
            expected<UniqueFd, int> opened = fs.openFolder(item.folder);
            folder = opened ? std::move(*opened) : UniqueFd();
        }
        if (!folder.isValid())
            continue;
        const QByteArray name = QFile::encodeName(item.name);
        struct stat info
        {
        };
        if (::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || qint64(info.st_size) != item.listedSize)
            continue;
        if (item.sha256.isNull()) {
            item.current = true;
            continue;
        }
        // Non-blocking: whatever was swapped in since the stat is read at once or fails, never waited on.
        const UniqueFd file(::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.isValid())
            continue;
        const expected<RawFileDigest, int> digest = sha256Fd(file.get(), qint64(info.st_size), cancel, stop);
        if (!digest)
            continue;
        item.hashed = true;
        item.digest = digest->bytes;
        item.current = digest->size == item.listedSize && isHexOf(digest->bytes, item.sha256);
    }
}

namespace {

/// Whether the file needs its digest to tell if it is current.
bool needsDigest(const FileEntry &entry, const ResolvedFile &file)
{
    return file.isRegularFile() && file.size == entry.fileSize && (entry.sha256 || entry.isArchive());
}

} // namespace

Hashing startHashing(const QString &filePath, std::shared_ptr<std::atomic<bool>> cancel,
                     std::shared_ptr<std::atomic<bool>> stop)
{
    // The shared flags stay alive for the worker.
    return runOnWorkers([filePath, cancel, stop] { return sha256File(filePath, cancel.get(), stop.get()); });
}

DigestsAhead::~DigestsAhead()
{
    m_stop->store(true);
}

void DigestsAhead::startAhead(const QList<FileEntry> &entries, qsizetype current)
{
    startBatches(entries, current);
    const auto start = [&](qsizetype i) {
        if (m_started.contains(i) || batchOf(i))
            return;
        const FileEntry &entry = entries.at(i);
        const std::optional<ResolvedFile> file = m_paths.resolveFile(entry.path, entry.name);
        if (file && needsDigest(entry, *file))
            m_started.insert(i, {startHashing(file->path, m_cancel, m_stop), file->path, m_paths.writes()});
    };
    if (current >= entries.size())
        return;
    // What was looked at since the last write is not looked at again: a release without digests
    // would otherwise have each file looked up once for every file before it in the window.
    if (m_lookedWrites != m_paths.writes()) {
        m_lookedWrites = m_paths.writes();
        m_lookedUpTo = 0;
    }
    // The current file first: queued behind the largest, it would wait for all of it.
    if (current >= m_lookedUpTo)
        start(current);
    // Small files are hashed further ahead, so a check of many seldom waits for a worker; the byte
    // bound keeps large files at kHashAhead.
    const qsizetype from = current + 1;
    qint64 bytes = 0;
    qsizetype i = from;
    for (; i < std::min<qsizetype>(from + kHashAheadSmall, entries.size()); ++i) {
        bytes += entries.at(i).fileSize;
        if (i >= from + kHashAhead && bytes > kHashAheadBytes)
            break;
        if (i >= m_lookedUpTo)
            start(i);
    }
    m_lookedUpTo = std::max(m_lookedUpTo, i);
    if (!m_largestStarted) {
        m_largestStarted = true;
        const auto largest
            = std::max_element(entries.cbegin() + current, entries.cend(),
                               [](const FileEntry &a, const FileEntry &b) { return a.fileSize < b.fileSize; });
        start(largest - entries.cbegin());
    }
}

void DigestsAhead::startBatches(const QList<FileEntry> &entries, qsizetype current)
{
    while (!m_batches.empty() && m_batches.front()->first + qsizetype(m_batches.front()->items.size()) <= current)
        m_batches.pop_front();
    // What was found before a write is not trusted after it: the batches start again here.
    if (!m_batches.empty() && m_batches.back()->writes != m_paths.writes()) {
        m_batches.clear();
        m_batchedUpTo = current;
    }
    m_batchedUpTo = std::max(m_batchedUpTo, current);
    while (qsizetype(m_batches.size()) < kBatchesAhead && m_batchedUpTo < entries.size()) {
        auto batch = std::make_shared<CheckBatch>();
        batch->first = m_batchedUpTo;
        batch->writes = m_paths.writes();
        const qsizetype end = std::min<qsizetype>(entries.size(), batch->first + kBatchFiles);
        batch->items.resize(std::size_t(end - batch->first));
        bool any = false;
        for (qsizetype i = batch->first; i < end; ++i) {
            const FileEntry &entry = entries.at(i);
            // Large files, archives, names that are paths and files already hashing take the
            // per-file way; so do entries that are no file name (their turn refuses them).
            if (entry.fileSize > kBatchFileBytes || entry.isArchive() || !WorkDirPaths::isPlainName(entry.name)
                || m_started.contains(i))
                continue;
            const std::optional<QString> &folder = m_paths.resolveFolder(entry.path);
            if (!folder)
                continue;
            CheckBatch::Item &item = batch->items[std::size_t(i - batch->first)];
            item.folder = *folder;
            item.name = entry.name;
            if (entry.sha256)
                item.sha256 = *entry.sha256;
            item.listedSize = entry.fileSize;
            any = true;
        }
        m_batchedUpTo = end;
        if (!any)
            continue;
        batch->done = runOnWorkers([batch, fs = WorkDirFs(m_paths.root()), cancel = m_cancel, stop = m_stop] {
            checkBatch(*batch, fs, cancel.get(), stop.get());
        });
        m_batches.push_back(std::move(batch));
    }
}

const DigestsAhead::CheckBatch *DigestsAhead::batchOf(qsizetype index) const
{
    for (const std::shared_ptr<CheckBatch> &batch : m_batches) {
        if (index < batch->first || index >= batch->first + qsizetype(batch->items.size()))
            continue;
        if (batch->writes != m_paths.writes() || batch->items[std::size_t(index - batch->first)].folder.isNull())
            return nullptr;
        return batch.get();
    }
    return nullptr;
}

std::shared_ptr<const DigestsAhead::CheckBatch> DigestsAhead::heldBatchOf(qsizetype index) const
{
    const CheckBatch *batch = batchOf(index);
    if (!batch)
        return nullptr;
    for (const std::shared_ptr<CheckBatch> &held : m_batches) {
        if (held.get() == batch)
            return held;
    }
    return nullptr;
}

QFuture<void> DigestsAhead::batchCheck(qsizetype index) const
{
    const CheckBatch *batch = batchOf(index);
    return batch ? batch->done : QFuture<void>();
}

std::optional<QString> DigestsAhead::checkedCurrent(const FileEntry &entry, qsizetype index)
{
    const CheckBatch *batch = batchOf(index);
    if (!batch || !batch->done.isFinished() || m_cancel->load())
        return std::nullopt;
    const CheckBatch::Item &item = batch->items[std::size_t(index - batch->first)];
    if (!item.current || item.name != entry.name)
        return std::nullopt;
    return item.folder + u'/' + item.name;
}

QCoro::Task<std::optional<QString>> DigestsAhead::currentDigest(const FileEntry &entry, const ResolvedFile &file,
                                                                qsizetype index, QString *computed)
{
    // A folder or a link where a file belongs is never current.
    if (!file.isRegularFile() || file.size != entry.fileSize)
        co_return std::nullopt;
    if (!needsDigest(entry, file))
        co_return QString();
    // A digest its batch took is used as one started ahead would be.
    if (std::shared_ptr<const CheckBatch> batch = heldBatchOf(index)) {
        QFuture<void> checked = batch->done;
        co_await checked;
        if (m_cancel->load())
            throw RunFailure::cancelled();
        const CheckBatch::Item &item = batch->items[std::size_t(index - batch->first)];
        if (item.hashed && batch->writes == m_paths.writes()) {
            const QString digest = entry.sha256 && item.current ? *entry.sha256 : hexText(item.digest);
            if (computed)
                *computed = digest;
            if (entry.sha256 && !item.current)
                co_return std::nullopt;
            co_return digest;
        }
    }
    const QString filePath = file.path;
    const Started started = m_started.take(index);
    Hashing hashing = started.path == filePath && started.writes == m_paths.writes()
        ? started.hashing
        : startHashing(filePath, m_cancel, m_stop);
    const expected<FileDigest, QString> digest = co_await hashing;
    if (m_cancel->load())
        throw RunFailure::cancelled();
    if (!digest)
        throw RunFailure(fileSystemFailure(QStringLiteral("Cannot read file"), filePath, digest.error()));
    if (computed)
        *computed = digest->sha256;
    if (entry.sha256 && digest->sha256 != *entry.sha256)
        co_return std::nullopt;
    co_return digest->sha256;
}

} // namespace korvane
