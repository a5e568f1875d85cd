// SPDX-License-Identifier: MIT
#include "engine/run/release_switch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "engine/base/byte_sink.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/release/installed_release.h"

namespace korvane {

namespace {

constexpr int kJournalFormat = 1;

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

// Every step goes through the work directory's descriptors: a folder swapped for a link fails it.
std::optional<struct stat> statAt(const WorkDirFs &fs, const QString &path)
{
    return fs.lstat(path);
}

std::optional<Identity> identityOf(const WorkDirFs &fs, const QString &path)
{
    const std::optional<struct stat> info = statAt(fs, path);
    if (!info)
        return std::nullopt;
    return Identity{quint64(info->st_dev), quint64(info->st_ino)};
}

bool isFolder(const std::optional<struct stat> &info)
{
    return info && S_ISDIR(info->st_mode);
}

/// Removes what is at `path`; a link is removed, never followed.
expected<void, QString> removeAt(const WorkDirFs &fs, const QString &path)
{
    if (const expected<void, int> removed = fs.removeAll(path); !removed)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot delete"), path, systemErrorText(removed.error())));
    return {};
}

expected<void, QString> renamePath(const WorkDirFs &fs, const QString &from, const QString &to)
{
    if (const expected<void, int> renamed = fs.rename(from, to); !renamed)
        return unexpected(renameFailure(to, systemErrorText(renamed.error())));
    return {};
}

/// Swaps two folders in one step where the system can; false when it cannot.
bool exchangeFolders(const WorkDirFs &fs, const QString &a, const QString &b)
{
    return fs.exchange(a, b).has_value();
}

/// syncFolder() for each of `folders`, side by side: one after the other, the 30 folders of a
/// release of many small files waited for 30 disk flushes (5-7 ms each here); at once the file
/// system serves them with one or two.
void syncFolders(const WorkDirFs &fs, const QSet<QString> &folders)
{
    constexpr qsizetype kAtOnce = 8;
    const QStringList paths(folders.cbegin(), folders.cend());
    std::atomic<qsizetype> next{0};
    const auto syncNext = [&fs, &paths, &next] {
        for (qsizetype i = next++; i < paths.size(); i = next++)
            fs.syncFolder(paths.at(i));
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
    for (std::thread &helper : helpers)
        helper.join();
}

/// A release of 100,000 files plans as many moves: the usual names are left empty and made only
/// when a move runs or is written (fullMove()), instead of held for every move at once.
struct Move
{
    QString from; // empty: the staged name beside `to`
    QString to;
    QString aside; // empty: `to`'s place below the folder of replaced files
    Identity staged;
};

/// Moves the replaced file or tree to where a rollback finds it; an older one there goes.
expected<void, QString> moveAside(const WorkDirFs &fs, const QString &old, const QString &aside)
{
    if (const auto removed = removeAt(fs, aside); !removed)
        return removed;
    const QString folder = QFileInfo(aside).path();
    if (const expected<void, int> made = fs.makeFolders(folder); !made)
        return unexpected(fileSystemFailure(QStringLiteral("Creation failed"), folder, systemErrorText(made.error())));
    return renamePath(fs, old, aside);
}

/// QFileInfo(path).path() without building a QFileInfo, once for each of 100,000 moves.
QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash > 0 ? path.left(slash) : slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
}

bool inOneFolder(const QString &a, const QString &b)
{
    const qsizetype slash = a.lastIndexOf(u'/');
    return slash > 0 && slash == b.lastIndexOf(u'/') && QStringView(a).left(slash) == QStringView(b).left(slash);
}

/// One move, safe to repeat after a kill at any point of it.
expected<void, QString> runMove(const WorkDirFs &fs, const Move &move)
{
    // A staged file lies beside its destination: the folders on the way are walked once for the
    // look at both names and the rename. Anything else, or a way that cannot be walked, takes the
    // steps one by one.
    std::optional<FolderStep> folder;
    if (inOneFolder(move.from, move.to)) {
        if (expected<FolderStep, int> opened = fs.openFolderOf(move.to))
            folder.emplace(std::move(*opened));
    }
    // A way that cannot be walked (a folder turned into a link) fails the move: it is not taken as done.
    const auto found = folder ? folder->find(move.to) : fs.find(move.to);
    if (!found)
        return unexpected(renameFailure(move.to, systemErrorText(found.error())));
    const auto source = folder ? folder->find(move.from) : fs.find(move.from);
    if (!source)
        return unexpected(renameFailure(move.to, systemErrorText(source.error())));
    const std::optional<struct stat> &target = *found;
    if (target && Identity{quint64(target->st_dev), quint64(target->st_ino)} == move.staged) {
        // Done; after an exchange the staged name holds the replaced tree.
        if (*source)
            return moveAside(fs, move.from, move.aside);
        return {};
    }
    const std::optional<struct stat> &staged = *source;
    if (!staged)
        return {}; // nothing left to move: only something outside the updater gets here
    if (target) {
        if (isFolder(target) && isFolder(staged) && exchangeFolders(fs, move.from, move.to))
            return moveAside(fs, move.from, move.aside);
        if (const auto aside = moveAside(fs, move.to, move.aside); !aside)
            return aside;
    }
    if (folder) {
        if (const expected<void, int> renamed = folder->rename(move.from, move.to); !renamed)
            return unexpected(renameFailure(move.to, systemErrorText(renamed.error())));
        return {};
    }
    return renamePath(fs, move.from, move.to);
}

struct Journal
{
    QList<Move> moves;
    QStringList trees; // staged folders, empty once their members moved
    QString recordPath;
    QByteArray record;
    // The record waits under its staged name and is renamed in last, instead of riding in the
    // journal as text: escaped there, the 15 MB record of a release of 100,000 files took twice
    // its size again at the switch.
    bool recordStaged = false;
    // The staged record as saved: anything else under its name by the time it is renamed in (a
    // link, a pipe, another release's record) is not this release's record. Absent from journals
    // of earlier versions.
    std::optional<FileIdentity> recordSaved = std::nullopt;
};

/// `path` relative to the work directory `root`: the paths of a switch lie below it, and QDir's
/// general answer cost more than the rest of a journal's line.
QString relativeTo(const QString &base, const QString &path)
{
    if (path.size() > base.size() + 1 && path.startsWith(base) && path.at(base.size()) == u'/'
        && isCleanAbsolutePath(base) && isCleanAbsolutePath(path))
        return path.mid(base.size() + 1);
    return QDir(base).relativeFilePath(path);
}

QString relativeTo(const QDir &root, const QString &path)
{
    return relativeTo(root.path(), path);
}

/// `move` with every name spelled out, for the work directory `workDir`.
Move fullMove(const QString &workDir, const Move &move)
{
    Move full = move;
    if (full.from.isEmpty())
        full.from = stagedPathFor(move.to);
    if (full.aside.isEmpty())
        full.aside = asideRoot(workDir) + u'/' + relativeTo(workDir, move.to);
    return full;
}

/// Appends UTF-8 `text` as a JSON string.
void appendJsonString(QByteArray &out, QByteArrayView text)
{
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[(c >> 4) & 0xf];
            out += "0123456789abcdef"[c & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

/// The journal as JSON, written straight out and handed on in pieces: for a release of 100,000
/// files a JSON value per move took well over 100 MB, and the whole text still 50 MB.
void writeJournal(const Journal &journal, const QDir &root, const ByteSink &sink)
{
    PieceWriter writer(sink);
    QByteArray &out = writer.buffer();
    // The bytes the moves use on disk: toUtf8() writes another name for text that is no valid UTF-16.
    const auto path = [&root, &out](const QString &absolute) {
        appendJsonString(out, QFile::encodeName(relativeTo(root, absolute)));
    };
    out += "{\"format\":" + QByteArray::number(kJournalFormat) + ",\"moves\":[";
    for (qsizetype i = 0; i < journal.moves.size(); ++i) {
        const Move move = fullMove(root.path(), journal.moves.at(i));
        out += i == 0 ? "{\"from\":" : ",{\"from\":";
        path(move.from);
        out += ",\"to\":";
        path(move.to);
        out += ",\"aside\":";
        path(move.aside);
        out += ",\"device\":\"" + QByteArray::number(move.staged.device) + "\",\"inode\":\""
            + QByteArray::number(move.staged.inode) + "\"}";
        writer.partDone();
    }
    out += "],\"trees\":[";
    for (qsizetype i = 0; i < journal.trees.size(); ++i) {
        if (i > 0)
            out += ',';
        path(journal.trees.at(i));
        writer.partDone();
    }
    out += ']';
    if (!journal.recordPath.isEmpty()) {
        out += ",\"record\":";
        path(journal.recordPath);
        if (journal.recordStaged) {
            out += ",\"recordStaged\":true";
            if (const std::optional<FileIdentity> &saved = journal.recordSaved)
                out += ",\"recordDevice\":\"" + QByteArray::number(saved->device) + "\",\"recordInode\":\""
                    + QByteArray::number(saved->inode) + "\",\"recordSize\":\"" + QByteArray::number(saved->size)
                    + "\",\"recordChanged\":\"" + QByteArray::number(saved->changedNs) + '"';
        } else {
            out += ",\"recordText\":";
            appendJsonString(out, journal.record);
        }
    }
    out += '}';
    writer.flush();
}

/// Writes the journal (synced, link-safe) as it is made.
expected<void, QString> saveJournal(const WorkDirFs &fs, const QString &workDir, const Journal &journal)
{
    const QDir root(workDir);
    const QString path = journalPath(workDir);
    const auto written
        = fs.writeOwnFile(path, [&journal, &root](const ByteSink &sink) { writeJournal(journal, root, sink); });
    if (!written)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
    fs.syncFolder(workDir);
    return {};
}

/// Hands on the bytes of the open file `fd` piece by piece, from its start (again each time it
/// is called); false when a read fails.
bool readPieces(int fd, const ByteSink &sink)
{
    QByteArray piece(PieceWriter::kPieceBytes, Qt::Uninitialized);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, piece.data(), std::size_t(piece.size()), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        sink(QByteArrayView(piece.constData(), qsizetype(got)));
        offset += got;
    }
}

/// A path the journal names, below the work directory; nothing for one that would lead out.
std::optional<QString> journalPathBelow(const QString &workDir, const QJsonValue &value)
{
    const QString relative = value.toString();
    if (relative.isEmpty() || isUnsafeManifestPath(relative))
        return std::nullopt;
    return workDir + u'/' + relative;
}

expected<Journal, QString> parseJournal(const QString &workDir, const QByteArray &bytes)
{
    const auto unreadable = [&workDir] {
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), journalPath(workDir)));
    };
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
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
        if (!from || !to || !aside)
            return unreadable();
        journal.moves.append(Move{*from, *to, *aside,
                                  Identity{move.value(QStringLiteral("device")).toString().toULongLong(),
                                           move.value(QStringLiteral("inode")).toString().toULongLong()}});
    }
    for (const QJsonValue &value : object.value(QStringLiteral("trees")).toArray()) {
        if (const auto tree = journalPathBelow(workDir, value))
            journal.trees.append(*tree);
    }
    if (object.contains(QStringLiteral("record"))) {
        const auto record = journalPathBelow(workDir, object.value(QStringLiteral("record")));
        if (!record)
            return unreadable();
        journal.recordPath = *record;
        journal.recordStaged = object.value(QStringLiteral("recordStaged")).toBool();
        if (journal.recordStaged && object.contains(QStringLiteral("recordInode"))) {
            bool read[4] = {};
            journal.recordSaved = FileIdentity{
                .device = object.value(QStringLiteral("recordDevice")).toString().toULongLong(&read[0]),
                .inode = object.value(QStringLiteral("recordInode")).toString().toULongLong(&read[1]),
                .size = object.value(QStringLiteral("recordSize")).toString().toLongLong(&read[2]),
                .changedNs = object.value(QStringLiteral("recordChanged")).toString().toLongLong(&read[3]),
            };
            if (!std::all_of(std::cbegin(read), std::cend(read), [](bool ok) { return ok; }))
                return unreadable();
        }
        journal.record = object.value(QStringLiteral("recordText")).toString().toUtf8();
    }
    return journal;
}

