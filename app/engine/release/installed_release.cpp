// SPDX-License-Identifier: MIT
#include "engine/release/installed_release.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "engine/base/system_error.h"
#include "engine/base/unique_fd.h"
#include "engine/disk/work_dir.h"

namespace korvane {

QString installedRecordPath(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kInstalled);
}

QByteArray installedRecord(const Release &release)
{
    RootContext record;
    record.serial = release.serial;
    record.osFileList.append(release.files);
    return writeManifest(record);
}

namespace {

/// Whether the regular file at `path` (never a link) holds exactly `bytes`.
bool holdsExactly(const QString &path, const QByteArray &bytes)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != bytes.size())
        return false;
    // Compared piece by piece: a second copy of a record of 15 MB would raise the run's peak.
    char piece[64 * 1024];
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t got
            = ::read(fd.get(), piece, std::size_t(std::min<qsizetype>(bytes.size() - done, sizeof piece)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || std::memcmp(piece, bytes.constData() + done, std::size_t(got)) != 0)
            return false;
        done += got;
    }
    return true;
}

} // namespace

expected<void, QString> recordInstalled(const Release &release, const QString &workDir)
{
    const QString path = installedRecordPath(workDir);
    const QByteArray record = installedRecord(release);
    // A start with nothing new records what is already recorded: the save and its sync (a release
    // of 100,000 files has a record of 15 MB) are spared.
    if (holdsExactly(path, record))
        return {};
    if (const expected<void, QString> written = writeOwnFile(path, record); !written)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
    return {};
}

std::optional<Release> readInstalled(const QString &workDir, const QString &os)
{
    // Written from a manifest of at most 16 MiB, in a layout that may take a few times more.
    constexpr qint64 kMaxRecordBytes = 64 * 1024 * 1024;
    const std::optional<QByteArray> bytes = readOwnFile(installedRecordPath(workDir), kMaxRecordBytes);
    if (!bytes)
        return std::nullopt;
    const expected<RootContext, QString> record = parseManifest(*bytes);
    if (!record || record->osFileList.size() != 1 || record->osFileList.first().os != os)
        return std::nullopt;
    return Release{record->osFileList.first(), record->serial};
}

} // namespace korvane
