// SPDX-License-Identifier: MIT
#include "engine/run/file_treatment.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/session_log.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/release/manifest.h"
#include "engine/run/release_switch.h"

namespace korvane {
namespace {

QStringList quarantineArguments(const QString &path)
{
    return {QStringLiteral("-dr"), QStringLiteral("com.apple.quarantine"), path};
}

QStringList binFilesExecutableArguments(const QString &dir)
{
    return {dir,
            QStringLiteral("-path"),
            QStringLiteral("*/bin/*"),
            QStringLiteral("-type"),
            QStringLiteral("f"),
            QStringLiteral("-exec"),
            QStringLiteral("chmod"),
            QStringLiteral("+x"),
            QStringLiteral("{}"),
            QStringLiteral("+")};
}

struct ToolRun
{
    bool started = false;
    QString startError;
    ToolResult result;
};

// Blocking; runs on a worker so the event loop never waits for a tool.
ToolRun runToolBlocking(const QString &program, const QStringList &arguments, int folder)
{
    ToolRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (folder >= 0) {
        // Relative names start from a folder opened through the work directory's descriptors, so a
        // folder on the way turned into a link since is never followed.
        process.setChildProcessModifier([folder] {
            if (::fchdir(folder) != 0)
                ::_exit(127);
        });
    }
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(-1)) {
        run.startError = process.errorString();
        return run;
    }
    run.started = true;
    process.waitForFinished(-1);
    run.result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.result.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    run.result.standardError = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

QCoro::Task<ToolResult> runTool(const QString &program, const QStringList &arguments, QStringList shownArguments,
                                int folder)
{
    QFuture<ToolRun> running
        = runOnWorkers([program, arguments, folder] { return runToolBlocking(program, arguments, folder); });
    const ToolRun run = co_await running;
    if (!run.started) {
        throw RunFailure::processNotStarted(run.startError, program,
                                            shownArguments.isEmpty() ? arguments : shownArguments);
    }
    co_return run.result;
}

bool isProgramLocation(const QString &path)
{
    return path.split(u'/').contains(QStringLiteral("bin")) || path.split(u'\\').contains(QStringLiteral("bin"));
}

bool hasQuarantineAttribute()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

namespace {

struct ArchiveMember
{
    QString name;
    bool isLink = false;
};

/// The members of an archive from `unzip -Z -T`; nothing when the listing fails (a corrupt archive:
/// the extraction then reports unzip's own words).
QCoro::Task<std::optional<QList<ArchiveMember>>> listArchive(const QString &zipPath)
{
    const QStringList arguments = QStringList() << QStringLiteral("-Z") << QStringLiteral("-T") << zipPath;
    const ToolResult listing = co_await runTool(QStringLiteral("unzip"), arguments);
    if (listing.exitCode != 0)
        co_return std::nullopt;
    // "lrwxrwxrwx  3.0 unx  4 bx stor 20261217.022430 name": the name follows the decimal time.
    static const QRegularExpression line(
        QStringLiteral("^(\\S+)\\s+\\S+\\s+\\S+\\s+\\d+\\s+\\S+\\s+\\S+\\s+\\d{8}\\.\\d{6} (.*)$"));
    QList<ArchiveMember> members;
    for (const QString &text : listing.standardOutput.split(u'\n')) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            members.append({match.captured(2), match.captured(1).startsWith(u'l')});
    }
    co_return members;
}

unexpected<QString> refusedMember(const QString &reason, const QString &member)
{
    return unexpected(QStringLiteral("Zip açma başarısız: arşiv üyesi reddedildi (%1): %2").arg(reason, member));
}

/// Checks names before anything is written; the failure names the first member refused and why.
/// `destinationInWork` is where the members land, relative to the work directory.
expected<void, QString> checkMemberNames(const QList<ArchiveMember> &members, const QString &destinationInWork)
{
    QStringList links;
    for (const ArchiveMember &member : members) {
        if (member.isLink)
            links.append(QDir::cleanPath(member.name));
    }
    for (const ArchiveMember &member : members) {
        switch (pathFault(member.name)) {
        case PathFault::ControlCharacter:
            return refusedMember(QStringLiteral("denetim karakteri"), member.name);
        case PathFault::Absolute:
            return refusedMember(QStringLiteral("mutlak yol"), member.name);
        case PathFault::ParentSegment:
            return refusedMember(QStringLiteral("\"..\" içeren yol"), member.name);
        case PathFault::None:
            break;
        }
        QString unified = member.name;
        unified.replace(u'\\', u'/');
        for (const QString &link : links) {
            if (QDir::cleanPath(member.name).startsWith(link + u'/'))
                return refusedMember(QStringLiteral("bağlantı üzerinden geçen yol"), member.name);
        }
        // The updater's records and log must never be anything an archive put there.
        if (isReservedManifestPath(destinationInWork, unified))
            return refusedMember(QStringLiteral("güncelleyicinin kendi dosya adı"), member.name);
    }
    return {};
}

enum class Found {
    Nothing,
    Folder,
    Other, // a file, a link (never followed), anything else
};

Found whatIsAt(const WorkDirFs &fs, const QString &path)
{
    const std::optional<struct stat> info = fs.lstat(path);
    if (!info)
        return Found::Nothing;
    return S_ISDIR(info->st_mode) ? Found::Folder : Found::Other;
}

/// Moves everything below `from` into `to`: folders merge, everything else replaces what is there.
/// A link in the way is replaced, never followed.
void moveInto(const WorkDirFs &fs, const QString &from, const QString &to)
{
    const expected<QStringList, int> names = fs.list(from);
    if (!names)
        throw RunFailure(fileSystemFailure(QStringLiteral("Cannot read file"), from, systemErrorText(names.error())));
    for (const QString &name : *names) {
        const QString source = from + u'/' + name;
        const QString target = to + u'/' + name;
        const bool sourceIsDir = whatIsAt(fs, source) == Found::Folder;
        const Found atTarget = whatIsAt(fs, target);
        const bool exists = atTarget != Found::Nothing;
        const bool targetIsDir = atTarget == Found::Folder;
        if (exists && sourceIsDir && targetIsDir) {
            moveInto(fs, source, target);
            continue;
        }
        if (exists && (targetIsDir || sourceIsDir))
            (void)fs.removeAll(target);
        if (const expected<void, int> moved = fs.rename(source, target); !moved)
            throw RunFailure(renameFailure(target, systemErrorText(moved.error())));
    }
}

QString unpackedMarkerPath(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kUnpackedSuffix);
}

} // namespace