/// Writes the journal's record, as `record` makes it, under its staged name (synced) before the
/// journal names it; where that cannot be done the record rides in the journal as text.
void stageRecord(const WorkDirFs &fs, Journal &journal, const ByteSource &record)
{
    if (journal.recordPath.isEmpty())
        return;
    const QString staged = stagedPathFor(journal.recordPath);
    qint64 written = 0;
    const ByteSource counted = [&record, &written](const ByteSink &sink) {
        record([&sink, &written](QByteArrayView piece) {
            written += piece.size();
            sink(piece);
        });
    };
    if (fs.writeOwnFile(staged, counted)) {
        const std::optional<struct stat> saved = fs.lstat(staged);
        if (saved && S_ISREG(saved->st_mode) && saved->st_size == written) {
            journal.recordStaged = true;
            journal.recordSaved = fileIdentity(*saved);
            return;
        }
        (void)fs.removeFile(staged);
    }
    journal.record = gathered(record);
}

/// Whether `info` is the staged record the journal names: a plain file of one name and, where the
/// journal says, the very file saved, untouched since (its change time, where `renamed` does not
/// say a rename may have moved it).
bool isStagedRecord(const Journal &journal, const struct stat &info, bool renamed = false)
{
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return false;
    if (!journal.recordSaved)
        return true; // a journal of an earlier version does not say
    const FileIdentity found = fileIdentity(info);
    const FileIdentity &saved = *journal.recordSaved;
    return found.device == saved.device && found.inode == saved.inode && found.size == saved.size
        && (renamed || found.changedNs == saved.changedNs);
}

