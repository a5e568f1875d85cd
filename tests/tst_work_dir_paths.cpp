// SPDX-License-Identifier: MIT
// Where manifest names may land: the unsafe-name rule, and resolving and making folders below the
// work directory without ever passing through a link that leads out.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#endif

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "engine/base/system_error.h"
#include "engine/disk/unpack_record.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "support/test_files.h"

using namespace korvane;
using namespace korvane::test;

namespace {

/// root/ holds a/file, links into a/ (relative, absolute, a chain), links leading out (a sibling
/// folder, the parent) and a link to itself; outside/ lies beside root.
class LinkedTree
{
public:
    LinkedTree()
    {
        QVERIFY(base.isValid());
        QVERIFY(QDir().mkpath(root() + QStringLiteral("/a")));
        QVERIFY(QDir().mkpath(base.path() + QStringLiteral("/outside")));
        QFile file(root() + QStringLiteral("/a/file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        link(QStringLiteral("a"), QStringLiteral("in"));
        link(root() + QStringLiteral("/a"), QStringLiteral("abs"));
        link(QStringLiteral("in"), QStringLiteral("chain"));
        link(QStringLiteral("../outside"), QStringLiteral("out"));
        link(base.path() + QStringLiteral("/outside"), QStringLiteral("absOut"));
        link(QStringLiteral(".."), QStringLiteral("up"));
        link(QStringLiteral("loop"), QStringLiteral("loop"));
    }

    QString root() const { return base.path() + QStringLiteral("/root"); }

private:
    void link(const QString &target, const QString &name) { QVERIFY(QFile::link(target, root() + u'/' + name)); }

    QTemporaryDir base;
};

} // namespace

class TestWorkDirPaths final : public QObject
{
    Q_OBJECT

private slots:
    void unsafePaths_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("unsafe");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("nested") << "a/b" << false;
        QTest::newRow("dots in names") << "a..b/..c" << false;
        QTest::newRow("leading slash") << "/a" << true;
        QTest::newRow("leading backslash") << "\\a" << true;
        QTest::newRow("dot-dot") << ".." << true;
        QTest::newRow("dot-dot inside") << "a/../b" << true;
        QTest::newRow("dot-dot with backslash") << "a\\..\\b" << true;
        QTest::newRow("control character") << QStringLiteral("a\nb") << true;
    }

    void unsafePaths()
    {
        QFETCH(QString, value);
        QTEST(isUnsafeManifestPath(value), "unsafe");
    }

    void reservedPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("reserved");
        QTest::newRow("plain file") << "lib"
                                    << "a.jar" << false;
        QTest::newRow("the log") << ""
                                 << "updater.log" << true;
        QTest::newRow("the log in another case") << ""
                                                 << "Updater.LOG" << true;
        QTest::newRow("the log behind a dot") << "."
                                              << "updater.log" << true;
        QTest::newRow("a log of that name in a folder") << "lib"
                                                        << "updater.log" << false;
        QTest::newRow("a part file") << "lib"
                                     << "a.jar.korvane-part" << true;
        QTest::newRow("marker in a folder, another case") << "a/.KORVANE-x"
                                                          << "b" << true;
        QTest::newRow("marker split by a folder") << "a/.korvane"
                                                  << "-b" << false;
    }

