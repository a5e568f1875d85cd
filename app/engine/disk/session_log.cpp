// SPDX-License-Identifier: MIT
#include "engine/disk/session_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QTimer>

#include "engine/base/unique_fd.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {

namespace {

/// "YYYY-MM-DDTHH:MM:SS" in local time for one second, kept while lines follow in that second:
/// a run of 100,000 files logs that many lines, and the calendar conversion costs more than the rest.
struct LocalSecond
{
    std::time_t seconds = 0;
    bool valid = false;
    char text[24] = {};
    int length = 0;
};

void appendDigits(char *&out, long value, int digits)
{
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        out[i] = char('0' + value % 10);
    out += digits;
}

/// The log at `path`, opened to append. A link, a second name of another file or anything but a
/// plain file in its place would carry the lines out of the work directory or into a release's
/// file: it is replaced by a new log.
std::unique_ptr<QFile> openLogFile(const QString &workDir, const QString &path)
{
    const WorkDirFs fs(workDir);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking: a pipe in its place would otherwise wait for a reader, for ever.
        expected<UniqueFd, int> fd = fs.openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
        struct stat info
        {
        };
        if (fd && ::fstat(fd->get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
            auto file = std::make_unique<QFile>(path);
            if (!file->open(fd->get(), QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                            QFileDevice::AutoCloseHandle))
                return nullptr;
            (void)fd->release(); // the QFile closes it
            return file;
        }
        // Something there that is no log of ours: a link (refused by O_NOFOLLOW), a pipe, a second name.
        const bool replaceable = fd || fd.error() == ELOOP || fd.error() == ENXIO;
        if (!replaceable || !fs.removeFile(path))
            return nullptr;
    }
    return nullptr;
}

} // namespace

QString formatLogTimestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const microseconds sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    const seconds whole = floor<seconds>(sinceEpoch); // before 1970 too, the fraction counts forward
    const std::time_t wholeSeconds = std::time_t(whole.count());
    const microseconds fraction = sinceEpoch - whole;
    thread_local LocalSecond second;
    if (!second.valid || second.seconds != wholeSeconds) {
        std::tm local{};
        localtime_r(&wholeSeconds, &local);
        const int length
            = std::snprintf(second.text, sizeof second.text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        second.length = std::clamp(length, 0, int(sizeof second.text) - 1);
        second.seconds = wholeSeconds;
        second.valid = true;
    }
    char text[40];
    std::memcpy(text, second.text, std::size_t(second.length));
    char *out = text + second.length;
    *out++ = '.';
    appendDigits(out, long(duration_cast<milliseconds>(fraction).count()), 3);
    if (const microseconds belowMilli = fraction % milliseconds(1); belowMilli.count() != 0)
        appendDigits(out, long(belowMilli.count()), 3);
    return QString::fromLatin1(text, out - text);
}

SessionLog::SessionLog() = default;

SessionLog::~SessionLog()
{
    close();
}

QString SessionLog::open(const QString &workDir, const QString &osLabel)
{
    writePending(); // into the log opened before, if any
    const QString path = workDir + u'/' + QString::fromUtf16(WorkDirFiles::kLog);
    // Unbuffered: what writePending() hands over reaches the system at once. Every line does so before
    // the event loop waits again, so a kill or an open error dialog never holds back the lines
    // that explain it.
    std::unique_ptr<QFile> file = openLogFile(workDir, path);
    if (!file)
        return QString();
    m_file = std::move(file);
    m_path = path;
    if (QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance()) {
        m_writeLater = std::make_unique<QTimer>();
        m_writeLater->setSingleShot(true);
        m_writeLater->setInterval(kLatestWrite);
        QObject::connect(m_writeLater.get(), &QTimer::timeout, m_writeLater.get(), [this] { writePending(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_writeLater.get(),
                         [this] { writePending(); });
    }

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
    if (!isOpen())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (m_pending.isEmpty())
        m_pendingSince = now;
    m_pending += (u'[' + stamp + QStringLiteral("] ") + message + u'\n').toUtf8();
    if (!m_writeLater || m_pending.size() >= kMaxPending || now - m_pendingSince >= kLatestWrite) {
        writePending();
        return;
    }
    if (!m_writeLater->isActive())
        m_writeLater->start();
}

void SessionLog::writePending()
{
    if (m_pending.isEmpty() || !isOpen())
        return;
    m_file->write(m_pending);
    m_pending.truncate(0); // the buffer stays for the next lines
}

void SessionLog::flush()
{
    writePending();
    if (isOpen())
        m_file->flush();
}

void SessionLog::close()
{
    if (!m_file)
        return;
    writePending();
    m_writeLater.reset();
    m_file->flush();
    m_file->close();
}

bool SessionLog::isOpen() const
{
    return m_file && m_file->isOpen();
}

} // namespace korvane
