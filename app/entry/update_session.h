// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QObject>

#include <qcoro/qcorotask.h>

#include "engine/disk/work_dir_lock.h"
#include "engine/update_run_config.h"

namespace korvane {

class HomeScreen;
class SessionLog;
class UpdateView;

/// The updater's one run, owned by the program rather than by its window: the run's settings, its
/// session log and the work directory's lock taken at start. The window only shows the run; the
/// session says when the program ends (finished).
class UpdateSession final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateSession)

public:
    /// `lock` is the work directory's lock as the program took it before the window opened; nothing
    /// when there was no directory to lock, and the run tries itself.
    explicit UpdateSession(UpdateRunConfig config, std::optional<WorkDirLockAttempt> lock = std::nullopt,
                           QObject *parent = nullptr);
    /// Flushes and closes the log.
    ~UpdateSession() override;

    /// Lets `screen` show the run: the run starts once its logo has faded in, its error dialog's
    /// "ÇIKIŞ" ends the program, and its removal closes the log.
    void show(HomeScreen *screen);
    /// Starts the run, reporting to `view`; only the first call starts one. The run is not awaited.
    void start(UpdateView *view);
    /// The window is gone: the log is flushed and closed, and the run's later lines are dropped.
    void closeLog();
    /// The program ends: the transfer in flight stops (its part kept when it can be resumed) and
    /// the run's blocking work gets at most `limit` to finish. False when some of it still runs.
    bool stop(std::chrono::milliseconds limit);

    /// Whether the run has started and not yet ended.
    bool isRunning() const { return m_running; }
    const std::shared_ptr<SessionLog> &log() const { return m_log; }

signals:
    /// The program ends with `exitCode`: 0 once the run started the application while its screen
    /// still showed it, or the error dialog's code.
    void finished(int exitCode);

private:
    QCoro::Task<> run(UpdateView *view);

    UpdateRunConfig m_config;
    std::optional<WorkDirLockAttempt> m_lock;
    std::shared_ptr<SessionLog> m_log;
    bool m_started = false;
    bool m_running = false;
};

} // namespace korvane
