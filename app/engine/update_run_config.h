// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "engine/net/transfer_types.h"

namespace korvane {

/// Everything the run takes from outside. The defaults are the product's built-in values; tests
/// and demo builds change them here, the program reads no run-time setting.
struct UpdateRunConfig
{
    QString manifestUrl = builtInManifestUrl();
    QString osLabel = operatingSystemLabel();
    /// The application-support directory lookup; nothing when there is none.
    std::function<std::optional<QString>()> workDirLookup = defaultWorkDir;
    /// Connecting, TLS, redirects and the response head of the manifest and of every download.
    std::chrono::milliseconds downloadHeadTimeout = std::chrono::seconds(30);
    /// A body (manifest or download) that delivers no byte for this long is timed out.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
    /// The manifest is held in memory; anything larger is refused.
    qint64 manifestMaxBytes = 16 * 1024 * 1024;
    /// The built-in root: Ed25519 public keys (PEM blocks) of which `manifestThreshold` must have
    /// signed the manifest; empty: manifests are not signed.
    QByteArray manifestPublicKey = builtInManifestPublicKey();
    int manifestThreshold = builtInManifestThreshold();
    /// The application a signed manifest must name in "app".
    QString appId = builtInAppId();
    /// Now, in UTC: a signed manifest expires by it.
    std::function<QDateTime()> clock = currentTime;
    /// Downloads that may run ahead of the file whose turn it is, and the bytes they may hold.
    qsizetype downloadsAhead = 64;
    qint64 bytesAhead = 64 * 1024 * 1024;
    /// Raised by the program when it ends (window closed, signal): the transfer in flight stops.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    /// How long a run that started the application waits before it ends (and with it the program).
    std::chrono::milliseconds finishPause = std::chrono::seconds(2);
    /// Called after each step of a release switch; tests end the process there.
    std::function<void(qsizetype)> switchStep;

    /// The work directory the lookup names, absolute and clean; nothing when there is none.
    std::optional<QString> workDir() const;
    /// The bounds of one request to `url`. Redirects from https to plain http are refused unless a
    /// digest vouches for the bytes.
    TransferLimits transferLimits(const QString &url, bool vouchedByDigest) const;

    static QString builtInManifestUrl();
    static QByteArray builtInManifestPublicKey();
    static int builtInManifestThreshold();
    static QString builtInAppId();
    static QDateTime currentTime();
    static QString operatingSystemLabel();
    static std::optional<QString> defaultWorkDir();
};

} // namespace korvane
