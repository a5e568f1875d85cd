// SPDX-License-Identifier: MIT
// Shows that work runs elsewhere: a timer on this thread's event loop, and the longest pause
// between its ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <QElapsedTimer>
#include <QTimer>

namespace korvane::test {

class EventLoopChecker final
{
public:
    explicit EventLoopChecker(std::chrono::milliseconds interval = std::chrono::milliseconds(5));

    void start();
    /// Ends the measurement here: the pause up to now counts, later ticks are only counted.
    void stopMeasuring();
    void stop() { m_timer.stop(); }

    /// Ticks so far; readable from any thread (a server that waits for the loop to turn).
    std::shared_ptr<const std::atomic<int>> ticks() const { return m_ticks; }
    qint64 longestGapMs() const { return m_longestGap; }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

private:
    void closeGap();

    QElapsedTimer m_clock;
    QTimer m_timer;
    std::shared_ptr<std::atomic<int>> m_ticks = std::make_shared<std::atomic<int>>(0);
    qint64 m_previous = 0;
    qint64 m_longestGap = 0;
    bool m_measuring = true;
};

} // namespace korvane::test
