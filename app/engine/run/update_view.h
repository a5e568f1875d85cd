// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace korvane {

/// The screen's frame interval: its clocks, glitch and progress are read once per frame, and the
/// run hands a transfer's progress over at most this often.
inline constexpr std::chrono::milliseconds kFrameInterval{16};

/// What the update run sees of the screen. The run writes the session log itself and reports here
/// only while isAttached() holds; a destroyed view counts as a screen that no longer exists.
class UpdateView : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    /// "The screen still exists."
    virtual bool isAttached() const = 0;
    /// Stores the overall progress and shows the message.
    virtual void showStatus(const QString &message, double progress) = 0;
    /// Per-file progress of the download in flight, at most once per frame; not clamped.
    virtual void setFileProgress(double progress) = 0;
    /// The log's path, once the log is open.
    virtual void setLogPath(const QString &path) = 0;
    /// Shows the error and resolves when it has been closed.
    virtual QCoro::Task<> showErrorDialog(const QString &text) = 0;
};

} // namespace korvane
