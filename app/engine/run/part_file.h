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

/// Whether the part at `partPath` is still the plain file of `length` bytes a download left.
bool isIntactPart(const QString &partPath, qint64 length);

} // namespace korvane
