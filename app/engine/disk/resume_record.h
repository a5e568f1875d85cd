// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

class WorkDirFs;

/// What an interrupted download's part file was for, kept beside it so a later run can ask only
/// for the rest. Written once the final response head is in and before the first byte of the body
/// reaches the part, so a kill never leaves a part worth continuing without it.
struct ResumeRecord
{
    QString url;
    qint64 fileSize = 0;
    QString sha256; // empty for an entry without a digest
    QByteArray etag;
    QByteArray lastModified;

    /// A weak ETag (W/"...") may name different bytes; If-Range allows only strong ones.
    bool hasStrongEtag() const { return !etag.isEmpty() && !etag.startsWith("W/"); }
    /// The validator for If-Range: a strong ETag when there is one, otherwise Last-Modified.
    QByteArray validator() const { return hasStrongEtag() ? etag : lastModified; }
};

/// Written atomically; the system's reason when it could not be written.
expected<void, QString> writeResumeRecord(const QString &path, const ResumeRecord &record);
/// The same, through the work directory's descriptors.
expected<void, QString> writeResumeRecord(const WorkDirFs &fs, const QString &path, const ResumeRecord &record);
/// Nothing when absent or unreadable.
std::optional<ResumeRecord> readResumeRecord(const QString &path);

} // namespace korvane
