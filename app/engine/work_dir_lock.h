// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <QString>

class QLockFile;

namespace korvane {

/// One update run per work directory: an exclusive lock file in it, recovered after a crash (the
/// owning process is gone). Within one process the lock is shared, so a program that took it at
/// start-up can run the update in the same process.
class WorkDirLock final
{
public:
    /// Takes the lock without waiting; nothing when another process holds it.
    static std::shared_ptr<WorkDirLock> tryAcquire(const QString &workDir);
    ~WorkDirLock();

private:
    explicit WorkDirLock(std::unique_ptr<QLockFile> file);
    std::unique_ptr<QLockFile> m_file;
};

} // namespace korvane
