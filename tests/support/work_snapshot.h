// SPDX-License-Identifier: MIT
// What a folder holds, to show that a run changed nothing or left nothing behind.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace korvane::test {

/// Every file below `dir` (links not followed) with its content, or its link target; folders as
/// "dir". `skip` (a path relative to `dir`) and what lies below it are left out.
QMap<QString, QByteArray> snapshot(const QString &dir, const QString &skip = QString());

/// Bookkeeping of the updater that no finished run may leave behind: part files, patches, staging
/// folders, staged files and trees, a switch journal.
QStringList strayFiles(const QString &work);

} // namespace korvane::test
