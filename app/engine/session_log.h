// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>

#include <QString>

class QFile;

namespace korvane {

/// "2025-03-07T09:05:01.250", or with six fractional digits when the microseconds are not zero.
QString formatLogTimestamp(std::chrono::system_clock::time_point time);

/// The session log updater.log: append-only UTF-8, each line written through at once. Before open() and after close()
/// every line is dropped. Nothing here fails: a log that cannot be opened is simply absent.
class SessionLog final
{
public:
    SessionLog();
    ~SessionLog();
    SessionLog(const SessionLog &) = delete;
    SessionLog &operator=(const SessionLog &) = delete;

    /// Opens workDir/updater.log for appending and writes the session header. Returns the log's path,
    /// or an empty text when it could not be opened.
    QString open(const QString &workDir, const QString &osLabel);
    void write(const QString &message);
    void flush();
    void close();

    bool isOpen() const;
    QString path() const { return m_path; }

private:
    std::unique_ptr<QFile> m_file;
    QString m_path;
};

} // namespace korvane
