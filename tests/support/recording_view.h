// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

#include <QList>
#include <QPair>
#include <QStringList>

#include "engine/run/update_run.h"

namespace korvane::test {

/// A screen stand-in that records what the update run shows.
class RecordingView final : public UpdateView
{
    Q_OBJECT

public:
    bool attached = true;
    QList<QPair<QString, double>> statuses;
    QList<double> fileProgress;
    QString logPath;
    QStringList dialogs;
    /// Called after each status is recorded, e.g. to detach the screen mid-run.
    std::function<void(const QString &)> onStatus;

    bool isAttached() const override { return attached; }
    void showStatus(const QString &message, double progress) override
    {
        statuses.append({message, progress});
        if (onStatus)
            onStatus(message);
    }
    void setFileProgress(double progress) override { fileProgress.append(progress); }
    void setLogPath(const QString &path) override { logPath = path; }
    QCoro::Task<> showErrorDialog(const QString &text) override
    {
        dialogs.append(text);
        co_return;
    }

    QStringList messages() const
    {
        QStringList result;
        for (const auto &status : statuses)
            result.append(status.first);
        return result;
    }
};

} // namespace korvane::test
