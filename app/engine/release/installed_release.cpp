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

void writeInstalledRecord(const Release &release, const ByteSink &sink)
{
    RootContext record;
    record.serial = release.serial;
    record.osFileList.append(release.files);
    writeManifest(record, sink);
}

QByteArray installedRecord(const Release &release)
{
    return gathered([&release](const ByteSink &sink) { writeInstalledRecord(release, sink); });
}

namespace {

/// Whether the regular file at `path` (never a link) holds exactly what `source` makes. Compared
/// piece by piece as it is made: neither the record nor the file is ever whole in memory.
bool holdsExactly(const QString &path, const ByteSource &source)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    bool same = true;
    qint64 compared = 0;
    QByteArray read;
    source([&](QByteArrayView piece) {
        if (!same || compared + piece.size() > info.st_size) {
            same = false;
            return;
        }
        read.resize(piece.size());
        for (qsizetype done = 0; done < piece.size();) {
            const ssize_t got = ::read(fd.get(), read.data() + done, std::size_t(piece.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                same = false;
                return;
            }
            done += got;
        }
        same = std::memcmp(read.constData(), piece.data(), std::size_t(piece.size())) == 0;
        compared += piece.size();
    });
    return same && compared == info.st_size;
}

} // namespace

expected<void, QString> recordInstalled(const Release &release, const QString &workDir)
{
    const QString path = installedRecordPath(workDir);
    const ByteSource record = [&release](const ByteSink &sink) { writeInstalledRecord(release, sink); };
    // A start with nothing new records what is already recorded: the save and its sync (a release
    // of 100,000 files has a record of 27 MB) are spared.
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