/// Renames the staged record in, once it is proven to be the one saved for this switch; the
/// reason when it is not, or cannot be. Gone from its staged name is no failure: an earlier
/// attempt renamed it in.
std::optional<QString> renameStagedRecordIn(const WorkDirFs &fs, const Journal &journal)
{
    const QString staged = stagedPathFor(journal.recordPath);
    const auto failed = [&journal](const QString &reason) {
        return fileSystemFailure(QStringLiteral("Cannot write file"), journal.recordPath, reason);
    };
    // The record and its staged name share the work directory: one descriptor for the look and the rename.
    const expected<FolderStep, int> folder = fs.openFolderOf(journal.recordPath);
    if (!folder)
        return failed(systemErrorText(folder.error()));
    const auto there = folder->find(staged);
    if (!there)
        return failed(systemErrorText(there.error()));
    if (!*there)
        return std::nullopt;
    const QString notOurs = QStringLiteral("the staged record is not the one saved for this switch");
    if (!isStagedRecord(journal, **there)) {
        (void)folder->removeFile(staged);
        return failed(notOurs);
    }
    if (const expected<void, int> renamed = folder->rename(staged, journal.recordPath); !renamed)
        return failed(systemErrorText(renamed.error()));
    // Swapped between the look and the rename: what was renamed in is no record of this release.
    if (const auto placed = folder->find(journal.recordPath);
        !placed || !*placed || !isStagedRecord(journal, **placed, true)) {
        (void)folder->removeFile(journal.recordPath);
        return failed(notOurs);
    }
    return std::nullopt;
}

