// SPDX-License-Identifier: MIT
#include "screen/home_screen_state.h"

#include <utility>

#include <QTimer>

namespace korvane {

HomeScreenState::HomeScreenState(TimeSource time, quint32 seed, QObject *parent)
    : QObject(parent), m_time(std::move(time)), m_random(seed)
{
    // The frame time is read at construction too, so the value accessors give a real time even
    // before initialise() runs.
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
    // The time is read once more here, so all five clocks start at the same instant; a second call
    // returns early and never restarts them.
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
    // advance() yields text only when a glitch step fell due this frame, so a rebuild is asked for
    // only then.
    if (const auto text = m_glitch.advance(m_frameTime, m_random)) {
        m_statusText = *text;
        requestRebuild();
    }
    if (!m_fadeCompleted && m_logoFadeCtrl.isCompleted(m_frameTime)) {
        m_fadeCompleted = true;
        m_fadeCompletedAt = m_frameTime;
    }
    if (m_fadeCompleted) {
        // This counts the whole 4000 ms intervals since the fade-in completed, and the loop
        // catches up after late frames. For example, at 9000 ms ticks is 2, so from m_swapTicks 0
        // the index flips twice, back to 0, and the two rebuild requests merge into one.
        const qint64 ticks = (m_frameTime - m_fadeCompletedAt) / logoSwapIntervalMs;
        for (; m_swapTicks < ticks; ++m_swapTicks) {
            m_logoIndex = (m_logoIndex + 1) % 2;
            requestRebuild();
        }
    }
}

void HomeScreenState::frameDrawn()
{
    if (!m_fadeCompleted || m_fadeInSaid || m_disposed)
        return;
    m_fadeInSaid = true;
    // Right after the frame that shows the logo fully faded in, not from within its painting.
    QTimer::singleShot(0, this, [this] {
        if (!m_disposed)
            emit fadeInDrawn();
    });
}

void HomeScreenState::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // Every clock is stopped at the last frame time, not at a fresh reading.
    for (AnimationClock *clock :
         {&m_logoFadeCtrl, &m_logoPulseCtrl, &m_logoGlowCtrl, &m_scanCtrl, &m_progressShimmerCtrl})
        clock->stop(m_frameTime);
    m_glitch.clear();
}

void HomeScreenState::startGlitch(const QString &message)
{
    if (m_disposed)
        return;
    m_glitch.start(message, m_time());
}

bool HomeScreenState::takeRebuildRequest()
{
    const bool pending = m_rebuild;
    m_rebuild = false;
    return pending;
}

} // namespace korvane
