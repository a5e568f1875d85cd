// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <sys/stat.h>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"
#include "engine/base/failure.h"

namespace korvane {

/// The updater's own files in the work directory. Manifest entries may not name them.
namespace WorkDirFiles {
inline constexpr char16_t kLog[] = u"updater.log";
inline constexpr char16_t kLock[] = u".korvane-updater.lock";
inline constexpr char16_t kStagingPrefix[] = u".korvane-staging-";
inline constexpr char16_t kPartSuffix[] = u".korvane-part";
inline constexpr char16_t kUnpackedSuffix[] = u".korvane-unpacked";
inline constexpr char16_t kSerial[] = u".korvane-serial";
inline constexpr char16_t kRoot[] = u".korvane-root.json";
inline constexpr char16_t kResumeSuffix[] = u".korvane-resume";
inline constexpr char16_t kPatchSuffix[] = u".korvane-patch";
inline constexpr char16_t kInstalled[] = u".korvane-installed.json";
inline constexpr char16_t kKeptManifest[] = u".korvane-manifest";
/// A file's result waiting for the switch, beside its destination.
inline constexpr char16_t kStagedSuffix[] = u".korvane-staged";
/// An archive's members waiting for the switch, beside the archive.
inline constexpr char16_t kTreeSuffix[] = u".korvane-tree";
/// The moves of a switch under way.
inline constexpr char16_t kJournal[] = u".korvane-switch.json";
/// What the last switch replaced.
inline constexpr char16_t kAside[] = u".korvane-previous";
/// What a rollback took out.
inline constexpr char16_t kRolledBack[] = u".korvane-rolled-back";
/// The manifest digest of a release that was switched in and failed to start.
inline constexpr char16_t kRefused[] = u".korvane-refused";
/// Every bookkeeping name carries this marker, so one test tells them from managed files.
inline constexpr char16_t kMarker[] = u".korvane-";
} // namespace WorkDirFiles

/// Where the bookkeeping of the file at `filePath` lies, beside it on the same file system: the
/// part a download writes and the record that lets it be continued, a patch being applied, the
/// verified result waiting for the switch, and the tree an archive is unpacked into before it.
QString partPathFor(const QString &filePath);
QString resumeRecordPathFor(const QString &filePath);
QString patchPathFor(const QString &filePath);
QString stagedPathFor(const QString &filePath);
QString stagedTreeFor(const QString &filePath);

/// True when a manifest name or path would land on one of the updater's own files.
bool isReservedManifestPath(const QString &path, const QString &name);

/// True when the text holds NUL or another control character.
bool hasControlCharacter(const QString &value);

/// lstat(2) by Qt path: true, with `info` filled, when anything is there; a link is not followed.
bool lstatPath(const QString &path, struct stat *info);

/// The target written in the link at `path`; empty when it is no link or cannot be read.
QString readLink(const QString &path);

/// What makes a relative path from outside (a manifest entry, an archive member) unsafe to join to
/// a folder, in the order it is checked.
enum class PathFault {
    None,
    ControlCharacter,
    Absolute, // starts with "/" or "\"
    ParentSegment, // a ".." segment, "/" or "\" separated
};
PathFault pathFault(const QString &value);

/// True when a manifest `name` or `path` has a control character, is absolute or has a ".." segment.
inline bool isUnsafeManifestPath(const QString &value)
{
    return pathFault(value) != PathFault::None;
}

/// True when a manifest `name` names its folder rather than a file in it: empty, ".", or ending in
/// a separator or a "." segment.
bool namesNoFile(const QString &name);

/// Resolves `relative` ("/"-separated) below `root`, following symbolic links only while they stay
/// inside it. Returns the resolved absolute path, or nothing when a link leads outside or loops, or
/// a ".." would climb above root. Components that do not exist are taken as they are.
std::optional<QString> resolveInside(const QString &root, const QString &relative);

/// The run's failure for a path that passes through a link leading out of the work directory.
QString leavesWorkDirText(const QString &path);

/// Creates the folders of `relative` below `root` one by one, never through a link that leads
/// outside. Returns the resolved folder; the folders it made are added to `made`. Refuses with
/// LeavesRoot or NotCreated, and the run's failure text for the folder.
expected<QString, Failure> makeFoldersInside(const QString &root, const QString &relative, QStringList *made = nullptr);

/// What lstat found at a resolved path; `type` is 0 when nothing is there.
struct ResolvedFile
{
    QString path;
    mode_t type = 0;
    qint64 size = 0;

