// SPDX-License-Identifier: MIT
#include "entry/update_session.h"

#include <QPointer>

#include "engine/disk/session_log.h"
#include "engine/run/update_run.h"
#include "screen/home_screen.h"
#include "screen/run_status.h"

namespace korvane {

// The log is made here and shared with the run through m_log, so lines written by a run that
// outlives this session still reach a valid log object.
UpdateSession::UpdateSession(UpdateRunConfig config, std::optional<WorkDirLockAttempt> lock, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_lock(std::move(lock)), m_log(std::make_shared<SessionLog>())
{}

UpdateSession::~UpdateSession()
{
    closeLog();
}

void UpdateSession::show(HomeScreen *screen)
{
    // The logo can fade in more than once; start() lets only the first call begin a run.
    connect(screen, &HomeScreen::logoFadedIn, this, [this, screen] { start(screen->runStatus()); });
    connect(screen, &HomeScreen::exitChosen, this, &UpdateSession::finished);
    connect(screen, &HomeScreen::disposed, this, &UpdateSession::closeLog);
}

void UpdateSession::start(UpdateView *view)
{
    if (m_started)
        return;
    m_started = true;
    m_running = true;
    // The task run() returns is dropped here rather than awaited, so start() returns while the run
    // continues.
    run(view);
}

QCoro::Task<> UpdateSession::run(UpdateView *view)
{
    const QPointer<UpdateView> screen(view);
    const QPointer<UpdateSession> self(this);
    // The run keeps what it needs itself: it may outlive this session while the program ends.
    const RunEnd ended = co_await startUpdateProcess(m_config, screen, m_log, m_lock);
    // The session may have been destroyed while the run was awaited; reading any member after that
    // would reach freed memory, hence the QPointer check.
    if (!self)
        co_return;
    self->m_running = false;
    // A window closed meanwhile has ended the program already.
    if (ended == RunEnd::Launched && screen && screen->isAttached())
        emit self->finished(0);
}

void UpdateSession::closeLog()
{
    m_log->flush();
    m_log->close();
}

bool UpdateSession::stop(std::chrono::milliseconds limit)
{
    return stopUpdateProcess(m_config, limit);
}

} // namespace korvane