QCoro::Task<QList<UnpackedMember>> extractZip(const QString &zipPath, const QString &destination,
                                              const QString &workDir, SessionLog &log, const QString &finalDestination,
                                              const QString &shownZipPath)
{
    log.write(QStringLiteral("Extracting: %1 → %2").arg(shownZipPath, finalDestination));
    const QString destinationInWork = QDir(workDir).relativeFilePath(finalDestination);
    const std::optional<QList<ArchiveMember>> members = co_await listArchive(zipPath);
    if (members) {
        if (const expected<void, QString> named = checkMemberNames(*members, destinationInWork); !named)
            throw RunFailure::own(named.error());
    }

    // Unpacked beside the installation, checked, and only then moved into place: a failure or a
    // kill never leaves a half-written runtime that a later run would take as installed.
    QTemporaryDir staging(workDir + u'/' + QString::fromUtf16(WorkDirFiles::kStagingPrefix) + QStringLiteral("XXXXXX"));
    if (!staging.isValid())
        throw RunFailure(fileSystemFailure(QStringLiteral("Creation failed"), staging.path(), staging.errorString()));
    // Argument lists are built before co_await: GCC 12 cannot keep braced lists across a suspension.
    const QStringList unzipArguments = QStringList()
        << QStringLiteral("-o") << zipPath << QStringLiteral("-d") << staging.path();
    const ToolResult unzip = co_await runTool(QStringLiteral("unzip"), unzipArguments);
    if (unzip.exitCode != 0)
        throw RunFailure::own(QStringLiteral("Zip açma başarısız: ") + unzip.standardError);
    // Links stay links whatever they point at (real runtimes link into /etc): nothing is ever
    // written or chmod-ed through them, and what the application reads through them is the
    // publisher's choice, vouched for by the archive's digest.
    const QString stagingPath = staging.path();
    QFuture<expected<QList<UnpackedMember>, QString>> described
        = runOnWorkers([stagingPath] { return describeMembers(stagingPath); });
    const expected<QList<UnpackedMember>, QString> unpacked = co_await described;
    if (!unpacked)
        throw RunFailure(unpacked.error());
    moveInto(WorkDirFs(workDir), staging.path(), destination);

    if (hasQuarantineAttribute()) {
        co_await runTool(QStringLiteral("xattr"), quarantineArguments(destination));
        log.write(QStringLiteral("Quarantine kaldırıldı: ") + destination);
    }
    log.write(QStringLiteral("Extraction tamamlandı: ") + shownZipPath);
    co_return *unpacked;
}

