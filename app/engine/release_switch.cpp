// SPDX-License-Identifier: MIT
#include "engine/release_switch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "engine/installed_release.h"
#include "engine/system_error.h"
#include "engine/unique_fd.h"
#include "engine/work_dir.h"

namespace korvane {

namespace {

// parseJournal rejects a journal whose "format" differs from this value, including one with no
// "format" at all.
constexpr int kJournalFormat = 1;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

QString journalPath(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kJournal);
}

/// Which file a name holds: a move is done when the destination is the very file that was staged.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Identity &) const = default;
};

// Uses lstat, so a symbolic link is described as itself, not as its target; any failure, not only
// absence, gives nullopt.
std::optional<struct stat> statAt(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(encoded(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// Device and inode are what runMove compares to tell whether the staged file already sits at its
// destination.
std::optional<Identity> identityOf(const QString &path)
{
    const std::optional<struct stat> info = statAt(path);
    if (!info)
        return std::nullopt;
    return Identity{quint64(info->st_dev), quint64(info->st_ino)};
}

// False for a missing path and, because statAt uses lstat, for a link that points to a folder.
bool isFolder(const std::optional<struct stat> &info)
{
    return info && S_ISDIR(info->st_mode);
}

/// Removes what is at `path`; a link is removed, never followed.
expected<void, QString> removeAt(const QString &path)
{
    // A path that does not exist counts as removed.
    const std::optional<struct stat> info = statAt(path);
    if (!info)
        return {};
    const bool removed
        = S_ISDIR(info->st_mode) ? QDir(path).removeRecursively() : ::unlink(encoded(path).constData()) == 0;
    // A failed removal is reported only when something still stands at the path, so a path that
    // vanished meanwhile counts as removed.
    if (!removed && statAt(path))
        return unexpected(fileSystemFailure(QStringLiteral("Cannot delete"), path, systemErrorText(errno)));
    return {};
}

expected<void, QString> renamePath(const QString &from, const QString &to)
{
    // ::rename replaces a file already at `to` in one step; the error text names the destination.
    if (::rename(encoded(from).constData(), encoded(to).constData()) != 0)
        return unexpected(renameFailure(to, systemErrorText(errno)));
    return {};
}

/// Swaps two folders in one step where the system can; false when it cannot.
bool exchangeFolders(const QString &a, const QString &b)
{
#if defined(Q_OS_LINUX) && defined(RENAME_EXCHANGE)
    // RENAME_EXCHANGE swaps the two names in one step and needs both to exist; on other systems
    // the caller falls back to moving aside and then renaming.
    return ::renameat2(AT_FDCWD, encoded(a).constData(), AT_FDCWD, encoded(b).constData(), RENAME_EXCHANGE) == 0;
#else
    Q_UNUSED(a);
    Q_UNUSED(b);
    return false;
#endif
}

// An fsync on the folder itself makes its entries (renames, removals) durable; a folder that
// cannot be opened is skipped silently.
void syncFolder(const QString &path)
{
    const UniqueFd fd(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isValid())
        ::fsync(fd.get());
}

/// syncFolder() for each of `folders`, side by side: one after the other, the 30 folders of a
/// release of many small files waited for 30 disk flushes (5-7 ms each here); at once the file
/// system serves them with one or two.
void syncFolders(const QSet<QString> &folders)
{
    // At most eight syncs run at once, and the calling thread is one of them: 30 folders start 7
    // helpers, one folder starts none, and an empty set gives -1, so the loop never runs.
    constexpr qsizetype kAtOnce = 8;
    const QStringList paths(folders.cbegin(), folders.cend());
    std::atomic<qsizetype> next{0};
    // The atomic post-increment hands each index to exactly one thread, so every folder is synced
    // once.
    const auto syncNext = [&paths, &next] {
        for (qsizetype i = next++; i < paths.size(); i = next++)
            syncFolder(paths.at(i));
    };
    std::vector<std::thread> helpers;
    const qsizetype helperCount = std::min(paths.size(), kAtOnce) - 1;
    for (qsizetype i = 0; i < helperCount; ++i) {
        try {
            helpers.emplace_back(syncNext);
        } catch (const std::system_error &) {
            break; // no thread to spare: this one syncs the rest
        }
    }
    syncNext();
    // Each helper is joined before return, since syncNext refers to locals of this function.
    for (std::thread &helper : helpers)
        helper.join();
}

// from is the staged name, to the destination, aside where the replaced entry goes for a rollback,
// and staged the identity the staged entry had when the journal was written.
struct Move
{
    QString from;
    QString to;
    QString aside;
    Identity staged;
};

/// Moves the replaced file or tree to where a rollback finds it; an older one there goes.
expected<void, QString> moveAside(const QString &old, const QString &aside)
{
    // The aside slot is cleared first, because rename cannot replace a non-empty folder and an
    // older entry would otherwise stay.
    if (const auto removed = removeAt(aside); !removed)
        return removed;
    // The aside path mirrors the destination's folders, which may not exist yet below the aside
    // root.
    const QString folder = QFileInfo(aside).path();
    if (!QDir().mkpath(folder))
        return unexpected(fileSystemFailure(QStringLiteral("Creation failed"), folder));
    return renamePath(old, aside);
}

/// One move, safe to repeat after a kill at any point of it.
expected<void, QString> runMove(const Move &move)
{
    // The identity test is what makes a rerun harmless: when `to` already is the staged inode, the
    // rename happened before a kill.
    const std::optional<struct stat> target = statAt(move.to);
    if (target && Identity{quint64(target->st_dev), quint64(target->st_ino)} == move.staged) {
        // Done; after an exchange the staged name holds the replaced tree.
        if (statAt(move.from))
            return moveAside(move.from, move.aside);
        return {};
    }
    const std::optional<struct stat> staged = statAt(move.from);
    if (!staged)
        return {}; // nothing left to move: only something outside the updater gets here
    if (target) {
        // The exchange is used only when both sides are folders. Otherwise the target is moved
        // aside and then renamed over; a kill between these two steps leaves no target, and a
        // rerun then goes straight to the rename.
        if (isFolder(target) && isFolder(staged) && exchangeFolders(move.from, move.to))
            return moveAside(move.from, move.aside);
        if (const auto aside = moveAside(move.to, move.aside); !aside)
            return aside;
    }
    return renamePath(move.from, move.to);
}

// Moves run in list order; the record is written only after every move and the tree clean-up.
struct Journal
{
    QList<Move> moves;
    QStringList trees; // staged folders, empty once their members moved
    QString recordPath;
    QByteArray record;
};

// Paths are stored relative to the work directory. Device and inode are written as strings because
// JSON numbers are doubles and lose precision above 2^53.
QByteArray journalBytes(const Journal &journal, const QDir &root)
{
    QJsonArray moves;
    for (const Move &move : journal.moves) {
        moves.append(QJsonObject{
            {QStringLiteral("from"), root.relativeFilePath(move.from)},
            {QStringLiteral("to"), root.relativeFilePath(move.to)},
            {QStringLiteral("aside"), root.relativeFilePath(move.aside)},
            {QStringLiteral("device"), QString::number(move.staged.device)},
            {QStringLiteral("inode"), QString::number(move.staged.inode)},
        });
    }
    QJsonArray trees;
    for (const QString &tree : journal.trees)
        trees.append(root.relativeFilePath(tree));
    QJsonObject object{
        {QStringLiteral("format"), kJournalFormat},
        {QStringLiteral("moves"), moves},
        {QStringLiteral("trees"), trees},
    };
    if (!journal.recordPath.isEmpty()) {
        object.insert(QStringLiteral("record"), root.relativeFilePath(journal.recordPath));
        object.insert(QStringLiteral("recordText"), QString::fromUtf8(journal.record));
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

/// A path the journal names, below the work directory; nothing for one that would lead out.
std::optional<QString> journalPathBelow(const QString &workDir, const QJsonValue &value)
{
    // An empty path, or one that isUnsafeManifestPath rejects, gives nullopt.
    const QString relative = value.toString();
    if (relative.isEmpty() || isUnsafeManifestPath(relative))
        return std::nullopt;
    return workDir + u'/' + relative;
}

expected<Journal, QString> parseJournal(const QString &workDir, const QByteArray &bytes)
{
    // Every parse fault gives the same message, naming the journal file.
    const auto unreadable = [&workDir] {
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), journalPath(workDir)));
    };
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A missing "format" reads as 0 and is rejected like a wrong one.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || document.object().value(QStringLiteral("format")).toInt() != kJournalFormat)
        return unreadable();
    const QJsonObject object = document.object();
    Journal journal;
    for (const QJsonValue &value : object.value(QStringLiteral("moves")).toArray()) {
        const QJsonObject move = value.toObject();
        const auto from = journalPathBelow(workDir, move.value(QStringLiteral("from")));
        const auto to = journalPathBelow(workDir, move.value(QStringLiteral("to")));
        const auto aside = journalPathBelow(workDir, move.value(QStringLiteral("aside")));
        // One unusable path in a move rejects the whole journal; an unusable tree path is only
        // skipped.
        if (!from || !to || !aside)
            return unreadable();
        // toULongLong gives 0 for text that is not a number, which then matches no staged file.
        journal.moves.append(Move{*from, *to, *aside,
                                  Identity{move.value(QStringLiteral("device")).toString().toULongLong(),
                                           move.value(QStringLiteral("inode")).toString().toULongLong()}});
    }
    for (const QJsonValue &value : object.value(QStringLiteral("trees")).toArray()) {
        if (const auto tree = journalPathBelow(workDir, value))
            journal.trees.append(*tree);
    }
    // Without "record", recordPath stays empty and runJournal writes no record.
    if (object.contains(QStringLiteral("record"))) {
        const auto record = journalPathBelow(workDir, object.value(QStringLiteral("record")));
        if (!record)
            return unreadable();
        journal.recordPath = *record;
        journal.record = object.value(QStringLiteral("recordText")).toString().toUtf8();
    }
    return journal;
}

/// The moves and what follows them; the journal is removed last.
expected<void, QString> runJournal(const QString &workDir, const Journal &journal, const SwitchStepHook &hook,
                                   std::optional<QString> *recordFailure, const QString &keepAs = QString())
{
    // The hook gets 1 to n, one call after each move; commit has already called it with 0.
    qsizetype step = 0;
    // Collects the work directory and the parent of each destination and each aside entry, so that
    // all their renames are synced together.
    QSet<QString> folders{workDir};
    for (const Move &move : journal.moves) {
        // The first failing move stops the run and leaves the journal in place; the next run
        // repeats the earlier moves, which runMove turns into no-ops.
        if (const auto moved = runMove(move); !moved)
            return moved;
        folders.insert(QFileInfo(move.to).path());
        folders.insert(QFileInfo(move.aside).path());
        if (hook)
            hook(++step);
    }
    // addMembers records an outer folder before its inner ones, so reverse order removes the inner
    // ones first; rmdir removes only empty folders, and its result is ignored.
    for (auto tree = journal.trees.crbegin(); tree != journal.trees.crend(); ++tree)
        ::rmdir(encoded(*tree).constData()); // inner folders first
    // The moves are made durable before the record is written and the journal goes.
    syncFolders(folders);
    if (!journal.recordPath.isEmpty()) {
        // A record that cannot be written does not stop the run; it is reported through
        // recordFailure when the caller passes one.
        if (const auto written = writeOwnFile(journal.recordPath, journal.record); !written && recordFailure)
            *recordFailure
                = fileSystemFailure(QStringLiteral("Cannot write file"), journal.recordPath, written.error());
    }
    // Kept beside the replaced files, a rollback knows what to move back.
    if (!keepAs.isEmpty() && statAt(QFileInfo(keepAs).path())) {
        // If the journal cannot be kept, it is removed like any other journal.
        if (const auto kept = renamePath(journalPath(workDir), keepAs); kept) {
            syncFolder(workDir);
            return {};
        }
    }
    if (const auto removed = removeAt(journalPath(workDir)); !removed)
        return removed;
    syncFolder(workDir);
    return {};
}

// Lives in the aside root beside the previous record; canRollBack needs both.
QString keptJournalPath(const QString &workDir)
{
    return asideRoot(workDir) + u'/' + QString::fromUtf16(WorkDirFiles::kJournal);
}

QString previousRecordPath(const QString &workDir)
{
    return asideRoot(workDir) + u'/' + QString::fromUtf16(WorkDirFiles::kInstalled);
}

QString rolledBackRoot(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kRolledBack);
}

} // namespace

