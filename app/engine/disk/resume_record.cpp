// SPDX-License-Identifier: MIT
#include "engine/disk/resume_record.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <QFileInfo>

#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {

expected<void, QString> writeResumeRecord(const QString &path, const ResumeRecord &record)
{
    return writeResumeRecord(WorkDirFs(QFileInfo(path).path()), path, record);
}

expected<void, QString> writeResumeRecord(const WorkDirFs &fs, const QString &path, const ResumeRecord &record)
{
    const QJsonObject object{
        {QStringLiteral("url"), record.url},
        {QStringLiteral("fileSize"), QString::number(record.fileSize)},
        {QStringLiteral("sha256"), record.sha256},
        {QStringLiteral("etag"), QString::fromLatin1(record.etag)},
        {QStringLiteral("lastModified"), QString::fromLatin1(record.lastModified)},
    };
    // Not synced: the part it describes is not either, and a sync here stalled the transfers (each
    // one a journal commit, several milliseconds while hundreds of megabytes are being written).
    return fs.writeOwnFile(path, QJsonDocument(object).toJson(), WorkDirFs::Durability::Unsynced);
}

std::optional<ResumeRecord> readResumeRecord(const QString &path)
{
    // Never through a link, and without waiting: a pipe planted in its place would hold the run for ever.
    const std::optional<QByteArray> bytes = readOwnFile(path, 64 * 1024);
    if (!bytes)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    bool ok = false;
    ResumeRecord record;
    record.url = object.value(QStringLiteral("url")).toString();
    record.fileSize = object.value(QStringLiteral("fileSize")).toString().toLongLong(&ok);
    record.sha256 = object.value(QStringLiteral("sha256")).toString();
    record.etag = object.value(QStringLiteral("etag")).toString().toLatin1();
    record.lastModified = object.value(QStringLiteral("lastModified")).toString().toLatin1();
    if (!ok || record.url.isEmpty())
        return std::nullopt;
    return record;
}

} // namespace korvane
