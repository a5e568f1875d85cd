// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "engine/base/expected.h"

class QLockFile;

namespace korvane {

/// Why the lock was not taken.
struct LockRefusal
{
    enum class Kind {
        HeldElsewhere, // a live updater holds it
        Unavailable // the lock file cannot be made (read-only or full folder, ...): run without it
    };
    Kind kind;
    QString reason; // for the log, when Unavailable
};

class WorkDirLock;

/// One attempt at the lock: held, or refused with why. The holder hands it on to the run rather
/// than taking the lock again.
using WorkDirLockAttempt = expected<std::shared_ptr<WorkDirLock>, LockRefusal>;

/// One update run per work directory: an exclusive lock file in it, recovered after a crash (the
/// owning process is gone). Taken once per process; a second attempt, in this process or another,
/// is refused while the first is held.
class WorkDirLock final
{
public:
    /// Answers whether a running updater of the work directory can be reached; asked only about a
    /// lock file whose owner cannot be read (empty or garbled).
    using OwnerProbe = std::function<bool()>;

    /// Takes the lock without waiting. A lock file that names no owner is taken over unless
    /// `ownerAnswers` says a running updater answers.
    static WorkDirLockAttempt tryAcquire(const QString &workDir, const OwnerProbe &ownerAnswers = {});
    ~WorkDirLock();

private:
    explicit WorkDirLock(std::unique_ptr<QLockFile> file);
    std::unique_ptr<QLockFile> m_file;
};

} // namespace korvane
