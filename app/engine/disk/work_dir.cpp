// SPDX-License-Identifier: MIT
#include "engine/disk/work_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {
namespace {

constexpr int kMaxLinks = 40; // as the kernel's own limit on link expansions

QString joined(const QString &root, const QStringList &parts)
{
    return parts.isEmpty() ? root : root + u'/' + parts.join(u'/');
}

/// Where a link's absolute target lies below root, as components; nothing when it is not below root.
std::optional<QStringList> insideComponents(const QString &root, const QString &target)
{
    const QString cleanTarget = QDir::cleanPath(target);
    for (const QString &base : {QDir::cleanPath(root), QFileInfo(root).canonicalFilePath()}) {
        if (base.isEmpty())
            continue;
        if (cleanTarget == base)
            return QStringList();
        if (cleanTarget.startsWith(base + u'/'))
            return cleanTarget.mid(base.size() + 1).split(u'/', Qt::SkipEmptyParts);
    }
    return std::nullopt;
}

} // namespace

QString partPathFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kPartSuffix);
}

QString resumeRecordPathFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kResumeSuffix);
}

QString patchPathFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kPatchSuffix);
}

QString stagedPathFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kStagedSuffix);
}

QString stagedTreeFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kTreeSuffix);
}

bool hasControlCharacter(const QString &value)
{
    return std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

PathFault pathFault(const QString &value)
{
    if (hasControlCharacter(value))
        return PathFault::ControlCharacter;
    if (value.startsWith(u'/') || value.startsWith(u'\\'))
        return PathFault::Absolute;
    // Checked for every entry of a release of 100,000: most hold no ".." at all.
    if (!value.contains(QStringLiteral("..")))
        return PathFault::None;
    QString unified = value;
    unified.replace(u'\\', u'/');
    return unified.split(u'/').contains(QStringLiteral("..")) ? PathFault::ParentSegment : PathFault::None;
}

bool namesNoFile(const QString &name)
{
    // Checked for every entry of a release of 100,000: the last segment is looked at in place.
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    const QStringView last = QStringView(name).mid(slash + 1);
    return last.isEmpty() || last == u".";
}

bool isReservedManifestPath(const QString &path, const QString &name)
{
    // Checked for every entry of a release of 100,000: most hold neither name anywhere. Neither
    // name holds a "/", so neither can span the path and the name.
    const QStringView log(WorkDirFiles::kLog);
    const QStringView markerText(WorkDirFiles::kMarker);
    const auto mentions = [&](const QString &part) {
        return part.contains(log, Qt::CaseInsensitive) || part.contains(markerText, Qt::CaseInsensitive);
    };
    if (!mentions(path) && !mentions(name))
        return false;
    const QString relative = path.isEmpty() ? name : path + u'/' + name;
    const QString marker = QString::fromUtf16(WorkDirFiles::kMarker);
    QStringList segments;
    for (const QString &segment : relative.split(u'/', Qt::SkipEmptyParts)) {
        if (segment != u".")
            segments.append(segment);
    }
    // Case does not count: on a case-insensitive volume (the macOS default) Updater.log is the log.
    if (segments.size() == 1
        && segments.front().compare(QString::fromUtf16(WorkDirFiles::kLog), Qt::CaseInsensitive) == 0)
        return true;
    return std::any_of(segments.cbegin(), segments.cend(),
                       [&marker](const QString &s) { return s.contains(marker, Qt::CaseInsensitive); });
}

bool lstatPath(const QString &path, struct stat *info)
{
    return ::lstat(QFile::encodeName(path).constData(), info) == 0;
}

QString readLink(const QString &path)
{
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer.data(), std::size_t(buffer.size()));
    return length < 0 ? QString() : QFile::decodeName(buffer.left(length));
}

std::optional<QString> resolveInside(const QString &root, const QString &relative)
{
    QStringList pending = relative.split(u'/', Qt::SkipEmptyParts);
    QStringList done;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == u".")
            continue;
        if (part == u"..") {
            if (done.isEmpty())
                return std::nullopt;
            done.removeLast();
            continue;
        }
        const QString candidate = joined(root, done) + u'/' + part;
        struct stat info
        {
        };
        if (!lstatPath(candidate, &info) || !S_ISLNK(info.st_mode)) {
            done.append(part);
            continue;
        }
        if (++links > kMaxLinks)
            return std::nullopt;
        const QString target = readLink(candidate);
        if (target.isEmpty())
            return std::nullopt;
        QStringList expanded;
        if (QDir::isAbsolutePath(target)) {
            const std::optional<QStringList> below = insideComponents(root, target);
            if (!below)
                return std::nullopt;
            done.clear();
            expanded = *below;
        } else {
            expanded = target.split(u'/', Qt::SkipEmptyParts);
        }
        pending = expanded + pending;
    }
    return joined(root, done);
}

