// SPDX-License-Identifier: MIT
#include "support/work_snapshot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "support/test_files.h"

namespace korvane::test {

QMap<QString, QByteArray> snapshot(const QString &dir, const QString &skip)
{
    QMap<QString, QByteArray> files;
    // Hidden and System bring in dot files, sockets and broken links; without FollowSymlinks the
    // iterator does not descend through a linked folder.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(dir).relativeFilePath(info.filePath());
        // Leaves out the entry equal to skip and everything below it but not a sibling sharing its
        // prefix: with skip "log", "log" and "log/a" are left out while "logs/a" stays.
        if (!skip.isEmpty() && (relative == skip || relative.startsWith(skip + u'/')))
            continue;
        // A link is tested first, so a link to a folder is recorded by its target and never as
        // "dir".
        files.insert(relative,
                     info.isSymLink()   ? "link:" + QFile::encodeName(info.symLinkTarget())
                         : info.isDir() ? QByteArray("dir")
                                        : readFile(info.filePath()));
    }
    return files;
}

QStringList strayFiles(const QString &work)
{
    QStringList stray;
    QDirIterator it(work, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // What the last switch replaced is kept on purpose, until the next start.
        if (path.startsWith(work + QStringLiteral("/.korvane-previous/")))
            continue;
        // Suffix tests catch names such as a.jar.korvane-part; the staging marker is searched
        // anywhere because more follows it in the name, so everything inside a staging folder is
        // listed as well.
        if (path.endsWith(QStringLiteral(".korvane-part")) || path.endsWith(QStringLiteral(".korvane-patch"))
            || path.contains(QStringLiteral(".korvane-staging-")) || path.endsWith(QStringLiteral(".korvane-staged"))
            || path.endsWith(QStringLiteral(".korvane-tree")) || path.endsWith(QStringLiteral(".korvane-switch.json")))
            stray.append(path);
    }
    return stray;
}

} // namespace korvane::test
