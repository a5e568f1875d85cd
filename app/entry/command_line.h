// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace korvane {

/// What the process prints and returns instead of running a mode.
struct CommandLineAnswer
{
    int exitCode = 0;
    QString out; // for standard output
    QString err; // for standard error
};

/// Answers "--help", "-h" and "--version" in both modes before an application object exists, so
/// without a display. Empty when the mode should run. The updater leaves Qt's own options
/// (-platform, -style, -display, ...) to Qt and starts whatever else it is given.
std::optional<CommandLineAnswer> answerCommandLine(const QStringList &arguments);

/// One line on standard error for each argument the updater passes over; empty in generator mode.
QString unknownArgumentsWarning(const QStringList &arguments);

} // namespace korvane
