// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;

namespace korvane {

/// The running updater of a work directory answers here: a second start asks it to come to the
/// front instead of touching the work directory itself.
class SingleInstance final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    /// The local socket name of a work directory (a digest, so any path gives a valid name).
    static QString serverName(const QString &workDir);

    /// Listens for later starts; `activate` runs on the UI thread for each one.
    SingleInstance(const QString &workDir, std::function<void()> activate, QObject *parent = nullptr);
    ~SingleInstance() override;

    /// Asks the running instance to come to the front, trying for about `waitMs` (it may still be
    /// starting up). True only when this user's updater answered: a listener of another user, or
    /// one that does not answer as the updater does, is not it.
    static bool activateRunning(const QString &workDir, int waitMs = 3000);

    /// Whether this user's updater answers for the work directory now (it is not asked to come
    /// to the front).
    static bool isAnswering(const QString &workDir, int waitMs = 1000);

private:
    std::unique_ptr<QLocalServer> m_server;
    std::function<void()> m_activate;
};

/// Turns SIGTERM, SIGINT and SIGHUP into a call on the UI thread (Unix; elsewhere nothing happens).
/// `onSignal` gets the signal number.
void watchTerminationSignals(QObject *context, std::function<void(int)> onSignal);

} // namespace korvane
