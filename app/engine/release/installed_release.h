// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <QString>

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"
#include "engine/release/manifest.h"

namespace korvane {

/// The entry of a manifest the run accepted, with the serial of a signed one.
struct Release
{
    OsFiles files;
    std::optional<qint64> serial;
};

/// Records what a run verified and started, in the manifest's own format (the entry and the
/// serial), so a later run can start it when the server cannot be reached.
expected<void, QString> recordInstalled(const Release &release, const QString &workDir);

/// Where the record is kept, and what it holds for `release`.
QString installedRecordPath(const QString &workDir);
QByteArray installedRecord(const Release &release);
/// installedRecord() handed to `sink` piece by piece as it is made.
void writeInstalledRecord(const Release &release, const ByteSink &sink);

/// The release last recorded for `os`; nothing when there is no readable record for it.
std::optional<Release> readInstalled(const QString &workDir, const QString &os);

} // namespace korvane
