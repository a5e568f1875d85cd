// SPDX-License-Identifier: MIT
#include "engine/run/digests_ahead.h"

#include <algorithm>

#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/work_dir.h"

namespace korvane {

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
    const auto start = [&](qsizetype i) {
        if (m_started.contains(i))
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

QCoro::Task<std::optional<QString>> DigestsAhead::currentDigest(const FileEntry &entry, const ResolvedFile &file,
                                                                qsizetype index, QString *computed)
{
    // A folder or a link where a file belongs is never current.
    if (!file.isRegularFile() || file.size != entry.fileSize)
        co_return std::nullopt;
    if (!needsDigest(entry, file))
        co_return QString();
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