QString leavesWorkDirText(const QString &path)
{
    return ownFailureText(
        QStringLiteral("Geçersiz dosya yolu: \"%1\" çalışma klasörünün dışına çıkan bir bağlantıdan geçiyor.")
            .arg(path));
}

expected<QString, Failure> makeFoldersInside(const QString &root, const QString &relative, QStringList *made)
{
    const QString shown = relative.isEmpty() ? root : root + u'/' + relative;
    const auto refused = [&shown](Failure::Kind kind) {
        return unexpected(Failure{.kind = kind,
                                  .message = kind == Failure::Kind::LeavesRoot
                                      ? leavesWorkDirText(shown)
                                      : fileSystemFailure(QStringLiteral("Creation failed"), shown)});
    };
    QString prefix;
    QString resolved = root;
    for (const QString &part : relative.split(u'/', Qt::SkipEmptyParts)) {
        prefix = prefix.isEmpty() ? part : prefix + u'/' + part;
        const std::optional<QString> inside = resolveInside(root, prefix);
        if (!inside)
            return refused(Failure::Kind::LeavesRoot);
        resolved = *inside;
        struct stat info
        {
        };
        if (!lstatPath(resolved, &info)) {
            // Made from the work directory's own descriptor: a folder on the way swapped for a link
            // since it was resolved is never followed.
            if (const expected<void, int> folder = WorkDirFs(root).makeFolder(resolved); folder) {
                if (made)
                    made->append(resolved);
            } else if (folder.error() == ELOOP) {
                return refused(Failure::Kind::LeavesRoot);
            } else if (folder.error() != EEXIST) {
                return refused(Failure::Kind::NotCreated);
            }
        } else if (!S_ISDIR(info.st_mode)) {
            return refused(Failure::Kind::NotCreated);
        }
    }
    return resolved;
}

WorkDirPaths::Folder &WorkDirPaths::folder(const QString &relative)
{
    auto it = m_folders.find(relative);
    if (it == m_folders.end())
        it = m_folders.insert(relative, Folder{.resolved = resolveInside(m_root, relative), .made = false});
    return *it;
}

std::optional<ResolvedFile> WorkDirPaths::resolveFile(const QString &folder, const QString &name)
{
    const auto found = [](const QString &path) {
        struct stat info
        {
        };
        ResolvedFile file{.path = path};
        if (lstatPath(path, &info)) {
            file.type = info.st_mode & S_IFMT;
            file.size = qint64(info.st_size);
        }
        return file;
    };
    const QString relative = folder.isEmpty() ? name : folder + u'/' + name;
    // Only a single plain name can be joined to its folder's resolution; anything else, and a link,
    // takes the whole walk.
    if (isPlainName(name)) {
        const std::optional<QString> &dir = this->folder(folder).resolved;
        if (!dir)
            return std::nullopt;
        ResolvedFile file = found(*dir + u'/' + name);
        if (!S_ISLNK(file.type))
            return file;
    }
    const std::optional<QString> path = resolveInside(m_root, relative);
    if (!path)
        return std::nullopt;
    return found(*path);
}

expected<QString, Failure> WorkDirPaths::makeFolders(const QString &relative)
{
    Folder &known = folder(relative);
    if (known.made && known.resolved)
        return *known.resolved;
    const expected<QString, Failure> made = makeFoldersInside(m_root, relative, &m_made);
    if (made) {
        known.resolved = *made;
        known.made = true;
    }
    return made;
}

void WorkDirPaths::removeEmptyMadeFolders()
{
    const WorkDirFs fs(m_root);
    for (auto it = m_made.crbegin(); it != m_made.crend(); ++it)
        (void)fs.removeFolder(*it); // fails, as it should, on a folder that holds anything
    m_made.clear();
    noteWrite();
}

expected<void, QString> writeOwnFile(const QString &path, const QByteArray &data)
{
    return WorkDirFs(QFileInfo(path).path()).writeOwnFile(path, data);
}

expected<void, QString> writeOwnFile(const QString &path, const ByteSource &source)
{
    return WorkDirFs(QFileInfo(path).path()).writeOwnFile(path, source);
}

