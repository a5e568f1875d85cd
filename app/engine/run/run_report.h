// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <QPointer>
#include <QString>

#include "engine/disk/session_log.h"
#include "engine/run/file_treatment.h"
#include "engine/run/update_view.h"

namespace korvane {

struct TransferProgress;

/// Where a run reports: the session log always, the screen while one is attached.
class RunReport final
{
public:
    RunReport(QPointer<UpdateView> view, std::shared_ptr<SessionLog> log)
        : m_view(std::move(view)), m_log(std::move(log))
    {}

    bool screenExists() const { return m_view && m_view->isAttached(); }
    /// The screen; only while screenExists().
    UpdateView &screen() const { return *m_view; }
    SessionLog &log() const { return *m_log; }

    void status(const QString &message, double progress)
    {
        m_log->write(message);
        if (screenExists())
            m_view->showStatus(message, progress);
    }

    void fileProgress(double value)
    {
        if (screenExists())
            m_view->setFileProgress(value);
    }

    /// What has been shown of one download so far.
    struct DownloadShown
    {
        qint64 received = -1;
        bool resumeLogged = false;
    };
    /// Shows how far the download of `name` (`fileSize` bytes) has come: once the server really
    /// continues a part (a 206 at its end, not when asked), the line that says so; and the per-file
    /// bar, when bytes arrived since `shown`. The transfer only counts bytes; this runs on the UI
    /// thread, at most once a frame.
    void downloadProgress(const TransferProgress &progress, const QString &name, qint64 fileSize, DownloadShown &shown);

    /// status() for steps that report through a callback; valid while this object lives.
    StatusReporter reporter()
    {
        return [this](const QString &message, double progress) { status(message, progress); };
    }

private:
    QPointer<UpdateView> m_view;
    std::shared_ptr<SessionLog> m_log;
};

} // namespace korvane