QString stagedPathFor(const QString &path)
{
    return path + QString::fromUtf16(WorkDirFiles::kStagedSuffix);
}

QString stagedTreeFor(const QString &filePath)
{
    return filePath + QString::fromUtf16(WorkDirFiles::kTreeSuffix);
}

QString asideRoot(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kAside);
}

ReleaseSwitch::ReleaseSwitch(QString workDir, SwitchStepHook hook)
    : m_workDir(std::move(workDir)), m_hook(std::move(hook))
{}

// The duplicate check walks every pending move, comparing staged names.
void ReleaseSwitch::addFile(const QString &target)
{
    const QString staged = stagedPathFor(target);
    for (const Pending &pending : std::as_const(m_moves)) {
        if (pending.from == staged)
            return; // a file listed twice is staged once
    }
    m_moves.append(Pending{staged, target, false});
}

void ReleaseSwitch::addTree(const QString &stagedTree, const QString &targetDir)
{
    // Trees are not checked for duplicates.
    m_moves.append(Pending{stagedTree, targetDir, true});
}

// Order: build the journal from the staged identities, clear the old aside root, copy the current
// record, write and sync the journal, call the hook with 0, then run the journal.
expected<void, QString> ReleaseSwitch::commit(const QString &recordPath, const QByteArray &record,
                                              std::optional<QString> *recordFailure)
{
    const QDir root(m_workDir);
    const QString aside = asideRoot(m_workDir);
    // Mirrors the target's path below the aside root: workDir/bin/app goes to aside/bin/app.
    const auto asideFor
        = [&](const QString &target) -> QString { return aside + u'/' + root.relativeFilePath(target); };
    Journal journal{.moves = {}, .trees = {}, .recordPath = recordPath, .record = record};
    // A staged path that does not exist is left out of the journal.
    const auto add = [&](const QString &from, const QString &to) {
        if (const std::optional<Identity> staged = identityOf(from))
            journal.moves.append(Move{from, to, asideFor(to), *staged});
    };
    // A folder that also holds files listed on their own is merged member by member; any other
    // is replaced whole.
    const auto holdsListed = [this](const QString &folder) {
        // The trailing '/' keeps "lib" from matching "library/x".
        const QString prefix = folder + u'/';
        return std::any_of(m_listed.cbegin(), m_listed.cend(),
                           [&prefix](const QString &listed) { return listed.startsWith(prefix); });
    };
    // A std::function so that the lambda can call itself; each folder is added to trees before its
    // members, so parents always come before children.
    std::function<void(const QString &, const QString &)> addMembers = [&](const QString &from, const QString &to) {
        journal.trees.append(from);
        const QStringList members
            = QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &member : members) {
            const QString source = from + u'/' + member;
            const QString target = to + u'/' + member;
            // The code goes inside a member only when both sides are real folders and the target
            // holds a listed file; any other member moves whole.
            if (isFolder(statAt(source)) && isFolder(statAt(target)) && holdsListed(target))
                addMembers(source, target);
            else
                add(source, target);
        }
    };
    for (const Pending &pending : std::as_const(m_moves)) {
        if (pending.tree)
            addMembers(pending.from, pending.to);
        else
            add(pending.from, pending.to);
    }
    // What the switch before this one replaced has no use once this one begins.
    if (const auto removed = removeAt(aside); !removed)
        return removed;
    // The record of the release being replaced, for a rollback.
    if (!recordPath.isEmpty() && statAt(recordPath) && QDir().mkpath(aside))
        QFile::copy(recordPath, previousRecordPath(m_workDir));
    const QString path = journalPath(m_workDir);
    // From here on a kill is recovered by completeInterruptedSwitch, because the journal is
    // durable before the first move.
    if (const auto written = writeOwnFile(path, journalBytes(journal, root)); !written)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
    syncFolder(m_workDir);
    if (m_hook)
        m_hook(0);
    // The journal is kept for a rollback only when there is a record; without one it is deleted.
    return runJournal(m_workDir, journal, m_hook, recordFailure,
                      recordPath.isEmpty() ? QString() : keptJournalPath(m_workDir));
}

