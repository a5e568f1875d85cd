// SPDX-License-Identifier: MIT
// File helpers every test uses.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace korvane::test {

/// Lower-case hexadecimal SHA-256 by Qt's own implementation, independent of the engine's.
QString sha(const QByteArray &data);

/// The file's bytes; "<missing>" when it cannot be read, so a comparison names the problem.
QByteArray readFile(const QString &path);

/// Writes `data` to `path`, making its folders; sets `permissions` when given. Fails the test otherwise.
void writeFile(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions = {});

} // namespace korvane::test