/// The moves and what follows them; the journal is removed last.
expected<void, QString> runJournal(const QString &workDir, const Journal &journal, const SwitchStepHook &hook,
                                   std::optional<QString> *recordFailure, const QString &keepAs = QString())
{
    const WorkDirFs fs(workDir);
    qsizetype step = 0;
    QSet<QString> folders{workDir};
    for (const Move &planned : journal.moves) {
        const Move move = fullMove(workDir, planned);
        if (const auto moved = runMove(fs, move); !moved)
            return moved;
        folders.insert(folderOf(move.to));
        folders.insert(folderOf(move.aside));
        if (hook)
            hook(++step);
    }
    for (auto tree = journal.trees.crbegin(); tree != journal.trees.crend(); ++tree)
        (void)fs.removeFolder(*tree); // inner folders first
    syncFolders(fs, folders);
    if (!journal.recordPath.isEmpty() && journal.recordStaged) {
        if (std::optional<QString> failed = renameStagedRecordIn(fs, journal); failed && recordFailure)
            *recordFailure = std::move(failed);
    } else if (!journal.recordPath.isEmpty()) {
        if (const auto written = fs.writeOwnFile(journal.recordPath, journal.record); !written && recordFailure)
            *recordFailure
                = fileSystemFailure(QStringLiteral("Cannot write file"), journal.recordPath, written.error());
    }
    // Kept beside the replaced files, a rollback knows what to move back.
    if (!keepAs.isEmpty() && statAt(fs, QFileInfo(keepAs).path())) {
        if (const auto kept = renamePath(fs, journalPath(workDir), keepAs); kept) {
            fs.syncFolder(workDir);
            return {};
        }
    }
    if (const auto removed = removeAt(fs, journalPath(workDir)); !removed)
        return removed;
    fs.syncFolder(workDir);
    return {};
}

