// SPDX-License-Identifier: MIT
// Patches from earlier releases (--previous) for the files of the one being published.
#pragma once

#include <functional>

#include <QSet>
#include <QString>
#include <QStringList>

#include "engine/base/expected.h"

namespace korvane {

struct OsFiles;

/// Where the patches of a release live, relative to its folder. Never listed in the manifest.
inline constexpr char16_t kPatchFolder[] = u"patches";
/// Where they are made before they replace the earlier run's folder.
inline constexpr char16_t kPatchStagingFolder[] = u"patches.korvane-new";

/// Whether `name` is one the generator gives its patches: "<from sha256>-<to sha256>.zst".
bool isPatchFileName(const QString &name);

/// The generator's own files in the patch folder and a staging folder left by an interrupted run,
/// as paths relative to `root`. A folder is the generator's own when it is a real folder holding
/// nothing but files named like its patches ("<from sha256>-<to sha256>.zst"); `passOver` (the
/// output and its signature, relative to `root`) does not count. Anything else there is the
/// publisher's and is listed like any other file.
/// With `replacing` (--previous), both folders are about to be replaced: this fails, naming the
/// folder and what is not the generator's, when either holds something else or is a link, and when
/// `outputPath` lies inside either.
expected<QSet<QString>, QString> ownPatchFiles(const QString &root, const QString &outputPath,
                                               const QStringList &passOver, bool replacing);

/// Fails when a previous release folder is missing or cannot be listed.
expected<void, QString> checkPreviousReleases(const QString &root, const QStringList &previous);

/// Makes the patches of every entry of `os` from the `previous` releases into the staging folder
/// below `root`, adds their offers to the entries (in the order of `previous`) and reports each
/// through `report`. Nothing is left behind on failure.
expected<void, QString> makeReleasePatches(const QString &root, const QStringList &previous, const QString &baseUrl,
                                           OsFiles &os, const std::function<void(const QString &)> &report);

/// Replaces the earlier run's patch folder with the staging folder; fails without removing anything
/// when the patch folder no longer holds only the generator's files.
expected<void, QString> publishReleasePatches(const QString &root);

/// Removes the staging folder (after a failure elsewhere) when it holds only the generator's files.
void discardReleasePatches(const QString &root);

} // namespace korvane
