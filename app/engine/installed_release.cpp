// SPDX-License-Identifier: MIT
#include "engine/installed_release.h"

#include <QFile>

#include "engine/work_dir.h"
#include "engine/system_error.h"

namespace korvane {

QString installedRecordPath(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kInstalled);
}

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

std::optional<Release> readInstalled(const QString &workDir, const QString &os)
{
    QFile file(installedRecordPath(workDir));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const expected<RootContext, QString> record = parseManifest(file.readAll());
    if (!record || record->osFileList.size() != 1 || record->osFileList.first().os != os)
        return std::nullopt;
    return Release{record->osFileList.first(), record->serial};
}

} // namespace korvane
