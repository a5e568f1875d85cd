// SPDX-License-Identifier: MIT
#include "generator/release_patches.h"

#include <algorithm>
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include "engine/base/sha256.h"
#include "engine/disk/zstd_patch.h"
#include "engine/release/manifest.h"
#include "generator/run_generator.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
// liesInside compares resolved paths with this case rule.
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive; // as the platform's volumes compare by default
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

QString folder(const char16_t *name)
{
    return QString::fromUtf16(name);
}

QString errorText(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

bool isHexDigest(QStringView text)
{
    // Exactly 64 lowercase hex digits; uppercase digits make the name a stranger's.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

/// What the patch folder or its staging folder holds.
struct PatchFolder
{
    // Absent means nothing is at the path. Own means a real folder holding only patch-named
    // regular files, not counting `passOver`. Foreign covers everything else, including
    // unreadable, linked or non-folder entries.
    enum class Kind {
        Absent,
        Own,
        Foreign
    };
    Kind kind = Kind::Absent;
    QString name; // relative to the release
    QStringList files; // the generator's patch files, relative to the release
    QStringList strangers; // what the generator did not write, relative to the release
    QString why; // the folder itself is not one the generator made
};

PatchFolder inspect(const QString &root, const char16_t *name, const QStringList &passOver)
{
    PatchFolder found;
    found.name = folder(name);
    const fs::path path(QFile::encodeName(QDir(root).filePath(found.name)).toStdString());
    std::error_code ec;
    // symlink_status does not follow a link, so a linked patch folder is seen as a link. The
    // not-found type is tested before `ec`, so a missing path counts as Absent whatever `ec`
    // holds.
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found)
        return found;
    found.kind = PatchFolder::Kind::Foreign;
    if (ec) {
        found.why = QStringLiteral("cannot be read: ") + errorText(ec);
        return found;
    }
    if (type == fs::file_type::symlink) {
        found.why = QStringLiteral("is a link, and the generator never removes or writes through one");
        return found;
    }
    if (type != fs::file_type::directory) {
        found.why = QStringLiteral("is not a folder");
        return found;
    }
    // The listing is flat: subfolders are not entered but recorded as strangers with a trailing
    // "/". The first error from either the iterator or an entry's status ends the loop and makes
    // the folder Foreign.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const QString entry = QFile::decodeName(QByteArray::fromStdString(it->path().filename().native()));
        const QString relative = found.name + u'/' + entry;
        // Skipped entries count neither as the generator's files nor as strangers.
        if (passOver.contains(relative))
            continue;
        const fs::file_type entryType = it->symlink_status(ec).type();
        if (ec)
            break;
        // A patch-named link or subfolder is still a stranger.
        if (entryType == fs::file_type::regular && isPatchFileName(entry))
            found.files.append(relative);
        else
            found.strangers.append(entryType == fs::file_type::directory ? relative + u'/' : relative);
    }
    if (ec) {
        found.why = QStringLiteral("cannot be listed: ") + errorText(ec);
        return found;
    }
    // An empty folder is Own with no files.
    if (found.strangers.isEmpty())
        found.kind = PatchFolder::Kind::Own;
    return found;
}

// Either the folder's own problem is named, or at most five of its strangers, sorted. For example,
// seven strangers give the first five followed by " and 2 more".
QString refusal(const PatchFolder &found)
{
    const QString remedy = QStringLiteral("; --previous replaces that folder with its patches: ");
    if (!found.why.isEmpty())
        return QStringLiteral("'%1' %2%3move it out of the release or leave out --previous")
            .arg(found.name, found.why, remedy);
    constexpr qsizetype kNamed = 5;
    QStringList strangers = found.strangers;
    strangers.sort();
    QString named = strangers.mid(0, kNamed).join(QStringLiteral(", "));
    if (strangers.size() > kNamed)
        named += QStringLiteral(" and %1 more").arg(strangers.size() - kNamed);
    return QStringLiteral("the folder '%1' holds files the generator did not write (%2)%3move them out of it or "
                          "leave out --previous")
        .arg(found.name, named, remedy);
}