/// The bytes of one of the switch's own files (a journal, a record), when it is a plain file: a pipe
/// planted there must not hold the start for ever, nor a file of many gigabytes fill the memory.
enum class OwnFileFault {
    NotOurs, // a link, a pipe, a folder, or larger than the updater ever writes
    Unreadable,
};

/// One of the switch's own files, opened for reading when it is a plain file of a size the updater
/// writes.
expected<UniqueFd, OwnFileFault> openSwitchFile(const WorkDirFs &fs, const QString &path)
{
    // A journal of a release of 100,000 files takes tens of MB; a journal of an earlier version
    // also carried the record, escaped.
    constexpr qint64 kMaxBytes = 512 * 1024 * 1024;
    expected<UniqueFd, int> fd = fs.openFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return unexpected(fd.error() == ELOOP || fd.error() == ENXIO ? OwnFileFault::NotOurs
                                                                     : OwnFileFault::Unreadable);
    struct stat info
    {
    };
    if (::fstat(fd->get(), &info) != 0)
        return unexpected(OwnFileFault::Unreadable);
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxBytes)
        return unexpected(OwnFileFault::NotOurs);
    return std::move(*fd);
}

expected<QByteArray, OwnFileFault> readSwitchFile(const WorkDirFs &fs, const QString &path)
{
    const expected<UniqueFd, OwnFileFault> fd = openSwitchFile(fs, path);
    struct stat info
    {
    };
    if (!fd)
        return unexpected(fd.error());
    if (::fstat(fd->get(), &info) != 0)
        return unexpected(OwnFileFault::Unreadable);
    // Only the size that was checked: a file growing under the read is not followed.
    QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd->get(), bytes.data() + done, std::size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unexpected(OwnFileFault::Unreadable);
        if (got == 0)
            break; // shrunk since fstat: the parse refuses what is missing
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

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

QString asideRoot(const QString &workDir)
{
    return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kAside);
}

ReleaseSwitch::ReleaseSwitch(QString workDir, SwitchStepHook hook)
    : m_workDir(std::move(workDir)), m_hook(std::move(hook))
{}

void ReleaseSwitch::addFile(const QString &target)
{
    if (m_stagedFiles.contains(target))
        return; // a file listed twice is staged once
    m_stagedFiles.insert(target);
    m_moves.append(Pending{QString(), target, false}); // from: the staged name beside it
}

