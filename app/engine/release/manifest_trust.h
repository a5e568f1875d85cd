// SPDX-License-Identifier: MIT
// What a signed release must pass before its files are looked at: the root of trusted keys (built
// in, rotated through root/N.json), a threshold of signatures, the application, the serial floor
// and the expiry.
#pragma once

#include "engine/base/expected.h"
#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/net/transfer_types.h"
#include "engine/release/manifest.h"

namespace korvane {

class SessionLog;
struct UpdateRunConfig;

/// A set of Ed25519 keys of which `threshold` must have signed, at a version that only grows.
struct TrustRoot
{
    qint64 version = 1;
    int threshold = 1;
    QList<QByteArray> keys; // raw 32-byte public keys, all different

    /// Hex SHA-256 of the version, threshold and sorted keys: what a serial floor belongs to.
    QString fingerprint() const;
    /// The root/N.json form, with `anchor` (the built-in root's fingerprint) when not empty.
    QByteArray toJson(const QString &anchor = QString()) const;
};

/// A root names at most this many keys: each signature line is tried against each key.
inline constexpr qsizetype kMaxRootKeys = 32;
/// root/N.json holds a few keys; the signature files a line per key.
inline constexpr qint64 kMaxRootFileBytes = 64 * 1024;
inline constexpr qint64 kMaxSignatureFileBytes = 8 * 1024;
/// Roots taken per run; the walk goes on at the next start.
inline constexpr int kMaxRootStepsPerRun = 32;

/// Decodes root/N.json: {"version": N, "threshold": K, "keys": ["<base64 of 32 bytes>", ...]}.
/// Unknown keys are passed over. The error is English and names the fault.
expected<TrustRoot, QString> parseTrustRoot(const QByteArray &json);

/// The root a build carries: version 1 over the PEM keys, or why they cannot be used.
expected<TrustRoot, QString> builtInTrustRoot(const QByteArray &pems, int threshold);

/// root/N.json beside the manifest: the manifest address's folder followed by "root/N.json".
QString rootFileUrl(const QString &manifestUrl, qint64 version);

/// A GET of a whole body of at most `maxBytes`, as the manifest's fetch makes it.
using FetchWhole = std::function<QCoro::Task<HttpResponse>(QString url, qint64 maxBytes)>;

/// Walks the root forward, then checks `manifest` (the bytes as served at `url`) against the newest
/// trusted root and decodes it: a threshold of signatures, "app", the serial floor and "expires".
/// Throws RunFailure; an expired manifest is one that starts the verified installation.
QCoro::Task<RootContext> acceptSignedManifest(const UpdateRunConfig &config, SessionLog &log, QString workDir,
                                              QString url, QByteArray manifest, FetchWhole fetch);

} // namespace korvane
