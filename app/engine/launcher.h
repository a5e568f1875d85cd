// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace korvane {

class SessionLog;

/// How to start the Java application: launcher path below the work directory and its arguments.
struct LaunchConfig
{
    QString executable;
    QStringList arguments;
};

/// The built-in recipes, keyed by OS label.
const QMap<QString, LaunchConfig> &launchConfigs();

/// Starts the launcher detached in `workDir` (no standard stream connected; it outlives the
/// updater). Throws RunFailure when the launcher is missing or cannot be started.
void launchFromConfig(const LaunchConfig &config, const QString &workDir, SessionLog &log);

} // namespace korvane