std::optional<QByteArray> readOwnFile(const QString &path, qint64 maxBytes, struct stat *read)
{
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer, for ever.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (read)
        *read = info;
    QByteArray bytes(qsizetype(std::clamp<qint64>(info.st_size, 0, maxBytes)), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, std::size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break; // shrunk since fstat
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

void removeStaleStaging(const QString &workDir)
{
    const WorkDirFs fs(workDir);
    // What a switch replaced is kept only until the next start.
    for (const char16_t *kept : {WorkDirFiles::kAside, WorkDirFiles::kRolledBack})
        (void)fs.removeAll(workDir + u'/' + QString::fromUtf16(kept));
    const QString prefix = QString::fromUtf16(WorkDirFiles::kStagingPrefix);
    const QFileInfoList entries
        = QDir(workDir).entryInfoList({prefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        (void)fs.removeAll(entry.filePath());
}

namespace {

enum class Bookkeeping {
    None,
    Part, // a part file, resume record, downloaded patch, staged file or staged tree
    SaveLeftover, // the temporary file of an own file's save, left by a kill
};

/// `isFolder`: a folder, not a link to one.
Bookkeeping classify(const QString &name, bool isFolder)
{
    // Every bookkeeping name carries the marker: a release's own files are told apart at once.
    if (!name.contains(QString::fromUtf16(WorkDirFiles::kMarker)))
        return Bookkeeping::None;
    if (isFolder)
        return name.endsWith(QString::fromUtf16(WorkDirFiles::kTreeSuffix)) ? Bookkeeping::Part : Bookkeeping::None;
    const QString parts[]
        = {QString::fromUtf16(WorkDirFiles::kPartSuffix), QString::fromUtf16(WorkDirFiles::kResumeSuffix),
           QString::fromUtf16(WorkDirFiles::kPatchSuffix), QString::fromUtf16(WorkDirFiles::kStagedSuffix)};
    if (std::any_of(std::cbegin(parts), std::cend(parts), [&name](const QString &s) { return name.endsWith(s); }))
        return Bookkeeping::Part;
    // writeOwnFile's temporary name: the own file's name and six characters.
    static const QRegularExpression saved(QStringLiteral("^(.+)\\.[A-Za-z0-9]{6}$"));
    const QRegularExpressionMatch match = saved.match(name);
    if (!match.hasMatch())
        return Bookkeeping::None;
    const QString own = match.captured(1);
    const bool isOwn = own.endsWith(QString::fromUtf16(WorkDirFiles::kResumeSuffix))
        || own.endsWith(QString::fromUtf16(WorkDirFiles::kUnpackedSuffix))
        || own.endsWith(QString::fromUtf16(WorkDirFiles::kStagedSuffix))
        || own == QString::fromUtf16(WorkDirFiles::kInstalled) || own == QString::fromUtf16(WorkDirFiles::kSerial)
        || own == QString::fromUtf16(WorkDirFiles::kJournal) || own == QString::fromUtf16(WorkDirFiles::kRoot)
        || own == QString::fromUtf16(WorkDirFiles::kRefused);
    return isOwn ? Bookkeeping::SaveLeftover : Bookkeeping::None;
}

/// Whether the entry `entry` of the folder `folder` is a folder itself (a link to one is not).
bool isFolderEntry(int folder, const dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info
    {
    };
    return ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

/// Calls `found` with the path and kind of each piece of bookkeeping below the work directory
/// (links are not entered, nor the updater's own folders: replaced files, unpacking) until it
/// returns false. Each folder is listed through descriptors opened step by step from the work
/// directory's: one swapped for a link after its parent was listed is not entered.
template<typename Found> void forEachBookkeeping(const QString &workDir, Found found)
{
    const WorkDirFs fs(workDir);
    const QString marker = QString::fromUtf16(WorkDirFiles::kMarker);
    QStringList pending{fs.root()};
    while (!pending.isEmpty()) {
        const QString folder = pending.takeLast();
        expected<UniqueFd, int> opened = fs.openFolder(folder);
        DIR *const listing = opened ? ::fdopendir(opened->get()) : nullptr;
        if (!listing)
            continue;
        (void)opened->release(); // the listing owns it
        const auto closeListing = qScopeGuard([listing] { ::closedir(listing); });
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArrayView raw(entry->d_name);
            if (raw == "." || raw == "..")
                continue;
            const QString name = QFile::decodeName(entry->d_name);
            const bool isFolder = isFolderEntry(::dirfd(listing), entry);
            const Bookkeeping kind = classify(name, isFolder);
            if (kind != Bookkeeping::None) {
                if (!found(folder + u'/' + name, kind))
                    return;
            } else if (isFolder && !name.contains(marker)) {
                pending.append(folder + u'/' + name);
            }
        }
    }
}

} // namespace

bool hasPartFiles(const QString &workDir)
{
    bool any = false;
    forEachBookkeeping(workDir, [&any](const QString &, Bookkeeping kind) {
        any = kind == Bookkeeping::Part;
        return !any;
    });
    return any;
}

bool sweepAtStart(const QString &workDir)
{
    removeStaleStaging(workDir);
    const WorkDirFs fs(workDir);
    bool any = false;
    forEachBookkeeping(workDir, [&any, &fs](const QString &path, Bookkeeping kind) {
        if (kind == Bookkeeping::SaveLeftover)
            (void)fs.removeFile(path);
        else
            any = true;
        return true;
    });
    return any;
}

void removePartFiles(const QString &workDir)
{
    // Removed through the work directory's descriptors: a folder the walk listed may be a link by now.
    const WorkDirFs fs(workDir);
    forEachBookkeeping(workDir, [&fs](const QString &path, Bookkeeping) {
        (void)fs.removeAll(path);
        return true;
    });
}

} // namespace korvane
