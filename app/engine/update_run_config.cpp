// SPDX-License-Identifier: MIT
#include "engine/update_run_config.h"

#include <QDir>
#include <QStandardPaths>

#include "engine/build_config.h"
#include "engine/release/manifest_signature.h"

namespace korvane {

QString UpdateRunConfig::builtInManifestUrl()
{
    // The build-time macro is read as UTF-8 text.
    return QString::fromUtf8(KORVANE_MANIFEST_URL);
}

QByteArray UpdateRunConfig::builtInManifestPublicKey()
{
    return korvane::builtInManifestPublicKey();
}

int UpdateRunConfig::builtInManifestThreshold()
{
    return korvane::builtInManifestThreshold();
}

QString UpdateRunConfig::builtInAppId()
{
    return korvane::builtInAppId();
}

QDateTime UpdateRunConfig::currentTime()
{
    return QDateTime::currentDateTimeUtc();
}

// Fixed at compile time: every platform that is neither macOS nor Windows is labelled "linux".
QString UpdateRunConfig::operatingSystemLabel()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

std::optional<QString> UpdateRunConfig::workDir() const
{
    const std::optional<QString> lookedUp = workDirLookup();
    // An empty answer counts as none, since QDir with an empty path would stand for the current
    // directory.
    if (!lookedUp || lookedUp->isEmpty())
        return std::nullopt;
    // A relative answer resolves against the current directory, and cleanPath drops "." and ".."
    // segments: "data/../w" seen from "/home/u" gives "/home/u/w".
    return QDir::cleanPath(QDir(*lookedUp).absolutePath());
}

std::optional<QString> UpdateRunConfig::defaultWorkDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // A relative XDG_DATA_HOME is invalid by the XDG rules; the launch needs an absolute folder.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        // The fallback is the usual data folder below home, and home must itself be absolute, or
        // there is no work directory at all.
        const QString home = QDir::homePath();
        if (home.isEmpty() || QDir::isRelativePath(home))
            return std::nullopt;
        return home + QStringLiteral("/.local/share/com.velmorant.updater");
    }
    return base + QStringLiteral("/com.velmorant.updater");
}

TransferLimits UpdateRunConfig::transferLimits(const QString &url, bool vouchedByDigest) const
{
    return TransferLimits{
        .headLimit = downloadHeadTimeout,
        .stallLimit = stallTimeout,
        .httpsOnlyRedirects = !vouchedByDigest && url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive),
        .cancel = cancel,
    };
}

} // namespace korvane
