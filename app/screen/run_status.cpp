// SPDX-License-Identifier: MIT
#include "screen/run_status.h"

#include <utility>

#include <QMetaMethod>

#include <qcoro/qcorosignal.h>

namespace korvane {

QStringList RunStatus::takeNewStatuses()
{
    // Hands over the list and leaves it empty, so a second call without new statuses returns
    // nothing.
    return std::exchange(m_newStatuses, {});
}

void RunStatus::showStatus(const QString &message, double progress)
{
    // After detach, calls change nothing and emit no signals.
    if (!m_attached)
        return;
    m_progress = progress;
    m_statusMessage = message;
    // At four entries the oldest is dropped first: six statuses between two takes leave the last
    // four.
    if (m_newStatuses.size() == newStatusesKept)
        m_newStatuses.removeFirst();
    m_newStatuses.append(message);
    // changed is emitted before statusShown, with the new state already stored.
    emit changed();
    emit statusShown(message);
}

void RunStatus::setFileProgress(double progress)
{
    if (!m_attached)
        return;
    m_fileProgress = progress;
    emit changed();
}

void RunStatus::setLogPath(const QString &path)
{
    if (!m_attached)
        return;
    m_logPath = path;
    emit changed();
}

QCoro::Task<> RunStatus::showErrorDialog(const QString &text)
{
    // Without a screen to open the dialog, waiting for it to close would never end.
    if (!m_attached || !isSignalConnected(QMetaMethod::fromSignal(&RunStatus::errorRaised)))
        co_return;
    // The task resumes on the first errorDialogClosed emitted while it waits.
    emit errorRaised(text);
    co_await qCoro(this, &RunStatus::errorDialogClosed);
}

} // namespace korvane
