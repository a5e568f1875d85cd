// SPDX-License-Identifier: MIT
#include "engine/run/patch_route.h"

#include "engine/disk/work_dir_fs.h"
#include "engine/disk/zstd_patch.h"

namespace korvane {

std::optional<PatchOffer> choosePatch(const FileEntry &entry, const QString &localDigest)
{
    // Without a digest nothing proves that old bytes plus patch gave the right file.
    if (!entry.sha256 || localDigest.isEmpty() || localDigest == *entry.sha256 || entry.fileSize <= 0)
        return std::nullopt;
    for (const PatchOffer &offer : entry.patches) {
        // The first offer in list order whose base is the local digest wins, but only if it is
        // smaller than the file: for a 1,000-byte file a 900-byte patch is taken, a 1,000-byte one
        // is skipped, since it saves nothing over the whole download.
        if (offer.from == localDigest && offer.size > 0 && offer.size < entry.fileSize)
            return offer;
    }
    return std::nullopt;
}

expected<void, QString> applyDownloadedPatch(const WorkDirFs &fs, const FileEntry &entry, const QString &filePath,
                                             const QString &patchPath, const QString &partPath)
{
    // The patch file is removed whatever the outcome, so a later attempt does not reuse it.
    const expected<QString, QString> digest = applyPatchFile(fs, filePath, patchPath, partPath, entry.fileSize);
    (void)fs.removeFile(patchPath);
    if (!digest)
        return unexpected(digest.error());
    // On a digest mismatch the part file is removed as well, so its bytes cannot be staged or
    // resumed.
    if (entry.sha256 && *digest != *entry.sha256) {
        (void)fs.removeFile(partPath);
        return unexpected(QStringLiteral("sonucun SHA-256 özeti farklı: %1").arg(*digest));
    }
    return {};
}

QString patchUsedLine(const FileEntry &entry, const PatchOffer &offer)
{
    // The log line gives both sizes, so the saving shows, for example "yama 900 bayt, dosya 1000
    // bayt".
    return QStringLiteral("Yama kullanılıyor: %1 (yama %2 bayt, dosya %3 bayt)")
        .arg(entry.name, QString::number(offer.size), QString::number(entry.fileSize));
}

QString patchFailedLine(const FileEntry &entry, const QString &reason)
{
    return QStringLiteral("Yama kullanılamadı: %1 (%2); dosyanın tamamı indiriliyor.").arg(entry.name, reason);
}

} // namespace korvane
