// SPDX-License-Identifier: MIT
// The update run itself: the normal paths, resuming, overlapping downloads, the offline start and
// the launch. Hostile input has its own test (tst_hostile_input).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <ctime>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/sha256.h"
#include "engine/base/workers.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "engine/run/update_run.h"
#include "support/connect_proxy.h"
#include "support/event_loop_checker.h"
#include "support/fault_runner.h"
#include "support/server_thread.h"
#include "support/test_files.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"
#include "support/work_snapshot.h"
#include "support/zip_writer.h"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

qint64 cpuMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// CPU time this thread has used, which a busy machine does not inflate the way it does wall time.
qint64 threadCpuMs()
{
    return cpuMs(CLOCK_THREAD_CPUTIME_ID);
}

/// CPU time of the whole process, every thread's.
qint64 processCpuMs()
{
    return cpuMs(CLOCK_PROCESS_CPUTIME_ID);
}

QList<QPair<QString, double>> expectedStatuses(std::initializer_list<QPair<const char *, double>> rows)
{
    QList<QPair<QString, double>> result;
    for (const auto &[message, progress] : rows)
        result.append({QString::fromUtf8(message), progress});
    return result;
}

void compareStatuses(const QList<QPair<QString, double>> &actual, const QList<QPair<QString, double>> &expected)
{
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual[i].first, expected[i].first);
        // The overall bar as shown: 0.1 after the manifest, 0.8 shared evenly by the files.
        QVERIFY2(std::abs(actual[i].second - expected[i].second) < 1e-9,
                 qPrintable(QStringLiteral("%1: %2 != %3")
                                .arg(actual[i].first)
                                .arg(actual[i].second, 0, 'g', 17)
                                .arg(expected[i].second, 0, 'g', 17)));
    }
}

/// The content of a lock file whose owner has ended, as QLockFile writes it.
QByteArray lockOfAProcessThatIsGone(const QString &scratch)
{
    QProcess gone;
    gone.start(QStringLiteral("true"));
    gone.waitForStarted(30000);
    const qint64 pid = gone.processId();
    gone.waitForFinished(30000);
    QLockFile sample(scratch + QStringLiteral("/sample.lock"));
    if (!sample.tryLock(0))
        return QByteArray();
    QByteArray content = readFile(scratch + QStringLiteral("/sample.lock"));
    sample.unlock();
    content.replace(0, content.indexOf('\n'), QByteArray::number(pid));
    return content;
}

/// Runs `f` and ends the program (as a closed window does) once the first bytes of a download have
/// arrived: the part and its record stay for the next run.
void cancelOnceBytesArrive(Fixture &f)
{
    f.runCancelledWhen([&f] {
        const QList<double> &progress = f.view->fileProgress;
        return std::any_of(progress.cbegin(), progress.cend(), [](double value) { return value > 0.0; });
    });
    f.cancel = std::make_shared<std::atomic<bool>>(false);
}

/// Makes `folder` read-only, also for root (a read-only tmpfs mount over a copy of it); returns how
/// to undo it, or nothing where neither works.
std::optional<QString> makeReadOnly(const QString &folder)
{
    if (::geteuid() != 0) {
        if (!QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            return std::nullopt;
        return QStringLiteral("chmod");
    }
    const QString copy = folder + QStringLiteral(".copy");
    const auto run = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), folder, copy})
        || !run(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=16m"),
                 QStringLiteral("tmpfs"), folder}))
        return std::nullopt;
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), copy + QStringLiteral("/."), folder})
        || !run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), folder})) {
        run(QStringLiteral("umount"), {folder});
        return std::nullopt;
    }
    return QStringLiteral("mount");
}

void undoReadOnly(const QString &folder, const QString &how)
{
    if (how == u"chmod") {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return;
    }
    QProcess::execute(QStringLiteral("umount"), {folder});
}

/// Spoils the answer for one file; returns the failure the run must end in.
using SpoilReply = std::function<QString(Reply &broken)>;

/// What stands in the lock file's place before a run; `holder` is another updater's lock on it.
using LockScene = std::function<void(Fixture &f, QLockFile &holder, const QString &lockPath)>;

/// What happens to a kept part (or the release) between two runs: returns what the second run serves.
using Tamper = std::function<QByteArray(Fixture &f, const QString &part, const QByteArray &content)>;

/// What is done to one installed file (at the path given) before a run.
using FileChange = std::function<void(Fixture &f, const QString &file)>;

} // namespace

Q_DECLARE_METATYPE(Tamper)
Q_DECLARE_METATYPE(FileChange)
Q_DECLARE_METATYPE(SpoilReply)
Q_DECLARE_METATYPE(LockScene)

