// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QStringList>

#include "engine/base/expected.h"
#include "entry/platform_services.h"

namespace korvane {

class TlsContext;
struct UpdateRunConfig;

/// True when an element is exactly "--generate" or "-g", at any position.
bool isGeneratorMode(const QStringList &arguments);

/// Adds the bundled certificate assets (below `assetRoot`, ":" for the program's resources) in
/// their fixed order, then the build's extra certificate if it has one. Fails at the first one that
/// cannot be read or is not a certificate.
expected<void, QString> addStartupCertificates(TlsContext &context, const QString &assetRoot = QStringLiteral(":"));

/// The program's entry: installs the HTTP client factory, picks the mode and runs it. Generator
/// mode runs on a QCoreApplication and needs no display; updater mode opens the window.
/// `adjustRun` lets a test host point the run elsewhere; the product passes nothing.
/// Only one updater runs per work directory: a second start brings the first one's window to the
/// front and exits 0 without touching a file. SIGTERM, SIGINT and SIGHUP close the window as the
/// user would; the transfer in flight is stopped before the process ends (its part is kept for the
/// next run when it can be resumed).
int runMain(int argc, char **argv, const PlatformServices &services,
            const std::function<void(UpdateRunConfig &)> &adjustRun = {});

} // namespace korvane
