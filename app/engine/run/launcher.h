// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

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

/// Starts the launcher detached in `workDir` (its own session, no standard stream connected; it
/// outlives the updater). Returns its process id. Throws RunFailure when the launcher is missing or
/// cannot be started.
qint64 launchFromConfig(const LaunchConfig &config, const QString &workDir, SessionLog &log);

/// How the launched process ended: its exit code (128 + signal when a signal ended it); nothing
/// while it runs, or once it is no longer ours to ask about.
std::optional<int> launchedExitCode(qint64 pid);

} // namespace korvane
