// SPDX-License-Identifier: MIT
#include "engine/installed_release.h"

#include "engine/work_dir.h"
#include "engine/system_error.h"

namespace korvane {

// The record file sits directly in workDir under the name from WorkDirFiles::kInstalled.
QString installedRecordPath(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kInstalled);
}

// The record reuses the manifest layout with a single OS entry, so readInstalled() can decode it
// with parseManifest(); the serial is copied when present.
QByteArray installedRecord(const Release &release)
{
    RootContext record;
    record.serial = release.serial;
    record.osFileList.append(release.files);
    return writeManifest(record);
}

expected<void, QString> recordInstalled(const Release &release, const QString &workDir)
{
    const QString path = installedRecordPath(workDir);
    if (const expected<void, QString> written = writeOwnFile(path, installedRecord(release)); !written)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
    return {};
}

// Any missing, oversized or malformed record, one with other than exactly one OS entry, or one for
// a different OS yields nullopt, which the caller cannot tell apart from nothing installed.
std::optional<Release> readInstalled(const QString &workDir, const QString &os)
{
    // Written from a manifest of at most 16 MiB, in a layout that may take a few times more.
    constexpr qint64 kMaxRecordBytes = 64 * 1024 * 1024;
    const std::optional<QByteArray> bytes = readOwnFile(installedRecordPath(workDir), kMaxRecordBytes);
    if (!bytes)
        return std::nullopt;
    const expected<RootContext, QString> record = parseManifest(*bytes);
    if (!record || record->osFileList.size() != 1 || record->osFileList.first().os != os)
        return std::nullopt;
    return Release{record->osFileList.first(), record->serial};
}

} // namespace korvane
