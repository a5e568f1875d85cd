// SPDX-License-Identifier: MIT
#include "engine/disk/work_dir_fs.h"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include "engine/base/system_error.h"

namespace korvane {
namespace {

// Every folder on a walk is opened with these flags: O_NOFOLLOW with O_DIRECTORY makes a link at
// that name fail the open (ELOOP or ENOTDIR) instead of being followed, and O_CLOEXEC keeps the
// descriptor out of started processes.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// True only for the "." and ".." entries a listing returns, so walks neither recurse into the
// folder itself nor climb to its parent.
bool isSpecialName(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Repeats `call` for as long as it fails with EINTR, so an interrupted system call is not reported
// as a failure; any other result, success or error, is returned at once with errno left as the
// call set it.
int retryOnInterrupt(const auto &call)
{
    int result = 0;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

/// Removes `name` in `folder` and, for a folder, all it holds, through descriptors only.
int removeAllAt(int folder, const char *name, int depth)
{
    // Deeper than any release goes; a bound keeps a crafted tree from exhausting descriptors.
    constexpr int kMaxDepth = 256;
    // Returns 0 or an errno value rather than throwing, so the recursion can hand the first
    // failure up unchanged.
    struct stat info
    {
    };
    // Looked at without following a link, so a link is unlinked as a file below and what it leads
    // to is never touched; a name already gone counts as removed.
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    // Checked only for folders, once the file case is done: a plain file at any depth is still
    // removed.
    if (depth > kMaxDepth)
        return ELOOP;
    const int inner = ::openat(folder, name, kFolderFlags);
    if (inner < 0)
        return errno;
    // On success the DIR takes over `inner` and closedir() closes it; only when fdopendir fails
    // must it be closed here.
    DIR *listing = ::fdopendir(inner); // owns `inner` from here
    if (!listing) {
        const int error = errno;
        ::close(inner);
        return error;
    }
    int failure = 0;
    while (const dirent *entry = ::readdir(listing)) {
        // After the first failure the loop keeps reading but removes nothing more, and that
        // failure is returned instead of removing the now non-empty folder.
        if (!isSpecialName(entry->d_name) && failure == 0)
            failure = removeAllAt(::dirfd(listing), entry->d_name, depth + 1);
    }
    ::closedir(listing);
    if (failure != 0)
        return failure;
    // Only reached once every member is gone, so AT_REMOVEDIR finds the folder empty unless
    // something was added meanwhile.
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Each call gives the own file's name, a dot and six letters drawn from the 62 in kLetters;
// "updater.log" becomes for example "updater.log.Ab3xQ9". The caller retries on a clash.
QByteArray temporaryName(const QByteArray &name)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The own file's name and six letters, as the start-of-run sweep knows save leftovers.
    QByteArray temporary = name + '.';
    for (int i = 0; i < 6; ++i)
        temporary += kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))];
    return temporary;
}

} // namespace

// Walks the path once and checks each name between slashes. "/a/b" passes; "/a/" fails on the
// empty last name, "/a/./b" on ".", "/a//b" on the empty name. "/" alone skips the loop and
// passes.
bool isCleanAbsolutePath(QStringView path)
{
    if (!path.startsWith(u'/'))
        return false;
    // One pass: every name after a "/" is there, and neither "." nor "..".
    qsizetype start = 1;
    for (qsizetype i = 1; i <= path.size() && path.size() > 1; ++i) {
        if (i < path.size() && path.at(i) != u'/')
            continue;
        const qsizetype length = i - start;
        // A name of length 1 that is ".", or of length 2 that is "..", is refused, as is an empty
        // one; longer names starting with a dot, such as ".korvane-tree", pass.
        if (length == 0 || (path.at(start) == u'.' && (length == 1 || (length == 2 && path.at(start + 1) == u'.'))))
            return false;
        start = i + 1;
    }
    return true;
}

