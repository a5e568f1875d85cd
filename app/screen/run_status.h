// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include "engine/run/update_view.h"

namespace korvane {

/// What the window shows of the update run: the newest status and the overall progress, the
/// per-file progress and the log's path. It is the run's screen (UpdateView); the home screen
/// draws from it, runs the glitch for each new status and opens the error dialog it asks for.
class RunStatus final : public UpdateView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RunStatus)

public:
    using UpdateView::UpdateView;

    double progress() const { return m_progress; }
    double fileProgress() const { return m_fileProgress; }
    QString logPath() const { return m_logPath; }
    /// The newest status message, as the glitch settles on it.
    QString statusMessage() const { return m_statusMessage; }
    /// The statuses set since the last call, oldest first, each once: the newest `newStatusesKept`
    /// (a flood of statuses, thousands of files found current, is more than anyone can hear).
    QStringList takeNewStatuses();
    static constexpr qsizetype newStatusesKept = 4; // a run's last file and its three closing statuses

    /// The window is gone: from now on the run reports to the log only.
    void detach() { m_attached = false; }

    // UpdateView
    bool isAttached() const override { return m_attached; }
    void showStatus(const QString &message, double progress) override;
    void setFileProgress(double progress) override;
    void setLogPath(const QString &path) override;
    /// Asks for the dialog (errorRaised) and resolves once errorDialogClosed follows; at once when
    /// the window is gone or nobody shows dialogs.
    QCoro::Task<> showErrorDialog(const QString &text) override;

signals:
    /// Something shown changed: the screen rebuilds at its next frame.
    void changed();
    /// A new status arrived; the status line brings it in through the glitch.
    void statusShown(const QString &message);
    /// The run failed: the screen opens the error dialog with `text`.
    void errorRaised(const QString &text);
    /// The error dialog has been closed (connected to the dialog's own signal).
    void errorDialogClosed();

private:
    bool m_attached = true;
    double m_progress = 0.0;
    double m_fileProgress = 0.0;
    QString m_logPath;
    QString m_statusMessage = QStringLiteral("Başlatılıyor...");
    QStringList m_newStatuses;
};

} // namespace korvane