/// Removes a folder of the generator's own patch files; anything else in it stops the removal
/// before a file is touched.
expected<void, QString> removeOwnFolder(const QString &root, const char16_t *name)
{
    // Without a pass-over list, a manifest or signature kept in this folder makes it Foreign, so
    // it is never deleted.
    const PatchFolder found = inspect(root, name, {});
    if (found.kind == PatchFolder::Kind::Absent)
        return {};
    if (found.kind == PatchFolder::Kind::Foreign)
        return unexpected(refusal(found));
    const QDir rootDir(root);
    // The file list is fixed at inspection; a file that appears afterwards makes rmdir fail rather
    // than being deleted.
    for (const QString &file : found.files) {
        if (!QFile::remove(rootDir.filePath(file)))
            return unexpected(QStringLiteral("cannot remove '%1'").arg(file));
    }
    if (!rootDir.rmdir(found.name))
        return unexpected(QStringLiteral("cannot remove the folder '%1'").arg(found.name));
    return {};
}

/// The path with its longest existing beginning resolved (links, "." and ".."), the rest as written.
QString resolved(const QString &path)
{
    // This walks up one component at a time until a prefix canonicalises. Example: with "/rel"
    // existing but "/rel/patches" missing, "/rel/patches/a.json" resolves to the canonical "/rel"
    // plus "/patches/a.json".
    const QString clean = QDir::cleanPath(path);
    QString existing = clean;
    while (!existing.isEmpty()) {
        const QString real = QFileInfo(existing).canonicalFilePath();
        if (!real.isEmpty())
            return real + clean.mid(existing.size());
        const qsizetype slash = existing.lastIndexOf(u'/');
        // The walk stops at a first-component slash or a relative path with none, and returns the
        // cleaned path unresolved.
        if (slash <= 0)
            break;
        existing.truncate(slash);
    }
    return clean;
}

bool liesInside(const QString &root, const QString &path, const QString &folderName)
{
    const QString target = resolved(QDir(root).absoluteFilePath(path));
    const QString container = resolved(QDir(root).filePath(folderName));
    // Requiring the "/" keeps "patches2/x" from counting as inside "patches".
    return target.compare(container, kPathCase) == 0 || target.startsWith(container + u'/', kPathCase);
}

/// Both files are read through mappings: a 150 MB runtime and its predecessor cost no heap.
class MappedFile final
{
public:
    explicit MappedFile(const QString &path) : m_file(path) {}
    // The returned view points into the mapping owned by m_file, so it must not outlive this
    // object. An empty file gets an empty view and no mapping.
    expected<QByteArrayView, QString> open()
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return unexpected(m_file.errorString());
        if (m_file.size() == 0)
            return QByteArrayView();
        const uchar *data = m_file.map(0, m_file.size());
        if (!data)
            return unexpected(m_file.errorString());
        return QByteArrayView(reinterpret_cast<const char *>(data), m_file.size());
    }

private:
    QFile m_file;
};

QString shortDigest(const QString &digest)
{
    return digest.left(12);
}

// Gives a percentage with one decimal: 2,500,000 of 10,000,000 yields "25.0".
QString share(qint64 part, qint64 whole)
{
    return QString::number(double(part) * 100.0 / double(whole), 'f', 1);
}

class PatchMaker final
{
public:
    // The report function is held by reference, so the caller's callable must outlive the maker;
    // makeReleasePatches keeps it for the maker's whole life.
    PatchMaker(const QString &root, const QString &baseUrl, const std::function<void(const QString &)> &report)
        : m_root(root), m_staging(QDir(root).filePath(folder(kPatchStagingFolder))), m_baseUrl(baseUrl),
          m_report(report)
    {}

    // A staging folder left by an interrupted run is removed only when it holds nothing but patch
    // files, and then created afresh and empty.
    expected<void, QString> start()
    {
        if (const expected<void, QString> removed = removeOwnFolder(m_root, kPatchStagingFolder); !removed)
            return removed;
        if (!QDir(m_root).mkdir(folder(kPatchStagingFolder)))
            return unexpected(QStringLiteral("cannot create the folder '%1'").arg(m_staging));
        return {};
    }