namespace {

// Already-clean paths are returned as they are, so the common case costs no allocation; a relative
// path is taken against the process's current folder before cleaning.
QString absoluteClean(const QString &path)
{
    if (isCleanAbsolutePath(path))
        return path;
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

} // namespace

// Change time in nanoseconds: a ctime of 2 s and 5 ns gives 2000000005. The field holding it is
// named differently on macOS.
FileIdentity fileIdentity(const struct stat &info)
{
#if defined(Q_OS_MACOS)
    const struct timespec &changed = info.st_ctimespec;
#else
    const struct timespec &changed = info.st_ctim;
#endif
    return FileIdentity{quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
                        qint64(changed.tv_sec) * 1'000'000'000 + qint64(changed.tv_nsec)};
}

// The root is cleaned once here so namesBelow() can compare every path to it as plain text.
WorkDirFs::WorkDirFs(const QString &root) : m_root(absoluteClean(root)) {}

// Compares against the root followed by "/", so with root "/w" a path "/wx/a" is refused while
// "/w/x/a" gives {"x", "a"}; the root itself gives no names.
std::optional<QStringList> WorkDirFs::namesBelow(const QString &path) const
{
    const QString clean = absoluteClean(path);
    if (clean == m_root)
        return QStringList();
    const QString prefix = m_root.endsWith(u'/') ? m_root : m_root + u'/';
    if (!clean.startsWith(prefix))
        return std::nullopt;
    QStringList names = clean.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts);
    // A ".." that survives cleaning would climb above the root once the names are walked, so such
    // a path is refused as lying elsewhere.
    if (names.contains(QStringLiteral("..")))
        return std::nullopt;
    names.removeAll(QStringLiteral("."));
    return names;
}

expected<UniqueFd, int> WorkDirFs::openRoot() const
{
    // The work directory itself is the user's choice and may be reached through a link.
    UniqueFd root(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isValid())
        return unexpected(errno);
    return root;
}

// A path outside the root fails with EXDEV before anything is opened. Each step opens the next
// name relative to the previous descriptor and moves it into `folder`, which closes the one
// before.
expected<UniqueFd, int> WorkDirFs::openFolder(const QString &path) const
{
    const std::optional<QStringList> names = namesBelow(path);
    if (!names)
        return unexpected(EXDEV);
    expected<UniqueFd, int> opened = openRoot();
    if (!opened)
        return unexpected(opened.error());
    UniqueFd folder = std::move(*opened);
    for (const QString &name : *names) {
        UniqueFd next(::openat(folder.get(), QFile::encodeName(name).constData(), kFolderFlags));
        if (!next.isValid())
            return unexpected(errno);
        folder = std::move(next);
    }
    return folder;
}

expected<WorkDirFs::Parent, int> WorkDirFs::openParent(const QString &path) const
{
    const std::optional<QStringList> names = namesBelow(path);
    if (!names)
        return unexpected(EXDEV);
    // The root is refused with EINVAL because no folder inside the work directory holds it by
    // name.
    if (names->isEmpty())
        return unexpected(EINVAL); // the work directory has no name inside itself
    const QString clean = absoluteClean(path);
    const qsizetype slash = clean.lastIndexOf(u'/');
    // slash is 0 only when the parent is "/", which happens only when the root is "/"; otherwise
    // everything before the last slash is the folder.
    expected<UniqueFd, int> folder = openFolder(slash == 0 ? QStringLiteral("/") : clean.left(slash));
    if (!folder)
        return unexpected(folder.error());
    return Parent{std::move(*folder), QFile::encodeName(names->last())};
}

// The second parent is only opened when the first succeeded; the first failure is the one
// returned.
expected<std::pair<WorkDirFs::Parent, WorkDirFs::Parent>, int> WorkDirFs::openParents(const QString &a,
                                                                                      const QString &b) const
{
    expected<Parent, int> first = openParent(a);
    if (!first)
        return unexpected(first.error());
    expected<Parent, int> second = openParent(b);
    if (!second)
        return unexpected(second.error());
    return std::pair<Parent, Parent>(std::move(*first), std::move(*second));
}

expected<FolderStep, int> WorkDirFs::openFolderOf(const QString &path) const
{
    const std::optional<QStringList> names = namesBelow(path);
    if (!names)
        return unexpected(EXDEV);
    if (names->isEmpty())
        return unexpected(EINVAL);
    const QString clean = absoluteClean(path);
    const qsizetype slash = clean.lastIndexOf(u'/');
    const QString folderPath = slash == 0 ? QStringLiteral("/") : clean.left(slash);
    expected<UniqueFd, int> folder = openFolder(folderPath);
    if (!folder)
        return unexpected(folder.error());
    // The folder's path is kept beside its descriptor so that nameOf() can check that later paths
    // lie directly in it.
    return FolderStep(std::move(*folder), folderPath);
}

// Accepts only a path whose part before the last slash equals this folder's path exactly. With
// folder "/w/a", "/w/a/f" gives "f", while "/w/a/b/f" and "/w/a" itself fail with EXDEV.
expected<QByteArray, int> FolderStep::nameOf(const QString &path) const
{
    const QString clean = isCleanAbsolutePath(path) ? path : QDir::cleanPath(path);
    const qsizetype slash = clean.lastIndexOf(u'/');
    if (slash < 0 || QStringView(clean).left(slash == 0 ? 1 : slash) != m_path)
        return unexpected(EXDEV);
    const QStringView name = QStringView(clean).mid(slash + 1);
    if (name.isEmpty() || name == u"." || name == u"..")
        return unexpected(EXDEV);
    return QFile::encodeName(name.toString());
}

expected<std::optional<struct stat>, int> FolderStep::find(const QString &path) const
{
    const expected<QByteArray, int> name = nameOf(path);
    if (!name)
        return unexpected(name.error());
    struct stat info
    {
    };
    // A missing name is a value without a stat, not an error, so callers can tell "nothing there"
    // from a refused way.
    if (::fstatat(m_folder.get(), name->constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? expected<std::optional<struct stat>, int>(std::nullopt) : unexpected(errno);
    return std::optional<struct stat>(info);
}

expected<void, int> FolderStep::removeFile(const QString &path) const
{
    const expected<QByteArray, int> name = nameOf(path);
    if (!name)
        return unexpected(name.error());
    if (::unlinkat(m_folder.get(), name->constData(), 0) != 0 && errno != ENOENT)
        return unexpected(errno);
    return {};
}

expected<void, int> FolderStep::rename(const QString &from, const QString &to) const
{
    const expected<QByteArray, int> source = nameOf(from);
    if (!source)
        return unexpected(source.error());
    const expected<QByteArray, int> target = nameOf(to);
    if (!target)
        return unexpected(target.error());
    if (::renameat(m_folder.get(), source->constData(), m_folder.get(), target->constData()) != 0)
        return unexpected(errno);
    return {};
}

expected<UniqueFd, int> WorkDirFs::openFile(const QString &path, int flags, mode_t mode) const
{
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return unexpected(parent.error());
    // O_NOFOLLOW is added to whatever the caller asks for, so even with O_CREAT a link at the last
    // name makes the open fail with ELOOP.
    UniqueFd fd(retryOnInterrupt([&] {
        return ::openat(parent->folder.get(), parent->name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (!fd.isValid())
        return unexpected(errno);
    return fd;
}

std::optional<struct stat> WorkDirFs::lstat(const QString &path) const
{
    // Every error, a refused way included, folds into "nothing there"; callers that must tell them
    // apart use find().
    return find(path).value_or(std::nullopt);
}

expected<std::optional<struct stat>, int> WorkDirFs::find(const QString &path) const
{
    struct stat info
    {
    };
    const auto failed = [](int error) -> expected<std::optional<struct stat>, int>
    {
        if (error == ENOENT)
            return std::optional<struct stat>();
        return unexpected(error);
    };
    const std::optional<QStringList> names = namesBelow(path);
    // The root has no parent inside itself, so it is opened whole and examined with fstat; every
    // other path is looked up by its last name in its parent.
    if (names && names->isEmpty()) {
        const expected<UniqueFd, int> root = openFolder(path);
        if (!root)
            return failed(root.error());
        if (::fstat(root->get(), &info) != 0)
            return failed(errno);
        return info;
    }
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return failed(parent.error());
    if (::fstatat(parent->folder.get(), parent->name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno);
    return info;
}

expected<void, int> WorkDirFs::makeFolder(const QString &path, mode_t mode) const
{
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return unexpected(parent.error());
    if (::mkdirat(parent->folder.get(), parent->name.constData(), mode) != 0)
        return unexpected(errno);
    return {};
}

expected<void, int> WorkDirFs::makeFolders(const QString &path) const
{
    const std::optional<QStringList> names = namesBelow(path);
    if (!names)
        return unexpected(EXDEV);
    expected<UniqueFd, int> opened = openRoot();
    if (!opened)
        return unexpected(opened.error());
    UniqueFd folder = std::move(*opened);
    for (const QString &name : *names) {
        const QByteArray encoded = QFile::encodeName(name);
        // EEXIST is accepted so that existing folders are walked through; the open that follows
        // still refuses a link or a file standing at that name.
        if (::mkdirat(folder.get(), encoded.constData(), kOwnFolderMode) != 0 && errno != EEXIST)
            return unexpected(errno);
        UniqueFd next(::openat(folder.get(), encoded.constData(), kFolderFlags));
        if (!next.isValid())
            return unexpected(errno);
        folder = std::move(next);
    }
    return {};
}

expected<void, int> WorkDirFs::removeFile(const QString &path) const
{
    const expected<Parent, int> parent = openParent(path);
    // A folder missing on the way means the file cannot be there either, so this counts as
    // removed, as a missing last name does.
    if (!parent)
        return parent.error() == ENOENT ? expected<void, int>() : unexpected(parent.error());
    if (::unlinkat(parent->folder.get(), parent->name.constData(), 0) != 0 && errno != ENOENT)
        return unexpected(errno);
    return {};
}

expected<void, int> WorkDirFs::removeFolder(const QString &path) const
{
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return unexpected(parent.error());
    if (::unlinkat(parent->folder.get(), parent->name.constData(), AT_REMOVEDIR) != 0)
        return unexpected(errno);
    return {};
}

expected<void, int> WorkDirFs::removeAll(const QString &path) const
{
    // As with removeFile(), a missing folder on the way is no failure; removeFolder() keeps that
    // case as an error.
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return parent.error() == ENOENT ? expected<void, int>() : unexpected(parent.error());
    if (const int failure = removeAllAt(parent->folder.get(), parent->name.constData(), 0); failure != 0)
        return unexpected(failure);
    return {};
}

expected<void, int> WorkDirFs::rename(const QString &from, const QString &to) const
{
    const expected<std::pair<Parent, Parent>, int> parents = openParents(from, to);
    if (!parents)
        return unexpected(parents.error());
    const auto &[source, target] = *parents;
    // The two names may lie in different folders; each is taken relative to its own opened parent.
    if (::renameat(source.folder.get(), source.name.constData(), target.folder.get(), target.name.constData()) != 0)
        return unexpected(errno);
    return {};
}

expected<void, int> WorkDirFs::exchange(const QString &a, const QString &b) const
{
    const expected<std::pair<Parent, Parent>, int> parents = openParents(a, b);
    if (!parents)
        return unexpected(parents.error());
    const Parent *const first = &parents->first;
    const Parent *const second = &parents->second;
#if defined(Q_OS_LINUX) && defined(RENAME_EXCHANGE)
    // RENAME_EXCHANGE swaps both names in one step, so neither name is ever missing; both must
    // already exist.
    if (::renameat2(first->folder.get(), first->name.constData(), second->folder.get(), second->name.constData(),
                    RENAME_EXCHANGE)
        != 0)
        return unexpected(errno);
    return {};
#elif defined(Q_OS_MACOS) && defined(RENAME_SWAP)
    if (::renameatx_np(first->folder.get(), first->name.constData(), second->folder.get(), second->name.constData(),
                       RENAME_SWAP)
        != 0)
        return unexpected(errno);
    return {};
#else
    return unexpected(ENOTSUP);
#endif
}

expected<QStringList, int> WorkDirFs::list(const QString &path) const
{
    expected<UniqueFd, int> folder = openFolder(path);
    if (!folder)
        return unexpected(folder.error());
    // On success the DIR owns the descriptor, so the UniqueFd gives it up to keep it from being
    // closed twice; on failure the UniqueFd still closes it.
    DIR *listing = ::fdopendir(folder->get());
    if (!listing)
        return unexpected(errno);
    (void)folder->release();
    QStringList names;
    while (const dirent *entry = ::readdir(listing)) {
        if (!isSpecialName(entry->d_name))
            names.append(QFile::decodeName(entry->d_name));
    }
    ::closedir(listing);
    return names;
}

// An error opening or syncing the folder is not reported to the caller.
void WorkDirFs::syncFolder(const QString &path) const
{
    if (const expected<UniqueFd, int> folder = openFolder(path))
        ::fsync(folder->get());
}

expected<void, QString> WorkDirFs::writeOwnFile(const QString &path, const QByteArray &data,
                                                Durability durability) const
{
    // The whole array is handed to the sink in one piece.
    return writeOwnFile(
        path, [&data](const ByteSink &sink) { sink(data); }, durability);
}

expected<void, QString> WorkDirFs::writeOwnFile(const QString &path, const ByteSource &source,
                                                Durability durability) const
{
    const expected<Parent, int> parent = openParent(path);
    if (!parent)
        return unexpected(systemErrorText(parent.error()));
    const int folder = parent->folder.get();
    // Opened exclusively: a link planted under the temporary name is never followed either.
    constexpr int kTries = 100;
    QByteArray temporary;
    UniqueFd fd;
    for (int i = 0; i < kTries && !fd.isValid(); ++i) {
        // Created beside the destination in the same folder so the final rename stays within one
        // folder and replaces the name in one step.
        temporary = temporaryName(parent->name);
        fd = UniqueFd(
            ::openat(folder, temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnFileMode));
        // Only a clash with an existing name is worth another try; any other error ends the loop
        // and is returned.
        if (!fd.isValid() && errno != EEXIST)
            break;
    }
    if (!fd.isValid())
        return unexpected(systemErrorText(errno));
    ::fchmod(fd.get(), kOwnFileMode); // whatever the umask: the application reads what the updater writes
    // Every failure after creation removes the temporary file so no save leftover stays behind.
    const auto fail = [&](int error) {
        ::unlinkat(folder, temporary.constData(), 0);
        return unexpected(systemErrorText(error));
    };
    // Written as it is made; after a refused write the rest is passed over and the save fails.
    int writeError = 0;
    source([&](QByteArrayView piece) {
        // writeAll() gives a nonzero error; once set, later pieces are passed over and that first
        // error is returned.
        if (writeError == 0)
            writeError = writeAll(fd.get(), piece.data(), std::size_t(piece.size()));
    });
    if (writeError != 0)
        return fail(writeError);
    // On disk before the rename, so a power loss leaves the old file or the new one, never an empty one.
    if ((durability == Durability::Synced && ::fsync(fd.get()) != 0)
        || ::renameat(folder, temporary.constData(), folder, parent->name.constData()) != 0)
        return fail(errno);
    return {};
}

} // namespace korvane
