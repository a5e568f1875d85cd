// SPDX-License-Identifier: MIT
#include "generator/release_patches.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include "engine/manifest.h"
#include "engine/sha256.h"
#include "engine/zstd_patch.h"
#include "generator/run_generator.h"

namespace korvane {
namespace {

QString folder(const char16_t *name)
{
    return QString::fromUtf16(name);
}

/// Both files are read through mappings: a 150 MB runtime and its predecessor cost no heap.
class MappedFile final
{
public:
    explicit MappedFile(const QString &path) : m_file(path) {}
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

QString share(qint64 part, qint64 whole)
{
    return QString::number(double(part) * 100.0 / double(whole), 'f', 1);
}

class PatchMaker final
{
public:
    PatchMaker(const QString &root, const QString &baseUrl, const std::function<void(const QString &)> &report)
        : m_root(root), m_staging(QDir(root).filePath(folder(kPatchStagingFolder))), m_baseUrl(baseUrl),
          m_report(report)
    {}

    expected<void, QString> start()
    {
        discardReleasePatches(m_root);
        if (!QDir().mkpath(m_staging))
            return unexpected(QStringLiteral("cannot create the folder '%1'").arg(m_staging));
        return {};
    }

    /// Offers the patch from `oldPath` (a file of an earlier release) to `entry`, making it first.
    expected<void, QString> offer(FileEntry &entry, const QString &oldPath, const QString &shownOld)
    {
        const expected<QString, QString> from = digestOf(oldPath, shownOld);
        if (!from)
            return unexpected(from.error());
        const QString &to = *entry.sha256;
        if (*from == to)
            return {};
        for (const PatchOffer &existing : entry.patches) {
            if (existing.from == *from)
                return {}; // the same old file in two releases: one patch
        }
        const QString name = *from + u'-' + to;
        if (!m_made.contains(name)) {
            const expected<qint64, QString> made = make(entry, oldPath, shownOld, *from, name);
            if (!made)
                return unexpected(made.error());
            m_made.insert(name, *made);
        }
        const qint64 size = m_made.value(name);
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
        if (!*patch) {
            m_report(arrow + QStringLiteral("  (left out: not smaller than half of the file)"));
            return qint64(0);
        }
        const QString path = m_staging + u'/' + name + QStringLiteral(".zst");
        QSaveFile file(path);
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

bool isInPatchFolder(const QString &relativePath)
{
    for (const char16_t *name : {kPatchFolder, kPatchStagingFolder}) {
        if (relativePath.startsWith(folder(name) + u'/'))
            return true;
    }
    return false;
}

expected<void, QString> checkPreviousReleases(const QString &root, const QStringList &previous)
{
    for (const QString &shown : previous) {
        const QFileInfo info(QDir(root).absoluteFilePath(shown));
        if (!info.exists())
            return unexpected(QStringLiteral("the previous release '%1' does not exist").arg(shown));
        if (!info.isDir())
            return unexpected(QStringLiteral("the previous release '%1' is not a folder").arg(shown));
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
        if (!entry.sha256 || entry.fileSize < kMinPatchedFileSize)
            continue;
        const QString relative = entry.relativePath();
        for (const QString &release : previous) {
            const QString oldPath = QDir(QDir(root).absoluteFilePath(release)).filePath(relative);
            if (!QFileInfo(oldPath).isFile())
                continue;
            const expected<void, QString> offered = maker.offer(entry, oldPath, QDir(release).filePath(relative));
            if (!offered) {
                discardReleasePatches(root);
                return offered;
            }
        }
    }
    return {};
}

expected<void, QString> publishReleasePatches(const QString &root)
{
    const QDir rootDir(root);
    QDir published(rootDir.filePath(folder(kPatchFolder)));
    if (published.exists() && !published.removeRecursively())
        return unexpected(QStringLiteral("cannot replace the folder '%1'").arg(published.path()));
    const QString staging = rootDir.filePath(folder(kPatchStagingFolder));
    // An empty set of patches leaves no folder behind.
    if (QDir(staging).isEmpty())
        return QDir(staging).removeRecursively()
            ? expected<void, QString>()
            : unexpected(QStringLiteral("cannot remove the folder '%1'").arg(staging));
    if (!QDir().rename(staging, published.path()))
        return unexpected(QStringLiteral("cannot move the folder '%1' to '%2'").arg(staging, published.path()));
    return {};
}

void discardReleasePatches(const QString &root)
{
    QDir(QDir(root).filePath(folder(kPatchStagingFolder))).removeRecursively();
}

} // namespace korvane
