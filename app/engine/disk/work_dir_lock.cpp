// SPDX-License-Identifier: MIT
#include "engine/disk/work_dir_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include "engine/disk/work_dir.h"

namespace korvane {
namespace {

/// Whether the lock file names a process (QLockFile checks that one itself).
bool namesOwner(const QLockFile &file)
{
    qint64 pid = 0;
    QString host;
    QString application;
    return file.getLockInfo(&pid, &host, &application) && pid > 0;
}

QString failureText(const QLockFile &file, const QString &path)
{
    const QString why = file.error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                   : QStringLiteral("cannot be created");
    return QStringLiteral("%1 (%2)").arg(path, why);
}

} // namespace

WorkDirLockAttempt WorkDirLock::tryAcquire(const QString &workDir, const OwnerProbe &ownerAnswers)
{
    const QString path = QDir::cleanPath(workDir) + u'/' + QString::fromUtf16(WorkDirFiles::kLock);
    auto file = std::make_unique<QLockFile>(path);
    // A run may take long; only a lock whose process is gone is stale.
    file->setStaleLockTime(0);
    if (!file->tryLock(0)) {
        if (file->error() != QLockFile::LockFailedError)
            return unexpected(LockRefusal{LockRefusal::Kind::Unavailable, failureText(*file, path)});
        // A folder or a link in its place is nobody's lock, and is left as it is.
        const QFileInfo inPlace(path);
        if (inPlace.isSymLink() || (inPlace.exists() && !inPlace.isFile()))
            return unexpected(
                LockRefusal{LockRefusal::Kind::Unavailable, path + QStringLiteral(" (not a regular file)")});
        // An empty or garbled file (a power cut right after it was made) names nobody who could be
        // waited for. Removing it still fails while a live holder keeps its file lock.
        const bool ownerless = !namesOwner(*file) && !(ownerAnswers && ownerAnswers());
        if (ownerless)
            file->removeStaleLockFile();
        if (!ownerless || !file->tryLock(0))
            return unexpected(LockRefusal{LockRefusal::Kind::HeldElsewhere, QString()});
    }
    return std::shared_ptr<WorkDirLock>(new WorkDirLock(std::move(file)));
}

WorkDirLock::WorkDirLock(std::unique_ptr<QLockFile> file) : m_file(std::move(file)) {}

WorkDirLock::~WorkDirLock() = default;

} // namespace korvane
