// SPDX-License-Identifier: MIT
// The last manifest every check accepted, kept in the work directory so that a start with nothing
// new asks the server "changed since?" instead of downloading it again.
#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"

namespace korvane {

/// One response body exactly as served, with what the server said about it.
struct KeptResponse
{
    QByteArray body;
    QString contentType;
    QByteArray etag;
    QByteArray lastModified;

    /// Something the server can compare against (If-None-Match / If-Modified-Since).
    bool hasValidator() const { return !etag.isEmpty() || !lastModified.isEmpty(); }
    /// The request header lines that ask for the body only when it changed.
    QList<QByteArray> conditionalHeaders() const;
};

struct KeptManifest
{
    QString url;
    KeptResponse manifest;
    std::optional<KeptResponse> signature; // only a signed release keeps one
};

/// The file's bytes: a version line, one line of JSON (address, sizes, digests, validators), then
/// the manifest and the signature as served.
QByteArray serializeKeptManifest(const KeptManifest &kept);
/// serializeKeptManifest() handed to `sink` in pieces: the bodies as they are, never copied.
void writeKeptManifest(const KeptManifest &kept, const ByteSink &sink);
/// Nothing unless `bytes` are one whole copy whose bodies match their recorded sizes and digests.
std::optional<KeptManifest> parseKeptManifest(QByteArrayView bytes);

/// The kept copy in one work directory (`.korvane-manifest`).
class KeptManifestStore final
{
public:
    explicit KeptManifestStore(QString workDir);

    QString path() const { return m_path; }
    /// The copy kept for `url` without its bodies (what a conditional request needs); nothing when
    /// there is none, or it is for another address. Reads only the head of the file.
    std::optional<KeptManifest> validators(const QString &url) const;
    /// The whole copy for `url`, checked against its recorded digests; nothing when it is missing,
    /// torn, changed on disk, larger than `maxManifestBytes` or for another address.
    std::optional<KeptManifest> load(const QString &url, qint64 maxManifestBytes) const;
    /// Replaces the copy (one link-safe save); the system's reason when it could not.
    expected<void, QString> keep(const KeptManifest &kept) const;
    /// Removes the copy; the next start downloads the manifest whole.
    void drop() const;
    /// Removes what a run killed while saving a copy left beside it (the save's temporary file).
    void removeStaleTemporaries() const;

private:
    QString m_path;
};

} // namespace korvane
