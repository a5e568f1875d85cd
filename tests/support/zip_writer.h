// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace korvane::test {

/// One member of a hand-made archive. Hostile names (absolute, "..") and links are exactly what
/// the zip command refuses to write, so the tests build such archives byte by byte.
struct ZipMember
{
    QString name;
    QByteArray data; // the link's target for a link
    bool isLink = false;
    unsigned mode = 0644; // permission bits of a file
};

/// A ZIP archive (stored, no compression) with Unix modes, readable by Info-ZIP's unzip.
QByteArray makeZip(const QList<ZipMember> &members);

} // namespace korvane::test