    /// Offers the patch from `oldPath` (a file of an earlier release) to `entry`, making it first.
    expected<void, QString> offer(FileEntry &entry, const QString &oldPath, const QString &shownOld)
    {
        // Old digests are cached by path, so an old file offered to several entries is hashed
        // once.
        const expected<QString, QString> from = digestOf(oldPath, shownOld);
        if (!from)
            return unexpected(from.error());
        const QString &to = *entry.sha256;
        // If the old file already has the new bytes, there is nothing to patch.
        if (*from == to)
            return {};
        for (const PatchOffer &existing : entry.patches) {
            if (existing.from == *from)
                return {}; // the same old file in two releases: one patch
        }
        // The name is keyed by both digests. m_made therefore shares one patch file between
        // entries with the same old and new bytes, and remembers refusals so they are not
        // recomputed.
        const QString name = *from + u'-' + to;
        if (!m_made.contains(name)) {
            const expected<qint64, QString> made = make(entry, oldPath, shownOld, *from, name);
            if (!made)
                return unexpected(made.error());
            m_made.insert(name, *made);
        }
        const qint64 size = m_made.value(name);
        // A cached size of 0 means the patch was left out: no offer is added. The URL has the form
        // BASE/patches/<from>-<to>.zst.
        if (size > 0)
            entry.patches.append(PatchOffer{
                *from, size, m_baseUrl + u'/' + folder(kPatchFolder) + u'/' + name + QStringLiteral(".zst")});
        return {};
    }

private:
    expected<QString, QString> digestOf(const QString &path, const QString &shown)
    {
        if (const auto known = m_digests.constFind(path); known != m_digests.cend())
            return *known;
        const expected<FileDigest, QString> digest = sha256File(path);
        if (!digest)
            return unexpected(QStringLiteral("cannot read '%1': %2").arg(shown, digest.error()));
        m_digests.insert(path, digest->sha256);
        return digest->sha256;
    }

    /// The patch's size, or 0 when it is not worth offering.
    expected<qint64, QString> make(const FileEntry &entry, const QString &oldPath, const QString &shownOld,
                                   const QString &from, const QString &name)
    {
        const QString relative = entry.relativePath();
        MappedFile oldFile(oldPath);
        const expected<QByteArrayView, QString> reference = oldFile.open();
        if (!reference)
            return unexpected(QStringLiteral("cannot read '%1': %2").arg(shownOld, reference.error()));
        MappedFile newFile(QDir(m_root).filePath(relative));
        const expected<QByteArrayView, QString> target = newFile.open();
        if (!target)
            return unexpected(QStringLiteral("cannot read '%1': %2").arg(relative, target.error()));
        // The size is checked against the size hashed during the scan, to catch a file rewritten
        // in between.
        if (target->size() != entry.fileSize)
            return unexpected(QStringLiteral("'%1' changed while the release was read").arg(relative));
        // A patch must be clearly smaller than the file: below half of it.
        const qint64 limit = (entry.fileSize - 1) / 2;
        const expected<std::optional<QByteArray>, QString> patch
            = makePatch(*reference, *target, limit, patchLevelFor(entry.fileSize));
        if (!patch)
            return unexpected(QStringLiteral("cannot make the patch for '%1': %2").arg(relative, patch.error()));
        const QString arrow = QStringLiteral("  PATCH ") + relative + QStringLiteral("  ") + shortDigest(from)
            + QStringLiteral(" → ") + shortDigest(*entry.sha256);
        // An empty result means the patch exceeded the limit; 0 is cached for its name.
        if (!*patch) {
            m_report(arrow + QStringLiteral("  (left out: not smaller than half of the file)"));
            return qint64(0);
        }
        const QString path = m_staging + u'/' + name + QStringLiteral(".zst");
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves
        // no partial .zst in staging.
        if (!file.open(QIODevice::WriteOnly) || file.write(**patch) != (*patch)->size() || !file.commit())
            return unexpected(QStringLiteral("cannot write '%1': %2").arg(path, file.errorString()));
        m_report(arrow + QStringLiteral("  (") + formatSize((*patch)->size()) + QStringLiteral(", ")
                 + share((*patch)->size(), entry.fileSize) + QStringLiteral(" % of the file)"));
        return (*patch)->size();
    }

    QString m_root;
    QString m_staging;
    QString m_baseUrl;
    const std::function<void(const QString &)> &m_report;
    QHash<QString, QString> m_digests; // old file path → digest
    QHash<QString, qint64> m_made; // "<from>-<to>" → patch size, 0 when left out
};

} // namespace

