// SPDX-License-Identifier: MIT
// File helpers every test uses.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

class QTemporaryDir;

namespace korvane::test {

/// Lower-case hexadecimal SHA-256 by Qt's own implementation, independent of the engine's.
QString sha(const QByteArray &data);

/// The file's bytes; "<missing>" when it cannot be read, so a comparison names the problem.
QByteArray readFile(const QString &path);

/// Writes `data` to `path`, making its folders; sets `permissions` when given. Fails the test otherwise.
void writeFile(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions = {});

/// Ends the test program when a fixture's temporary folder could not be made: a constructor cannot
/// fail its test, and without the folder the fixture's paths would point below the root.
void requireTemporaryDir(const QTemporaryDir &dir);

} // namespace korvane::test
