// SPDX-License-Identifier: MIT
#pragma once

#include <exception>

#include <QString>

namespace korvane {

/// A failure of the update run. description() is what the log's "HATA:" line, the status line and
/// the error dialog show.
class RunFailure final : public std::exception
{
public:
    /// A failure of a layer below (network, TLS, files, processes, JSON), described by that layer.
    explicit RunFailure(QString description) : m_description(std::move(description)) {}

    /// A failure the run raises itself: "Exception: " followed by the message.
    static RunFailure own(const QString &message) { return RunFailure(QStringLiteral("Exception: ") + message); }

    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return "update run failed"; }

private:
    QString m_description;
};

} // namespace korvane
