// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "screen/animation.h"
#include "screen/link_strip.h"

class QAbstractButton;
class QScrollArea;
class QScrollBar;

namespace korvane {

class Announcer;
class FileProgressBar;
class HomeScreenState;
class LogoCard;
class OverallProgressBar;
class RunStatus;
class StatusLine;

/// What the screen needs from outside; the defaults are the program's own.
struct HomeScreenOptions
{
    UrlOpener openUrl;
    TimeSource time = steadyTimeSource();
    quint32 seed = 0; // 0: a different seed on every start
    std::array<QString, 2> logoAssets;
    bool startClock = true; // tests drive frames themselves
};

/// The updater's one screen: logo card, status line, the two bars, the link strip and the log line,
/// in a scrollable centred column over the theme's background body. It shows a run that others
/// start: what the run reports reaches it through runStatus().
class HomeScreen final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeScreen)

public:
    explicit HomeScreen(HomeScreenOptions options, QWidget *parent = nullptr);
    ~HomeScreen() override;

    /// The animation: clocks, glitch and logo swap.
    HomeScreenState *state() const { return m_state; }
    /// What the screen shows of the run: the run's UpdateView.
    RunStatus *runStatus() const { return m_runStatus; }
    QScrollArea *scrollArea() const { return m_scroll; }
    /// The scroll bar shown over the right padding when the column does not fit.
    QScrollBar *scrollBar() const { return m_scrollBar; }
    /// The scrolled surface: the column with its paddings.
    QWidget *surface() const { return m_surface; }
    /// The column of the six elements, inside the paddings.
    QWidget *column() const { return m_column; }
    LogoCard *logo() const { return m_logo; }
    StatusLine *statusLine() const { return m_status; }
    /// What the screen reader is told as the screen changes.
    Announcer *announcer() const { return m_announcer; }
    OverallProgressBar *overallBar() const { return m_overall; }
    FileProgressBar *fileBar() const { return m_file; }
    LinkStrip *linkStrip() const { return m_links; }
    QWidget *logLine() const { return m_logLine; }
    QLabel *logLabel() const { return m_logLabel; }
    QAbstractButton *folderButton() const { return m_folder; }

    /// One frame: advance the state, apply a pending rebuild, repaint what moves.
    void frame();
    /// Removes the screen: stops the clocks; the run reports to its log only from now on.
    void dispose();

signals:
    /// The frame that shows the logo fully faded in has been drawn: the run may start. Said once.
    void logoFadedIn();
    /// The error dialog's "ÇIKIŞ": the program ends with `exitCode`.
    void exitChosen(int exitCode);
    /// The screen was removed (dispose()); said once.
    void disposed();

private:
    void buildScrollArea();
    void buildElements();
    void buildLogLine();
    void buildColumn();
    void buildSurface();
    void connectState();
    void startFrameClock();
    void rebuild();
    void tellScreenReader();
    void openErrorDialog(const QString &text);

    HomeScreenOptions m_options;
    HomeScreenState *m_state;
    RunStatus *m_runStatus;
    bool m_disposed = false;
    QTimer m_frameTimer;
    QScrollArea *m_scroll;
    QScrollBar *m_scrollBar;
    QWidget *m_surface;
    QWidget *m_column;
    LogoCard *m_logo;
    StatusLine *m_status;
    Announcer *m_announcer;
    OverallProgressBar *m_overall;
    FileProgressBar *m_file;
    LinkStrip *m_links;
    QWidget *m_logLine;
    QLabel *m_logLabel;
    QAbstractButton *m_folder;
};

} // namespace korvane
