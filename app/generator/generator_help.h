// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

/// The generator's options as `korvane-updater --generate --help` prints them.
QString generatorHelpText();

/// True when "--help" or "-h" stands as an option of its own, not as the value of a generator
/// option ("--output --help" names a file).
bool generatorHelpRequested(const QStringList &arguments);

/// True when "--version" stands as an option of its own, as for `generatorHelpRequested`.
bool generatorVersionRequested(const QStringList &arguments);

} // namespace korvane