bool isPatchFileName(const QString &name)
{
    constexpr qsizetype kDigest = 64;
    const QString suffix = QStringLiteral(".zst");
    // The length is 64 + 1 + 64 + 4 = 133, with the "-" at index 64.
    return name.size() == 2 * kDigest + 1 + suffix.size() && name.at(kDigest) == u'-' && name.endsWith(suffix)
        && isHexDigest(QStringView(name).left(kDigest)) && isHexDigest(QStringView(name).mid(kDigest + 1, kDigest));
}

expected<QSet<QString>, QString> ownPatchFiles(const QString &root, const QString &outputPath,
                                               const QStringList &passOver, bool replacing)
{
    QSet<QString> own;
    // Both the published folder and the staging folder are checked, so leftovers from an
    // interrupted run are never listed as release files.
    for (const char16_t *name : {kPatchFolder, kPatchStagingFolder}) {
        // The manifest would go with the folder it is written into.
        if (replacing && liesInside(root, outputPath, folder(name)))
            return unexpected(QStringLiteral("the output '%1' lies inside the folder '%2', which --previous replaces "
                                             "with its patches; write the manifest elsewhere")
                                  .arg(outputPath, folder(name)));
        const PatchFolder found = inspect(root, name, passOver);
        // Without `replacing`, a Foreign folder is accepted here; its contents are then scanned
        // like any other files.
        if (found.kind == PatchFolder::Kind::Own)
            own.unite(QSet<QString>(found.files.cbegin(), found.files.cend()));
        else if (found.kind == PatchFolder::Kind::Foreign && replacing)
            return unexpected(refusal(found));
    }
    return own;
}

expected<void, QString> checkPreviousReleases(const QString &root, const QStringList &previous)
{
    for (const QString &shown : previous) {
        // Relative release paths are taken from the release root; absolute ones stay as given.
        const QFileInfo info(QDir(root).absoluteFilePath(shown));
        if (!info.exists())
            return unexpected(QStringLiteral("the previous release '%1' does not exist").arg(shown));
        if (!info.isDir())
            return unexpected(QStringLiteral("the previous release '%1' is not a folder").arg(shown));
        // A folder must be executable as well as readable before its files can be opened.
        if (!info.isReadable() || !info.isExecutable())
            return unexpected(QStringLiteral("cannot read the previous release '%1'").arg(shown));
    }
    return {};
}

expected<void, QString> makeReleasePatches(const QString &root, const QStringList &previous, const QString &baseUrl,
                                           OsFiles &os, const std::function<void(const QString &)> &report)
{
    PatchMaker maker(root, baseUrl, report);
    if (const expected<void, QString> started = maker.start(); !started)
        return started;
    for (FileEntry &entry : os.fileList) {
        // Entries without a digest, or smaller than the minimum, get no patches.
        if (!entry.sha256 || entry.fileSize < kMinPatchedFileSize)
            continue;
        const QString relative = entry.relativePath();
        for (const QString &release : previous) {
            // Only the same relative path in each earlier release is tried; a missing path or one
            // that is not a regular file there is skipped.
            const QString oldPath = QDir(QDir(root).absoluteFilePath(release)).filePath(relative);
            if (!QFileInfo(oldPath).isFile())
                continue;
            const expected<void, QString> offered = maker.offer(entry, oldPath, QDir(release).filePath(relative));
            if (!offered) {
                // Offers already appended to entries stay in memory, but the staging folder is
                // removed so no half-made set remains on disk.
                discardReleasePatches(root);
                return offered;
            }
        }
    }
    return {};
}

expected<void, QString> publishReleasePatches(const QString &root)
{
    // Checked again: the folder may have changed while the patches were made.
    if (const expected<void, QString> removed = removeOwnFolder(root, kPatchFolder); !removed)
        return removed;
    const QDir rootDir(root);
    const QString staging = rootDir.filePath(folder(kPatchStagingFolder));
    // An empty set of patches leaves no folder behind.
    if (QDir(staging).isEmpty())
        return removeOwnFolder(root, kPatchStagingFolder);
    const QString published = rootDir.filePath(folder(kPatchFolder));
    // Between the removal above and this rename, the release has no patch folder.
    if (!QDir().rename(staging, published))
        return unexpected(QStringLiteral("cannot move the folder '%1' to '%2'").arg(staging, published));
    return {};
}

void discardReleasePatches(const QString &root)
{
    // Best effort after another failure, which is the one reported.
    static_cast<void>(removeOwnFolder(root, kPatchStagingFolder));
}

} // namespace korvane
