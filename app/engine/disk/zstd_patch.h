// SPDX-License-Identifier: MIT
// Binary patches between releases: one zstd frame made with the old file as the reference prefix.
#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

class WorkDirFs;

/// Files smaller than this are always downloaded whole: a patch would save next to nothing.
inline constexpr qint64 kMinPatchedFileSize = 64 * 1024;

/// The zstd level a patch for a file of `targetSize` bytes is made with. The strongest levels
/// search so slowly that a 150 MB runtime would take minutes, while its changes are few and long
/// matches find them at any level.
int patchLevelFor(qint64 targetSize);

/// A patch that turns `reference` into `target`, or nothing when it does not fit in `maxSize`
/// bytes. The error is libzstd's reason.
expected<std::optional<QByteArray>, QString> makePatch(QByteArrayView reference, QByteArrayView target, qint64 maxSize,
                                                       int level);

/// Applies `patch` to `reference` into `out`, which receives exactly `outSize` bytes. Anything but
/// one frame that declares and yields exactly `outSize` bytes fails with a reason; nothing is ever
/// written beyond `outSize`. Needs no window buffer: the output itself serves as the window.
expected<void, QString> applyPatch(QByteArrayView reference, QByteArrayView patch, char *out, qint64 outSize);

/// applyPatch() on files. `oldPath` and `patchPath` are read through read-only mappings (never
/// copied into memory); the result goes to a new file `outPath` of exactly `size` bytes, whose
/// space is reserved before it is written. Returns the result's SHA-256; on failure `outPath` is
/// removed and the reason returned.
expected<QString, QString> applyPatchFile(const WorkDirFs &fs, const QString &oldPath, const QString &patchPath,
                                          const QString &outPath, qint64 size);

} // namespace korvane