void ReleaseSwitch::noteListed(const QString &path)
{
    // Each folder on the way up, until one already noted: its own folders were noted with it.
    for (qsizetype slash = path.lastIndexOf(u'/'); slash > 0; slash = path.lastIndexOf(u'/', slash - 1)) {
        const QString folder = path.left(slash);
        if (m_holdingListed.contains(folder))
            return;
        m_holdingListed.insert(folder);
    }
}

void ReleaseSwitch::addTree(const QString &stagedTree, const QString &targetDir)
{
    m_moves.append(Pending{stagedTree, targetDir, true});
}

expected<void, QString> ReleaseSwitch::commit(const QString &recordPath, QByteArray record,
                                              std::optional<QString> *recordFailure)
{
    return commit(
        recordPath, [&record](const ByteSink &sink) { sink(record); }, recordFailure);
}

expected<void, QString> ReleaseSwitch::commit(const QString &recordPath, const ByteSource &record,
                                              std::optional<QString> *recordFailure)
{
    const WorkDirFs fs(m_workDir);
    const QString aside = asideRoot(m_workDir);
    Journal journal{.moves = {}, .trees = {}, .recordPath = recordPath, .record = {}};
    // Saved as it is made, before the moves are planned: a release of 100,000 files has a record of
    // 27 MB and as many moves, and the two together made the run's peak.
    stageRecord(fs, journal, record);
    // Nothing is added once the switch begins: what told a file listed twice goes before the moves
    // are planned.
    m_stagedFiles = {};
    journal.moves.reserve(m_moves.size());
    // A staged name that cannot be reached (a folder on the way turned into a link) fails the switch
    // before anything moved; so does one that is gone: every file was staged by this run, and
    // switching without it would record a release that is not on disk.
    std::optional<QString> unreachable;
    const auto add = [&](const QString &from, const QString &to) {
        const auto staged = fs.find(from.isEmpty() ? stagedPathFor(to) : from);
        if (!staged)
            unreachable = renameFailure(to, systemErrorText(staged.error()));
        else if (!*staged)
            unreachable = renameFailure(to, systemErrorText(ENOENT));
        else
            journal.moves.append(
                Move{from, to, QString(), Identity{quint64((*staged)->st_dev), quint64((*staged)->st_ino)}});
    };
    // A folder that also holds files listed on their own is merged member by member; any other
    // is replaced whole.
    const auto holdsListed = [this](const QString &folder) { return m_holdingListed.contains(folder); };
    std::function<void(const QString &, const QString &)> addMembers = [&](const QString &from, const QString &to) {
        journal.trees.append(from);
        const expected<QStringList, int> listed = fs.list(from);
        if (!listed && listed.error() != ENOENT)
            unreachable = renameFailure(to, systemErrorText(listed.error()));
        QStringList members = listed.value_or(QStringList());
        members.sort(); // the journal lists moves in one order, whatever the folder's
        for (const QString &member : std::as_const(members)) {
            const QString source = from + u'/' + member;
            const QString target = to + u'/' + member;
            if (isFolder(statAt(fs, source)) && isFolder(statAt(fs, target)) && holdsListed(target))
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
    if (unreachable) {
        if (journal.recordStaged)
            (void)fs.removeFile(stagedPathFor(recordPath));
        return unexpected(*unreachable);
    }
    // What the switch before this one replaced has no use once this one begins.
    if (const auto removed = removeAt(fs, aside); !removed)
        return removed;
    // The record of the release being replaced, for a rollback: copied piece by piece from its
    // descriptor. A copy cut short by a failed read is no record and goes.
    if (!recordPath.isEmpty() && statAt(fs, recordPath) && fs.makeFolders(aside)) {
        if (const expected<UniqueFd, OwnFileFault> previous = openSwitchFile(fs, recordPath)) {
            bool read = true;
            const QString copy = previousRecordPath(m_workDir);
            const auto copied = fs.writeOwnFile(
                copy, [&previous, &read](const ByteSink &sink) { read = readPieces(previous->get(), sink); });
            if (copied && !read)
                (void)fs.removeFile(copy);
        }
    }
    if (const auto saved = saveJournal(fs, m_workDir, journal); !saved)
        return saved;
    if (m_hook)
        m_hook(0);
    return runJournal(m_workDir, journal, m_hook, recordFailure,
                      recordPath.isEmpty() ? QString() : keptJournalPath(m_workDir));
}

bool canRollBack(const QString &workDir)
{
    return QFileInfo::exists(keptJournalPath(workDir)) && QFileInfo::exists(previousRecordPath(workDir));
}

expected<void, QString> rollBack(const QString &workDir, const SwitchStepHook &hook)
{
    const WorkDirFs fs(workDir);
    const expected<QByteArray, OwnFileFault> kept = readSwitchFile(fs, keptJournalPath(workDir));
    if (!kept)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), keptJournalPath(workDir)));
    const QString recordPath = previousRecordPath(workDir);
    const expected<UniqueFd, OwnFileFault> record = openSwitchFile(fs, recordPath);
    if (!record)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), recordPath));
    const expected<Journal, QString> switched = parseJournal(workDir, *kept);
    if (!switched)
        return unexpected(switched.error());
    const QDir root(workDir);
    const QString refused = rolledBackRoot(workDir);
    if (const auto removed = removeAt(fs, refused); !removed)
        return removed;
    // Every replaced file goes back; a file the release brought that had none before goes too.
    Journal back{.moves = {}, .trees = {}, .recordPath = installedRecordPath(workDir), .record = {}};
    for (const Move &listed : switched->moves) {
        const Move move = fullMove(workDir, listed);
        const QString put = refused + u'/' + relativeTo(root, move.to);
        // Nothing is left out because its way cannot be walked: the rollback fails before it begins.
        const auto before = fs.find(move.aside);
        const auto brought = fs.find(move.to);
        if (!before || !brought)
            return unexpected(renameFailure(move.to, systemErrorText(!before ? before.error() : brought.error())));
        if (const std::optional<Identity> previous = identityOf(fs, move.aside))
            back.moves.append(Move{move.aside, move.to, put, *previous});
        else if (const std::optional<Identity> added = identityOf(fs, move.to))
            back.moves.append(Move{move.to, put, put, *added});
    }
    // The previous record is copied from its descriptor as the staged record; a read that fails
    // leaves nothing to roll back to.
    bool read = true;
    stageRecord(fs, back, [&record, &read](const ByteSink &sink) { read = readPieces(record->get(), sink); });
    if (!read) {
        (void)fs.removeFile(stagedPathFor(back.recordPath));
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), recordPath));
    }
    if (const auto saved = saveJournal(fs, workDir, back); !saved)
        return saved;
    std::optional<QString> recordFailure;
    if (const auto done = runJournal(workDir, back, hook, &recordFailure); !done)
        return done;
    if (recordFailure)
        return unexpected(*recordFailure);
    (void)removeAt(fs, refused);
    (void)removeAt(fs, asideRoot(workDir));
    return {};
}

expected<bool, QString> completeInterruptedSwitch(const QString &workDir, std::optional<QString> *recordFailure,
                                                  const SwitchStepHook &hook)
{
    const QString path = journalPath(workDir);
    const WorkDirFs fs(workDir);
    if (const auto there = fs.find(path); there && !*there)
        return false;
    const expected<QByteArray, OwnFileFault> bytes = readSwitchFile(fs, path);
    if (!bytes && bytes.error() == OwnFileFault::Unreadable)
        return unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), path));
    expected<Journal, QString> journal = unexpected(fileSystemFailure(QStringLiteral("Cannot read file"), path));
    if (bytes)
        journal = parseJournal(workDir, *bytes);
    if (!journal) {
        // Nothing the updater wrote: it would stop every later start. A folder there is left alone.
        (void)fs.removeFile(path);
        return unexpected(journal.error());
    }
    if (const auto done = runJournal(workDir, *journal, hook, recordFailure); !done)
        return unexpected(done.error());
    return true;
}

} // namespace korvane
