// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <utility>

#include <sys/stat.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"
#include "engine/base/unique_fd.h"

namespace korvane {

/// Modes of what the updater creates: what an ordinary copy of the release gets, readable by all and
/// written only by the owner. Executable bits are chmod's job afterwards.
inline constexpr mode_t kOwnFileMode = 0644;
inline constexpr mode_t kOwnFolderMode = 0755;

/// Every change inside the work directory goes through here. Paths are the absolute ones the
/// resolution below the work directory gave; each operation opens the folders on the way one by one
/// from the work directory's own descriptor, never following a link (O_NOFOLLOW | O_DIRECTORY),
/// and acts on the last name relative to its folder. A folder swapped for a link at any moment
/// makes the operation fail (ELOOP or ENOTDIR) instead of leading it out. Failures are errno values,
/// for the caller's own text. Stateless and cheap to copy: usable from any thread.
class FolderStep;

/// Whether `path` is absolute and already as QDir::cleanPath() gives it: no empty, "." or ".."
/// name and no "/" at the end. The resolved paths of a release are, and cleaning each again cost
/// more than the system calls of its step.
bool isCleanAbsolutePath(QStringView path);

/// Which file a name held at one moment: another file put in its place, or this one written again
/// (its change time moves), no longer matches.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 changedNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

FileIdentity fileIdentity(const struct stat &info);

class WorkDirFs final
{
public:
    explicit WorkDirFs(const QString &root);

    const QString &root() const { return m_root; }

    /// The folder at `path` (the work directory itself included).
    expected<UniqueFd, int> openFolder(const QString &path) const;
    /// The file at `path`, opened with `flags` | O_NOFOLLOW | O_CLOEXEC.
    expected<UniqueFd, int> openFile(const QString &path, int flags, mode_t mode = kOwnFileMode) const;
    /// What is at `path`, links not followed; nothing when nothing is there or the way is refused.
    std::optional<struct stat> lstat(const QString &path) const;
    /// lstat() that tells a refused way (ELOOP, ENOTDIR, …) from nothing there (no value, no error).
    expected<std::optional<struct stat>, int> find(const QString &path) const;

    expected<void, int> makeFolder(const QString &path, mode_t mode = kOwnFolderMode) const;
    /// Makes `path` and every folder on the way that is missing.
    expected<void, int> makeFolders(const QString &path) const;
    /// Removes a file or a link (never what it leads to); nothing there is no failure.
    expected<void, int> removeFile(const QString &path) const;
    /// Removes an empty folder.
    expected<void, int> removeFolder(const QString &path) const;
    /// Removes whatever is at `path`, a folder with all it holds; links are removed, never entered.
    expected<void, int> removeAll(const QString &path) const;
    expected<void, int> rename(const QString &from, const QString &to) const;
    /// Swaps two names in one step; ENOTSUP where the system cannot (the caller takes two steps).
    expected<void, int> exchange(const QString &a, const QString &b) const;
    /// Names in the folder at `path`, without "." and "..".
    expected<QStringList, int> list(const QString &path) const;
    void syncFolder(const QString &path) const;

    /// Whether writeOwnFile() puts the new file on disk before the rename.
    enum class Durability {
        Synced,
        /// For a file that only describes another one that is never synced either (a part's resume
        /// record): after a power cut it is whole, missing or unreadable, and either of the last
        /// two only costs the resume.
        Unsynced,
    };
    /// Writes one of the updater's own files: a new file beside `path`, synced unless asked not
    /// to, then renamed over whatever is there. The system's reason when it fails.
    expected<void, QString> writeOwnFile(const QString &path, const QByteArray &data,
                                         Durability durability = Durability::Synced) const;
    /// writeOwnFile() of the bytes `source` makes, written piece by piece as they come.
    expected<void, QString> writeOwnFile(const QString &path, const ByteSource &source,
                                         Durability durability = Durability::Synced) const;

    /// The folder holding `path`, opened as openFolder() does, and the last name.
    struct Parent
    {
        UniqueFd folder;
        QByteArray name;
    };
    expected<Parent, int> openParent(const QString &path) const;
    /// openParent() for both names of a move.
    expected<std::pair<Parent, Parent>, int> openParents(const QString &a, const QString &b) const;
    /// The folder holding `path`, opened once for a step over several names in it.
    expected<FolderStep, int> openFolderOf(const QString &path) const;

private:
    /// The work directory's own descriptor, where every walk starts.
    expected<UniqueFd, int> openRoot() const;
    /// `path` as names below the root; nothing for a path elsewhere or with a "..".
    std::optional<QStringList> namesBelow(const QString &path) const;

    QString m_root;
};

/// One folder, opened as WorkDirFs::openFolder() does, for one step over several names in it: a
/// file, its part, its resume record and its staged name. The folders on the way are walked once
/// for the step instead of once for each call. Held for that step only, never across a wait: the
/// next step walks again, so a folder swapped for a link meanwhile fails it.
class FolderStep final
{
public:
    const QString &path() const { return m_path; }

    /// Each name is given as a path directly inside this folder; any other path fails with EXDEV.
    expected<std::optional<struct stat>, int> find(const QString &path) const;
    /// Removes a file or a link; nothing there is no failure.
    expected<void, int> removeFile(const QString &path) const;
    expected<void, int> rename(const QString &from, const QString &to) const;

private:
    friend class WorkDirFs;
    FolderStep(UniqueFd folder, QString path) : m_folder(std::move(folder)), m_path(std::move(path)) {}
    expected<QByteArray, int> nameOf(const QString &path) const;

    UniqueFd m_folder;
    QString m_path;
};

} // namespace korvane