bool canRollBack(const QString &workDir)
{
    return QFileInfo::exists(keptJournalPath(workDir)) && QFileInfo::exists(previousRecordPath(workDir));
}

// Rebuilds the kept journal in reverse and runs it through the same journal, so a kill during a
// rollback is completed at the next start.
expected<void, QString> rollBack(const QString &workDir, const SwitchStepHook &hook)
{
    QFile kept(keptJournalPath(workDir));
    QFile record(previousRecordPath(workDir));
    if (!kept.open(QIODevice::ReadOnly))
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), kept.fileName(), kept.errorString()));
    if (!record.open(QIODevice::ReadOnly))
        return unexpected(
            fileSystemFailure(QStringLiteral("Cannot read file"), record.fileName(), record.errorString()));
    const expected<Journal, QString> switched = parseJournal(workDir, kept.readAll());
    if (!switched)
        return unexpected(switched.error());
    const QDir root(workDir);
    // Receives the files of the release being undone.
    const QString refused = rolledBackRoot(workDir);
    if (const auto removed = removeAt(refused); !removed)
        return removed;
    // Every replaced file goes back; a file the release brought that had none before goes too.
    Journal back{.moves = {}, .trees = {}, .recordPath = installedRecordPath(workDir), .record = record.readAll()};
    for (const Move &move : switched->moves) {
        const QString put = refused + u'/' + root.relativeFilePath(move.to);
        // A destination with an aside entry gets that entry back, and its current file goes to the
        // rolled-back folder. A destination without one was new, so it moves to the rolled-back
        // folder, which serves as both the destination and the aside slot.
        if (const std::optional<Identity> previous = identityOf(move.aside))
            back.moves.append(Move{move.aside, move.to, put, *previous});
        else if (const std::optional<Identity> added = identityOf(move.to))
            back.moves.append(Move{move.to, put, put, *added});
    }
    const QString path = journalPath(workDir);
    if (const auto written = writeOwnFile(path, journalBytes(back, root)); !written)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
    syncFolder(workDir);
    std::optional<QString> recordFailure;
    // No keepAs is passed, so this journal is deleted when the run finishes.
    if (const auto done = runJournal(workDir, back, hook, &recordFailure); !done)
        return done;
    // A record write failure turns the rollback into a failure, although every move has already
    // been made.
    if (recordFailure)
        return unexpected(*recordFailure);
    (void)removeAt(refused);
    (void)removeAt(asideRoot(workDir));
    return {};
}

// Gives false when there is no journal, true once a pending one has been run to its end.
expected<bool, QString> completeInterruptedSwitch(const QString &workDir, std::optional<QString> *recordFailure,
                                                  const SwitchStepHook &hook)
{
    QFile file(journalPath(workDir));
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), file.fileName(), file.errorString()));
    const expected<Journal, QString> journal = parseJournal(workDir, file.readAll());
    if (!journal) {
        // Nothing the updater wrote: it would stop every later start.
        file.remove();
        return unexpected(journal.error());
    }
    // The journal runs without keepAs, so the finished switch leaves no kept journal.
    if (const auto done = runJournal(workDir, *journal, hook, recordFailure); !done)
        return unexpected(done.error());
    return true;
}

} // namespace korvane
