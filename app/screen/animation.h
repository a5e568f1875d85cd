// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QtGlobal>

namespace korvane {

/// Milliseconds from a monotonic clock; tests step a fake one.
using TimeSource = std::function<qint64()>;
TimeSource steadyTimeSource();

/// A standard cubic Bézier timing curve through (0,0), (x1,y1), (x2,y2), (1,1).
class CubicBezier final
{
public:
    constexpr CubicBezier(double x1, double y1, double x2, double y2) : m_x1(x1), m_y1(y1), m_x2(x2), m_y2(y2) {}
    double operator()(double t) const;

    static const CubicBezier easeOutCubic;
    static const CubicBezier easeOutBack;
    static const CubicBezier easeInOut;

private:
    double m_x1, m_y1, m_x2, m_y2;
};

/// A clock whose value runs 0 → 1 over its duration, once, back and forth, or over and over.
class AnimationClock final
{
public:
    enum class Mode {
        Once,
        BackAndForth,
        Repeat
    };

    AnimationClock(qint64 durationMs, Mode mode) : m_duration(durationMs), m_mode(mode) {}
    void start(qint64 now);
    void stop(qint64 now);
    double value(qint64 now) const;
    bool isCompleted(qint64 now) const { return m_mode == Mode::Once && m_running && now - m_start >= m_duration; }

private:
    qint64 m_duration;
    Mode m_mode;
    qint64 m_start = 0;
    bool m_running = false;
    double m_frozen = 0.0;
};

/// begin + (end − begin) × curve(clock value).
struct CurvedAnimation
{
    const AnimationClock *clock;
    CubicBezier curve;
    double begin;
    double end;
    double value(qint64 now) const { return begin + (end - begin) * curve(clock->value(now)); }
};

} // namespace korvane
