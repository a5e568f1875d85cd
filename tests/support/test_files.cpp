// SPDX-License-Identifier: MIT
#include "support/test_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace korvane::test {

QString sha(const QByteArray &data)
{
    // The 32 digest bytes become 64 hex characters, which compare directly with the sha256 texts a
    // manifest carries.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions)
{
    // QVERIFY and QCOMPARE return from this helper on failure, so the caller keeps running after a
    // failed write unless it checks QTest::currentTestFailed().
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), data.size());
    file.close();
    // Permissions are set after close; with the default empty set the file keeps the mode it was
    // created with.
    if (permissions)
        QVERIFY(file.setPermissions(permissions));
}

void requireTemporaryDir(const QTemporaryDir &dir)
{
    if (!dir.isValid())
        qFatal("no temporary folder for the fixture: %s", qPrintable(dir.errorString()));
}

} // namespace korvane::test
