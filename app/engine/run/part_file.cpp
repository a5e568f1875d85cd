// SPDX-License-Identifier: MIT
#include "engine/run/part_file.h"

#include <cerrno>

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include "engine/disk/resume_record.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {

bool keepsBrokenPart(const TransferFailure &failure, const QString &partPath, const QString &recordPath,
                     qint64 fileSize)
{
    if (failure.writeFailed || failure.end == TransferEnd::TooLarge || failure.end == TransferEnd::SizeMismatch)
        return false;
    // A part as long as the file holds nothing more to fetch: continuing it would only ask past its end.
    const QFileInfo part(partPath);
    return QFile::exists(recordPath) && part.size() > 0 && part.size() < fileSize;
}

void discardPart(const WorkDirFs &fs, const QString &partPath, const QString &recordPath)
{
    // Both lie beside the file: the folders on the way are walked once for the two. A way that
    // cannot be walked has nothing of ours to remove.
    const expected<FolderStep, int> folder = fs.openFolderOf(partPath);
    if (!folder)
        return;
    (void)folder->removeFile(partPath);
    if (recordPath.isEmpty())
        return;
    if (const expected<void, int> removed = folder->removeFile(recordPath); !removed && removed.error() == EXDEV)
        (void)fs.removeFile(recordPath); // kept elsewhere: walked on its own
}

std::optional<DownloadResume> resumableOffset(const FileEntry &entry, const QString &partPath,
                                              const QString &recordPath)
{
    const std::optional<ResumeRecord> record = readResumeRecord(recordPath);
    const QFileInfo part(partPath);
    if (!record || !part.isFile() || part.isSymLink())
        return std::nullopt;
    const bool sameEntry = record->url == entry.url && record->fileSize == entry.fileSize
        && record->sha256 == entry.sha256.value_or(QString());
    // Without a digest only a strong ETag vouches that the part and the rest are one file.
    const bool vouched = entry.sha256 || record->hasStrongEtag();
    if (!sameEntry || !vouched || part.size() <= 0 || part.size() >= entry.fileSize)
        return std::nullopt;
    return DownloadResume{part.size(), record->validator()};
}

bool isClosedPart(const DownloadResult &result, const struct stat &info)
{
    return S_ISREG(info.st_mode) && qint64(info.st_size) == result.length
        && (!result.closed || fileIdentity(info) == *result.closed);
}

bool isIntactPart(const QString &partPath, const DownloadResult &result)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(partPath).constData(), &info) == 0 && isClosedPart(result, info);
}

} // namespace korvane
