// SPDX-License-Identifier: MIT
#include "engine/session_log.h"

#include <ctime>

#include <QFile>

#include "engine/work_dir.h"

namespace korvane {

// Renders local time to the millisecond, then adds three more digits only when the microseconds
// are not a whole millisecond.
QString formatLogTimestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = std::time_t(micros / 1000000);
    auto fraction = micros % 1000000;
    // Before the epoch both the division and the remainder truncate toward zero, so a second is
    // borrowed; e.g. -1500 µs becomes seconds -1, fraction 998500.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const int length
        = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(fraction / 1000));
    QString result = QString::fromLatin1(text, length);
    // E.g. fraction 123456 gives ".123" and then "456"; fraction 123000 stays ".123".
    if (fraction % 1000 != 0)
        result += QStringLiteral("%1").arg(int(fraction % 1000), 3, 10, QLatin1Char('0'));
    return result;
}

SessionLog::SessionLog() = default;

SessionLog::~SessionLog()
{
    close();
}

// On an open failure it returns an empty string and changes neither m_file nor m_path; on success
// it appends a header that marks where this session starts.
QString SessionLog::open(const QString &workDir, const QString &osLabel)
{
    const QString path = workDir + u'/' + QString::fromUtf16(WorkDirFiles::kLog);
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: every line reaches the operating system before the event loop waits again, so a
    // kill or an open error dialog never holds back the lines that explain it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return QString();
    m_file = std::move(file);
    m_path = path;

    const QString rule(50, QChar(0x2550));
    const QString stamp = formatLogTimestamp(std::chrono::system_clock::now());
    const QString header = QStringLiteral("\n") + rule + u'\n' + QStringLiteral("Session: ") + stamp
        + QStringLiteral("  |  OS: ") + osLabel + u'\n' + QStringLiteral("WorkDir: ") + workDir + u'\n' + rule + u'\n';
    m_file->write(header.toUtf8());
    return m_path;
}

void SessionLog::write(const QString &message)
{
    const QString stamp = formatLogTimestamp(std::chrono::system_clock::now());
    // Lines written before a successful open() are dropped without error.
    if (!isOpen())
        return;
    m_file->write((u'[' + stamp + QStringLiteral("] ") + message + u'\n').toUtf8());
}

void SessionLog::flush()
{
    if (isOpen())
        m_file->flush();
}

void SessionLog::close()
{
    // m_file stays set after close(), so isOpen() then relies on QFile::isOpen being false, and
    // later writes and flushes do nothing.
    if (!m_file)
        return;
    m_file->flush();
    m_file->close();
}

bool SessionLog::isOpen() const
{
    return m_file && m_file->isOpen();
}

} // namespace korvane
