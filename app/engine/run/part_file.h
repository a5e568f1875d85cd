// SPDX-License-Identifier: MIT
// The rules for an entry's part file and its resume record, the same at a file's turn and ahead of it.
#pragma once

#include <optional>

#include <QString>

#include "engine/net/transfer_types.h"
#include "engine/release/manifest.h"

namespace korvane {

class WorkDirFs;

/// Removes a part file and its resume record.
void discardPart(const WorkDirFs &fs, const QString &partPath, const QString &recordPath);

/// The one rule for a download that broke off, at its turn or ahead of it: whether its part and
/// resume record are kept for the next run.
bool keepsBrokenPart(const TransferFailure &failure, const QString &partPath, const QString &recordPath,
                     qint64 fileSize);

/// The offset to continue from when the part and its record belong to exactly this entry.
std::optional<DownloadResume> resumableOffset(const FileEntry &entry, const QString &partPath,
                                              const QString &recordPath);

/// Whether the part at `partPath` is still the plain file of `result.length` bytes the download
/// closed: another file put in its place, or the part written again, is not.
bool isIntactPart(const QString &partPath, const DownloadResult &result);

/// Whether `info` is what `result` says its download closed (a result that does not say is taken
/// at its word).
bool isClosedPart(const DownloadResult &result, const struct stat &info);

} // namespace korvane
