// SPDX-License-Identifier: MIT
#include "support/event_loop_checker.h"

#include <algorithm>

namespace korvane::test {

EventLoopChecker::EventLoopChecker(std::chrono::milliseconds interval)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(interval);
    // Ticks are counted even after stopMeasuring(); only the gap tracking ends.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        ++*m_ticks;
        if (m_measuring)
            closeGap();
    });
}

void EventLoopChecker::start()
{
    m_clock.start();
    m_timer.start();
}

void EventLoopChecker::stopMeasuring()
{
    // Repeated calls do nothing, so the last gap is closed once.
    if (!m_measuring)
        return;
    closeGap();
    m_measuring = false;
}

// m_previous starts at 0 and the clock starts in start(), so the first gap runs from start();
// ticks at 5 ms and 48 ms give a 43 ms gap.
void EventLoopChecker::closeGap()
{
    const qint64 now = m_clock.elapsed();
    m_longestGap = std::max(m_longestGap, now - m_previous);
    m_previous = now;
}

} // namespace korvane::test
