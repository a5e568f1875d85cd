// SPDX-License-Identifier: MIT
// The update manifest files.json: records, strict decoding and the generator's layout.
#pragma once

#include "engine/expected.h"
#include <optional>

#include <QByteArray>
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
};

/// Whether the top-level "serial" is read (and must be an integer) or passed over like any unknown key.
enum class SerialKey {
    Read,
    Ignored
};

/// Parses manifest text (UTF-8) and decodes the whole document. The error names the key and the
/// entry ("Manifest: ...") or the JSON syntax fault ("FormatException: ...").
expected<RootContext, QString> parseManifest(const QByteArray &utf8Text, SerialKey serial = SerialKey::Read);

/// The generator's layout: two-space indentation, fixed key order, no newline after the last brace.
QByteArray writeManifest(const RootContext &root);

} // namespace korvane
