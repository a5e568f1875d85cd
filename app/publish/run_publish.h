// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>
#include <QStringList>

class QTextStream;

namespace korvane {

/// Publishes the release folder named by `arguments` (see publishHelpText()). Prints a line per
/// object and a summary on `out`; returns 0, or 1 after "Error: …" on `err`. `now` dates the
/// release in the index and decides which grace periods are over.
int runPublish(const QStringList &arguments, QTextStream &out, QTextStream &err, const QDateTime &now);

} // namespace korvane
