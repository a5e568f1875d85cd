// SPDX-License-Identifier: MIT
// The update manifest files.json: records, strict decoding and the generator's layout.
#pragma once

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace korvane {

/// A patch that turns the file with digest `from` into this entry's content (one zstd frame).
struct PatchOffer
{
    QString from;
    qint64 size = 0;
    QString url;
    bool operator==(const PatchOffer &) const = default;
};

struct FileEntry
{
    QString name;
    qint64 fileSize = 0;
    QString path;
    QString url;
    std::optional<QString> sha256;
    QList<PatchOffer> patches = {}; // written after sha256, only when there are any

    /// Where the entry lands below the work directory: "path/name", or the name alone.
    QString relativePath() const { return path.isEmpty() ? name : path + u'/' + name; }
    /// A ZIP archive, unpacked beside itself once in place.
    bool isArchive() const { return name.endsWith(QStringLiteral(".zip")); }
};

struct OsFiles
{
    QString os;
    QList<FileEntry> fileList;
    QStringList runCommands; // written by the generator, never read
};

struct RootContext
{
    QList<OsFiles> osFileList;
    std::optional<qint64> serial; // release counter of signed manifests; written only when present
    std::optional<QDateTime> expires; // UTC, whole seconds; after it a signed manifest is refused
    std::optional<QString> app; // the application a signed manifest is for
};

/// Whether the signed top-level keys ("serial", "expires", "app") are read (and must have their
/// types) or passed over like any unknown key.
enum class SerialKey {
    Read,
    Ignored
};

/// Parses manifest text (UTF-8) and decodes the whole document. The error names the key and the
/// entry ("Manifest: ...") or the JSON syntax fault ("FormatException: ...").
expected<RootContext, QString> parseManifest(const QByteArray &utf8Text, SerialKey serial = SerialKey::Read);

/// "expires" as written and read: RFC 3339 in UTC with whole seconds, "2027-01-31T12:00:00Z".
QString manifestTimeText(const QDateTime &time);

/// The generator's layout: two-space indentation, fixed key order, no newline after the last brace.
QByteArray writeManifest(const RootContext &root);
/// writeManifest() handed to `sink` piece by piece as it is made.
void writeManifest(const RootContext &root, const ByteSink &sink);

} // namespace korvane
