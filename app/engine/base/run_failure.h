// SPDX-License-Identifier: MIT
#pragma once

#include <exception>

#include <QString>
#include <QStringList>

namespace korvane {

/// What a run, a transfer or a digest stopped by the program's end says.
inline QString cancelledText()
{
    return QStringLiteral("cancelled");
}

/// The text of a failure the program raises itself: "Exception: " followed by the message.
inline QString ownFailureText(const QString &message)
{
    return QStringLiteral("Exception: ") + message;
}

/// A failure of the update run. description() is what the log's "HATA:" line, the status line and
/// the error dialog show.
class RunFailure final : public std::exception
{
public:
    /// A failure of a layer below (network, TLS, files, processes, JSON), described by that layer.
    explicit RunFailure(QString description) : m_description(std::move(description)) {}

    /// A failure the run raises itself: "Exception: " followed by the message.
    static RunFailure own(const QString &message) { return RunFailure(ownFailureText(message)); }

    /// The run stopped because the program is ending.
    static RunFailure cancelled() { return RunFailure(cancelledText()); }

    /// A connection that timed out while fetching `what` (a file name or an address).
    static RunFailure timedOut(const QString &what)
    {
        return own(QStringLiteral("Bağlantı zaman aşımına uğradı: ") + what);
    }

    /// A program that could not be started: "ProcessException: <reason>", then the command line.
    static RunFailure processNotStarted(const QString &reason, const QString &program, const QStringList &arguments)
    {
        return RunFailure(
            QStringLiteral("ProcessException: %1\n  Command: %2 %3").arg(reason, program, arguments.join(u' ')));
    }

    /// The same failure, marked as lying on the network's side (no connection, time-out, TLS, an
    /// HTTP status other than 200, a body cut short) rather than in what the server sent.
    RunFailure onNetworkSide() const
    {
        RunFailure copy = *this;
        copy.m_networkSide = true;
        return copy;
    }
    bool isNetworkSide() const noexcept { return m_networkSide; }

    /// A failure after which the verified installation is started, as when the server cannot be
    /// reached; `headline` says why in the log and the status instead of "Sunucuya ulaşılamadı".
    RunFailure startingInstalled(QString headline) const
    {
        RunFailure copy = onNetworkSide();
        copy.m_headline = std::move(headline);
        return copy;
    }
    QString offlineHeadline() const
    {
        return m_headline.isEmpty() ? QStringLiteral("Sunucuya ulaşılamadı") : m_headline;
    }

    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return "update run failed"; }

private:
    QString m_description;
    bool m_networkSide = false;
    QString m_headline;
};

} // namespace korvane
