// SPDX-License-Identifier: MIT
// Faults between processes: two updaters started together, runs killed mid-download and
// mid-unpack, and termination signals. The real program runs against the scripted server.
#include <csignal>

#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "engine/release/manifest.h"
#include "entry/single_instance.h"
#include "support/scripted_https_server.h"
#include "support/stranger_listener.h"
#include "support/test_files.h"
#include "support/test_host_process.h"
#include "support/work_snapshot.h"
#include "support/zip_writer.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// The stub stands where the run starts Java on Linux.
const QString kLauncher = QStringLiteral("java-17-openjdk-amd64/bin/java");
// Records, at each launch, the digest of the file the application would use.
const QByteArray kLauncherScript = "#!/bin/sh\nsha256sum app.bin >> launches.log\n";

class Host
{
public:
    Host() { requireTemporaryDir(root); }

    QString work() const { return root.path() + QStringLiteral("/data/com.velmorant.updater"); }
    QString workFile(const QString &relative) const { return work() + u'/' + relative; }

    /// Serves app.bin (`content`, sent as `mode`), the launcher and optionally an archive.
    void serve(const QByteArray &content, Reply::Mode mode = Reply::Mode::Normal, const QByteArray &zip = QByteArray())
    {
        OsFiles files;
        files.os = QStringLiteral("linux");
        const auto add = [&](const QString &name, const QString &path, const QByteArray &data, Reply::Mode how) {
            const QString route = QStringLiteral("/files/") + (path.isEmpty() ? name : path + u'/' + name);
            Reply reply = Reply::json(data, "application/octet-stream");
            reply.mode = how;
            reply.trickleBytes = 64 * 1024;
            reply.trickleMs = 20;
            server.route(route, reply);
            files.fileList.append({name, data.size(), path, server.url(route), sha(data)});
        };
        add(kLauncher.section(u'/', -1), kLauncher.section(u'/', 0, -2), kLauncherScript, Reply::Mode::Normal);
        if (!zip.isEmpty())
            add(QStringLiteral("runtime.zip"), QString(), zip, Reply::Mode::Normal);
        add(QStringLiteral("app.bin"), QString(), content, mode);
        RootContext document;
        document.osFileList.append(files);
        server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));
    }

    std::unique_ptr<QProcess> start(const QString &extraPath = QString())
    {
        QProcessEnvironment env = testHostEnvironment(
            root.path(), manifestUrl.isEmpty() ? server.url(QStringLiteral("/files.json")) : manifestUrl);
        if (!extraPath.isEmpty())
            env.insert(QStringLiteral("PATH"), extraPath + u':' + env.value(QStringLiteral("PATH")));
        return startProgram(QStringLiteral(KORVANE_TEST_HOST), {}, env);
    }

    QString log() const { return QString::fromUtf8(readFile(workFile(QStringLiteral("updater.log")))); }

    QTemporaryDir root;
    ScriptedHttpsServer server;
    QString manifestUrl;
};

qint64 partSize(const Host &host)
{
    return QFileInfo(host.workFile(QStringLiteral("app.bin.korvane-part"))).size();
}

} // namespace

