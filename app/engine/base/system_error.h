// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace korvane {

/// The system's text for an error number (errno).
QString systemErrorText(int code);

/// A file-system failure as the log and the error dialog show it:
/// "FileSystemException: <what>, path = '<path>'", then " (<reason>)" when there is one.
QString fileSystemFailure(const QString &what, const QString &path, const QString &reason = QString());

/// "FileSystemException: Cannot rename file to '<target>' (<reason>)".
QString renameFailure(const QString &target, const QString &reason);

} // namespace korvane
