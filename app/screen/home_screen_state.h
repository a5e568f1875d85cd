// SPDX-License-Identifier: MIT
#pragma once

#include <random>

#include <QObject>
#include <QString>

#include "screen/animation.h"
#include "screen/glitch_text.h"

namespace korvane {

/// The window's animation: the clocks of the logo, scan line and shimmer, the glitch that brings
/// each status into the status line, and the logo swap. Once the logo has faded in and that frame
/// has been drawn, it says so (fadeInDrawn): the run may start.
class HomeScreenState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeScreenState)

public:
    explicit HomeScreenState(TimeSource time = steadyTimeSource(), quint32 seed = std::random_device{}(),
                             QObject *parent = nullptr);
    ~HomeScreenState() override;

    /// Creates and starts the clocks; the first frame shows "Başlatılıyor...".
    void initialise();
    /// Advances the clocks, glitch effects and the logo swap to the current time.
    void tick();
    /// Called after a frame has been drawn; says once that the fade-in has completed.
    void frameDrawn();
    /// Stops the clocks and the glitch; the screen no longer exists afterwards.
    void dispose();
    /// Brings `message` into the status text through the glitch.
    void startGlitch(const QString &message);
    /// Marks the screen for rebuilding; requests merge until the next frame.
    void requestRebuild() { m_rebuild = true; }
    /// Returns and clears the pending rebuild request.
    bool takeRebuildRequest();
    /// After the fade-in the two logos take turns, each shown this long.
    static constexpr qint64 logoSwapIntervalMs = 4000;

    /// The status line's text: the newest status, or one of the glitch's scrambles of it.
    QString statusText() const { return m_statusText; }
    int logoIndex() const { return m_logoIndex; }

    qint64 now() const { return m_frameTime; }
    double logoOpacity() const { return m_logoOpacity.value(m_frameTime); }
    double logoScale() const { return m_logoScale.value(m_frameTime); }
    double logoPulse() const { return m_logoPulse.value(m_frameTime); }
    double logoGlow() const { return m_logoGlow.value(m_frameTime); }
    double scanLine() const { return m_scanLine.value(m_frameTime); }
    double shimmer() const { return m_progressShimmerCtrl.value(m_frameTime); }

signals:
    /// The frame that shows the logo fully faded in has been drawn; said once, never after dispose().
    void fadeInDrawn();

private:
    TimeSource m_time;
    qint64 m_frameTime = 0;

    AnimationClock m_logoFadeCtrl{1200, AnimationClock::Mode::Once};
    AnimationClock m_logoPulseCtrl{2000, AnimationClock::Mode::BackAndForth};
    AnimationClock m_logoGlowCtrl{1900, AnimationClock::Mode::BackAndForth};
    AnimationClock m_scanCtrl{2400, AnimationClock::Mode::Repeat};
    AnimationClock m_progressShimmerCtrl{1600, AnimationClock::Mode::Repeat};
    CurvedAnimation m_logoOpacity{&m_logoFadeCtrl, CubicBezier::easeOutCubic, 0.0, 1.0};
    CurvedAnimation m_logoScale{&m_logoFadeCtrl, CubicBezier::easeOutBack, 0.78, 1.0};
    CurvedAnimation m_logoPulse{&m_logoPulseCtrl, CubicBezier::easeInOut, 1.0, 1.04};
    CurvedAnimation m_logoGlow{&m_logoGlowCtrl, CubicBezier::easeInOut, 0.3, 1.0};
    CurvedAnimation m_scanLine{&m_scanCtrl, CubicBezier::easeInOut, -1.0, 1.0};
    int m_logoIndex = 0;
    QString m_statusText = QStringLiteral("Başlatılıyor...");
    std::mt19937 m_random;
    GlitchEffects m_glitch;

    bool m_initialised = false;
    bool m_disposed = false;
    bool m_rebuild = true;
    bool m_fadeCompleted = false;
    qint64 m_fadeCompletedAt = 0;
    qint64 m_swapTicks = 0; // the 4-second logo swap, counted from the fade-in's completion
    bool m_fadeInSaid = false;
};

} // namespace korvane
