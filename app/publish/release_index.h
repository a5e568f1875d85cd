// SPDX-License-Identifier: MIT
// published.json: what each published manifest names, so old objects can be removed without ever
// listing the bucket; and the merge of signature lines that lets two manifests be valid at once.
#pragma once

#include "engine/base/expected.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace korvane {

/// SHA-256 (lower-case hex) of a manifest's exact bytes: how the index names a release.
QString manifestDigest(const QByteArray &manifest);

struct PublishedRelease
{
    QString manifestSha256; // manifestDigest() of files.json
    QDateTime published; // UTC
    QDateTime superseded; // UTC; invalid while this is the served release
    QStringList signatures; // the lines of its files.json.sig, as published
    QStringList objects; // keys below the prefix ("objects/<sha256>", "patches/<name>.zst")

    bool operator==(const PublishedRelease &) const = default;
};

struct ReleaseIndex
{
    QList<PublishedRelease> releases; // oldest first

    bool operator==(const ReleaseIndex &) const = default;

    static expected<ReleaseIndex, QString> parse(const QByteArray &json);
    QByteArray toJson() const;

    /// The newest record of the manifest with these bytes, or nullptr.
    const PublishedRelease *find(const QString &manifestSha256) const;

    /// Appends `release` as the served one, marking the one before as superseded at its time. The
    /// same manifest published again changes nothing (the first publish's times stay).
    void record(PublishedRelease release);
};

struct PrunePlan
{
    QStringList remove; // keys to delete, in the order they were first named
    ReleaseIndex after; // the index once they are gone
};

/// Objects that none of the newest `keep` releases name and whose last naming release was replaced
/// at least `graceDays` before `now`. Records of older releases stay while they name an object that
/// is still kept or waiting out its grace.
PrunePlan planPrune(const ReleaseIndex &index, int keep, int graceDays, const QDateTime &now);

/// The signature lines of `text` (one base64 signature a line; blank lines and surrounding white
/// space dropped).
QStringList signatureLines(const QByteArray &text);

/// The new manifest's lines first, then the served manifest's lines that are not among them; the
/// file ends with a newline. Older lines are not carried on.
QByteArray mergeSignatureLines(const QStringList &newLines, const QStringList &servedLines);

/// What the bucket serves before a publish; empty texts where nothing is.
struct ServedRelease
{
    QByteArray manifest;
    QByteArray signatureText;
};

/// The files.json.sig that goes up before `newManifest` replaces the served one: the new lines and
/// the served manifest's own lines (from its record; all served lines when it has none), so both
/// manifests verify while caches hold either. Lines of releases before that are dropped. The same
/// manifest published again keeps every line it is served with.
QByteArray signatureFileFor(const QStringList &newLines, const QByteArray &newManifest, const ServedRelease &served,
                            const ReleaseIndex &index);

} // namespace korvane
