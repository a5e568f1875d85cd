// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <sys/stat.h>

#include <QString>
#include <QStringList>

#include "engine/expected.h"

namespace korvane {

/// The updater's own files in the work directory. Manifest entries may not name them.
namespace WorkDirFiles {
inline constexpr char16_t kLog[] = u"updater.log";
inline constexpr char16_t kLock[] = u".korvane-updater.lock";
inline constexpr char16_t kStagingPrefix[] = u".korvane-staging-";
inline constexpr char16_t kPartSuffix[] = u".korvane-part";
inline constexpr char16_t kUnpackedSuffix[] = u".korvane-unpacked";
inline constexpr char16_t kSerial[] = u".korvane-serial";
inline constexpr char16_t kResumeSuffix[] = u".korvane-resume";
inline constexpr char16_t kPatchSuffix[] = u".korvane-patch";
inline constexpr char16_t kInstalled[] = u".korvane-installed.json";
/// Every bookkeeping name carries this marker, so one test tells them from managed files.
inline constexpr char16_t kMarker[] = u".korvane-";
} // namespace WorkDirFiles

/// True when a manifest name or path would land on one of the updater's own files.
bool isReservedManifestPath(const QString &path, const QString &name);

/// True when the text holds NUL or another control character.
bool hasControlCharacter(const QString &value);

/// lstat(2) by Qt path: true, with `info` filled, when anything is there; a link is not followed.
bool lstatPath(const QString &path, struct stat *info);

/// The target written in the link at `path`; empty when it is no link or cannot be read.
QString readLink(const QString &path);

/// True when a manifest `name` or `path` is absolute or has a ".." segment ("/" or "\" separated).
bool isUnsafeManifestPath(const QString &value);

/// Resolves `relative` ("/"-separated) below `root`, following symbolic links only while they stay
/// inside it. Returns the resolved absolute path, or nothing when a link leads outside or loops, or
/// a ".." would climb above root. Components that do not exist are taken as they are.
std::optional<QString> resolveInside(const QString &root, const QString &relative);

/// Why makeFoldersInside() made no folder.
enum class FolderRefusal {
    LeavesRoot, // a link on the way leads outside `root`
    NotCreated, // a file in the way, or a folder that cannot be created
};

/// Creates the folders of `relative` below `root` one by one, never through a link that leads
/// outside. Returns the resolved folder.
expected<QString, FolderRefusal> makeFoldersInside(const QString &root, const QString &relative);

/// Writes one of the updater's own files: the bytes go to a new file beside `path`, which then
/// replaces whatever is at `path`. A link in its place is replaced, never written through. The
/// system's reason when it fails.
expected<void, QString> writeOwnFile(const QString &path, const QByteArray &data);

/// Removes what a killed run may have left that no run needs: unpacking folders in the work directory.
void removeStaleStaging(const QString &workDir);

/// Removes every download part file, resume record and downloaded patch below the work directory (links are not
/// entered).
void removePartFiles(const QString &workDir);

} // namespace korvane
