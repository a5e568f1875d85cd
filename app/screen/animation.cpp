// SPDX-License-Identifier: MIT
#include "screen/animation.h"

#include <chrono>
#include <cmath>

namespace korvane {

// Counts from the steady clock's epoch, so only differences between values mean anything; changes
// to the wall clock do not move it.
TimeSource steadyTimeSource()
{
    return [] {
        using namespace std::chrono;
        return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
}

const CubicBezier CubicBezier::easeOutCubic(0.215, 0.61, 0.355, 1.0);
// A y2 of 1.275 lets easeOutBack's output go above 1 before it ends at 1.
const CubicBezier CubicBezier::easeOutBack(0.175, 0.885, 0.32, 1.275);
const CubicBezier CubicBezier::easeInOut(0.42, 0.0, 0.58, 1.0);

double CubicBezier::operator()(double t) const
{
    // Inputs outside [0, 1] snap to the endpoints.
    if (t <= 0.0)
        return 0.0;
    if (t >= 1.0)
        return 1.0;
    const auto bezier = [](double a, double b, double s) {
        const double u = 1.0 - s;
        // One coordinate of a Bézier with endpoints 0 and 1; it is used for x with x1, x2 and for
        // y with y1, y2.
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // Find s with x(s) = t by bisection (x is monotonic for control x in [0, 1]), then return y(s).
    double low = 0.0;
    double high = 1.0;
    double s = t;
    // Starting from s = t, 60 halvings shrink the interval to 2^-60, far below the 1e-9 tolerance.
    for (int i = 0; i < 60; ++i) {
        const double x = bezier(m_x1, m_x2, s);
        if (std::abs(x - t) < 1e-9)
            break;
        (x < t ? low : high) = s;
        s = (low + high) / 2;
    }
    // Example: easeInOut at t = 0.5 gives x(0.5) = 0.5 at once, so the result is y(0.5) = 0.5.
    return bezier(m_y1, m_y2, s);
}

void AnimationClock::start(qint64 now)
{
    m_start = now;
    m_running = true;
}

void AnimationClock::stop(qint64 now)
{
    // The value at stop time stays frozen until the next start.
    m_frozen = value(now);
    m_running = false;
}

double AnimationClock::value(qint64 now) const
{
    if (!m_running)
        return m_frozen;
    const double phase = double(std::max<qint64>(0, now - m_start)) / double(m_duration);
    switch (m_mode) {
    case Mode::Once:
        return std::min(phase, 1.0);
    case Mode::Repeat:
        // Repeat with phase 2.3 gives 0.3; BackAndForth gives 0.3 for phase 2.3 (even cycle) and
        // 0.7 for phase 3.3.
        return phase - std::floor(phase);
    case Mode::BackAndForth: {
        const double cycle = std::floor(phase);
        const double fraction = phase - cycle;
        return std::fmod(cycle, 2.0) == 0.0 ? fraction : 1.0 - fraction;
    }
    }
    // Reached only for a Mode value outside the enumerators.
    return 0.0;
}

} // namespace korvane