    void reservedPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QTEST(isReservedManifestPath(path, name), "reserved");
    }

    void namesNoFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("noFile");
        QTest::newRow("plain name") << "a.jar" << false;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("dot") << "." << true;
        QTest::newRow("ends in a slash") << "lib/" << true;
        QTest::newRow("ends in a backslash") << "lib\\" << true;
        QTest::newRow("ends in a dot segment") << "lib/." << true;
        QTest::newRow("ends in a dot segment after a backslash") << "lib\\." << true;
        QTest::newRow("name after a folder") << "lib/a.jar" << false;
        QTest::newRow("name after a backslash") << "lib\\a.jar" << false;
        QTest::newRow("hidden name") << ".a" << false;
        QTest::newRow("dot-dot") << ".." << false;
    }

    void namesNoFile()
    {
        QFETCH(QString, name);
        QTEST(korvane::namesNoFile(name), "noFile");
    }

    /// `resolved` is relative to the root; "-" when the path is refused.
    void resolveInside_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("the root itself") << ""
                                         << "";
        QTest::newRow("plain file") << "a/file"
                                    << "a/file";
        QTest::newRow("dots and doubled slashes") << "./a//file"
                                                  << "a/file";
        QTest::newRow("missing parts as they are") << "missing/x"
                                                   << "missing/x";
        QTest::newRow("dot-dot within root") << "a/../b"
                                             << "b";
        QTest::newRow("dot-dot above root") << ".."
                                            << "-";
        QTest::newRow("dot-dot climbing out") << "a/../../x"
                                              << "-";
        QTest::newRow("relative link inside") << "in/file"
                                              << "a/file";
        QTest::newRow("absolute link inside") << "abs/file"
                                              << "a/file";
        QTest::newRow("chain of links") << "chain/file"
                                        << "a/file";
        QTest::newRow("link to a sibling folder") << "out/x"
                                                  << "-";
        QTest::newRow("absolute link outside") << "absOut/x"
                                               << "-";
        QTest::newRow("link to the parent") << "up/root/a"
                                            << "-";
        QTest::newRow("link to itself") << "loop"
                                        << "-";
    }

    void resolveInside()
    {
        QFETCH(QString, relative);
        QFETCH(QString, resolved);
        const LinkedTree tree;
        const std::optional<QString> got = korvane::resolveInside(tree.root(), relative);
        if (resolved == u"-") {
            QVERIFY2(!got, qPrintable(got.value_or(QString())));
            return;
        }
        QVERIFY(got);
        QCOMPARE(*got, resolved.isEmpty() ? tree.root() : tree.root() + u'/' + resolved);
    }

    /// `made` is the folder relative to the root, or the refusal.
    void makeFoldersInside_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("made");
        QTest::newRow("the root itself") << ""
                                         << "";
        QTest::newRow("new nested folders") << "new/deeper"
                                            << "new/deeper";
        QTest::newRow("existing folder") << "a"
                                         << "a";
        QTest::newRow("through a link inside") << "in/sub"
                                               << "a/sub";
        QTest::newRow("through a link outside") << "out/sub"
                                                << "LeavesRoot";
        QTest::newRow("a file in the way") << "a/file/sub"
                                           << "NotCreated";
    }

    void makeFoldersInside()
    {
        QFETCH(QString, relative);
        QFETCH(QString, made);
        const LinkedTree tree;
        const korvane::expected<QString, Failure> got = korvane::makeFoldersInside(tree.root(), relative);
        if (made == u"LeavesRoot" || made == u"NotCreated") {
            QVERIFY(!got);
            QCOMPARE(got.error().kind == Failure::Kind::LeavesRoot ? QStringLiteral("LeavesRoot")
                                                                   : QStringLiteral("NotCreated"),
                     made);
            // The run shows the folder it was asked for, not where a link on the way led.
            const QString shown = tree.root() + u'/' + relative;
            QCOMPARE(got.error().message,
                     made == u"LeavesRoot" ? leavesWorkDirText(shown)
                                           : fileSystemFailure(QStringLiteral("Creation failed"), shown));
            QVERIFY(QDir(tree.root() + QStringLiteral("/../outside")).isEmpty());
            return;
        }
        QVERIFY(got);
        const QString expected = made.isEmpty() ? tree.root() : tree.root() + u'/' + made;
        QCOMPARE(*got, expected);
        QVERIFY(QFileInfo(expected).isDir());
    }

    /// What resolving folder and name one after the other gives: `resolved` relative to the root
    /// ("-" when refused) and what lies there.
    void resolveFile_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<QString>("kind");
        QTest::newRow("file in a folder") << "a"
                                          << "file"
                                          << "a/file"
                                          << "file";
        QTest::newRow("folder in the root") << ""
                                            << "a"
                                            << "a"
                                            << "folder";
        QTest::newRow("missing file") << "a"
                                      << "missing"
                                      << "a/missing"
                                      << "nothing";
        QTest::newRow("missing folder") << "missing"
                                        << "x"
                                        << "missing/x"
                                        << "nothing";
        QTest::newRow("folder through a link inside") << "in"
                                                      << "file"
                                                      << "a/file"
                                                      << "file";
        QTest::newRow("folder through a chain") << "chain"
                                                << "file"
                                                << "a/file"
                                                << "file";
        QTest::newRow("name is a link inside") << ""
                                               << "in"
                                               << "a"
                                               << "folder";
        QTest::newRow("name is a link outside") << ""
                                                << "out"
                                                << "-"
                                                << "";
        QTest::newRow("name is a link to itself") << ""
                                                  << "loop"
                                                  << "-"
                                                  << "";
        QTest::newRow("folder leading outside") << "out"
                                                << "x"
                                                << "-"
                                                << "";
        QTest::newRow("name holding a slash") << "in"
                                              << "../a/file"
                                              << "a/file"
                                              << "file";
        QTest::newRow("name climbing out") << ""
                                           << "../x"
                                           << "-"
                                           << "";
    }

    void resolveFile()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, resolved);
        QFETCH(QString, kind);
        const LinkedTree tree;
        WorkDirPaths paths(tree.root());
        // Twice: the second answer comes from what the first one learnt about the folder.
        for (int round = 0; round < 2; ++round) {
            const std::optional<ResolvedFile> got = paths.resolveFile(folder, name);
            if (resolved == u"-") {
                QVERIFY2(!got, qPrintable(got ? got->path : QString()));
                continue;
            }
            QVERIFY(got);
            QCOMPARE(got->path, tree.root() + u'/' + resolved);
            const QString gotKind = got->isRegularFile() ? QStringLiteral("file")
                : S_ISDIR(got->type)                     ? QStringLiteral("folder")
                : got->type == 0                         ? QStringLiteral("nothing")
                                                         : QStringLiteral("other");
            QCOMPARE(gotKind, kind);
        }
    }

    /// A folder that a write turned into a link leading out is refused once the write is noted.
    void resolvedFoldersAreForgottenOnWrite()
    {
        const LinkedTree tree;
        QVERIFY(QDir().mkpath(tree.root() + QStringLiteral("/sub")));
        WorkDirPaths paths(tree.root());
        QVERIFY(paths.makeFolders(QStringLiteral("sub")));
        QCOMPARE(paths.resolveFile(QStringLiteral("sub"), QStringLiteral("f"))->path,
                 tree.root() + QStringLiteral("/sub/f"));

        const quint64 before = paths.writes();
        {
            const WorkDirWriting writing(paths);
            QVERIFY(QDir(tree.root() + QStringLiteral("/sub")).removeRecursively());
            QVERIFY(QFile::link(QStringLiteral("../outside"), tree.root() + QStringLiteral("/sub")));
        }
        QVERIFY(paths.writes() > before);
        QVERIFY(!paths.resolveFile(QStringLiteral("sub"), QStringLiteral("f")));
        const korvane::expected<QString, Failure> made = paths.makeFolders(QStringLiteral("sub"));
        QVERIFY(!made);
        QVERIFY(made.error().kind == Failure::Kind::LeavesRoot);
    }

    /// `files` are made below the root (a trailing "/" makes a folder); `found` is what hasPartFiles says.
    void hasPartFiles_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("found");
        QTest::newRow("empty") << QStringList() << false;
        QTest::newRow("own files only") << QStringList{"updater.log", ".korvane-updater.lock",
                                                       ".korvane-installed.json", "a/x.korvane-unpacked"}
                                        << false;
        QTest::newRow("part deep down") << QStringList{"a/b/c/x.korvane-part"} << true;
        QTest::newRow("resume record") << QStringList{"x.korvane-resume"} << true;
        QTest::newRow("downloaded patch") << QStringList{"a/x.korvane-patch"} << true;
        QTest::newRow("suffix inside the name") << QStringList{"x.korvane-part.txt"} << false;
        QTest::newRow("folder named like a part") << QStringList{"x.korvane-part/"} << false;
        QTest::newRow("staged file") << QStringList{"a/x.korvane-staged"} << true;
        QTest::newRow("staged tree") << QStringList{"a/x.zip.korvane-tree/"} << true;
        QTest::newRow("file named like a staged tree") << QStringList{"x.zip.korvane-tree"} << false;
    }

    void startSweepRemovesSaveLeftoversOnly()
    {
        const LinkedTree tree;
        // mkstemp names of own saves a kill left, and names that only look like them.
        const QStringList leftovers{
            "java.zip.korvane-resume.n2Jd6Z",    ".korvane-installed.json.AbC123",
            "lib/x.zip.korvane-unpacked.q1W2e3", ".korvane-serial.zzzzzz",
            ".korvane-switch.json.Q9q9Q9",       "lib/x.zip.korvane-unpacked.korvane-staged.abcdef",
            ".korvane-root.json.Ab12Cd",         ".korvane-refused.xYz789"};
        const QStringList kept{"app.bin.AbC123", "x.korvane-resume.toolong1", "x.korvane-resume.ab-cde",
                               "notes.korvane-installed.json.AbC123x", "lib/readme.AbC123"};
        for (const QString &file : leftovers + kept)
            korvane::test::writeFile(tree.root() + u'/' + file, "x");
        QVERIFY(!korvane::sweepAtStart(tree.root()));
        for (const QString &file : leftovers)
            QVERIFY2(!QFile::exists(tree.root() + u'/' + file), qPrintable(file));
        for (const QString &file : kept)
            QVERIFY2(QFile::exists(tree.root() + u'/' + file), qPrintable(file));
    }

    void hasPartFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, found);
        const LinkedTree tree;
        for (const QString &file : files) {
            const QString path = tree.root() + u'/' + file;
            if (file.endsWith(u'/')) {
                QVERIFY(QDir().mkpath(path));
                continue;
            }
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile made(path);
            QVERIFY(made.open(QIODevice::WriteOnly));
        }
        // A part beyond a link leading out is not the work directory's.
        QFile outside(tree.root() + QStringLiteral("/../outside/y.korvane-part"));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        QCOMPARE(korvane::hasPartFiles(tree.root()), found);
    }

    // The start-of-run walk lists each folder through descriptors: a folder swapped for a link
    // leading out, between the listing of its parent and its own, is not entered, so a part file
    // outside is never taken for the work directory's.
    void bookkeepingWalkNeverEntersASwappedFolder()
    {
#if !defined(Q_OS_LINUX) || !defined(RENAME_EXCHANGE)
        QSKIP("the swap needs renameat2(RENAME_EXCHANGE), which only Linux has");
#else
        QTemporaryDir base;
        const QString root = base.path() + QStringLiteral("/root");
        const QString outside = base.path() + QStringLiteral("/outside");
        // Many names beside the folder, so some time passes between seeing it and listing it.
        for (int i = 0; i < 300; ++i)
            writeFile(root + QStringLiteral("/file%1").arg(i), "x");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/a")));
        writeFile(outside + QStringLiteral("/y.korvane-part"), "outside");
        writeFile(outside + QStringLiteral("/.korvane-installed.json.AbC123"), "outside");
        QVERIFY(QFile::link(outside, base.path() + QStringLiteral("/link")));
        const QByteArray folder = QFile::encodeName(root + QStringLiteral("/a"));
        const QByteArray link = QFile::encodeName(base.path() + QStringLiteral("/link"));
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                if (::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE) == 0)
                    ++swaps;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (swaps.load() % 2 != 0)
                (void)::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE);
        });
        int found = 0;
        QDeadlineTimer deadline(std::chrono::seconds(20));
        for (int i = 0; i < 400 && !deadline.hasExpired(); ++i) {
            found += korvane::hasPartFiles(root) ? 1 : 0;
            (void)korvane::sweepAtStart(root);
        }
        stop = true;
        swapper.join();
        QVERIFY(swaps.load() > 0);
        QCOMPARE(found, 0);
        QCOMPARE(readFile(outside + QStringLiteral("/.korvane-installed.json.AbC123")), QByteArray("outside"));
        QVERIFY(QFileInfo(root + QStringLiteral("/a")).isDir() && !QFileInfo(root + QStringLiteral("/a")).isSymLink());
