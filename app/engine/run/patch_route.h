// SPDX-License-Identifier: MIT
// The patch route of one file: which offered patch fits the local copy, and turning a downloaded
// patch into the entry's verified part file. The run downloads the patch and calls these; any
// failure here means "download the whole file instead", never a failed run.
#pragma once

#include <optional>

#include <QString>

#include "engine/base/expected.h"
#include "engine/release/manifest.h"

namespace korvane {

class WorkDirFs;

/// The offer whose `from` is exactly `localDigest`, for an entry with a digest to prove the result
/// by; nothing when no patch applies or none is smaller than the file.
std::optional<PatchOffer> choosePatch(const FileEntry &entry, const QString &localDigest);

/// Blocking (run it on a worker). Applies the downloaded patch at `patchPath` to the installed file
/// at `filePath` and writes the result to `partPath`; succeeds only for exactly the entry's size and
/// digest. The patch file is removed either way, the part file unless it succeeded.
expected<void, QString> applyDownloadedPatch(const WorkDirFs &fs, const FileEntry &entry, const QString &filePath,
                                             const QString &patchPath, const QString &partPath);

/// "Yama kullanılıyor: …" — the log line when a patch is fetched for the entry.
QString patchUsedLine(const FileEntry &entry, const PatchOffer &offer);

/// "Yama kullanılamadı: …" — the log line before the whole file is downloaded instead.
QString patchFailedLine(const FileEntry &entry, const QString &reason);

} // namespace korvane
