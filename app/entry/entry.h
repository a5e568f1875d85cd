// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

namespace korvane {

/// True when an element is exactly "--generate" or "-g", at any position.
bool isGeneratorMode(const QStringList &arguments);

/// The program's entry: installs the HTTP client factory, picks the mode and runs it.
int runMain(int argc, char **argv);

} // namespace korvane
