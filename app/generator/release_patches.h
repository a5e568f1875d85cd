// SPDX-License-Identifier: MIT
// Patches from earlier releases (--previous) for the files of the one being published.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include "engine/expected.h"

namespace korvane {

struct OsFiles;

/// Where the patches of a release live, relative to its folder. Never listed in the manifest.
inline constexpr char16_t kPatchFolder[] = u"patches";
/// Where they are made before they replace the earlier run's folder.
inline constexpr char16_t kPatchStagingFolder[] = u"patches.korvane-new";

/// True for a relative path inside the patch folder or its staging folder.
bool isInPatchFolder(const QString &relativePath);

/// Fails when a previous release folder is missing or cannot be listed.
expected<void, QString> checkPreviousReleases(const QString &root, const QStringList &previous);

/// Makes the patches of every entry of `os` from the `previous` releases into the staging folder
/// below `root`, adds their offers to the entries (in the order of `previous`) and reports each
/// through `report`. Nothing is left behind on failure.
expected<void, QString> makeReleasePatches(const QString &root, const QStringList &previous, const QString &baseUrl,
                                           OsFiles &os, const std::function<void(const QString &)> &report);

/// Replaces the earlier run's patch folder with the staging folder.
expected<void, QString> publishReleasePatches(const QString &root);

/// Removes the staging folder (after a failure elsewhere).
void discardReleasePatches(const QString &root);

} // namespace korvane