class TestProcesses final : public QObject
{
    Q_OBJECT

private slots:
    void twoStartsOneInstall()
    {
        Host host;
        const QByteArray content(6 * 1024 * 1024, 'a');
        host.serve(content, Reply::Mode::Trickle);
        auto first = host.start();
        auto second = host.start();
        QVERIFY(waitForExit(*first));
        QVERIFY(waitForExit(*second));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(second->exitCode(), 0);

        // Exactly one run owned the directory: one manifest request, one session, one launch.
        QCOMPARE(host.server.hits(QStringLiteral("/files.json")), 1);
        QCOMPARE(host.log().count(QStringLiteral("Session: ")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(host.workFile(QStringLiteral("launches.log"))),
                                  sha(content).toLatin1() + "  app.bin\n", 10000);
        QCOMPARE(readFile(host.workFile(QStringLiteral("app.bin"))), content);
        QCOMPARE(strayFiles(host.work()), QStringList());

        // A later start finds the directory free again.
        auto third = host.start();
        QVERIFY(waitForExit(*third));
        QCOMPARE(third->exitCode(), 0);
        QCOMPARE(host.log().count(QStringLiteral("Session: ")), 2);
    }

    void lockFileWithoutAnOwner_data()
    {
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<bool>("stranger"); // another user listens on the updater's socket name
        QTest::newRow("empty (power cut right after it was made)") << QByteArray("empty") << false;
        QTest::newRow("garbage") << QByteArray("garbage") << false;
        QTest::newRow("folder in the way") << QByteArray("folder") << false;
        QTest::newRow("empty, another user listening on the socket name") << QByteArray("empty") << true;
        QTest::newRow("garbage, another user listening on the socket name") << QByteArray("garbage") << true;
    }

    // Nobody answers for such a lock: the updater runs (taking the file over, or without a lock). A
    // listener of another user on the predictable socket name is nobody either.
    void lockFileWithoutAnOwner()
    {
        QFETCH(QByteArray, lock);
        QFETCH(bool, stranger);
        Host host;
        host.serve("content");
        std::unique_ptr<QProcess> listener;
        if (stranger) {
            // The hand-over socket's folder (TMPDIR) is open to every user, as /tmp is.
            QVERIFY(QFile::setPermissions(host.root.path(), QFileDevice::Permissions(0x7777)));
            listener = listenAsAnotherUser(host.root.path() + u'/' + SingleInstance::serverName(host.work()),
                                           "korvane-updater");
            if (!listener)
                QSKIP("needs root, to listen as another user");
        }
        const QString lockPath = host.workFile(QStringLiteral(".korvane-updater.lock"));
        if (lock == "folder")
            QVERIFY(QDir().mkpath(lockPath));
        else
            writeFile(lockPath, lock == "garbage" ? QByteArray("\xff\xfe garbage\n") : QByteArray());
        auto process = host.start();
        QVERIFY(waitForExit(*process));
        QCOMPARE(process->exitCode(), 0);
        QCOMPARE(readFile(host.workFile(QStringLiteral("app.bin"))), QByteArray("content"));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(host.workFile(QStringLiteral("launches.log"))),
                                  sha("content").toLatin1() + "  app.bin\n", 10000);
        if (listener) {
            listener->kill();
            listener->waitForFinished();
        }
    }

    void garbledLockOfARunningUpdater()
    {
        // The running updater's lock file garbled under it: the updater answering on its socket is
        // what tells a second start that it runs.
        Host host;
        const QByteArray content(6 * 1024 * 1024, 'a');
        host.serve(content, Reply::Mode::Trickle);
        auto first = host.start();
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains(QStringLiteral("İndiriliyor: app.bin")), 30000);
        QFile lock(host.workFile(QStringLiteral(".korvane-updater.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly)); // truncated in place: the same file stays locked
        lock.write("garbage\n");
        lock.close();
        auto second = host.start();
        QVERIFY(waitForExit(*second));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(waitForExit(*first));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(host.server.hits(QStringLiteral("/files.json")), 1);
        QCOMPARE(host.log().count(QStringLiteral("Session: ")), 1);
        QCOMPARE(readFile(host.workFile(QStringLiteral("app.bin"))), content);
    }

    void driverEndsWhenTheRunFailsAtOnce()
    {
        // The run fails before its first wait (the work directory is another run's), before the
        // driver's event loop starts.
        Host host;
        QVERIFY(QDir().mkpath(host.work()));
        QLockFile held(host.workFile(QStringLiteral(".korvane-updater.lock")));
        QVERIFY(held.tryLock(0));
        QProcess driver;
        driver.start(QStringLiteral(KORVANE_TEST_DRIVER),
                     {host.server.url(QStringLiteral("/files.json")), host.work()});
        QVERIFY(waitForExit(driver));
        QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
        QCOMPARE(driver.exitCode(), 1);
        QVERIFY(driver.readAllStandardError().contains("başka bir güncelleme sürüyor"));
    }

    void killedMidDownloadThenRunAgain()
    {
        Host host;
        const QByteArray content(8 * 1024 * 1024, 'k');
        host.serve(content, Reply::Mode::Trickle);
        auto killed = host.start();
        QTRY_VERIFY_WITH_TIMEOUT(partSize(host) > 0, 30000);
        ::kill(pid_t(killed->processId()), SIGKILL);
        QVERIFY(waitForExit(*killed));
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("app.bin"))));

