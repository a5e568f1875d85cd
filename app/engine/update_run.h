// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "engine/update_view.h"

namespace korvane {

class SessionLog;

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
    /// Ed25519 public key (PEM) that must have signed the manifest; empty: manifests are not signed.
    QByteArray manifestPublicKey = builtInManifestPublicKey();
    /// Downloads that may run ahead of the file whose turn it is, and the bytes they may hold.
    qsizetype downloadsAhead = 64;
    qint64 bytesAhead = 64 * 1024 * 1024;
    /// Raised by the program when it ends (window closed, signal): the transfer in flight stops.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::chrono::milliseconds finishPause = std::chrono::seconds(2);
    std::function<void(int)> exitProcess = defaultExit;

    /// The work directory the lookup names, absolute and clean; nothing when there is none.
    std::optional<QString> workDir() const;

    static QString builtInManifestUrl();
    static QByteArray builtInManifestPublicKey();
    static QString operatingSystemLabel();
    static std::optional<QString> defaultWorkDir();
    static void defaultExit(int code);
};

/// The update run: manifest, compare, download, verify, treat, launch, exit. Never throws; every
/// failure ends in one failure path (log, status, error dialog). `view` may be null (no screen).
QCoro::Task<> startUpdateProcess(UpdateRunConfig config, QPointer<UpdateView> view, std::shared_ptr<SessionLog> log);

/// Decodes a response body by its Content-Type charset (UTF-8, Latin-1 or ASCII; UTF-8 for
/// application/json without one; Latin-1 otherwise). Throws RunFailure on invalid bytes.
QString decodeResponseText(const QByteArray &body, const QString &contentType);

/// decodeResponseText(body, contentType).toUtf8(), without the decoded copy when it cannot differ.
QByteArray decodeResponseUtf8(const QByteArray &body, const QString &contentType);

/// True when a manifest `name` or `path` is absolute or has a ".." segment ("/" or "\" separated).
bool isUnsafeManifestPath(const QString &value);

} // namespace korvane