class TestUpdateRun final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    void allFilesCurrent()
    {
        Fixture f;
        const QList<ServedFile> files{{QStringLiteral("a.txt"), QString(), "alpha"},
                                      {QStringLiteral("b.bin"), QStringLiteral("lib"), "beta"},
                                      {QStringLiteral("c"), QStringLiteral("x/y"), "gamma", false},
                                      {QStringLiteral("plx.jar"), QString(), "jar"}};
        f.serve(files);
        for (const ServedFile &file : files)
            writeFile(f.workFile(file.path.isEmpty() ? file.name : file.path + u'/' + file.name), file.content);
        installLauncherStub(f.work());
        f.run();

        compareStatuses(f.view->statuses,
                        expectedStatuses({{"İşletim sistemi algılanıyor...", 0.0},
                                          {"İşletim sistemi: linux", 0.02},
                                          {"Yapılandırma alınıyor...", 0.05},
                                          {"Yapılandırma yüklendi.", 0.1},
                                          {"✓ a.txt güncel.", 0.3},
                                          {"✓ b.bin güncel.", 0.5},
                                          {"✓ c güncel.", 0.7},
                                          {"✓ plx.jar güncel.", 0.9},
                                          {"Tüm dosyalar doğrulandı.", 0.92},
                                          {"Uygulama başlatılıyor...", 0.95},
                                          {"Güncelleme tamamlandı! Başlatılıyor...", 1.0}}));
        QCOMPARE(f.server.totalHits(), 1); // the manifest only
        QCOMPARE(f.exitCode, 0);
        QVERIFY(f.view->dialogs.isEmpty());
        QCOMPARE(f.view->logPath, f.workFile(QStringLiteral("updater.log")));

        const QString launcher = f.workFile(kLauncher);
        QTRY_VERIFY(QFile::exists(launcher + QStringLiteral(".args")));
        QCOMPARE(
            readFile(launcher + QStringLiteral(".args")),
            QByteArray("--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED\n"
                       "--add-opens=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED\n-jar\nplx.jar\n"));
        QCOMPARE(readFile(launcher + QStringLiteral(".cwd")).trimmed(), QFile::encodeName(f.work()));

        // The first two statuses come before the log exists; the rest are logged in order.
        const QString rule(50, QChar(0x2550));
        const QString log = f.logText();
        QVERIFY(log.startsWith(QStringLiteral("\n") + rule + QStringLiteral("\nSession: ")));
        QVERIFY(log.contains(QStringLiteral("  |  OS: linux\nWorkDir: ") + f.work() + u'\n' + rule + u'\n'));
        QCOMPARE(
            f.logMessages(),
            QStringList(
                {QStringLiteral("WorkDir: ") + f.work(), QStringLiteral("OS: linux"),
                 QStringLiteral("Yapılandırma alınıyor..."), QStringLiteral("Yapılandırma yüklendi."),
                 QStringLiteral("✓ a.txt güncel."), QStringLiteral("✓ b.bin güncel."), QStringLiteral("✓ c güncel."),
                 QStringLiteral("✓ plx.jar güncel."), QStringLiteral("Tüm dosyalar doğrulandı."),
                 QStringLiteral("Uygulama başlatılıyor..."), QStringLiteral("Başlatılıyor: ") + launcher,
                 QStringLiteral("Argümanlar: --add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED "
                                "--add-opens=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED -jar plx.jar"),
                 QStringLiteral("Uygulama başlatıldı."), QStringLiteral("Güncelleme tamamlandı! Başlatılıyor...")}));
    }

    /// Many small files are checked in batches, each in its folder: what was done to one of them
    /// between two runs is found all the same, and only that file is fetched.
    void smallFilesCheckedInBatches_data()
    {
        // What is done to the file "b/f100" (or its folder) before the run; what its turn shows.
        QTest::addColumn<FileChange>("change");
        QTest::addColumn<QString>("shown");
        QTest::newRow("other bytes, same size") << FileChange([](Fixture &, const QString &file) {
            QByteArray bytes = readFile(file);
            bytes[0] = 'S';
            writeFile(file, bytes);
        }) << QStringLiteral("↓ f100 indirildi.");
        QTest::newRow("one byte more") << FileChange([](Fixture &, const QString &file) {
            writeFile(file, readFile(file) + '!');
        }) << QStringLiteral("↓ f100 indirildi.");
        QTest::newRow("missing") << FileChange([](Fixture &, const QString &file) { QFile::remove(file); })
                                 << QStringLiteral("↓ f100 indirildi.");
        QTest::newRow("named pipe in its place") << FileChange([](Fixture &, const QString &file) {
            QFile::remove(file);
            QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0644) == 0);
        }) << QStringLiteral("↓ f100 indirildi.");
        QTest::newRow("link to a right copy inside") << FileChange([](Fixture &f, const QString &file) {
            writeFile(f.workFile(QStringLiteral("copy")), QByteArray("small f100"));
            QFile::remove(file);
            QVERIFY(QFile::link(QStringLiteral("../copy"), file));
        }) << QStringLiteral("✓ f100 güncel.");
        QTest::newRow("folder a link to a right copy inside") << FileChange([](Fixture &f, const QString &) {
            QVERIFY(QDir(f.workFile(QStringLiteral("b")))
                        .rename(f.workFile(QStringLiteral("b")), f.workFile(QStringLiteral("b2"))));
            QVERIFY(QFile::link(QStringLiteral("b2"), f.workFile(QStringLiteral("b"))));
        }) << QStringLiteral("✓ f100 güncel.");
    }

    void smallFilesCheckedInBatches()
    {
        QFETCH(FileChange, change);
        QFETCH(QString, shown);
        Fixture f;
        // Three folders, so that batches cross from one folder to the next.
        QList<ServedFile> files;
        for (int i = 0; i < 150; ++i) {
            const QString name = QStringLiteral("f%1").arg(i);
            files.append({name,
                          i < 50        ? QStringLiteral("a")
                              : i < 120 ? QStringLiteral("b")
                                        : QString(),
                          QByteArray("small ") + name.toUtf8()});
        }
        f.serve(files);
        for (const ServedFile &file : files)
            writeFile(f.workFile(file.path.isEmpty() ? file.name : file.path + u'/' + file.name), file.content);
        installLauncherStub(f.work());
        change(f, f.workFile(QStringLiteral("b/f100")));
        f.run();

        QCOMPARE(f.exitCode, 0);
        const QStringList messages = f.view->messages();
        for (int i = 0; i < files.size(); ++i) {
            const QString expected = i == 100 ? shown : QStringLiteral("✓ f%1 güncel.").arg(i);
            QVERIFY2(messages.contains(expected), qPrintable(expected));
        }
        const bool fetched = shown.startsWith(u'↓');
        QCOMPARE(f.server.totalHits(), fetched ? 2 : 1);
        if (fetched)
            QCOMPARE(f.server.hits(QStringLiteral("/files/b/f100")), 1);
        QCOMPARE(readFile(f.workFile(QStringLiteral("b/f100"))), QByteArray("small f100"));
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    /// Parts that earlier runs left: a current file's goes at its turn, and what is left over by a
    /// run that succeeds goes at its end. `failLater` breaks the file after the current one.
    void partsLeftByEarlierRuns_data()
    {
        QTest::addColumn<bool>("failLater");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("run succeeds") << false << QStringList();
        QTest::newRow("run fails after the current file") << true << QStringList{"gone.bin.korvane-part"};
    }

    void partsLeftByEarlierRuns()
    {
        QFETCH(bool, failLater);
        QFETCH(QStringList, kept);
        Fixture f;
        const QList<ServedFile> files{{QStringLiteral("a.txt"), QString(), "alpha"},
                                      {QStringLiteral("b.bin"), QStringLiteral("lib"), "beta"}};
        f.serve(files);
        writeFile(f.workFile(QStringLiteral("a.txt")), "alpha");
        writeFile(f.workFile(QStringLiteral("lib/b.bin")), "beta");
        writeFile(f.workFile(QStringLiteral("a.txt.korvane-part")), "alp");
        writeFile(f.workFile(QStringLiteral("a.txt.korvane-resume")), "{}");
        writeFile(f.workFile(QStringLiteral("gone.bin.korvane-part")), "killed download");
        if (failLater) {
            QFile::remove(f.workFile(QStringLiteral("lib/b.bin")));
            f.server.route(QStringLiteral("/files/lib/b.bin"),
                           Reply::json("beta and more", "application/octet-stream"));
        }
        installLauncherStub(f.work());
        f.run();

        QCOMPARE(f.exitCode, failLater ? -1 : 0);
        QStringList expected;
        for (const QString &name : kept)
            expected.append(f.workFile(name));
        QCOMPARE(strayFiles(f.work()), expected);
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral("a.txt.korvane-resume"))));
        QCOMPARE(readFile(f.workFile(QStringLiteral("a.txt"))), QByteArray("alpha"));
    }

    void mixedRunWithArchive()
    {
        Fixture f;
        // The runtime ships as a ZIP whose launcher is not executable inside the archive.
        QTemporaryDir staging;
        writeFile(staging.path() + u'/' + kLauncher, kLauncherScript, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        writeFile(staging.path() + QStringLiteral("/java-17-openjdk-amd64/lib/data.txt"), "not a program");
        QProcess zip;
        zip.setWorkingDirectory(staging.path());
        zip.start(QStringLiteral("zip"),
                  {QStringLiteral("-qr"), QStringLiteral("runtime.zip"), QStringLiteral("java-17-openjdk-amd64")});
        QVERIFY(zip.waitForFinished() && zip.exitCode() == 0);
        const QByteArray archive = readFile(staging.path() + QStringLiteral("/runtime.zip"));

        const QByteArray big(3 * 1024 * 1024 + 11, 'z');
        f.serve({{QStringLiteral("runtime.zip"), QString(), archive},
                 {QStringLiteral("plx.jar"), QString(), "jar v2"},
                 {QStringLiteral("run.sh"), QStringLiteral("tools"), "#!/bin/sh\n"},
                 {QStringLiteral("big.dat"), QStringLiteral("data\\bin"), big}});
        writeFile(f.workFile(QStringLiteral("plx.jar")), "jar v2");
        writeFile(f.workFile(QStringLiteral("tools/run.sh")), "stale copy");
        f.run();

        compareStatuses(f.view->statuses,
                        expectedStatuses({{"İşletim sistemi algılanıyor...", 0.0},
                                          {"İşletim sistemi: linux", 0.02},
                                          {"Yapılandırma alınıyor...", 0.05},
                                          {"Yapılandırma yüklendi.", 0.1},
                                          {"İndiriliyor: runtime.zip", 0.1},
                                          {"Açılıyor: runtime.zip", 0.1},
                                          {"↓ runtime.zip indirildi.", 0.3},
                                          {"✓ plx.jar güncel.", 0.5},
                                          {"İndiriliyor: run.sh", 0.5},
                                          {"↓ run.sh indirildi.", 0.7},
                                          {"İndiriliyor: big.dat", 0.7},
                                          {"↓ big.dat indirildi.", 0.9},
                                          {"Tüm dosyalar doğrulandı.", 0.92},
                                          {"Uygulama başlatılıyor...", 0.95},
                                          {"Güncelleme tamamlandı! Başlatılıyor...", 1.0}}));
        QCOMPARE(f.view->statuses[5].second, f.view->statuses[4].second);
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("tools/run.sh"))), QByteArray("#!/bin/sh\n"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("data\\bin/big.dat"))), big);
        QVERIFY(QFileInfo(f.workFile(QStringLiteral("tools/run.sh"))).isExecutable());
        QVERIFY(QFileInfo(f.workFile(QStringLiteral("data\\bin/big.dat"))).isExecutable()); // "\" separates too
        QVERIFY(QFileInfo(f.workFile(kLauncher)).isExecutable());
        QVERIFY(!QFileInfo(f.workFile(QStringLiteral("java-17-openjdk-amd64/lib/data.txt"))).isExecutable());
        QVERIFY(!QFileInfo(f.workFile(QStringLiteral("plx.jar"))).isExecutable());
        QTRY_VERIFY(QFile::exists(f.workFile(kLauncher) + QStringLiteral(".args")));
        // Per-file progress: fractions of the declared length, reset to 0 after each file.
        QVERIFY(!f.view->fileProgress.isEmpty());
        QCOMPARE(f.view->fileProgress.last(), 0.0);
        QVERIFY(f.view->fileProgress.contains(1.0));
        // One connection for the manifest; the three downloads overlap, at most one connection each.
        QVERIFY(f.server.connections() <= 4);

        const QStringList log = f.logMessages();
        const QString zipPath = f.workFile(QStringLiteral("runtime.zip"));
        const qsizetype extracting = log.indexOf(QStringLiteral("Extracting: %1 → %2").arg(zipPath, f.work()));
        QVERIFY(extracting > 0);
        QCOMPARE(log.at(extracting - 1), QStringLiteral("Açılıyor: runtime.zip"));
        QCOMPARE(log.at(extracting + 1), QStringLiteral("Extraction tamamlandı: ") + zipPath);
        QCOMPARE(log.at(extracting + 2), QStringLiteral("chmod +x bin files in: ") + f.work());
        QVERIFY(log.contains(QStringLiteral("chmod +x: ") + f.workFile(QStringLiteral("tools/run.sh"))));
        QVERIFY(log.contains(QStringLiteral("chmod +x: ") + f.workFile(QStringLiteral("data\\bin/big.dat"))));
        QVERIFY(!log.join(u'\n').contains(QStringLiteral("Quarantine"))); // no quarantine attribute here

        // A second run finds everything current, downloads nothing, and the log holds two sessions.
        const int hitsBefore = f.server.totalHits();
        QFile::remove(f.workFile(kLauncher) + QStringLiteral(".args"));
        f.startOver();
        f.run();
        QCOMPARE(f.server.totalHits(), hitsBefore + 1);
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.view->messages().filter(QStringLiteral("güncel.")).size(), 4);
        QCOMPARE(f.logText().count(QStringLiteral("Session: ")), 2);
        QCOMPARE(f.logText().count(QStringLiteral("\n\n") + QString(50, QChar(0x2550))), 1);
    }

    void realJavaRuntimeIsInstalledAndStarts()
    {
        // The runtime the install script puts on this machine, zipped with its links into /etc.
        const QString jvm = QStringLiteral("/usr/lib/jvm");
        const QString runtime = QStringLiteral("java-17-openjdk-amd64");
        QVERIFY2(QFileInfo(jvm + u'/' + runtime + QStringLiteral("/lib/security/cacerts")).isSymLink(),
                 "scripts/install-deps.sh installs default-jdk-headless");
        QTemporaryDir staging;
        QProcess zip;
        zip.setWorkingDirectory(jvm);
        zip.start(QStringLiteral("zip"),
                  {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-y"), QStringLiteral("-1"),
                   staging.filePath(QStringLiteral("jdk.zip")), runtime});
        QVERIFY(zip.waitForFinished(600000) && zip.exitCode() == 0);

        Fixture f;
        f.serve({{QStringLiteral("jdk.zip"), QString(), readFile(staging.filePath(QStringLiteral("jdk.zip")))}});
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(QFileInfo(f.workFile(runtime + QStringLiteral("/lib/security/cacerts"))).symLinkTarget(),
                 QStringLiteral("/etc/ssl/certs/java/cacerts"));

        QProcess java;
        java.setWorkingDirectory(f.work());
        java.start(f.workFile(runtime + QStringLiteral("/bin/java")), {QStringLiteral("-version")});
        QVERIFY(java.waitForFinished(120000));
        const QByteArray said = java.readAllStandardError();
        QVERIFY2(java.exitCode() == 0 && said.contains("openjdk version \"17"), said.constData());

        // Recorded member by member: the next run unpacks nothing.
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(!f.view->messages().contains(QStringLiteral("Açılıyor: jdk.zip")));
    }

    void latin1ManifestDecoded()
    {
        Fixture f;
        f.serve({{QStringLiteral("x"), QString(), "content"}});
        // The manifest names the file "çé.txt" and is sent as Latin-1.
        OsFiles entry;
        entry.os = QStringLiteral("linux");
        entry.fileList.append(
            {QStringLiteral("çé.txt"), 7, QString(), f.server.url(QStringLiteral("/files/x")), sha("content")});
        RootContext document;
        document.osFileList.append(entry);
        const QByteArray text = QString::fromUtf8(writeManifest(document)).toLatin1();
        QVERIFY(text.contains('\xe7'));
        f.server.route(QStringLiteral("/files.json"), Reply::json(text, "application/json; charset=ISO-8859-1"));
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("çé.txt"))), QByteArray("content"));
    }

    void signedManifestIsUtf8WhateverTheHeaderSays()
    {
        // The signature covers the bytes; an unsigned charset parameter must not change their meaning.
        Fixture f;
        f.serve({{QStringLiteral("x"), QString(), "content"}});
        OsFiles entry;
        entry.os = QStringLiteral("linux");
        entry.fileList.append(
            {QStringLiteral("ünicode.txt"), 7, QString(), f.server.url(QStringLiteral("/files/x")), sha("content")});
        RootContext document;
        document.serial = 1;
        document.app = builtInAppId();
        document.osFileList.append(entry);
        const QByteArray text = writeManifest(document);
        f.publicKey = readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pub.pem"));
        f.server.route(QStringLiteral("/files.json"), Reply::json(text, "application/json; charset=iso-8859-1"));
        f.server.route(
            QStringLiteral("/files.json.sig"),
            Reply::json(signManifest(readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pem")), text).value(),
                        "text/plain"));
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("ünicode.txt"))), QByteArray("content"));
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral("Ã¼nicode.txt"))));
    }

    void installedRecordThatCannotBeWrittenDoesNotFailTheRun()
    {
        // The application is already running when the record is written.
        Fixture f;
        f.serve({{QStringLiteral("app.bin"), QString(), "content"}});
        installLauncherStub(f.work());
        writeFile(f.workFile(QStringLiteral(".korvane-installed.json/in-the-way")), "a folder where the record goes");
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.view->statuses.last(), qMakePair(QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."), 1.0));
        QTRY_VERIFY(QFile::exists(f.workFile(kLauncher) + QStringLiteral(".args")));
        const QStringList failed = f.logMessages().filter(QStringLiteral("Kurulum kaydı yazılamadı: "));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().contains(
                     QStringLiteral("Cannot write file, path = '%1/.korvane-installed.json'").arg(f.work())),
                 qPrintable(failed.first()));
        QVERIFY(!f.logText().contains(QStringLiteral("HATA: ")));
    }

    void lockFile_data()
    {
        QTest::addColumn<LockScene>("lock");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("logged"); // a log line the run must write; empty: none expected
        QTest::addColumn<Setup>("check"); // more to check after the run, or nothing

        const auto written = [](const QByteArray &content) {
            return LockScene(
                [content](Fixture &, QLockFile &, const QString &lockPath) { writeFile(lockPath, content); });
        };
        const QString none;
        QTest::newRow("empty file (power cut after creating it)") << written(QByteArray()) << true << none << Setup();
        QTest::newRow("garbage") << written("\x7f\x01 not a lock file\n\n") << true << none << Setup();
        QTest::newRow("process that is gone") << LockScene([](Fixture &f, QLockFile &, const QString &lockPath) {
            writeFile(lockPath, lockOfAProcessThatIsGone(f.root.path()));
        }) << true << none << Setup();
        QTest::newRow("folder in the way")
            << LockScene([](Fixture &, QLockFile &, const QString &lockPath) {
                   QVERIFY(QDir().mkpath(lockPath + QStringLiteral("/inside")));
               })
            << true
            << QStringLiteral("Kilit dosyası oluşturulamadı, kilitsiz devam ediliyor: {work}/.korvane-updater.lock "
                              "(not a regular file)")
            << Setup([](Fixture &f) { // left as it was
                   QVERIFY(QFileInfo(f.workFile(QStringLiteral(".korvane-updater.lock/inside"))).isDir());
               });
        QTest::newRow("held by a live process")
            << LockScene([](Fixture &, QLockFile &holder, const QString &) { QVERIFY(holder.tryLock(0)); }) << false
            << none << Setup();
    }

    void lockFile()
    {
        QFETCH(LockScene, lock);
        QFETCH(bool, runs);
        QFETCH(QString, logged);
        QFETCH(Setup, check);

        Fixture f;
        f.serve({{QStringLiteral("app.bin"), QString(), "content"}});
        installLauncherStub(f.work());
        const QString lockPath = f.workFile(QStringLiteral(".korvane-updater.lock"));
        QLockFile holder(lockPath); // another updater, as far as the run can tell
        lock(f, holder, lockPath);
        if (QTest::currentTestFailed())
            return;
        f.run();

        if (!runs) {
            QCOMPARE(f.view->dialogs,
                     QStringList{QStringLiteral("Exception: Bu çalışma klasöründe başka bir güncelleme sürüyor: ")
                                 + f.work()});
            QVERIFY(!QFile::exists(f.workFile(QStringLiteral("app.bin"))));
            QVERIFY(!QFile::exists(f.workFile(QStringLiteral("updater.log"))));
            return;
        }
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("content"));
        if (!logged.isEmpty())
            QVERIFY2(f.logMessages().contains(logged.replace(QStringLiteral("{work}"), f.work())),
                     qPrintable(f.logText()));
        else
            QVERIFY(f.logMessages().filter(QStringLiteral("Kilit dosyası")).isEmpty());
        if (check)
            check(f);
    }

    void readOnlyWorkDirectory()
    {
        // A work directory where nothing can be created, with everything current: no log, no lock and
        // no record, and still the application starts.
        Fixture f;
        f.serve({{QStringLiteral("app.bin"), QString(), "content"}});
        writeFile(f.workFile(QStringLiteral("app.bin")), "content");
        // The launcher stand-in records its start outside the read-only folder.
        const QString started = f.root.path() + QStringLiteral("/started");
        writeFile(f.workFile(kLauncher), "#!/bin/sh\ntouch '" + QFile::encodeName(started) + "'\n",
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const std::optional<QString> undo = makeReadOnly(f.work());
        if (!undo)
            QSKIP("no way to make a read-only folder here (root without mount rights)");
        f.cleanups.push_back([folder = f.work(), how = *undo] { undoReadOnly(folder, how); });
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.view->logPath, QString());
        QTRY_VERIFY(QFile::exists(started));
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral(".korvane-updater.lock"))));
    }

    void emptyFileListGoesStraightToLaunch()
    {
        Fixture f;
        f.serve({});
        installLauncherStub(f.work());
        f.run();
        const QStringList messages = f.view->messages();
        QCOMPARE(messages.at(3), QStringLiteral("Yapılandırma yüklendi."));
        QCOMPARE(messages.at(4), QStringLiteral("Tüm dosyalar doğrulandı."));
        QCOMPARE(f.exitCode, 0);
    }

    void screenGoneMidRun()
    {
        Fixture f;
        f.serve({{QStringLiteral("a.bin"), QString(), QByteArray(100000, 'a')},
                 {QStringLiteral("b.bin"), QString(), QByteArray(100000, 'b')}});
        installLauncherStub(f.work());
        f.view->onStatus = [&f](const QString &message) {
            if (message == u"İndiriliyor: a.bin") {
                f.view->attached = false; // the window closed: the screen flushes and closes the log
                f.log->close();
            }
        };
        f.run();
        QVERIFY(f.ended == RunEnd::Launched); // the run goes on without display
        QCOMPARE(f.exitCode, -1); // no exit without a screen
        QCOMPARE(f.view->messages().last(), QStringLiteral("İndiriliyor: a.bin"));
        QCOMPARE(f.logMessages().last(), QStringLiteral("İndiriliyor: a.bin"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("b.bin"))), QByteArray(100000, 'b'));
        QTRY_VERIFY(QFile::exists(f.workFile(kLauncher) + QStringLiteral(".args")));
    }

    void withoutScreenOnlyLogs()
    {
        Fixture f;
        f.serve({{QStringLiteral("a.bin"), QString(), "a"}});
        installLauncherStub(f.work());
        delete f.view.data(); // no screen at all
        f.run();
        QVERIFY(f.ended == RunEnd::Launched);
        QCOMPARE(f.exitCode, -1);
        QCOMPARE(readFile(f.workFile(QStringLiteral("a.bin"))), QByteArray("a"));
        QCOMPARE(f.logMessages().last(), QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."));
    }

    void cancelStopsTheHashOfAHugeFile()
    {
        Fixture f;
        // Sparse: no disk used, yet hashing all of it takes the best part of a minute.
        const qint64 size = qint64(64) << 30;
        QVERIFY(QDir().mkpath(f.work()));
        QFile huge(f.workFile(QStringLiteral("huge.bin")));
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(size));
        huge.close();
        OsFiles files;
        files.os = QStringLiteral("linux");
        files.fileList.append({QStringLiteral("huge.bin"), size, QString(), f.server.url(QStringLiteral("/huge.bin")),
                               QString(64, u'0')});
        RootContext document;
        document.osFileList.append(files);
        f.server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));

        // What hashing the whole file costs at the least: its bytes through the engine's digest,
        // without the reads, in CPU time (which a busy machine does not inflate).
        const QByteArray sample(64 * 1024 * 1024, '\0');
        const qint64 sampleStart = threadCpuMs();
        Sha256 digest;
        digest.update(sample.constData(), sample.size());
        (void)digest.finalHex();
        const qint64 wholeFileCpuMs = (threadCpuMs() - sampleStart) * (size / sample.size());

        // The signal arrives once the hash is under way: the manifest is in and a worker is busy.
        qint64 cpuAtCancel = -1;
        f.runCancelledWhen([&] {
            if (!f.view->messages().contains(QStringLiteral("Yapılandırma yüklendi."))
                || engineWorkers()->activeThreadCount() == 0)
                return false;
            cpuAtCancel = processCpuMs();
            return true;
        });
        QVERIFY(cpuAtCancel >= 0);
        QCOMPARE(f.server.hits(QStringLiteral("/huge.bin")), 0);
        QCOMPARE(f.exitCode, -1);
        // Whether the run waited for the hash or left it behind, the hash stopped within a read or so.
        QTRY_VERIFY_WITH_TIMEOUT(engineWorkers()->activeThreadCount() == 0, 600000);
        const qint64 afterCancel = processCpuMs() - cpuAtCancel;
        QVERIFY2(afterCancel < wholeFileCpuMs / 4,
                 qPrintable(QStringLiteral("%1 ms of CPU after the cancel; the whole file's digest takes %2 ms")
                                .arg(afterCancel)
                                .arg(wholeFileCpuMs)));
    }

    // A run that fails stops the digests it started ahead: no core stays busy behind the error dialog.
    void failedRunStopsTheDigestsAhead()
    {
        Fixture f;
        // Sparse: no disk used, yet hashing all of it takes the best part of a minute.
        const qint64 size = qint64(64) << 30;
        QVERIFY(QDir().mkpath(f.work()));
        QFile huge(f.workFile(QStringLiteral("huge.bin")));
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(size));
        huge.close();
        const QByteArray served = "not what the manifest lists";
        f.server.route(QStringLiteral("/a.bin"), Reply::json(served, "application/octet-stream"));
        OsFiles files;
        files.os = QStringLiteral("linux");
        files.fileList.append({QStringLiteral("a.bin"), served.size(), QString(),
                               f.server.url(QStringLiteral("/a.bin")), sha("something else")});
        files.fileList.append({QStringLiteral("huge.bin"), size, QString(), f.server.url(QStringLiteral("/huge.bin")),
                               QString(64, u'0')});
        RootContext document;
        document.osFileList.append(files);
        f.server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));

        f.run();
        QCOMPARE(f.view->dialogs.size(), 1);
        QVERIFY2(f.view->dialogs.first().startsWith(QStringLiteral("Exception: a.bin SHA-256 uyuşmazlığı")),
                 qPrintable(f.view->dialogs.first()));
        // The dialog is up (and here already answered): the workers go idle within a read, not a file.
        QTRY_VERIFY_WITH_TIMEOUT(engineWorkers()->activeThreadCount() == 0, 20000);
        QCOMPARE(f.server.hits(QStringLiteral("/huge.bin")), 0);
    }

    void cancelledTransferKeepsItsPartForResuming()
    {
        Fixture f;
        const QByteArray content(4 * 1024 * 1024, 's');
        Reply slow = Reply::json(content, "application/octet-stream");
        slow.mode = Reply::Mode::Trickle;
        slow.ranges = true;
        f.serve({{QStringLiteral("big.bin"), QString(), content}});
        f.server.route(QStringLiteral("/files/big.bin"), slow);
        // The program ends once some of the body has arrived.
        f.runCancelledWhen([&f] { return QFileInfo(f.workFile(QStringLiteral("big.bin.korvane-part"))).size() > 0; });
        QCOMPARE(f.exitCode, -1);
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral("big.bin"))));
        const qint64 kept = QFileInfo(f.workFile(QStringLiteral("big.bin.korvane-part"))).size();
        QVERIFY(kept > 0 && kept < content.size());
        QVERIFY(QFile::exists(f.workFile(QStringLiteral("big.bin.korvane-resume"))));

        // The next run asks for the rest only.
        slow.mode = Reply::Mode::Normal;
        f.server.route(QStringLiteral("/files/big.bin"), slow);
        f.startOver();
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(f.server.lastRequestHeaders(QStringLiteral("/files/big.bin"))
                    .contains("Range: bytes=" + QByteArray::number(kept) + '-'));
        QCOMPARE(readFile(f.workFile(QStringLiteral("big.bin"))), content);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    /// Ten files in two folders, answered the slower the earlier they are listed, so that later
    /// downloads finish before earlier ones.
    static QList<ServedFile> overlappingRelease(Fixture &f)
    {
        QList<ServedFile> files;
        for (int i = 0; i < 10; ++i)
            files.append({QStringLiteral("f%1.bin").arg(i), i % 2 ? QStringLiteral("lib/sub") : QString(),
                          QByteArray(1000 + i * 4099, char('a' + i))});
        f.serve(files);
        for (int i = 0; i < files.size(); ++i) {
            Reply slow = Reply::json(files[i].content, "application/octet-stream");
            slow.delayMs = (10 - i) * 40;
            f.server.route(servedPath(files[i]), slow);
        }
        return files;
    }

    static QString servedPath(const ServedFile &file)
    {
        return QStringLiteral("/files/") + (file.path.isEmpty() ? file.name : file.path + u'/' + file.name);
    }

    /// `count` files of `size` bytes, <prefix><i>.bin, each in a folder d<i> of its own when asked;
    /// served and listed.
    static QList<ServedFile> numberedRelease(Fixture &f, const QString &prefix, int count, qsizetype size,
                                             bool ownFolders = false)
    {
        QList<ServedFile> files;
        for (int i = 0; i < count; ++i)
            files.append({prefix + QString::number(i) + QStringLiteral(".bin"),
                          ownFolders ? QStringLiteral("d%1").arg(i) : QString(), QByteArray(size, char('a' + i))});
        f.serve(files);
        return files;
    }

    /// Answers `file` only once `condition` holds (asked again and again, 30 s at most).
    static void answerWhen(Fixture &f, const ServedFile &file, const std::function<bool()> &condition)
    {
        Reply held = Reply::json(file.content, "application/octet-stream");
        held.ready = condition;
        f.server.route(servedPath(file), held);
    }

    static QString installedPath(Fixture &f, const ServedFile &file)
    {
        return f.workFile(file.path.isEmpty() ? file.name : file.path + u'/' + file.name);
    }

    void overlappingDownloadsKeepTheSequentialPicture()
    {
        Fixture f;
        const QList<ServedFile> files = overlappingRelease(f);
        // f3 is current, f5 differs at the listed size (checked at its turn), f6 is of another size.
        writeFile(installedPath(f, files[3]), files[3].content);
        writeFile(installedPath(f, files[5]), QByteArray(files[5].content.size(), 'x'));
        writeFile(installedPath(f, files[6]), "old");
        installLauncherStub(f.work());
        // The first file is answered only once the next two were asked for, so the overlap shows
        // however slowly a loaded machine sets up its connections.
        answerWhen(f, files[0], [&f, files] {
            return f.server.hits(servedPath(files[1])) > 0 && f.server.hits(servedPath(files[2])) > 0;
        });
        f.run();
        QCOMPARE(f.exitCode, 0);

        QList<QPair<QString, double>> expected = expectedStatuses({{"İşletim sistemi algılanıyor...", 0.0},
                                                                   {"İşletim sistemi: linux", 0.02},
                                                                   {"Yapılandırma alınıyor...", 0.05},
                                                                   {"Yapılandırma yüklendi.", 0.1}});
        for (int i = 0; i < files.size(); ++i) {
            const double start = 0.1 + 0.08 * i;
            if (i == 3) {
                expected.append({QStringLiteral("✓ f3.bin güncel."), start + 0.08});
                continue;
            }
            expected.append({QStringLiteral("İndiriliyor: f%1.bin").arg(i), start});
            expected.append({QStringLiteral("↓ f%1.bin indirildi.").arg(i), start + 0.08});
        }
        expected += expectedStatuses({{"Tüm dosyalar doğrulandı.", 0.92},
                                      {"Uygulama başlatılıyor...", 0.95},
                                      {"Güncelleme tamamlandı! Başlatılıyor...", 1.0}});
        compareStatuses(f.view->statuses, expected);

        // The log names the files exactly where the statuses do, in the same order.
        const QStringList shown = f.view->messages();
        QStringList namingFiles;
        static const QRegularExpression fileName(QStringLiteral("f\\d\\.bin"));
        for (const QString &line : f.logMessages()) {
            if (line.contains(fileName))
                namingFiles.append(line);
        }
        QStringList shownNamingFiles;
        for (const QString &message : shown) {
            if (message.contains(fileName))
                shownNamingFiles.append(message);
        }
        QCOMPARE(namingFiles, shownNamingFiles);

        // The per-file bar follows the file whose turn it is: rising to full, then back to 0 after each file.
        QList<QList<double>> segments{{}};
        for (const double value : f.view->fileProgress) {
            if (value == 0.0)
                segments.append(QList<double>());
            else
                segments.last().append(value);
        }
        QCOMPARE(segments.size(), files.size() + 1);
        for (int i = 0; i < files.size(); ++i) {
            const QList<double> &segment = segments.at(i);
            QCOMPARE(segment.isEmpty(), i == 3);
            QVERIFY(std::is_sorted(segment.cbegin(), segment.cend()));
            if (!segment.isEmpty())
                QCOMPARE(segment.last(), 1.0);
        }

        for (int i = 0; i < files.size(); ++i) {
            QCOMPARE(readFile(installedPath(f, files[i])), files[i].content);
            QCOMPARE(f.server.hits(servedPath(files[i])), i == 3 ? 0 : 1);
        }
        QCOMPARE(strayFiles(f.work()), QStringList());
        // The transfers overlapped (seen by the server), over connections that are reused.
        QVERIFY2(f.server.peakInFlight() >= 3, qPrintable(QString::number(f.server.peakInFlight())));
        QVERIFY2(f.server.connections() <= 1 + 6, qPrintable(QString::number(f.server.connections())));
    }

    void downloadsAheadAreBounded_data()
    {
        QTest::addColumn<qsizetype>("downloads");
        QTest::addColumn<qint64>("bytes");
        // Files of 6000 bytes: either bound lets exactly two run ahead of the first file.
        QTest::newRow("by count") << qsizetype(2) << qint64(1024 * 1024);
        QTest::newRow("by bytes") << qsizetype(64) << qint64(12500);
    }

    void downloadsAheadAreBounded()
    {
        QFETCH(qsizetype, downloads);
        QFETCH(qint64, bytes);
        Fixture f;
        f.downloadsAhead = downloads;
        f.bytesAhead = bytes;
        // Each file in a folder of its own: the run makes a file's folder just before its download
        // starts, in the same step on this thread that decides what starts ahead.
        const QList<ServedFile> files = numberedRelease(f, QStringLiteral("b"), 5, 6000, true);
        // The first file is answered once the two after it were asked for. The server answers on
        // this thread too, so by then that step is over: a third started ahead would have its folder.
        QList<int> askedWhileFirstWaited;
        QList<bool> foldersWhileFirstWaited;
        answerWhen(f, files[0], [&] {
            if (f.server.hits(servedPath(files[1])) == 0 || f.server.hits(servedPath(files[2])) == 0)
                return false;
            for (int i = 1; i < files.size(); ++i) {
                askedWhileFirstWaited.append(f.server.hits(servedPath(files[i])));
                foldersWhileFirstWaited.append(QFileInfo::exists(f.workFile(files[i].path)));
            }
            return true;
        });
        // The two ahead are answered only after the first: they stay in flight while it waits.
        for (int i = 1; i <= 2; ++i)
            answerWhen(f, files[i], [&] { return !askedWhileFirstWaited.isEmpty(); });
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(askedWhileFirstWaited, (QList<int>{1, 1, 0, 0}));
        QCOMPARE(foldersWhileFirstWaited, (QList<bool>{true, true, false, false}));
        for (const ServedFile &file : files)
            QCOMPARE(readFile(installedPath(f, file)), file.content);
    }

    void arrivedPartsFreeTheirStreams()
    {
        // Two downloads may run ahead: the second and third file. The third arrives while the first
        // waits, and its stream goes to the fourth at once: the first is answered once the fourth
        // was asked for. The second, whose turn comes next, is answered once the fifth was asked for
        // beside it. Were an arrived part still holding its stream, neither would be asked for
        // while they wait (the server answers anyway after its limit on waiting, and the check fails).
        Fixture f;
        f.downloadsAhead = 2;
        const QList<ServedFile> files = numberedRelease(f, QStringLiteral("s"), 5, 6000);
        bool fourthAsked = false;
        answerWhen(f, files[0], [&] {
            fourthAsked = f.server.hits(servedPath(files[3])) > 0;
            return fourthAsked;
        });
        bool bothAsked = false;
        answerWhen(f, files[1], [&] {
            bothAsked = f.server.hits(servedPath(files[3])) > 0 && f.server.hits(servedPath(files[4])) > 0;
            return bothAsked;
        });
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(fourthAsked);
        QVERIFY(bothAsked);
        for (const ServedFile &file : files)
            QCOMPARE(readFile(installedPath(f, file)), file.content);
    }

    void transferBrokenAheadIsTriedAgainAtItsTurn()
    {
        // The third file's first transfer breaks off while the first file still waits; at its turn
        // it is fetched again, as it would have been had it started only then. Two run ahead, the
        // second and the third: only the broken one's end frees a stream for the fourth, so the
        // fourth being asked for shows the run has seen the break. Until then the first two wait.
        Fixture f;
        f.downloadsAhead = 2;
        const QList<ServedFile> files = numberedRelease(f, QStringLiteral("r"), 4, 5000);
        Reply flaky = Reply::json(files[2].content, "application/octet-stream");
        flaky.breakFirst = 1;
        f.server.route(servedPath(files[2]), flaky);
        bool breakSeen = false;
        for (int i = 0; i < 2; ++i) {
            answerWhen(f, files[i], [&f, &breakSeen, fourth = servedPath(files[3])] {
                breakSeen = breakSeen || f.server.hits(fourth) > 0;
                return breakSeen;
            });
        }
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.view->dialogs, QStringList());
        QVERIFY(breakSeen);
        QCOMPARE(f.server.hits(servedPath(files[2])), 2);
        for (const ServedFile &file : files)
            QCOMPARE(readFile(installedPath(f, file)), file.content);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void failureAmongOverlappingDownloads_data()
    {
        QTest::addColumn<SpoilReply>("spoil");
        QTest::addColumn<bool>("keepsPart"); // the broken transfer leaves a part to be continued

        QTest::newRow("size mismatch") << SpoilReply([](Reply &broken) {
            broken.body += "extra";
            return QStringLiteral("Exception: f2.bin boyut uyuşmazlığı. Beklenen: 9198, Alınan: 9203");
        }) << false;
        QTest::newRow("digest mismatch") << SpoilReply([](Reply &broken) {
            const QString listed = sha(broken.body);
            broken.body.fill('X');
            return QStringLiteral("Exception: f2.bin SHA-256 uyuşmazlığı. Beklenen: %1, Alınan: %2")
                .arg(listed, sha(broken.body));
        }) << false;
        QTest::newRow("stall") << SpoilReply([](Reply &broken) {
            broken.mode = Reply::Mode::StallMidBody;
            return QStringLiteral("Exception: Bağlantı zaman aşımına uğradı: f2.bin");
        }) << true;
    }

    void failureAmongOverlappingDownloads()
    {
        // The third file fails only once all later files were sent: they finished ahead of its turn.
        QFETCH(SpoilReply, spoil);
        QFETCH(bool, keepsPart);
        Fixture f;
        f.stallTimeout = 1500ms;
        const QList<ServedFile> files = overlappingRelease(f);
        for (int i = 3; i < files.size(); ++i)
            writeFile(installedPath(f, files[i]), "old " + QByteArray::number(i));
        const ServedFile &third = files[2];
        Reply broken = Reply::json(third.content, "application/octet-stream");
        const QString expectedText = spoil(broken);
        broken.ready = [&f, files] {
            for (int i = 3; i < files.size(); ++i) {
                if (f.server.answered(servedPath(files[i])) == 0)
                    return false;
            }
            return true;
        };
        f.server.route(servedPath(third), broken);
        f.run();

        QCOMPARE(f.view->dialogs, QStringList{expectedText});
        // The files before the failure wait, verified, for the next run; the installed release is untouched.
        QStringList staged;
        for (int i = 0; i < 2; ++i) {
            staged.append(installedPath(f, files[i]) + u".korvane-staged");
            QCOMPARE(readFile(staged.last()), files[i].content);
            QVERIFY(!QFile::exists(installedPath(f, files[i])));
        }
        for (int i = 3; i < files.size(); ++i) {
            QCOMPARE(f.server.answered(servedPath(files[i])), 1);
            QCOMPARE(readFile(installedPath(f, files[i])), "old " + QByteArray::number(i));
            for (const QString &message : f.view->messages() + f.logMessages())
                QVERIFY2(!message.contains(files[i].name), qPrintable(message));
        }
        // Only the stalled transfer leaves a part, with its record, to be continued.
        const QStringList kept = keepsPart ? QStringList{installedPath(f, third) + u".korvane-part"} : QStringList();
        QStringList stray = strayFiles(f.work());
        stray.sort();
        QStringList expectedStray = kept + staged;
        expectedStray.sort();
        QCOMPARE(stray, expectedStray);
        for (const QString &part : kept)
            QVERIFY(QFile::exists(part.chopped(4) + QStringLiteral("resume")));
    }

    void failedRunLeavesNoFoldersItNeverFilled()
    {
        // The later files' downloads start ahead, in folders of their own, while the first one waits
        // for its answer and then fails.
        Fixture f;
        const QList<ServedFile> files{{QStringLiteral("app.bin"), QString(), "first"},
                                      {QStringLiteral("x.bin"), QStringLiteral("new/deep"), "x"},
                                      {QStringLiteral("y.bin"), QStringLiteral("new/other"), "y"}};
        f.serve(files);
        Reply missing;
        missing.status = 404;
        missing.ready = [&f, files] {
            return f.server.hits(servedPath(files[1])) > 0 && f.server.hits(servedPath(files[2])) > 0;
        };
        f.server.route(servedPath(files[0]), missing);
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.view->dialogs.size(), 1);
        QVERIFY(!QFileInfo::exists(f.workFile(QStringLiteral("new"))));
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void cancelWhileManyRunLeavesOnlyPartsToContinue()
    {
        Fixture f;
        QList<ServedFile> files;
        for (int i = 0; i < 8; ++i)
            files.append(
                {QStringLiteral("c%1.bin").arg(i), QStringLiteral("lib"), QByteArray(2 * 1024 * 1024, char('0' + i))});
        f.serve(files);
        for (const ServedFile &file : files) {
            Reply slow = Reply::json(file.content, "application/octet-stream");
            slow.mode = Reply::Mode::Trickle;
            slow.trickleBytes = 16 * 1024;
            slow.trickleMs = 20;
            slow.ranges = true;
            f.server.route(servedPath(file), slow);
        }
        // The program ends while the server sends several bodies at once.
        f.runCancelledWhen([&f] { return f.server.peakInFlight() >= 4; });
        QCOMPARE(f.exitCode, -1);
        QVERIFY(f.server.peakInFlight() >= 4);

        // Every part left is one the next run continues: recorded, and short of the whole file.
        QStringList continued;
        for (const ServedFile &file : files) {
            const QString target = installedPath(f, file);
            QVERIFY(!QFile::exists(target));
            const QFileInfo part(target + QStringLiteral(".korvane-part"));
            if (!part.exists())
                continue;
            QVERIFY(QFile::exists(target + QStringLiteral(".korvane-resume")));
            QVERIFY2(part.size() > 0 && part.size() < file.content.size(), qPrintable(part.filePath()));
            continued.append(servedPath(file));
        }

        for (const ServedFile &file : files)
            f.server.route(servedPath(file), [&] {
                Reply whole = Reply::json(file.content, "application/octet-stream");
                whole.ranges = true;
                return whole;
            }());
        f.startOver();
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        for (const ServedFile &file : files)
            QCOMPARE(readFile(installedPath(f, file)), file.content);
        for (const QString &path : continued) {
            const QList<QByteArray> headers = f.server.lastRequestHeaders(path);
            QVERIFY2(std::any_of(headers.cbegin(), headers.cend(),
                                 [](const QByteArray &line) { return line.startsWith("Range: bytes="); }),
                     qPrintable(path));
        }
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void resume_data()
    {
        QTest::addColumn<bool>("ranges"); // the server of the second run answers ranges
        QTest::addColumn<QByteArray>("etag"); // its ETag (the first run's was "v1")
        QTest::addColumn<Tamper>("tamper"); // what happens between the runs
        QTest::addColumn<bool>("expectRange"); // the second run asks for the rest
        QTest::addColumn<bool>("expectAppend"); // and the server continues the part
        QTest::addColumn<int>("requests"); // the second run's requests for the file

        const Tamper untouched = [](Fixture &, const QString &, const QByteArray &content) { return content; };
        const auto appended = [](qsizetype count) {
            return Tamper([count](Fixture &, const QString &part, const QByteArray &content) {
                writeFile(part, readFile(part) + QByteArray(count < 0 ? content.size() : count, 'g'));
                return content;
            });
        };
        QTest::newRow("206 appends") << true << QByteArray("v1") << untouched << true << true << 1;
        QTest::newRow("server without ranges starts over")
            << false << QByteArray("v1") << untouched << true << false << 1;
        QTest::newRow("changed ETag starts over") << true << QByteArray("v2") << untouched << true << false << 1;
        QTest::newRow("part longer than the file") << true << QByteArray("v1") << appended(-1) << false << false << 1;
        QTest::newRow("part of another release")
            << true << QByteArray("v1") << Tamper([](Fixture &f, const QString &, const QByteArray &content) {
                   QByteArray served = content;
                   served[0] = 'N';
                   f.serve({{QStringLiteral("app.bin"), QString(), served}});
                   return served;
               })
            << false << false << 1;
        // The digest fails after the resume: the whole file once more, in the same run.
        QTest::newRow("damaged part") << true << QByteArray("v1")
                                      << Tamper([](Fixture &, const QString &part, const QByteArray &content) {
                                             QByteArray bytes = readFile(part);
                                             bytes[0] = 'X';
                                             writeFile(part, bytes);
                                             return content;
                                         })
                                      << true << true << 2;
        QTest::newRow("part grown by stray bytes") << true << QByteArray("v1") << appended(10) << true << true << 2;
    }

    void resume()
    {
        QFETCH(bool, ranges);
        QFETCH(QByteArray, etag);
        QFETCH(Tamper, tamper);
        QFETCH(bool, expectRange);
        QFETCH(bool, expectAppend);
        QFETCH(int, requests);

        QByteArray content;
        for (int i = 0; i < 50000; ++i)
            content += QByteArray::number(i * 7919 % 10007).rightJustified(5, '0');
        Fixture f;
        installLauncherStub(f.work());
        f.serve({{QStringLiteral("app.bin"), QString(), content}});
        Reply reply = Reply::json(content, "application/octet-stream");
        reply.etag = "v1";
        reply.mode = Reply::Mode::StallMidBody;
        f.server.route(QStringLiteral("/files/app.bin"), reply);
        cancelOnceBytesArrive(f); // the server stalls at half; no clock decides
        const QString part = f.workFile(QStringLiteral("app.bin.korvane-part"));
        QVERIFY(QFile::exists(f.workFile(QStringLiteral("app.bin.korvane-resume"))));
        QVERIFY2(QFileInfo(part).size() > 0 && QFileInfo(part).size() <= content.size() / 2,
                 qPrintable(QString::number(QFileInfo(part).size())));

        const QByteArray served = tamper(f, part, content);
        if (QTest::currentTestFailed())
            return;
        const qint64 kept = QFileInfo(part).size();
        reply = Reply::json(served, "application/octet-stream");
        reply.etag = etag;
        reply.ranges = ranges;
        f.server.route(QStringLiteral("/files/app.bin"), reply);
        const qsizetype before = f.server.requestHeaders(QStringLiteral("/files/app.bin")).size();
        f.startOver();
        f.run();

        const QList<QList<QByteArray>> all = f.server.requestHeaders(QStringLiteral("/files/app.bin"));
        QCOMPARE(all.size() - before, requests);
        const QList<QByteArray> first = all.value(before);
        QCOMPARE(first.contains("Range: bytes=" + QByteArray::number(kept) + '-'), expectRange);
        if (expectRange)
            QVERIFY(first.contains("If-Range: v1"));
        if (requests > 1) // the repeat asks for everything
            QVERIFY(!all.last().join('\n').contains("Range:"));
        // Said only once the server continues the part, not when the rest is merely asked for.
        QCOMPARE(
            f.logMessages().contains(
                QStringLiteral("Kaldığı yerden devam ediliyor: app.bin (%1 / %2 bayt)").arg(kept).arg(content.size())),
            expectAppend);
        QCOMPARE(
            f.logMessages().contains(QStringLiteral("Devam edilen indirme doğrulanamadı, baştan indiriliyor: app.bin")),
            requests > 1);
        if (expectAppend) // progress starts where the part ends
            QVERIFY(f.view->fileProgress.value(0) >= double(kept) / double(content.size()));
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), served);
        QCOMPARE(strayFiles(f.work()), QStringList());
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral("app.bin.korvane-resume"))));
    }

    void resumeWithoutDigest_data()
    {
        QTest::addColumn<QByteArray>("etag"); // the same on both runs; the file changes in between
        QTest::addColumn<bool>("expectRange");
        QTest::newRow("strong ETag") << QByteArray("\"s1\"") << true;
        // RFC 9110 allows no weak validator in If-Range; nothing else would vouch for the join.
        QTest::newRow("weak ETag starts over") << QByteArray("W/\"1\"") << false;
    }

    void resumeWithoutDigest()
    {
        QFETCH(QByteArray, etag);
        QFETCH(bool, expectRange);
        const QByteArray oldContent = QByteArray(100000, 'o');
        const QByteArray newContent = QByteArray(100000, 'n');
        Fixture f;
        installLauncherStub(f.work());
        f.serve({{QStringLiteral("app.bin"), QString(), oldContent, false}});
        Reply reply = Reply::json(oldContent, "application/octet-stream");
        reply.etag = etag;
        reply.mode = Reply::Mode::StallMidBody;
        f.server.route(QStringLiteral("/files/app.bin"), reply);
        cancelOnceBytesArrive(f);
        QCOMPARE(QFile::exists(f.workFile(QStringLiteral("app.bin.korvane-resume"))), expectRange);

        // A strong ETag changes with the bytes; a weak one may stay, and a server honouring it
        // would send the new file's tail after the old part.
        reply = Reply::json(expectRange ? oldContent : newContent, "application/octet-stream");
        reply.etag = etag;
        reply.ranges = true;
        f.server.route(QStringLiteral("/files/app.bin"), reply);
        f.startOver();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.server.lastRequestHeaders(QStringLiteral("/files/app.bin")).join('\n').contains("Range:"),
                 expectRange);
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), expectRange ? oldContent : newContent);
    }

    // The transfer and the hashing run on the engine's workers while a 5 ms timer keeps firing on
    // this thread. Both checks hold on a busy machine: the download's body goes out only while this
    // thread's event loop turns (a run that waited for it here would starve it until the stall
    // limit), and this thread's CPU time stays well below what the large file's digest costs on it.
    void uiThreadKeepsTickingDuringTransferAndHash()
    {
        Fixture f;
        ServerThread server;
        const QByteArray download(50 * 1024 * 1024, 'd');
        EventLoopChecker loop;
        const std::shared_ptr<const std::atomic<int>> ticks = loop.ticks();
        Reply gated = Reply::json(download, "application/octet-stream");
        gated.mode = Reply::Mode::Trickle;
        gated.trickleBytes = 4 * 1024 * 1024;
        gated.trickleMs = 1;
        gated.gate = [ticks, seen = std::make_shared<int>(-1)] {
            const int now = ticks->load();
            if (now == *seen)
                return false;
            *seen = now;
            return true;
        };
        server.route(QStringLiteral("/files/big.bin"), gated);
        // What the large file's digest costs when taken on this thread, with the engine's own hashing.
        QString hashedDigest;
        QString downloadDigest;
        qint64 hashedSize = 0;
        qint64 largeDigestCpuMs = 0;
        {
            const QByteArray hashed(256 * 1024 * 1024, 'h');
            hashedSize = hashed.size();
            const qint64 before = threadCpuMs();
            Sha256 digest;
            digest.update(hashed.constData(), hashed.size());
            const QString taken = digest.finalHex();
            largeDigestCpuMs = threadCpuMs() - before;
            // The manifest's digests come from Qt's implementation, so the run checks against a second one.
            hashedDigest = sha(hashed);
            QCOMPARE(taken, hashedDigest);
            downloadDigest = sha(download);
            writeFile(f.workFile(QStringLiteral("large.dat")), hashed);
        }
        OsFiles files;
        files.os = QStringLiteral("linux");
        files.fileList.append({QStringLiteral("big.bin"), download.size(), QString(),
                               server.url(QStringLiteral("/files/big.bin")), downloadDigest});
        // Listed second: its digest is taken ahead while the download runs, and again after it.
        files.fileList.append({QStringLiteral("large.dat"), hashedSize, QString(),
                               server.url(QStringLiteral("/files/large.dat")), hashedDigest});
        RootContext document;
        document.osFileList.append(files);
        server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));
        f.manifestUrl = server.url(QStringLiteral("/files.json"));
        f.stallTimeout = 20s; // ample for a turning event loop; a blocked one never opens the gate
        installLauncherStub(f.work());

        // Measured from the start until every file is in place; starting the application is not the
        // workers' part.
        qint64 workDone = -1;
        qint64 uiCpuMs = -1;
        const qint64 cpuAtStart = threadCpuMs();
        f.view->onStatus = [&](const QString &message) {
            if (workDone < 0 && message == u"Tüm dosyalar doğrulandı.") {
                workDone = loop.elapsedMs();
                uiCpuMs = threadCpuMs() - cpuAtStart;
                loop.stopMeasuring();
            }
        };
        loop.start();
        f.run();
        loop.stop();
        // The gap depends on the machine's load; it is reported, not judged.
        qInfo("transfer and hashing %lld ms, %d ticks, longest gap %lld ms; CPU on this thread %lld ms, the large "
              "file's digest alone %lld ms",
              workDone, ticks->load(), loop.longestGapMs(), uiCpuMs, largeDigestCpuMs);
        QVERIFY2(f.view->dialogs.isEmpty(), qPrintable(f.view->dialogs.value(0)));
        QCOMPARE(readFile(f.workFile(QStringLiteral("big.bin"))), download);
        QVERIFY(f.logText().contains(QStringLiteral("] ✓ large.dat güncel.\n")));
        QVERIFY(workDone > 0);
        // Measured 33 ms against 185 ms for the 256 MB digest (debug build, SHA-NI).
        QVERIFY2(uiCpuMs < largeDigestCpuMs * 3 / 4,
                 qPrintable(QStringLiteral("%1 ms of CPU on this thread; the large file's digest alone takes %2 ms")
                                .arg(uiCpuMs)
                                .arg(largeDigestCpuMs)));
    }

    void digestsTakenAheadAreDroppedAfterAWrite()
    {
        // The archive (first entry) brings the right copies of the next entry's file and of the
        // largest one, further down. Each listed file is judged against the installed release (the
        // archive is only staged until the switch), so both are fetched, and the switch leaves the
        // right copies whichever placed them.
        Fixture f;
        const QByteArray bigRight = QByteArray(300000, 'r') + "right";
        const QByteArray bigWrong = QByteArray(300000, 'r') + "wrong";
        const QByteArray zip
            = makeZip({{QStringLiteral("data/x.bin"), "right"}, {QStringLiteral("big.bin"), bigRight}});
        f.serve({{QStringLiteral("runtime.zip"), QString(), zip},
                 {QStringLiteral("x.bin"), QStringLiteral("data"), "right"},
                 {QStringLiteral("s1.bin"), QString(), "s1"},
                 {QStringLiteral("s2.bin"), QString(), "s2"},
                 {QStringLiteral("s3.bin"), QString(), "s3"},
                 {QStringLiteral("big.bin"), QString(), bigRight}});
        writeFile(f.workFile(QStringLiteral("data/x.bin")), "wrong");
        writeFile(f.workFile(QStringLiteral("big.bin")), bigWrong);
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(f.view->messages().contains(QStringLiteral("↓ x.bin indirildi.")));
        QVERIFY(f.view->messages().contains(QStringLiteral("↓ big.bin indirildi.")));
        QCOMPARE(readFile(f.workFile(QStringLiteral("data/x.bin"))), QByteArray("right"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("big.bin"))), bigRight);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void installedRecordIsSavedOnlyWhenItChanges()
    {
        Fixture f;
        installLauncherStub(f.work());
        f.serve({{QStringLiteral("app.bin"), QString(), "first"}});
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString record = f.workFile(QStringLiteral(".korvane-installed.json"));
        const QByteArray firstRecord = readFile(record);
        QVERIFY(firstRecord.contains("\"app.bin\""));
        struct stat before
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(record).constData(), &before), 0);

        // Nothing new: the record already says it all, it is not saved again.
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        struct stat unchanged
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(record).constData(), &unchanged), 0);
        QCOMPARE(unchanged.st_ino, before.st_ino);
        QCOMPARE(readFile(record), firstRecord);

        // A link where the record goes, to a copy of the very bytes, is replaced, never read as it.
        const QString elsewhere = f.root.filePath(QStringLiteral("copy-of-record"));
        writeFile(elsewhere, firstRecord);
        QVERIFY(QFile::remove(record));
        QVERIFY(QFile::link(elsewhere, record));
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(!QFileInfo(record).isSymLink());
        QCOMPARE(readFile(record), firstRecord);

        // Another release: the record follows it.
        f.startOver();
        f.serve({{QStringLiteral("app.bin"), QString(), "second"}});
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(readFile(record) != firstRecord);
        QVERIFY(readFile(record).contains(sha("second").toLatin1()));
        QCOMPARE(readFile(elsewhere), firstRecord);
    }

    void unreachableServer_data()
    {
        QTest::addColumn<Setup>("fault");
        QTest::addColumn<bool>("recorded"); // a previous run completed and recorded what it verified
        QTest::addColumn<QString>("expected"); // the failure without a record; "re:" marks a pattern

        const auto manifestReply
            = [](Reply reply) { return [reply](Fixture &f) { f.server.route(QStringLiteral("/files.json"), reply); }; };
        Reply stalled;
        stalled.mode = Reply::Mode::StallBeforeHead;
        Reply cut = Reply::json(QByteArray(200000, ' '));
        cut.mode = Reply::Mode::ResetMidBody;
        Reply notFound = Reply::json("missing", "text/plain");
        notFound.status = 404;
        Reply unavailable = notFound;
        unavailable.status = 503;
        const QList<std::tuple<const char *, Setup, QString>> faults{
            {"connection refused", [](Fixture &f) { f.manifestUrl = QStringLiteral("https://127.0.0.1:1/files.json"); },
             "re:^HttpException: .+, uri = https://127\\.0\\.0\\.1:1/files\\.json$"},
            {"name that does not resolve",
             [](Fixture &f) {
                 // Too long for a DNS query: the resolver fails without leaving the machine.
                 const QString host = QStringList(5, QString(60, u'a')).join(u'.') + QStringLiteral(".invalid");
                 f.manifestUrl = QStringLiteral("https://%1/files.json").arg(host);
             },
             "re:^HttpException: Could not resolve host: a[a.]+, uri = .+"},
            {"head time-out",
             [manifestReply, stalled](Fixture &f) {
                 manifestReply(stalled)(f);
                 f.headTimeout = 300ms;
             },
             "Exception: Bağlantı zaman aşımına uğradı: {url}/files.json"},
            {"TLS failure",
             [](Fixture &f) {
                 f.other = std::make_unique<ScriptedHttpsServer>(QStringLiteral("selfsigned"));
                 f.manifestUrl = f.other->url(QStringLiteral("/files.json"));
             },
             "re:^HandshakeException: SSL certificate problem: self-signed certificate, uri = .+"},
            {"404", manifestReply(notFound), "Exception: Sunucu yapılandırma için 404 yanıtı döndürdü."},
            {"503", manifestReply(unavailable), "Exception: Sunucu yapılandırma için 503 yanıtı döndürdü."},
            {"body cut short", manifestReply(cut), "re:^HttpException: .+, uri = {url}/files\\.json$"},
        };
        for (const auto &[name, fault, expected] : faults) {
            QTest::addRow("%s, installation recorded", name) << fault << true << expected;
            QTest::addRow("%s, nothing recorded", name) << fault << false << expected;
        }
    }

    void unreachableServer()
    {
        QFETCH(Setup, fault);
        QFETCH(bool, recorded);
        QFETCH(QString, expected);

        Fixture f;
        installLauncherStub(f.work());
        f.serve({{QStringLiteral("app.bin"), QString(), "installed"},
                 {QStringLiteral("lib.so"), QStringLiteral("lib"), "library"}});
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString launched = f.workFile(kLauncher) + QStringLiteral(".args");
        QTRY_VERIFY(QFile::exists(launched));
        QVERIFY(QFile::remove(launched));
        QVERIFY(QFile::exists(f.workFile(QStringLiteral(".korvane-installed.json"))));
        if (!recorded)
            QVERIFY(QFile::remove(f.workFile(QStringLiteral(".korvane-installed.json"))));

        f.startOver();
        fault(f);
        f.run();

        expected = filledIn(expected, f);
        if (!recorded) { // exactly today's failure path
            QCOMPARE(f.view->dialogs.size(), 1);
            const QString differs = mismatch(f.view->dialogs.first(), expected);
            QVERIFY2(differs.isEmpty(), qPrintable(differs));
            QCOMPARE(f.exitCode, -1);
            QVERIFY(!QFile::exists(launched));
            return;
        }
        QCOMPARE(f.view->dialogs, QStringList());
        compareStatuses(f.view->statuses,
                        expectedStatuses({{"İşletim sistemi algılanıyor...", 0.0},
                                          {"İşletim sistemi: linux", 0.02},
                                          {"Yapılandırma alınıyor...", 0.05},
                                          {"Sunucuya ulaşılamadı. Kurulu sürüm doğrulanıp başlatılıyor...", 0.1},
                                          {"✓ app.bin güncel.", 0.5},
                                          {"✓ lib.so güncel.", 0.9},
                                          {"Tüm dosyalar doğrulandı.", 0.92},
                                          {"Uygulama başlatılıyor...", 0.95},
                                          {"Güncelleme tamamlandı! Başlatılıyor...", 1.0}}));
        QCOMPARE(f.exitCode, 0);
        QTRY_VERIFY(QFile::exists(launched));
        const QStringList reasons = f.logMessages().filter(QStringLiteral("Sunucuya ulaşılamadı: "));
        QCOMPARE(reasons.size(), 1);
        const QString reason = reasons.first().mid(QStringLiteral("Sunucuya ulaşılamadı: ").size());
        const QString differs = mismatch(reason, expected);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    void unreachableServerWithoutAStartableInstallation_data()
    {
        QTest::addColumn<Setup>("change"); // what differs from the last successful run
        QTest::addColumn<QString>("expected");

        const Setup unavailable = manifestReply("busy", "text/plain", 503);
        QTest::newRow("recorded file changed")
            << both([](Fixture &f) { writeFile(f.workFile(QStringLiteral("app.bin")), "tampered"); }, unavailable)
            << "Exception: Sunucuya ulaşılamadı ve kurulu app.bin dosyası eksik ya da değişmiş. "
               "(Exception: Sunucu yapılandırma için 503 yanıtı döndürdü.)";
        QTest::newRow("recorded file missing")
            << both([](Fixture &f) { QVERIFY(QFile::remove(f.workFile(QStringLiteral("app.bin")))); }, unavailable)
            << "Exception: Sunucuya ulaşılamadı ve kurulu app.bin dosyası eksik ya da değişmiş. "
               "(Exception: Sunucu yapılandırma için 503 yanıtı döndürdü.)";
        QTest::newRow("invalid manifest")
            << manifestReply("[1]") << "Manifest: the top-level value must be an object, found array";
        QTest::newRow("wrongly signed manifest") << Setup([](Fixture &f) {
            f.publicKey = readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pub.pem"));
            f.server.route(
                QStringLiteral("/files.json.sig"),
                Reply::json(signManifest(readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/other.pem")), "x").value(),
                            "text/plain"));
        }) << "Exception: Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: {url}/files.json";
    }

    void unreachableServerWithoutAStartableInstallation()
    {
        // Only a network failure starts the recorded installation, and only when it is intact.
        QFETCH(Setup, change);
        QFETCH(QString, expected);
        Fixture f;
        installLauncherStub(f.work());
        f.serve({{QStringLiteral("app.bin"), QString(), "installed"}});
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString launched = f.workFile(kLauncher) + QStringLiteral(".args");
        QTRY_VERIFY(QFile::exists(launched));
        QVERIFY(QFile::remove(launched));

        change(f);
        if (QTest::currentTestFailed())
            return;
        f.startOver();
        f.run();
        expected = filledIn(expected, f);
        QCOMPARE(f.view->dialogs, QStringList{expected});
        QCOMPARE(f.exitCode, -1);
        QVERIFY(!QFile::exists(launched));
    }

    void throughConnectProxy()
    {
        // The standard proxy variables work, and the head limit covers the origin's head, not the
        // proxy's own answer to CONNECT.
        ConnectProxy proxy;
        const QByteArray savedProxy = qgetenv("https_proxy");
        const QByteArray savedNoProxy = qgetenv("no_proxy");
        qputenv("https_proxy", proxy.url().toLatin1());
        qunsetenv("no_proxy");
        const auto restore = qScopeGuard([&] {
            savedProxy.isNull() ? qunsetenv("https_proxy") : qputenv("https_proxy", savedProxy);
            savedNoProxy.isNull() ? qunsetenv("no_proxy") : qputenv("no_proxy", savedNoProxy);
        });

        Fixture ok;
        ok.serve({{QStringLiteral("app.bin"), QString(), "through the proxy"}});
        installLauncherStub(ok.work());
        ok.run();
        QCOMPARE(ok.exitCode, 0);
        QCOMPARE(readFile(ok.workFile(QStringLiteral("app.bin"))), QByteArray("through the proxy"));
        // Manifest and file share one connection, and every connection went through the proxy.
        QVERIFY(proxy.tunnels() >= 1);
        QCOMPARE(proxy.tunnels(), ok.server.connections());

        Fixture stalled;
        stalled.serve({{QStringLiteral("app.bin"), QString(), "never sent"}});
        Reply silent;
        silent.mode = Reply::Mode::StallBeforeHead;
        stalled.server.route(QStringLiteral("/files/app.bin"), silent);
        stalled.headTimeout = 5s; // the manifest goes through the proxy too, on a loaded machine
        // Were the proxy's answer taken as the head, only the stall limit could end the wait: it is
        // out of reach, and the run is ended as a closed window ends it (no dialog) well before.
        stalled.stallTimeout = 24h;
        QTimer::singleShot(5min, &proxy, [cancel = stalled.cancel] { cancel->store(true); });
        stalled.run();
        QCOMPARE(stalled.view->dialogs,
                 QStringList{QStringLiteral("Exception: Bağlantı zaman aşımına uğradı: app.bin")});
    }

    void relativeXdgDataHomeIsIgnored()
    {
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", "relative/data");
        const std::optional<QString> dir = UpdateRunConfig::defaultWorkDir();
        qputenv("XDG_DATA_HOME", saved);
        QVERIFY(dir);
        QVERIFY2(QDir::isAbsolutePath(*dir), qPrintable(*dir));
        QVERIFY(dir->endsWith(QStringLiteral("/com.velmorant.updater")));
    }
};

QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_update_run.moc"
