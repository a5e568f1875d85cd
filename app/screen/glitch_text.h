// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <random>
#include <vector>

#include <QString>

namespace korvane {

/// The glitch that brings every new status into the status line: six steps of 42 ms, five visible
/// scrambles, then the message. Overlapping effects run side by side; their steps are applied in
/// time order (ties in start order), so the newest message is always written last.
class GlitchEffects final
{
public:
    static constexpr int steps = 6;
    static constexpr qint64 stepMs = 42;
    static const QString &alphabet();

    /// Same length; spaces stay; every other character stays or becomes a random alphabet letter.
    static QString scramble(const QString &message, std::mt19937 &random);

    void start(const QString &message, qint64 now);
    /// Applies every step due by `now`; returns the text written last, if any step was due.
    std::optional<QString> advance(qint64 now, std::mt19937 &random);
    void clear() { m_effects.clear(); }

private:
    struct Effect
    {
        QString message;
        qint64 start;
        int done = 0;
    };
    std::vector<Effect> m_effects; // in start order
};

} // namespace korvane
