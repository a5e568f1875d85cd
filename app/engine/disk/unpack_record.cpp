// SPDX-License-Identifier: MIT
#include "engine/disk/unpack_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {
namespace {

// checkUnpackRecord treats any record whose "format" differs from this value as NotRecorded, so
// raising it makes every older record count as absent.
constexpr int kFormat = 2; // the first records held the archive's digest alone

// Picks the platform's nanosecond change time: macOS names the field st_ctimespec, elsewhere it is
// st_ctim.
struct timespec changeTime(const struct stat &info)
{
#ifdef Q_OS_MACOS
    return info.st_ctimespec;
#else
    return info.st_ctim;
#endif
}

struct timespec modificationTime(const struct stat &info)
{
#ifdef Q_OS_MACOS
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

// Seconds, a dot and the nanoseconds padded to nine digits: {12, 5000} gives "12.000005000", so
// equal times always give equal text.
QString timeText(const struct timespec &time)
{
    return QStringLiteral("%1.%2").arg(qint64(time.tv_sec)).arg(qint64(time.tv_nsec), 9, 10, QLatin1Char('0'));
}

// "inode:mtime:ctime", e.g. "4711:12.000005000:12.000005000"; a write or a replacement by another
// file changes at least one part, so an equal text stands for untouched content.
QString fingerprintOf(const struct stat &info)
{
    return QStringLiteral("%1:%2:%3")
        .arg(quint64(info.st_ino))
        .arg(timeText(modificationTime(info)), timeText(changeTime(info)));
}

// True when a is at or after b; equal seconds fall to the nanoseconds, so {5,10} against {5,10} is
// true.
bool notBefore(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

} // namespace

// Walks dir recursively, hidden entries included, with lstat so links are never followed; an entry
// gone before lstat, a folder or any other type is skipped, while the first unreadable file fails
// the whole listing. Fingerprints stay empty here; fingerprintMembers fills them once the members
// lie in place.
expected<QList<UnpackedMember>, QString> describeMembers(const QString &dir)
{
    QList<UnpackedMember> members;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info
        {
        };
        if (!lstatPath(path, &info))
            continue;
        UnpackedMember member;
        member.path = QDir(dir).relativeFilePath(path);
        if (S_ISLNK(info.st_mode)) {
            member.isLink = true;
            member.linkTarget = readLink(path);
        } else if (S_ISREG(info.st_mode)) {
            // Size is taken from the digest, not from lstat, so both describe the same bytes read.
            const expected<FileDigest, QString> digest = sha256File(path);
            if (!digest)
                return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), path, digest.error()));
            member.size = digest->size;
            member.sha256 = digest->sha256;
        } else {
            continue;
        }
        members.append(member);
    }
    return members;
}

// Links get no fingerprint; a member that cannot be lstat'ed keeps its empty one, which never
// matches later and so forces a hash.
void fingerprintMembers(QList<UnpackedMember> &members, const QString &dir)
{
    for (UnpackedMember &member : members) {
        struct stat info
        {
        };
        if (!member.isLink && lstatPath(dir + u'/' + member.path, &info))
            member.fingerprint = fingerprintOf(info);
    }
}

// Links keep only their target, files their size, digest and fingerprint; the document is compact
// JSON ending in a newline.
QByteArray unpackRecord(const QString &sha256, const QList<UnpackedMember> &members)
{
    QJsonArray list;
    for (const UnpackedMember &member : members) {
        QJsonObject object{{QStringLiteral("path"), member.path}};
        if (member.isLink) {
            object.insert(QStringLiteral("link"), member.linkTarget);
        } else {
            object.insert(QStringLiteral("size"), member.size);
            object.insert(QStringLiteral("sha256"), member.sha256);
            object.insert(QStringLiteral("fingerprint"), member.fingerprint);
        }
        list.append(object);
    }
    const QJsonObject record{
        {QStringLiteral("format"), kFormat}, {QStringLiteral("sha256"), sha256}, {QStringLiteral("members"), list}};
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}

// Every path out before the loop ends gives NotRecorded or MemberChanged with the first differing
// member; only a full pass returns Current.
UnpackCheck checkUnpackRecord(const QString &recordPath, const QString &dir, const QString &sha256,
                              const std::atomic<bool> *cancel, const QString &workDir)
{
    // A link in the record's place is no record; a pipe swapped in after a look would hold the run,
    // so the look is made on what was opened, without waiting. An archive of 100,000 members has a
    // record of a few MB.
    constexpr qint64 kMaxRecordBytes = 256 * 1024 * 1024;
    struct stat recordInfo
    {
    };
    const std::optional<QByteArray> bytes = readOwnFile(recordPath, kMaxRecordBytes, &recordInfo);
    if (!bytes)
        return {};
    // Bytes that are no JSON object yield an empty object here, which fails the format check
    // below.
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    const QJsonObject record = document.object();
    if (record.value(QStringLiteral("format")).toInt() != kFormat
        || record.value(QStringLiteral("sha256")).toString() != sha256
        || !record.value(QStringLiteral("members")).isArray())
        return {};
    QJsonArray members = record.value(QStringLiteral("members")).toArray();
    bool refreshed = false;
    for (qsizetype i = 0; i < members.size(); ++i) {
        const QJsonObject member = members.at(i).toObject();
        const QString path = member.value(QStringLiteral("path")).toString();
        const QString placed = dir + u'/' + path;
        const UnpackCheck changed{UnpackState::MemberChanged, path};
        struct stat info
        {
        };
        // An empty path would name dir itself, so it counts as changed.
        if (path.isEmpty() || !lstatPath(placed, &info))
            return changed;
        if (member.contains(QStringLiteral("link"))) {
            if (!S_ISLNK(info.st_mode) || readLink(placed) != member.value(QStringLiteral("link")).toString())
                return changed;
            continue;
        }
        // A missing size reads as -1, which no file's st_size equals.
        if (!S_ISREG(info.st_mode) || info.st_size != member.value(QStringLiteral("size")).toInteger(-1))
            return changed;
        // A change within the record's own clock tick would leave the times as they were: such
        // members are hashed (coarse clocks only; a nanosecond clock never gets here).
        const bool racy = notBefore(changeTime(info), modificationTime(recordInfo));
        if (!racy && fingerprintOf(info) == member.value(QStringLiteral("fingerprint")).toString())
            continue;
        // A cancelled or failed read gives no digest and is reported as changed.
        const expected<FileDigest, QString> digest = sha256File(placed, cancel);
        if (!digest || digest->sha256 != member.value(QStringLiteral("sha256")).toString())
            return changed;
        // The digest matched: the new fingerprint is kept so the next run can skip this hash.
        QJsonObject updated = member;
        updated.insert(QStringLiteral("fingerprint"), fingerprintOf(info));
        members.replace(i, updated);
        refreshed = true;
    }
    // Times changed without the content (a restored backup, a touch): the new ones spare the next
    // runs the hashing. Only a cache: a record that cannot be written is checked the slow way again.
    if (refreshed) {
        QJsonObject updated = record;
        updated.insert(QStringLiteral("members"), members);
        (void)WorkDirFs(workDir).writeOwnFile(recordPath, QJsonDocument(updated).toJson(QJsonDocument::Compact) + '\n');
    }
    return {UnpackState::Current, QString()};
}

} // namespace korvane