        const qint64 kept = partSize(host);
        QVERIFY(QFile::exists(host.workFile(QStringLiteral("app.bin.korvane-resume")))); // written before the kill
        host.serve(content); // at full speed now, with ranges
        Reply ranged = Reply::json(content, "application/octet-stream");
        ranged.ranges = true;
        host.server.route(QStringLiteral("/files/app.bin"), ranged);
        auto again = host.start();
        QVERIFY(waitForExit(*again));
        QCOMPARE(again->exitCode(), 0);
        QCOMPARE(readFile(host.workFile(QStringLiteral("app.bin"))), content);
        QVERIFY(host.server.lastRequestHeaders(QStringLiteral("/files/app.bin"))
                    .contains("Range: bytes=" + QByteArray::number(kept) + '-'));
        QCOMPARE(strayFiles(host.work()), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(host.workFile(QStringLiteral("launches.log"))),
                                  sha(content).toLatin1() + "  app.bin\n", 10000);
    }

    void killedAtRandomWhileKeepingTheManifestThenRunAgain()
    {
        // A few megabytes of manifest, so kills land in its download, its checks and its save.
        Host host;
        const QByteArray content("application");
        host.serve(content);
        OsFiles files;
        files.os = QStringLiteral("linux");
        files.fileList.append({QStringLiteral("app.bin"), content.size(), QString(),
                               host.server.url(QStringLiteral("/files/app.bin")), sha(content)});
        files.fileList.append({kLauncher.section(u'/', -1), kLauncherScript.size(), kLauncher.section(u'/', 0, -2),
                               host.server.url(QStringLiteral("/files/") + kLauncher), sha(kLauncherScript)});
        RootContext document;
        document.osFileList.append(files);
        QByteArray text = writeManifest(document);
        text.insert(1, "\"padding\": \"" + QByteArray(6 * 1024 * 1024, 'p') + "\",");
        Reply reply = Reply::json(text);
        reply.etag = "\"big\"";
        reply.conditional = true;
        host.server.route(QStringLiteral("/files.json"), reply);
        const QString keptPath = host.workFile(QStringLiteral(".korvane-manifest"));
        for (int round = 0; round < 6; ++round) {
            auto killed = host.start();
            QTest::qWait(int(QRandomGenerator::global()->bounded(600)));
            if (killed->state() != QProcess::NotRunning)
                ::kill(pid_t(killed->processId()), SIGKILL);
            QVERIFY(waitForExit(*killed));
            // Whatever the kill left, a kept copy is whole or absent.
            if (QFile::exists(keptPath)) {
                const QByteArray bytes = readFile(keptPath);
                QVERIFY(bytes.endsWith(text.right(64)));
            }
        }
        auto again = host.start();
        QVERIFY(waitForExit(*again));
        QCOMPARE(again->exitCode(), 0);
        QCOMPARE(readFile(host.workFile(QStringLiteral("app.bin"))), content);
        QVERIFY(QFile::exists(keptPath));
        QCOMPARE(QDir(host.work()).entryList({QStringLiteral(".korvane-manifest.*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        // And the start after that asks only whether it changed.
        const int notModified = host.server.statusCount(QStringLiteral("/files.json"), 304);
        auto idle = host.start();
        QVERIFY(waitForExit(*idle));
        QCOMPARE(idle->exitCode(), 0);
        QCOMPARE(host.server.statusCount(QStringLiteral("/files.json"), 304), notModified + 1);
    }

    void killedMidUnpackThenRunAgain()
    {
        Host host;
        const QByteArray zip = makeZip({{QStringLiteral("rt/lib/a.so"), QByteArray(100000, 'a')},
                                        {QStringLiteral("rt/lib/b.so"), QByteArray(100000, 'b')}});
        host.serve("app", Reply::Mode::Normal, zip);
        // The real unzip, held up once it has written everything: the kill lands mid-unpack.
        const QString tools = host.root.path() + QStringLiteral("/tools");
        QVERIFY(QDir().mkpath(tools));
        const QString mark = host.root.path() + QStringLiteral("/unzipped");
        QFile wrapper(tools + QStringLiteral("/unzip"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\n/usr/bin/unzip \"$@\" || exit $?\ncase \"$1\" in -o) touch '"
                      + QFile::encodeName(mark) + "'; sleep 60;; esac\n");
        wrapper.close();
        wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        auto killed = host.start(tools);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 30000);
        ::kill(pid_t(killed->processId()), SIGKILL);
        QVERIFY(waitForExit(*killed));
        QVERIFY(!strayFiles(host.work()).isEmpty()); // the staging folder of the killed run
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("rt/lib/a.so"))));
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("runtime.zip.korvane-unpacked"))));

        auto again = host.start();
        QVERIFY(waitForExit(*again));
        QCOMPARE(again->exitCode(), 0);
        QVERIFY(
            host.log().section(QStringLiteral("Session: "), -1).contains(QStringLiteral("] Açılıyor: runtime.zip\n")));
        QCOMPARE(readFile(host.workFile(QStringLiteral("rt/lib/a.so"))), QByteArray(100000, 'a'));
        QCOMPARE(readFile(host.workFile(QStringLiteral("rt/lib/b.so"))), QByteArray(100000, 'b'));
        QCOMPARE(strayFiles(host.work()), QStringList());
    }

    void terminatedWithTheDialogOpen()
    {
        Host host;
        host.manifestUrl = host.server.url(QStringLiteral("/missing.json"));
        auto process = host.start();
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains(QStringLiteral("] Error: ")), 30000);
        ::kill(pid_t(process->processId()), SIGTERM);
        QVERIFY(waitForExit(*process, std::chrono::seconds(20)));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 128 + SIGTERM);
        const QStringList lines = host.log().trimmed().split(u'\n');
        const QString error = QStringLiteral("Exception: Sunucu yapılandırma için 404 yanıtı döndürdü.");
        QVERIFY(lines.at(lines.size() - 2).endsWith(QStringLiteral("] HATA: ") + error));
        QVERIFY(lines.last().endsWith(QStringLiteral("] Error: ") + error));
    }

    // The run is over, but the program still holds the folder while its error dialog is open: a
    // second start brings that window to the front instead of running.
    void secondStartWhileTheErrorDialogIsOpen()
    {
        Host host;
        host.manifestUrl = host.server.url(QStringLiteral("/missing.json"));
        auto first = host.start();
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains(QStringLiteral("] Error: ")), 30000);
        auto second = host.start();
        QVERIFY(waitForExit(*second));
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(host.server.hits(QStringLiteral("/missing.json")), 1);
        QCOMPARE(host.log().count(QStringLiteral("Session: ")), 1);
        ::kill(pid_t(first->processId()), SIGTERM);
        QVERIFY(waitForExit(*first, std::chrono::seconds(20)));
        QCOMPARE(first->exitCode(), 128 + SIGTERM);
    }

    // Each termination signal, in the phases where the run waits on the server: the window closes
    // as the user would, the exit code says which signal, and the log ends where the run was.
    void signalledWhileWaitingOnTheServer_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("manifestStalls"); // else the download of app.bin trickles
        QTest::addColumn<QString>("lastLine");
        const QString asking = QStringLiteral("] Yapılandırma alınıyor...");
        const QString downloading = QStringLiteral("] İndiriliyor: app.bin");
        QTest::newRow("SIGINT, manifest") << int(SIGINT) << true << asking;
        QTest::newRow("SIGHUP, manifest") << int(SIGHUP) << true << asking;
        QTest::newRow("SIGTERM, manifest") << int(SIGTERM) << true << asking;
        QTest::newRow("SIGINT, download") << int(SIGINT) << false << downloading;
        QTest::newRow("SIGHUP, download") << int(SIGHUP) << false << downloading;
    }

    void signalledWhileWaitingOnTheServer()
    {
        QFETCH(int, signal);
        QFETCH(bool, manifestStalls);
        QFETCH(QString, lastLine);
        Host host;
        host.serve(QByteArray(8 * 1024 * 1024, 's'), Reply::Mode::Trickle);
        if (manifestStalls) {
            Reply silent;
            silent.mode = Reply::Mode::StallBeforeHead;
            host.server.route(QStringLiteral("/files.json"), silent);
        }
        auto process = host.start();
        const auto waiting = [&host, manifestStalls] {
            return manifestStalls ? host.server.hits(QStringLiteral("/files.json")) > 0 : partSize(host) > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains(lastLine + u'\n') && waiting(), 30000);
        ::kill(pid_t(process->processId()), signal);
        QVERIFY(waitForExit(*process, std::chrono::seconds(20)));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 128 + signal);
        const QString log = host.log().trimmed();
        QVERIFY2(log.endsWith(lastLine), qPrintable(log.right(600)));
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("app.bin"))));
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("launches.log"))));
    }

    void terminatedMidDownload()
    {
        Host host;
        host.serve(QByteArray(8 * 1024 * 1024, 't'), Reply::Mode::Trickle);
        auto process = host.start();
        // app.bin's download starts ahead, while the launcher before it is still being fetched:
        // the signal is sent once it is app.bin's turn too.
        QTRY_VERIFY_WITH_TIMEOUT(partSize(host) > 0 && host.log().contains(QStringLiteral("] İndiriliyor: app.bin\n")),
                                 30000);
        ::kill(pid_t(process->processId()), SIGTERM);
        QVERIFY(waitForExit(*process, std::chrono::seconds(20)));
        QCOMPARE(process->exitCode(), 128 + SIGTERM);
        // The transfer stopped cleanly: what arrived is kept with its record, for the next run.
        QVERIFY(partSize(host) > 0);
        QVERIFY(QFile::exists(host.workFile(QStringLiteral("app.bin.korvane-resume"))));
        QVERIFY(!QFile::exists(host.workFile(QStringLiteral("app.bin"))));
        const QString log = host.log().trimmed();
        QVERIFY2(log.endsWith(QStringLiteral("] İndiriliyor: app.bin")), qPrintable(log.right(600)));
    }
};

QTEST_GUILESS_MAIN(TestProcesses)
#include "tst_processes.moc"
