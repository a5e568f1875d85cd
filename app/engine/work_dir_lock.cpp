// SPDX-License-Identifier: MIT
#include "engine/work_dir_lock.h"

#include <map>
#include <mutex>

#include <QDir>
#include <QLockFile>

#include "engine/work_dir.h"

namespace korvane {

std::shared_ptr<WorkDirLock> WorkDirLock::tryAcquire(const QString &workDir)
{
    static std::mutex mutex;
    // Weak pointers: an entry never keeps a lock alive, so the file is unlocked when the last
    // holder lets go, and an expired entry is simply overwritten by the next acquire.
    static std::map<QString, std::weak_ptr<WorkDirLock>> held;
    const std::lock_guard guard(mutex);
    const QString path = QDir::cleanPath(workDir) + u'/' + QString::fromUtf16(WorkDirFiles::kLock);
    if (auto existing = held[path].lock())
        return existing;
    auto file = std::make_unique<QLockFile>(path);
    // A run may take long; only a lock whose process is gone is stale.
    file->setStaleLockTime(0);
    // Zero timeout: this fails at once when another process holds a live lock.
    if (!file->tryLock(0))
        return nullptr;
    std::shared_ptr<WorkDirLock> lock(new WorkDirLock(std::move(file)));
    held[path] = lock;
    return lock;
}

WorkDirLock::WorkDirLock(std::unique_ptr<QLockFile> file) : m_file(std::move(file)) {}

WorkDirLock::~WorkDirLock() = default;

} // namespace korvane
