// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

class QFile;
class QTimer;

namespace korvane {

/// "2025-03-07T09:05:01.250", or with six fractional digits when the microseconds are not zero.
QString formatLogTimestamp(std::chrono::system_clock::time_point time);

/// The session log updater.log: append-only UTF-8. Lines are handed to the system together: before
/// the event loop waits, by flush(), and at most kLatestWrite after they were written (or once
/// kMaxPending bytes wait), so a run of 100,000 files does not make a system call per line. Before
/// open() and after close() every line is dropped. Nothing here fails: a log that cannot be opened
/// is simply absent.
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
    static constexpr std::chrono::milliseconds kLatestWrite{50};
    static constexpr qsizetype kMaxPending = 16 * 1024;

    void writePending();

    std::unique_ptr<QFile> m_file;
    QString m_path;
    QByteArray m_pending;
    std::chrono::steady_clock::time_point m_pendingSince;
    // Writes what waits once the event loop runs again; absent on a thread without an event loop,
    // where every line is written through.
    std::unique_ptr<QTimer> m_writeLater;
};

} // namespace korvane