    bool isRegularFile() const { return S_ISREG(type); }
};

/// Resolves listed files below one work directory as resolveInside() and makeFoldersInside() do,
/// each folder once: a release lists many files per folder. A write in the work directory may turn
/// a folder into a link, so every stretch of writing is marked with noteWrite() before it starts
/// and after it ends (WorkDirWriting does both).
class WorkDirPaths final
{
public:
    explicit WorkDirPaths(QString root) : m_root(std::move(root)) {}

    const QString &root() const { return m_root; }

    /// resolveInside(root, folder + "/" + name), with what is there.
    std::optional<ResolvedFile> resolveFile(const QString &folder, const QString &name);
    /// resolveInside(root, folder), remembered until the next write.
    const std::optional<QString> &resolveFolder(const QString &folder) { return this->folder(folder).resolved; }
    /// Whether resolveFile() joins `name` to its folder's resolution as it is (unless a link is there).
    static bool isPlainName(const QString &name)
    {
        return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/');
    }
    /// makeFoldersInside(root, folder).
    expected<QString, Failure> makeFolders(const QString &folder);

    /// Removes the folders makeFolders() made that are still empty, innermost first: a failed run
    /// leaves none for files it never placed.
    void removeEmptyMadeFolders();

    /// What was resolved before is not trusted from now on.
    void noteWrite()
    {
        ++m_writes;
        m_folders.clear();
    }
    /// How many times noteWrite() was called: what was computed under another count may be stale.
    quint64 writes() const { return m_writes; }

private:
    struct Folder
    {
        std::optional<QString> resolved;
        bool made = false; // it exists as a folder
    };

    Folder &folder(const QString &relative);

    QString m_root;
    QHash<QString, Folder> m_folders;
    QStringList m_made;
    quint64 m_writes = 0;
};

/// A stretch of writing in the work directory, noted at both ends.
class WorkDirWriting final
{
public:
    explicit WorkDirWriting(WorkDirPaths &paths) : m_paths(paths) { m_paths.noteWrite(); }
    ~WorkDirWriting() { m_paths.noteWrite(); }
    WorkDirWriting(const WorkDirWriting &) = delete;
    WorkDirWriting &operator=(const WorkDirWriting &) = delete;

private:
    WorkDirPaths &m_paths;
};

/// Writes one of the updater's own files: the bytes go to a new file beside `path`, which then
/// replaces whatever is at `path`. A link in its place is replaced, never written through. The
/// system's reason when it fails.
expected<void, QString> writeOwnFile(const QString &path, const QByteArray &data);
/// writeOwnFile() of the bytes `source` makes, written piece by piece as they come.
expected<void, QString> writeOwnFile(const QString &path, const ByteSource &source);

/// Reads one of the updater's own files: at most `maxBytes` from its start, and what `fstat` says of
/// the file read into `info` when given. Nothing when it is missing or unreadable, or when anything
/// but a regular file stands at `path`: a link is not followed, a named pipe never waited on.
std::optional<QByteArray> readOwnFile(const QString &path, qint64 maxBytes, struct stat *info = nullptr);

/// Removes what a killed run may have left that no run needs: unpacking folders in the work directory.
void removeStaleStaging(const QString &workDir);

/// Whether a download part file, resume record, downloaded patch, staged file or staged tree lies
/// below the work directory (links are not entered).
bool hasPartFiles(const QString &workDir);
/// The walk at the start of a run: removes unpacking folders and the temporary files of own saves
/// a killed run left; tells whether hasPartFiles() holds.
bool sweepAtStart(const QString &workDir);
/// Removes everything hasPartFiles() looks for, and save leftovers, below the work directory
/// (links are not entered).
void removePartFiles(const QString &workDir);

} // namespace korvane
