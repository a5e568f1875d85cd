// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <random>

#include "engine/run/update_run.h"
#include "screen/animation.h"
#include "screen/glitch_text.h"

namespace korvane {

class SessionLog;

/// Everything that changes while the window is open: status, progress, log, animation clocks and
/// the logo swap. It is the update run's screen (UpdateView) and starts the run once the logo has
/// faded in and that frame has been drawn.
class HomeScreenState final : public UpdateView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeScreenState)

public:
    explicit HomeScreenState(TimeSource time = steadyTimeSource(), quint32 seed = std::random_device{}(),
                             QObject *parent = nullptr);
    ~HomeScreenState() override;

    /// Creates and starts the clocks; the first frame shows "Başlatılıyor..." and empty bars.
    void initialise();
    /// Advances the clocks, glitch effects and the logo swap to the current time.
    void tick();
    /// Called after a frame has been drawn; runs the start step once the fade-in has completed.
    void frameDrawn();
    /// Flushes and closes the log, stops the clocks; the screen no longer exists afterwards.
    void dispose();
    /// Returns and clears the pending rebuild request (requests merge until the next frame).
    bool takeRebuildRequest();
    /// The statuses set since the last call, oldest first, each once: the newest `newStatusesKept`
    /// (a flood of statuses, thousands of files found current, is more than anyone can hear).
    QStringList takeNewStatuses();
    static constexpr qsizetype newStatusesKept = 4; // a run's last file and its three closing statuses
    /// After the fade-in the two logos take turns, each shown this long.
    static constexpr qint64 logoSwapIntervalMs = 4000;

    void setStartUpdate(std::function<void()> start) { m_startUpdate = std::move(start); }
    void setErrorDialog(std::function<QCoro::Task<>(const QString &)> dialog) { m_errorDialog = std::move(dialog); }

    double progress() const { return m_progress; }
    double fileProgress() const { return m_fileProgress; }
    QString logPath() const { return m_logPath; }
    QString statusText() const { return m_statusText; }
    /// The newest status message as the glitch settles on it (statusText also holds the scrambles).
    QString statusMessage() const { return m_statusMessage; }
    int logoIndex() const { return m_logoIndex; }
    const std::shared_ptr<SessionLog> &sessionLog() const { return m_log; }

    qint64 now() const { return m_frameTime; }
    double logoOpacity() const { return m_logoOpacity.value(m_frameTime); }
    double logoScale() const { return m_logoScale.value(m_frameTime); }
    double logoPulse() const { return m_logoPulse.value(m_frameTime); }
    double logoGlow() const { return m_logoGlow.value(m_frameTime); }
    double scanLine() const { return m_scanLine.value(m_frameTime); }
    double shimmer() const { return m_progressShimmerCtrl.value(m_frameTime); }

    // UpdateView
    bool isAttached() const override { return !m_disposed; }
    void showStatus(const QString &message, double progress) override;
    void setFileProgress(double progress) override;
    void setLogPath(const QString &path) override;
    QCoro::Task<> showErrorDialog(const QString &text) override;

private:
    void requestRebuild() { m_rebuild = true; }

    TimeSource m_time;
    qint64 m_frameTime = 0;

    double m_progress = 0.0;
    double m_fileProgress = 0.0;
    QString m_logPath;
    std::shared_ptr<SessionLog> m_log;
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
    QString m_statusMessage = m_statusText;
    QStringList m_newStatuses;
    std::mt19937 m_random;
    GlitchEffects m_glitch;

    bool m_initialised = false;
    bool m_disposed = false;
    bool m_rebuild = true;
    bool m_fadeCompleted = false;
    qint64 m_fadeCompletedAt = 0;
    qint64 m_swapTicks = 0; // the 4-second logo swap, counted from the fade-in's completion
    bool m_started = false;
    std::function<void()> m_startUpdate;
    std::function<QCoro::Task<>(const QString &)> m_errorDialog;
};

} // namespace korvane