#endif
    }

    // The owner of the work directory acts only through folders opened without following a link:
    // a path through one (resolved before, since turned into a link) fails and changes nothing.
    void folderDescriptorsNeverFollowALink_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("done");
        for (const char *operation :
             {"create", "make folder", "rename", "remove", "save", "exchange", "step rename", "step remove"}) {
            const QString name = QString::fromLatin1(operation);
            QTest::addRow("%s in a folder", operation) << name << QStringLiteral("a") << true;
            QTest::addRow("%s through a relative link leading out", operation)
                << name << QStringLiteral("out") << false;
            QTest::addRow("%s through an absolute link leading out", operation)
                << name << QStringLiteral("absOut") << false;
            QTest::addRow("%s through a link inside", operation) << name << QStringLiteral("in") << false;
        }
    }

    void folderDescriptorsNeverFollowALink()
    {
        QFETCH(QString, operation);
        QFETCH(QString, folder);
        QFETCH(bool, done);
        LinkedTree tree;
        const QString outside = tree.root() + QStringLiteral("/../outside");
        writeFile(outside + QStringLiteral("/victim"), "outside");
        writeFile(tree.root() + QStringLiteral("/a/victim"), "inside");
        writeFile(tree.root() + QStringLiteral("/other"), "other");
        const WorkDirFs fs(tree.root());
        const QString dir = tree.root() + u'/' + folder;
        bool succeeded = false;
        if (operation == u"create")
            succeeded = fs.openFile(dir + QStringLiteral("/new"), O_WRONLY | O_CREAT | O_EXCL).has_value();
        else if (operation == u"make folder")
            succeeded = fs.makeFolder(dir + QStringLiteral("/new")).has_value();
        else if (operation == u"rename")
            succeeded = fs.rename(tree.root() + QStringLiteral("/other"), dir + QStringLiteral("/new")).has_value();
        else if (operation == u"remove")
            succeeded = fs.removeAll(dir + QStringLiteral("/victim")).has_value();
        else if (operation == u"save")
            succeeded = fs.writeOwnFile(dir + QStringLiteral("/new"), "saved").has_value();
        else if (operation == u"step rename" || operation == u"step remove") {
            const korvane::expected<FolderStep, int> step = fs.openFolderOf(dir + QStringLiteral("/victim"));
            succeeded = step
                && (operation == u"step rename"
                        ? step->rename(dir + QStringLiteral("/victim"), dir + QStringLiteral("/new")).has_value()
                        : step->removeFile(dir + QStringLiteral("/victim")).has_value());
        } else if (operation == u"exchange")
            succeeded = fs.exchange(tree.root() + QStringLiteral("/other"), dir + QStringLiteral("/victim")).has_value()
                || fs.exchange(tree.root() + QStringLiteral("/other"), dir + QStringLiteral("/victim")).error()
                    == ENOTSUP;
        QCOMPARE(succeeded, done);
        const QStringList left
            = QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList{QStringLiteral("victim")});
        QCOMPARE(readFile(outside + QStringLiteral("/victim")), QByteArray("outside"));
    }

    // A path taken as clean skips cleaning: a "." or ".." taken so would change where a step acts.
    void cleanAbsolutePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("clean");
        const std::pair<const char *, bool> rows[] = {
            {"/", true},      {"/a/b", true}, {"/a/.b", true},   {"/a/..b", true},   {"/a/b.", true}, {"/a/b/", false},
            {"/a//b", false}, {"//a", false}, {"/a/./b", false}, {"/a/../b", false}, {"/a/.", false}, {"/a/..", false},
            {"/.", false},    {"/..", false}, {"a/b", false},    {"", false},        {"./a", false},
        };
        for (const auto &[path, clean] : rows)
            QTest::addRow("%s", path) << QString::fromLatin1(path) << clean;
    }

    void cleanAbsolutePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, clean);
        QCOMPARE(isCleanAbsolutePath(path), clean);
        if (clean)
            QCOMPARE(QDir::cleanPath(path), path);
    }

    // A folder opened for one step acts on names directly in it and nowhere else, whatever the path says.
    void folderStepActsOnlyInItsFolder()
    {
        LinkedTree tree;
        writeFile(tree.root() + QStringLiteral("/a/file"), "a");
        writeFile(tree.root() + QStringLiteral("/other"), "other");
        const WorkDirFs fs(tree.root());
        const korvane::expected<FolderStep, int> step = fs.openFolderOf(tree.root() + QStringLiteral("/a/file"));
        QVERIFY(step);
        QCOMPARE(step->path(), tree.root() + QStringLiteral("/a"));
        for (const QString &elsewhere :
             QStringList{tree.root() + QStringLiteral("/other"), tree.root() + QStringLiteral("/a/../other"),
                         tree.root() + QStringLiteral("/a/sub/file"), tree.root() + QStringLiteral("/a"),
                         tree.root() + QStringLiteral("/a/.."), tree.root() + QStringLiteral("/ab/file")}) {
            QCOMPARE(step->removeFile(elsewhere).error(), EXDEV);
            QCOMPARE(step->rename(tree.root() + QStringLiteral("/a/file"), elsewhere).error(), EXDEV);
            QCOMPARE(step->find(elsewhere).error(), EXDEV);
        }
        QCOMPARE(readFile(tree.root() + QStringLiteral("/other")), QByteArray("other"));
        QVERIFY(step->rename(tree.root() + QStringLiteral("/a/file"), tree.root() + QStringLiteral("/a/./moved")));
        const auto moved = step->find(tree.root() + QStringLiteral("/a/moved"));
        QVERIFY(moved && *moved && S_ISREG((*moved)->st_mode));
        QVERIFY(step->find(tree.root() + QStringLiteral("/a/file"))
                && !*step->find(tree.root() + QStringLiteral("/a/file")));
        QVERIFY(step->removeFile(tree.root() + QStringLiteral("/a/moved")));
        QVERIFY(step->removeFile(tree.root() + QStringLiteral("/a/moved"))); // nothing there is no failure
    }

    // A save made piece by piece is all there or not at all: a write refused halfway (a file-size
    // limit here, a full disk for users) leaves the old file as it was and nothing beside it.
    void savedPieceByPieceOrNotAtAll()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("record"));
        writeFile(path, "old");
        const WorkDirFs fs(dir.path());
        const ByteSource eightPieces = [](const ByteSink &sink) {
            for (char c = 'a'; c < 'i'; ++c)
                sink(QByteArray(PieceWriter::kPieceBytes, c));
        };
        {
            struct rlimit before
            {
            };
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
            const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = before;
            small.rlim_cur = 3 * PieceWriter::kPieceBytes;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
            const korvane::expected<void, QString> saved = fs.writeOwnFile(path, eightPieces);
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, ignored);
            QVERIFY(!saved);
            QCOMPARE(saved.error(), systemErrorText(EFBIG));
        }
        QCOMPARE(readFile(path), QByteArray("old"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("record")});

        QVERIFY(fs.writeOwnFile(path, eightPieces));
        QCOMPARE(readFile(path), gathered(eightPieces));
    }

    // An unpacked member that cannot be read is named by its path, with the system's reason apart.
    void unreadableMemberIsNamed()
    {
        QTemporaryDir dir;
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/bin")));
        const QString locked = dir.path() + QStringLiteral("/bin/locked");
        QFile file(locked);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("secret") == 6);
        file.close();
        QVERIFY(file.setPermissions({}));
#ifdef Q_OS_LINUX
        // Root reads any file; under another file-system user id this thread is bound by the modes.
        const int previous = ::setfsuid(65534);
        const auto restore = qScopeGuard([previous] { ::setfsuid(uid_t(previous)); });
#else
        if (::geteuid() == 0)
            QSKIP("root reads any file");
#endif
        const korvane::expected<QList<UnpackedMember>, QString> described = describeMembers(dir.path());
        QVERIFY(!described);
        QCOMPARE(described.error(),
                 fileSystemFailure(QStringLiteral("Cannot read file"), locked, systemErrorText(EACCES)));
    }
};

QTEST_GUILESS_MAIN(TestWorkDirPaths)
#include "tst_work_dir_paths.moc"
