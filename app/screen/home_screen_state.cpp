// SPDX-License-Identifier: MIT
#include "screen/home_screen_state.h"

#include <utility>

#include <QTimer>

#include "engine/disk/session_log.h"

namespace korvane {

HomeScreenState::HomeScreenState(TimeSource time, quint32 seed, QObject *parent)
    : UpdateView(parent), m_time(std::move(time)), m_log(std::make_shared<SessionLog>()), m_random(seed)
{
    m_frameTime = m_time();
}

HomeScreenState::~HomeScreenState()
{
    dispose();
}

void HomeScreenState::initialise()
{
    if (m_initialised)
        return;
    m_initialised = true;
    m_frameTime = m_time();
    m_logoPulseCtrl.start(m_frameTime);
    m_logoGlowCtrl.start(m_frameTime);
    m_scanCtrl.start(m_frameTime);
    m_progressShimmerCtrl.start(m_frameTime);
    m_logoFadeCtrl.start(m_frameTime);
}

void HomeScreenState::tick()
{
    if (m_disposed)
        return;
    m_frameTime = m_time();
    if (const auto text = m_glitch.advance(m_frameTime, m_random)) {
        m_statusText = *text;
        requestRebuild();
    }
    if (!m_fadeCompleted && m_logoFadeCtrl.isCompleted(m_frameTime)) {
        m_fadeCompleted = true;
        m_fadeCompletedAt = m_frameTime;
    }
    if (m_fadeCompleted) {
        const qint64 ticks = (m_frameTime - m_fadeCompletedAt) / logoSwapIntervalMs;
        for (; m_swapTicks < ticks; ++m_swapTicks) {
            m_logoIndex = (m_logoIndex + 1) % 2;
            requestRebuild();
        }
    }
}

void HomeScreenState::frameDrawn()
{
    if (!m_fadeCompleted || m_started || m_disposed)
        return;
    m_started = true;
    // Right after the frame that shows the logo fully faded in; the run is not awaited.
    QTimer::singleShot(0, this, [this] {
        if (m_startUpdate)
            m_startUpdate();
    });
}

void HomeScreenState::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_log->flush();
    m_log->close();
    for (AnimationClock *clock :
         {&m_logoFadeCtrl, &m_logoPulseCtrl, &m_logoGlowCtrl, &m_scanCtrl, &m_progressShimmerCtrl})
        clock->stop(m_frameTime);
    m_glitch.clear();
}

bool HomeScreenState::takeRebuildRequest()
{
    const bool pending = m_rebuild;
    m_rebuild = false;
    return pending;
}

QStringList HomeScreenState::takeNewStatuses()
{
    return std::exchange(m_newStatuses, {});
}

void HomeScreenState::showStatus(const QString &message, double progress)
{
    if (m_disposed)
        return;
    m_progress = progress;
    m_statusMessage = message;
    if (m_newStatuses.size() == newStatusesKept)
        m_newStatuses.removeFirst();
    m_newStatuses.append(message);
    requestRebuild();
    m_glitch.start(message, m_time());
}

void HomeScreenState::setFileProgress(double progress)
{
    if (m_disposed)
        return;
    m_fileProgress = progress;
    requestRebuild();
}

void HomeScreenState::setLogPath(const QString &path)
{
    if (m_disposed)
        return;
    m_logPath = path;
    requestRebuild();
}

QCoro::Task<> HomeScreenState::showErrorDialog(const QString &text)
{
    if (m_disposed || !m_errorDialog)
        co_return;
    co_await m_errorDialog(text);
}

} // namespace korvane