QCoro::Task<UnpackCheck> checkUnpacked(const QString &filePath, const QString &targetDir, const QString &sha256,
                                       std::shared_ptr<std::atomic<bool>> cancel, const QString &workDir)
{
    const QString recordPath = unpackedMarkerPath(filePath);
    QFuture<UnpackCheck> checked = runOnWorkers([recordPath, targetDir, sha256, cancel, workDir] {
        return checkUnpackRecord(recordPath, targetDir, sha256, cancel.get(), workDir);
    });
    co_return co_await checked;
}

QCoro::Task<> unpackArchive(const ArchiveStep &step, const QString &sha256, double progress, SessionLog &log,
                            const StatusReporter &status, ReleaseSwitch &release)
{
    const FileEntry &entry = step.entry;
    status(QStringLiteral("Açılıyor: ") + entry.name, progress);
    // Unpacked into a tree beside the archive; the switch puts it in place with the rest of the release.
    const QString tree = stagedTreeFor(step.filePath);
    const WorkDirFs fs(step.workDir);
    (void)fs.removeAll(tree);
    if (const expected<void, int> made = fs.makeFolder(tree); !made)
        throw RunFailure(fileSystemFailure(QStringLiteral("Creation failed"), tree, systemErrorText(made.error())));
    // A refused or failed unpack leaves no tree behind.
    struct TreeGuard
    {
        const WorkDirFs &fs;
        QString path;
        bool keep = false;
        ~TreeGuard()
        {
            if (!keep)
                (void)fs.removeAll(path);
        }
    } guard{fs, tree};
    QList<UnpackedMember> members
        = co_await extractZip(step.zipPath, tree, step.workDir, log, step.targetDir, step.filePath);
    const expected<UniqueFd, int> treeFolder = fs.openFolder(tree);
    if (!treeFolder)
        throw RunFailure(
            fileSystemFailure(QStringLiteral("Cannot open file"), tree, systemErrorText(treeFolder.error())));
    co_await runTool(QStringLiteral("find"), binFilesExecutableArguments(QStringLiteral(".")),
                     binFilesExecutableArguments(step.targetDir), treeFolder->get());
    log.write(QStringLiteral("chmod +x bin files in: ") + step.targetDir);

    // Fingerprints are taken once the modes are set: chmod changes the change time. Members inside
    // folders keep them through the switch; the rest are hashed once more at the next check.
    QFuture<QByteArray> recorded = runOnWorkers([members = std::move(members), tree, sha256]() mutable {
        fingerprintMembers(members, tree);
        return unpackRecord(sha256, members);
    });
    const QByteArray record = co_await recorded;
    const QString recordPath = unpackedMarkerPath(step.filePath);
    const QString stagedRecord = stagedPathFor(recordPath);
    if (const expected<void, QString> written = fs.writeOwnFile(stagedRecord, record); !written)
        throw RunFailure(fileSystemFailure(QStringLiteral("Cannot write file"), recordPath, written.error()));
    release.addTree(tree, step.targetDir);
    release.addFile(recordPath);
    guard.keep = true;
}

QCoro::Task<> treatDownloadedFile(const ArchiveStep &step, const QString &sha256, double progress, SessionLog &log,
                                  const StatusReporter &status, ReleaseSwitch &release)
{
    const FileEntry &entry = step.entry;
    // The staged file is treated; the log names where it goes.
    if (hasQuarantineAttribute()) {
        co_await runTool(QStringLiteral("xattr"), quarantineArguments(step.zipPath),
                         quarantineArguments(step.filePath));
        log.write(QStringLiteral("Quarantine kaldırıldı: ") + step.filePath);
    }
    if (entry.name.endsWith(QStringLiteral(".sh")) || isProgramLocation(entry.path)) {
        const expected<WorkDirFs::Parent, int> staged = WorkDirFs(step.workDir).openParent(step.zipPath);
        if (!staged)
            throw RunFailure(
                fileSystemFailure(QStringLiteral("Cannot open file"), step.zipPath, systemErrorText(staged.error())));
        const QStringList chmodArguments = QStringList()
            << QStringLiteral("+x") << QStringLiteral("./") + QFile::decodeName(staged->name);
        const QStringList shownArguments = QStringList() << QStringLiteral("+x") << step.filePath;
        co_await runTool(QStringLiteral("chmod"), chmodArguments, shownArguments, staged->folder.get());
        log.write(QStringLiteral("chmod +x: ") + step.filePath);
    }
    if (entry.isArchive())
        co_await unpackArchive(step, sha256, progress, log, status, release);
}

} // namespace korvane
