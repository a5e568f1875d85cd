// SPDX-License-Identifier: MIT
#include "engine/base/system_error.h"

#include <cstring>

namespace korvane {

QString systemErrorText(int code)
{
    // strerror's text is in the locale's 8-bit encoding, so it is decoded as local 8-bit.
    return QString::fromLocal8Bit(std::strerror(code));
}

QString fileSystemFailure(const QString &what, const QString &path, const QString &reason)
{
    QString text = QStringLiteral("FileSystemException: ") + what + QStringLiteral(", path = '") + path + u'\'';
    // An empty reason adds nothing: what "Cannot open" and path "/x" give "FileSystemException:
    // Cannot open, path = '/x'".
    if (!reason.isEmpty())
        text += QStringLiteral(" (") + reason + u')';
    return text;
}

QString renameFailure(const QString &target, const QString &reason)
{
    return QStringLiteral("FileSystemException: Cannot rename file to '") + target + QStringLiteral("' (") + reason
        + u')';
}

} // namespace korvane
