// SPDX-License-Identifier: MIT
// A release switches in whole: upgrades killed at random moments (inside the switch too) and runs cut
// by the network, each followed by a start without a server and one with it. The real program runs
// against the scripted server.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "engine/base/byte_sink.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/disk/zstd_patch.h"
#include "engine/release/installed_release.h"
#include "engine/release/manifest.h"
#include "engine/run/release_switch.h"
#include "support/release_bytes.h"
#include "support/scripted_https_server.h"
#include "support/test_files.h"
#include "support/test_host_process.h"
#include "support/work_snapshot.h"
#include "support/zip_writer.h"

using namespace korvane;
using namespace korvane::test;

namespace {

const QString kLauncher = QStringLiteral("java-17-openjdk-amd64/bin/java");
// Records, at each launch, the digests of what the application would use.
const QByteArray kLauncherScript = "#!/bin/sh\nsha256sum plx.jar conf/a.txt rt/lib/a.so >> launches.log\n";
const QString kJar = QStringLiteral("plx.jar");
// Nothing listens on port 1: the manifest request fails at once, as without a network.
const QString kUnreachable = QStringLiteral("https://127.0.0.1:1/files.json");

struct ReleaseFile
{
    QString relative;
    QByteArray data;
    QList<PatchOffer> patches;
};

QByteArray patchBetween(const QByteArray &from, const QByteArray &to)
{
    const auto made = makePatch(from, to, to.size(), patchLevelFor(to.size()));
    return made && *made ? **made : QByteArray();
}

/// Thrown by the step hook once the journal is written: the switch stops before its first move, as
/// a kill there would stop it.
struct StoppedAfterJournal
{
};

/// The file's bytes, read through the work directory's descriptors (a path here may be longer than
/// the system takes in one piece).
QByteArray readThrough(const WorkDirFs &fs, const QString &path)
{
    const expected<UniqueFd, int> fd = fs.openFile(path, O_RDONLY);
    if (!fd)
        return "<missing>";
    QByteArray bytes;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fd->get(), buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

/// The installed record of the release whose files hold `content`: for many files, one of
/// several pieces, as a large release's record is.
QByteArray recordOf(const QByteArray &content, const QStringList &relatives)
{
    return "record " + content + QByteArray(relatives.size() < 100 ? 0 : 3 * PieceWriter::kPieceBytes, 'r');
}

/// The files at `relatives` hold `from`, with `to` staged beside each, and the switch to `to` runs;
/// with `stop`, only until its journal is written: then the journal's bytes.
QByteArray switchRelease(const QString &work, const QStringList &relatives, const QByteArray &from,
                         const QByteArray &to, bool stop)
{
    const WorkDirFs fs(work);
    [&] { QVERIFY(fs.writeOwnFile(installedRecordPath(work), recordOf(from, relatives))); }();
    ReleaseSwitch release(work, [stop](qsizetype step) {
        if (stop && step == 0)
            throw StoppedAfterJournal{};
    });
    for (const QString &relative : relatives) {
        const QString target = work + u'/' + relative;
        [&] {
            QVERIFY(fs.makeFolders(target.section(u'/', 0, -2)));
            QVERIFY(fs.writeOwnFile(target, from));
            QVERIFY(fs.writeOwnFile(stagedPathFor(target), to));
        }();
        release.noteListed(target);
        release.addFile(target);
    }
    std::optional<QString> recordFailure;
    try {
        const expected<void, QString> switched
            = release.commit(installedRecordPath(work), recordOf(to, relatives), &recordFailure);
        [&] { QVERIFY2(switched, qPrintable(switched ? QString() : switched.error())); }();
    } catch (const StoppedAfterJournal &) {
        return readFile(work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal));
    }
    return QByteArray();
}

/// Whether every file at `relatives` holds `expected`, with nothing staged left beside it.
bool holdsEverywhere(const QString &work, const QStringList &relatives, const QByteArray &expected, bool stagedLeft)
{
    const WorkDirFs fs(work);
    return std::all_of(relatives.cbegin(), relatives.cend(), [&](const QString &relative) {
        const QString target = work + u'/' + relative;
        return readThrough(fs, target) == expected && fs.lstat(stagedPathFor(target)).has_value() == stagedLeft;
    });
}

/// The files the application would use below `work`, by content: the updater's own names left out.
QMap<QString, QByteArray> applicationFiles(const QString &work)
{
    QMap<QString, QByteArray> files;
    for (const auto &[relative, content] : snapshot(work).asKeyValueRange()) {
        if (content == "dir" || relative.contains(QStringLiteral(".korvane-")) || relative == u"updater.log"
            || relative == u"launches.log")
            continue;
        files.insert(relative, content);
    }
    return files;
}

class Host
{
public:
    Host() { requireTemporaryDir(root); }

    QString work() const { return root.path() + QStringLiteral("/data/com.velmorant.updater"); }
    QString workFile(const QString &relative) const { return work() + u'/' + relative; }
    QString log() const { return QString::fromUtf8(readFile(workFile(QStringLiteral("updater.log")))); }
    QString lastSession() const { return log().section(QStringLiteral("Session: "), -1); }

    /// Serves `files` under /<tag>/ and a manifest listing them at /files.json.
    void serve(const QString &tag, const QList<ReleaseFile> &files)
    {
        OsFiles list;
        list.os = QStringLiteral("linux");
        for (const ReleaseFile &file : files) {
            const QString route = u'/' + tag + u'/' + file.relative;
            server.route(route, Reply::json(file.data, "application/octet-stream"));
            FileEntry entry{file.relative.section(u'/', -1), file.data.size(), file.relative.section(u'/', 0, -2),
                            server.url(route), sha(file.data)};
            entry.patches = file.patches;
            list.fileList.append(entry);
        }
        RootContext document;
        document.osFileList.append(list);
        server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));
    }

    std::unique_ptr<QProcess> start(const QString &manifestUrl, const QProcessEnvironment &extra = {}) const
    {
        return start(QStringLiteral(KORVANE_TEST_HOST), {}, manifestUrl, extra);
    }

    /// `program` with `arguments`, in the environment the updater is started in.
    std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments, const QString &manifestUrl,
                                    const QProcessEnvironment &extra = {}) const
    {
        QProcessEnvironment env = testHostEnvironment(root.path(), manifestUrl);
        env.insert(extra);
        return startProgram(program, arguments, env);
    }

    /// A start that must succeed; false (with the log shown) when it did not.
    bool runs(const QString &manifestUrl) const
    {
        auto process = start(manifestUrl);
        if (!waitForExit(*process) || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
            qWarning("%s", qPrintable(lastSession()));
            return false;
        }
        return true;
    }

    QMap<QString, QByteArray> installed() const { return applicationFiles(work()); }

    QTemporaryDir root;
    ScriptedHttpsServer server;
};

QByteArray runtimeZip(int version)
{
    QList<ZipMember> members{
        {QStringLiteral("rt/lib/a.so"), noiseBytes(quint32(version), 300 * 1024)},
        {QStringLiteral("rt/bin/tool"), "#!/bin/sh\necho " + QByteArray::number(version) + '\n', false, 0755},
    };
    if (version == 1)
        members.append({QStringLiteral("rt/lib/b.so"), noiseBytes(100, 50 * 1024)});
    else
        members.append({QStringLiteral("rt/lib/c.so"), noiseBytes(200, 50 * 1024)});
    return makeZip(members);
}

/// Release A, and release B: the jar by a patch, the runtime and one text changed, one file no
/// longer listed (left alone).
QList<ReleaseFile> releaseA()
{
    return {
        {kLauncher, kLauncherScript, {}},
        {kJar, releaseBytes(1), {}},
        {QStringLiteral("conf/a.txt"), "a 1\n", {}},
        {QStringLiteral("conf/b.txt"), "b\n", {}},
        {QStringLiteral("old.txt"), "old\n", {}},
        {QStringLiteral("runtime.zip"), runtimeZip(1), {}},
    };
}

QList<ReleaseFile> releaseB(Host &host)
{
    const QByteArray patch = patchBetween(releaseBytes(1), releaseBytes(2));
    host.server.route(QStringLiteral("/patches/plx.zst"), Reply::json(patch, "application/zstd"));
    const PatchOffer offer{sha(releaseBytes(1)), patch.size(), host.server.url(QStringLiteral("/patches/plx.zst"))};
    return {
        {kLauncher, kLauncherScript, {}},
        {kJar, releaseBytes(2), {offer}},
        {QStringLiteral("conf/a.txt"), "a 2\n", {}},
        {QStringLiteral("conf/b.txt"), "b\n", {}},
        {QStringLiteral("runtime.zip"), runtimeZip(2), {}},
    };
}

QByteArray launchLine(const QMap<QString, QByteArray> &release)
{
    QByteArray line;
    for (const QString &file : {kJar, QStringLiteral("conf/a.txt"), QStringLiteral("rt/lib/a.so")})
        line += sha(release.value(file)).toLatin1() + "  " + file.toUtf8() + '\n';
    return line;
}

/// Swaps a folder for a link leading out of the work directory for `asLink`, then back for `asFolder`,
/// each in one atomic step, until stopped; then leaves the folder in its place.
class FolderSwapper final
{
public:
    FolderSwapper(const QString &folder, const QString &link, std::chrono::microseconds asLink,
                  std::chrono::microseconds asFolder)
        : m_folder(QFile::encodeName(folder)), m_link(QFile::encodeName(link)), m_asLink(asLink), m_asFolder(asFolder)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FolderSwapper() { stop(); }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        if (m_swapped)
            (void)swap();
    }
    int swaps() const { return m_swaps; }

private:
    bool swap()
    {
#if defined(Q_OS_LINUX) && defined(RENAME_EXCHANGE)
        if (::renameat2(AT_FDCWD, m_folder.constData(), AT_FDCWD, m_link.constData(), RENAME_EXCHANGE) != 0)
            return false;
        m_swapped = !m_swapped;
        return true;
#else
        return false;
#endif
    }
    void run()
    {
        constexpr int kMaxSwaps = 100000; // minutes at the slowest pace: the run ends first
        for (int i = 0; i < kMaxSwaps && !m_stop; ++i) {
            if (swap())
                ++m_swaps;
            std::this_thread::sleep_for((m_swapped ? m_asLink : m_asFolder) + std::chrono::microseconds((i % 7) * 100));
        }
    }

    QByteArray m_folder;
    QByteArray m_link;
    std::chrono::microseconds m_asLink;
    std::chrono::microseconds m_asFolder;
    std::atomic<bool> m_stop = false;
    bool m_swapped = false;
    std::atomic<int> m_swaps = 0;
    std::thread m_thread;
};

/// The space files take on a file system of 4 KiB blocks.
qint64 blocksTaken(const QString &folder)
{
    constexpr qint64 kBlock = 4096;
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += (it.fileInfo().size() + kBlock - 1) / kBlock * kBlock;
    }
    return total;
}

// Run in a private mount namespace: the work directory on a small tmpfs, an upgrade that fills it
// (ended once it reports its failure), then a start without a server; the work directory is copied
// out before the namespace goes. Every wait is bounded.
const char kFullDiskScript[] = R"(set -e
mount -t tmpfs -o size="$1" tmpfs "$XDG_DATA_HOME"
cp -a "$2" "$XDG_DATA_HOME/com.velmorant.updater"
work="$XDG_DATA_HOME/com.velmorant.updater"
"$3" & pid=$!
i=0
while kill -0 $pid 2>/dev/null && [ $i -lt 1200 ]; do
  grep -q '] HATA: ' "$work/updater.log" && break
  sleep 0.05; i=$((i + 1))
done
kill -TERM $pid 2>/dev/null || true
wait $pid || true
KORVANE_TEST_MANIFEST_URL="$4" "$3" || echo "offline start failed" >&2
i=0
while [ ! -s "$work/launches.log" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
cp -a "$work" "$5"
)";

/// Copies a work directory as it is (modes and links kept).
bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

} // namespace

class TestReleaseSwitch final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The two releases as uninterrupted runs install them: A, then A upgraded to B.
        Host reference;
        reference.serve(QStringLiteral("a"), releaseA());
        QVERIFY(reference.runs(reference.server.url(QStringLiteral("/files.json"))));
        m_releaseA = reference.installed();
        QVERIFY(m_releaseA.contains(QStringLiteral("rt/lib/b.so")));
        QVERIFY(copyTree(reference.work(), m_installedA.path() + QStringLiteral("/work")));

        reference.serve(QStringLiteral("b"), releaseB(reference));
        QElapsedTimer upgrade;
        upgrade.start();
        QVERIFY(reference.runs(reference.server.url(QStringLiteral("/files.json"))));
        m_upgradeMs = upgrade.elapsed();
        m_releaseB = reference.installed();
        QCOMPARE(reference.server.hits(QStringLiteral("/patches/plx.zst")), 1);
        QCOMPARE(reference.server.hits(QStringLiteral("/b/plx.jar")), 0);
        QCOMPARE(m_releaseB.value(kJar), releaseBytes(2));
        QCOMPARE(m_releaseB.value(QStringLiteral("old.txt")), QByteArray("old\n"));
        QVERIFY(!m_releaseB.contains(QStringLiteral("rt/lib/b.so")));
        QVERIFY(m_releaseB.contains(QStringLiteral("rt/lib/c.so")));
        QCOMPARE(strayFiles(reference.work()), QStringList());
    }

    void killedAtRandomMomentsStartsOneWholeRelease()
    {
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u, an upgrade takes %lld ms", seed, qint64(m_upgradeMs));
        QRandomGenerator random(seed);
        constexpr int kTrials = 40;
        constexpr int kSwitchSteps = 12; // more than the upgrade's moves: the last kills find it done
        QDeadlineTimer deadline(std::chrono::minutes(15));
        int sawA = 0;
        int sawB = 0;
        for (int trial = 0; trial < kTrials && !deadline.hasExpired(); ++trial) {
            Host host;
            QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
            host.serve(QStringLiteral("b"), releaseB(host));
            // Every third trial is ended inside the switch, at one of its steps; the others at a
            // random moment of the whole upgrade.
            QProcessEnvironment extra;
            const bool inSwitch = trial % 3 == 0;
            const int step = (trial / 3) % kSwitchSteps;
            if (inSwitch)
                extra.insert(QStringLiteral("KORVANE_TEST_KILL_AT_SWITCH_STEP"), QString::number(step));
            auto killed = host.start(host.server.url(QStringLiteral("/files.json")), extra);
            if (!inSwitch) {
                QTest::qWait(int(random.bounded(qint64(m_upgradeMs * 13 / 10 + 20))));
                // A finished process has no id: kill(0) would end this test's own group.
                if (const qint64 pid = killed->processId(); pid > 0)
                    ::kill(pid_t(pid), SIGKILL);
            }
            QVERIFY(waitForExit(*killed));
            const QString context
                = QStringLiteral("trial %1 (%2)")
                      .arg(trial)
                      .arg(inSwitch ? QStringLiteral("switch step %1").arg(step) : QStringLiteral("random moment"));

            // Without a server: exactly A or exactly B starts.
            QVERIFY2(host.runs(kUnreachable), qPrintable(context));
            QVERIFY2(host.lastSession().contains(QStringLiteral("] Uygulama başlatıldı.\n")), qPrintable(context));
            const QMap<QString, QByteArray> offline = host.installed();
            QVERIFY2(offline == m_releaseA || offline == m_releaseB, qPrintable(context));
            (offline == m_releaseA ? sawA : sawB)++;
            // A launch of the killed run may land late; every launch saw one whole release.
            QTRY_VERIFY_WITH_TIMEOUT(
                readFile(host.workFile(QStringLiteral("launches.log"))).contains(launchLine(offline)), 10000);
            for (const QByteArray &line : readFile(host.workFile(QStringLiteral("launches.log"))).split('\n')) {
                const QByteArray launched = line + '\n';
                QVERIFY2(line.isEmpty() || launchLine(m_releaseA).contains(launched)
                             || launchLine(m_releaseB).contains(launched),
                         qPrintable(context));
            }

            // With the server: B.
            QVERIFY2(host.runs(host.server.url(QStringLiteral("/files.json"))), qPrintable(context));
            QVERIFY2(host.installed() == m_releaseB, qPrintable(context));
            QCOMPARE(strayFiles(host.work()), QStringList());
            QVERIFY(!QFile::exists(host.workFile(QStringLiteral(".korvane-switch.json"))));
        }
        qInfo("offline starts: %d of release A, %d of release B", sawA, sawB);
        QVERIFY2(sawA + sawB >= kTrials, "the trials took longer than their time bound");
    }

    void cutRunKeepsWhatItStaged_data()
    {
        QTest::addColumn<QStringList>("cut"); // routes that break off mid-body
        QTest::addColumn<QStringList>("staged"); // routes fetched before the cut: never fetched again
        QTest::newRow("at the jar (patch and whole file)")
            << QStringList{QStringLiteral("/patches/plx.zst"), QStringLiteral("/b/plx.jar")} << QStringList();
        QTest::newRow("at a text file") << QStringList{QStringLiteral("/b/conf/a.txt")}
                                        << QStringList{QStringLiteral("/patches/plx.zst")};
        QTest::newRow("at the runtime") << QStringList{QStringLiteral("/b/runtime.zip")}
                                        << QStringList{QStringLiteral("/patches/plx.zst"),
                                                       QStringLiteral("/b/conf/a.txt")};
    }

    void cutRunKeepsWhatItStaged()
    {
        QFETCH(QStringList, cut);
        QFETCH(QStringList, staged);
        Host host;
        QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
        const QList<ReleaseFile> release = releaseB(host);
        host.serve(QStringLiteral("b"), release);
        for (const QString &route : cut) {
            Reply broken = Reply::json(QByteArray(64 * 1024, 'x'), "application/octet-stream");
            broken.mode = Reply::Mode::ResetMidBody;
            host.server.route(route, broken);
        }
        auto process = host.start(host.server.url(QStringLiteral("/files.json")));
        // The failure waits in its dialog; the user closes the window.
        QTRY_VERIFY_WITH_TIMEOUT(host.log().contains(QStringLiteral("] HATA: ")), 60000);
        ::kill(pid_t(process->processId()), SIGTERM);
        QVERIFY(waitForExit(*process));
        QCOMPARE(host.installed(), m_releaseA);

        QVERIFY(host.runs(kUnreachable));
        QCOMPARE(host.installed(), m_releaseA);
        QTRY_VERIFY_WITH_TIMEOUT(
            readFile(host.workFile(QStringLiteral("launches.log"))).contains(launchLine(m_releaseA)), 10000);

        QHash<QString, int> hitsBefore;
        for (const QString &route : staged)
            hitsBefore.insert(route, host.server.hits(route));
        host.serve(QStringLiteral("b"), release);
        releaseB(host); // the patch served whole again
        QVERIFY(host.runs(host.server.url(QStringLiteral("/files.json"))));
        QCOMPARE(host.installed(), m_releaseB);
        for (const QString &route : staged)
            QVERIFY2(host.server.hits(route) == hitsBefore.value(route), qPrintable(route));
        QCOMPARE(host.lastSession().count(QStringLiteral("] Hazırlanmış dosya kullanılıyor: ")), staged.size());
        QCOMPARE(strayFiles(host.work()), QStringList());
    }

    void releaseThatHandsOffAtOnceStays()
    {
        // The launcher records its launch and exits 0 at once, as a hand-off to a running instance does.
        Host host;
        QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
        host.serve(QStringLiteral("b"), releaseB(host));
        QProcessEnvironment watched;
        watched.insert(QStringLiteral("KORVANE_TEST_FINISH_PAUSE_MS"), QStringLiteral("1500"));
        auto process = host.start(host.server.url(QStringLiteral("/files.json")), watched);
        QVERIFY(waitForExit(*process));
        QCOMPARE(process->exitCode(), 0);
        QVERIFY(!host.lastSession().contains(QStringLiteral("Uygulama hemen kapandı")));
        QCOMPARE(host.installed(), m_releaseB);
    }

    void releaseThatFailsToStartIsRolledBack()
    {
        Host host;
        QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
        const QByteArray recordA = readFile(host.workFile(QStringLiteral(".korvane-installed.json")));
        // B's launcher ends at once with a failure, as a corrupt jar or a wrong Java would.
        QList<ReleaseFile> broken = releaseB(host);
        broken[0].data = "#!/bin/sh\necho failed >> failures.log\nexit 1\n";
        host.serve(QStringLiteral("b"), broken);
        QProcessEnvironment watched;
        watched.insert(QStringLiteral("KORVANE_TEST_FINISH_PAUSE_MS"), QStringLiteral("4000"));
        auto process = host.start(host.server.url(QStringLiteral("/files.json")), watched);
        QVERIFY(waitForExit(*process));
        QCOMPARE(process->exitCode(), 0);
        const QString session = host.lastSession();
        QVERIFY2(session.contains(QStringLiteral("] Uygulama hemen kapandı (çıkış kodu 1); yeniden başlatılıyor.\n")),
                 qPrintable(session));
        QVERIFY(
            session.contains(QStringLiteral("] Yeni sürüm başlatılamadı (çıkış kodu 1); önceki sürüme dönülüyor.\n")));
        QVERIFY(session.contains(QStringLiteral("] Yeni sürüm başlatılamadı; önceki sürüm başlatılıyor.\n")));
        QVERIFY(!session.contains(QStringLiteral("HATA")));
        QCOMPARE(readFile(host.workFile(QStringLiteral("failures.log"))), QByteArray("failed\nfailed\n"));
        QMap<QString, QByteArray> installed = host.installed();
        installed.remove(QStringLiteral("failures.log"));
        QCOMPARE(installed, m_releaseA);
        QCOMPARE(readFile(host.workFile(QStringLiteral(".korvane-installed.json"))), recordA);
        QTRY_VERIFY_WITH_TIMEOUT(
            readFile(host.workFile(QStringLiteral("launches.log"))).contains(launchLine(m_releaseA)), 10000);

        // The next start launches A without fetching B again.
        const int fetched = host.server.totalHits();
        QVERIFY(host.runs(host.server.url(QStringLiteral("/files.json"))));
        QCOMPARE(host.server.totalHits(), fetched + 1); // the manifest only
        QVERIFY(host.lastSession().contains(
            QStringLiteral("] Başlatılamayan sürüm yeniden kurulmuyor; kurulu sürüm başlatılıyor.\n")));
        installed = host.installed();
        installed.remove(QStringLiteral("failures.log"));
        QCOMPARE(installed, m_releaseA);

        // A newer release is installed as usual.
        QList<ReleaseFile> fixed = releaseB(host);
        fixed[2].data = "a 3\n";
        host.serve(QStringLiteral("c"), fixed);
        QVERIFY(host.runs(host.server.url(QStringLiteral("/files.json"))));
        QCOMPARE(readFile(host.workFile(QStringLiteral("conf/a.txt"))), QByteArray("a 3\n"));
        QCOMPARE(readFile(host.workFile(kJar)), releaseBytes(2));
        QCOMPARE(strayFiles(host.work()), QStringList());
    }

    void folderSwappedForLinkNeverLeadsOut()
    {
#if !defined(Q_OS_LINUX) || !defined(RENAME_EXCHANGE)
        QSKIP("the swap needs renameat2(RENAME_EXCHANGE), which only Linux has");
#else
        // While upgrades run, a folder the upgrade writes into turns into a link to a folder outside
        // and back, every few milliseconds. Each run either installs B or fails with its own text;
        // nothing is ever written outside.
        // The application here reads nothing: one started while the folder is a link must not fail
        // and roll the release back.
        const QByteArray quietLauncher = "#!/bin/sh\nexit 0\n";
        QList<ReleaseFile> quietA = releaseA();
        quietA[0].data = quietLauncher;
        QTemporaryDir seed;
        {
            Host first;
            first.serve(QStringLiteral("a"), quietA);
            QVERIFY(first.runs(first.server.url(QStringLiteral("/files.json"))));
            QVERIFY(copyTree(first.work(), seed.path() + QStringLiteral("/work")));
        }
        QMap<QString, QByteArray> expectedB = m_releaseB;
        expectedB.insert(kLauncher, quietLauncher);
        // A new file in the folder: its download starts ahead, long before its turn.
        const ReleaseFile added{QStringLiteral("conf/new.bin"), noiseBytes(7, 3 * 1024 * 1024), {}};
        expectedB.insert(added.relative, added.data);

        constexpr int kRuns = 16;
        QDeadlineTimer deadline(std::chrono::minutes(6));
        int installed = 0;
        int refused = 0;
        int swaps = 0;
        for (int run = 0; run < kRuns && !deadline.hasExpired(); ++run) {
            Host host;
            QVERIFY(copyTree(seed.path() + QStringLiteral("/work"), host.work()));
            QList<ReleaseFile> quietB = releaseB(host);
            quietB[0].data = quietLauncher;
            quietB.append(added);
            host.serve(QStringLiteral("b"), quietB);
            const QString canary = host.root.path() + QStringLiteral("/outside");
            const QString hold = host.root.path() + QStringLiteral("/hold");
            QVERIFY(QDir().mkpath(canary) && QDir().mkpath(hold));
            QVERIFY(QFile::link(canary, hold + QStringLiteral("/conf")));

            // Even runs: a link half the time, swapped every few milliseconds (hardly a step gets
            // through). Odd runs: a link for a moment only, the folder for longer each run, so the
            // checks mostly pass and a write now and then meets the link.
            using std::chrono::microseconds;
            const microseconds asLink = run % 2 == 0 ? microseconds(2000) : microseconds(300);
            const microseconds asFolder = run % 2 == 0 ? microseconds(2000) : microseconds(2000 + run * 1500);
            FolderSwapper swapper(host.workFile(QStringLiteral("conf")), hold + QStringLiteral("/conf"), asLink,
                                  asFolder);
            auto process = host.start(host.server.url(QStringLiteral("/files.json")));
            QTRY_VERIFY2_WITH_TIMEOUT(process->state() == QProcess::NotRunning
                                          || host.log().contains(QStringLiteral("] HATA: ")),
                                      qPrintable(host.lastSession()), 90000);
            swapper.stop();
            swaps += swapper.swaps();
            const bool failed = process->state() != QProcess::NotRunning;
            if (failed)
                ::kill(pid_t(process->processId()), SIGTERM); // the failure waits in its dialog
            QVERIFY(waitForExit(*process));
            const QString context = QStringLiteral("run %1: %2").arg(run).arg(host.lastSession());

            const QStringList outside
                = QDir(canary).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            QVERIFY2(outside.isEmpty(), qPrintable(outside.join(u' ') + u'\n' + context));
            QVERIFY2(QFileInfo(host.workFile(QStringLiteral("conf"))).isDir()
                         && !QFileInfo(host.workFile(QStringLiteral("conf"))).isSymLink(),
                     qPrintable(context));
            if (failed) {
                const QString error = host.lastSession().section(QStringLiteral("] HATA: "), 1).section(u'\n', 0, 0);
                const bool ownText
                    = error.contains(QStringLiteral("çalışma klasörünün dışına çıkan bir bağlantıdan geçiyor."))
                    || error.startsWith(QStringLiteral("FileSystemException: "));
                QVERIFY2(ownText, qPrintable(context));
                ++refused;
            } else {
                QCOMPARE(process->exitCode(), 0);
                if (host.installed() != expectedB)
                    qWarning("%s", qPrintable(context));
                QCOMPARE(host.installed(), expectedB);
                ++installed;
            }
            // Without the swap the next start brings B whole, whatever the last one left.
            QVERIFY2(host.runs(host.server.url(QStringLiteral("/files.json"))), qPrintable(context));
            QCOMPARE(host.installed(), expectedB);
            QCOMPARE(strayFiles(host.work()), QStringList());
        }
        qInfo("%d upgrades installed, %d refused, %d swaps", installed, refused, swaps);
        QVERIFY(installed + refused > 0);
#endif
    }

    // The journal names every move by its path: whatever a name holds, the switch a kill left is
    // completed on exactly the files it names.
    void journalKeepsEveryName_data()
    {
        QTest::addColumn<QStringList>("relatives");
        QTest::newRow("quotes and backslashes")
            << QStringList{QStringLiteral("conf/say \"hi\".txt"), QStringLiteral("conf/back\\slash\\.txt"),
                           QStringLiteral("conf/\\\"\\u0041")};
        QTest::newRow("JSON inside a name") << QStringList{QStringLiteral("{\"moves\":[]}"), QStringLiteral("a],\"b")};
        QTest::newRow("letters beyond ASCII")
            << QStringList{QStringLiteral("çalışma/ğüşıöç.txt"), QStringLiteral("日本/文字.txt"),
                           QString::fromUtf8("emoji \xf0\x9f\x98\x80.txt"), QString::fromUtf8("line\xe2\x80\xa8sep")};
        // Composed and decomposed: two names to this file system, never made one.
        QTest::newRow("names that differ only by normalisation")
            << QStringList{QString::fromUtf8("caf\xc3\xa9.txt"), QString::fromUtf8("cafe\xcc\x81.txt")};
        // A lone surrogate cannot be written as UTF-8: the file on disk and the journal both get the
        // same replacement, and the move finds its file.
        QTest::newRow("invalid UTF-16") << QStringList{QStringLiteral("bad") + QChar(0xd800) + QStringLiteral(".txt")};
        // A name whose staged name (and the fixture's save beside it, 7 more) just fits, and a path
        // beyond what one system call takes.
        const auto suffix = qsizetype(std::char_traits<char16_t>::length(WorkDirFiles::kStagedSuffix));
        const QString longName(255 - suffix - 7, u'n');
        QStringList deep;
        for (int i = 0; i < 24; ++i)
            deep.append(QString(200, QChar(u'a' + i)));
        QTest::newRow("long names") << QStringList{longName, deep.join(u'/') + QStringLiteral("/file")};
        // A journal written in several pieces.
        QStringList many;
        for (int i = 0; i < 1500; ++i)
            many.append(QStringLiteral("many/folder-%1/a file with a longer name %2.txt").arg(i / 100).arg(i));
        QTest::newRow("1,500 files") << many;
    }

    void journalKeepsEveryName()
    {
        QFETCH(QStringList, relatives);
        QTemporaryDir root;
        const QString work = root.path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        // A path beyond what one system call takes is beyond QTemporaryDir's removal too.
        const auto removeTree = qScopeGuard([&work] {
            const WorkDirFs fs(work);
            for (const QString &name : fs.list(work).value_or(QStringList()))
                (void)fs.removeAll(work + u'/' + name);
        });
        const QByteArray journal = switchRelease(work, relatives, "A", "B", true);
        QVERIFY(!journal.isEmpty());
        QVERIFY(relatives.size() < 100 || journal.size() > PieceWriter::kPieceBytes); // more than one piece
        QVERIFY(holdsEverywhere(work, relatives, "A", true));

        std::optional<QString> recordFailure;
        const expected<bool, QString> completed = completeInterruptedSwitch(work, &recordFailure);
        QVERIFY2(completed, qPrintable(completed ? QString() : completed.error()));
        QVERIFY(*completed);
        QVERIFY(!recordFailure);
        QVERIFY(holdsEverywhere(work, relatives, "B", false));
        // Each under its own name (as the system spells it): none was written as another.
        for (const QString &relative : relatives) {
            const QString folder = QString(work + u'/' + relative).section(u'/', 0, -2);
            const QStringList names = WorkDirFs(work).list(folder).value_or(QStringList());
            const QByteArray name = QFile::encodeName(relative.section(u'/', -1));
            QVERIFY2(std::any_of(names.cbegin(), names.cend(),
                                 [&name](const QString &listed) { return QFile::encodeName(listed) == name; }),
                     qPrintable(relative));
        }
        QCOMPARE(readFile(installedRecordPath(work)), recordOf("B", relatives));
        QVERIFY(!QFileInfo::exists(work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal)));

        // The journal kept for a rollback names the same files.
        (void)switchRelease(work, relatives, "B", "C", false);
        QVERIFY(holdsEverywhere(work, relatives, "C", false));
        QVERIFY(canRollBack(work));
        const expected<void, QString> back = rollBack(work);
        QVERIFY2(back, qPrintable(back ? QString() : back.error()));
        QVERIFY(holdsEverywhere(work, relatives, "B", false));
        QCOMPARE(readFile(installedRecordPath(work)), recordOf("B", relatives));
    }

    // A journal cut at any byte (a disk that lost its tail) is refused before any move: never
    // followed half. The whole one is completed.
    void cutJournalIsNeverFollowedHalf()
    {
        QTemporaryDir root;
        const QString work = root.path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        const QStringList relatives{QStringLiteral("plx.jar"), QStringLiteral("conf/a \"b\".txt"),
                                    QStringLiteral("conf/deeper/c\\d.txt")};
        const QByteArray journal = switchRelease(work, relatives, "A", "B", true);
        QVERIFY(journal.size() > 100);
        const QString journalFile = work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal);
        for (qsizetype cut = 0; cut < journal.size(); ++cut) {
            writeFile(journalFile, journal.left(cut));
            std::optional<QString> recordFailure;
            const expected<bool, QString> completed = completeInterruptedSwitch(work, &recordFailure);
            QVERIFY2(!completed, qPrintable(QStringLiteral("cut at %1 of %2").arg(cut).arg(journal.size())));
            QVERIFY2(holdsEverywhere(work, relatives, "A", true), qPrintable(QString::number(cut)));
            QCOMPARE(readFile(installedRecordPath(work)), recordOf("A", relatives));
            QVERIFY(!QFileInfo::exists(journalFile)); // refused once, not at every later start
        }
        writeFile(journalFile, journal);
        std::optional<QString> recordFailure;
        QVERIFY(completeInterruptedSwitch(work, &recordFailure).value_or(false));
        QVERIFY(holdsEverywhere(work, relatives, "B", false));
    }

    // The record waits under its staged name until every move is done; whatever another process
    // put there instead is never renamed in as the record of this release.
    void stagedRecordIsRenamedInOnlyAsSaved_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("as saved") << QString();
        QTest::newRow("a link to another record") << QStringLiteral("link");
        QTest::newRow("a pipe") << QStringLiteral("pipe");
        QTest::newRow("grown to a gigabyte") << QStringLiteral("huge");
        QTest::newRow("another record of the same size") << QStringLiteral("other");
        QTest::newRow("a second name") << QStringLiteral("hard link");
    }

    void stagedRecordIsRenamedInOnlyAsSaved()
    {
        QFETCH(QString, planted);
        QTemporaryDir root;
        const QString work = root.path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        const QStringList relatives{QStringLiteral("plx.jar"), QStringLiteral("conf/a.txt")};
        QVERIFY(!switchRelease(work, relatives, "A", "B", true).isEmpty());
        const QString record = installedRecordPath(work);
        const QString staged = stagedPathFor(record);
        QCOMPARE(readFile(staged), QByteArray("record B"));
        const QByteArray staged8 = QFile::encodeName(staged);
        const QString other = root.path() + QStringLiteral("/other");
        writeFile(other, "record X");
        if (planted == u"link") {
            QVERIFY(QFile::remove(staged));
            QVERIFY(QFile::link(other, staged));
        } else if (planted == u"pipe") {
            QVERIFY(QFile::remove(staged));
            QCOMPARE(::mkfifo(staged8.constData(), 0600), 0);
        } else if (planted == u"huge") {
            QCOMPARE(::truncate(staged8.constData(), off_t(1) << 30), 0);
        } else if (planted == u"other") {
            QVERIFY(QFile::remove(staged));
            QVERIFY(QFile::copy(other, staged));
        } else if (planted == u"hard link") {
            QVERIFY(QFile::remove(staged));
            QCOMPARE(::link(QFile::encodeName(other).constData(), staged8.constData()), 0);
        }

        std::optional<QString> recordFailure;
        const expected<bool, QString> completed = completeInterruptedSwitch(work, &recordFailure);
        QVERIFY2(completed, qPrintable(completed ? QString() : completed.error()));
        QVERIFY(holdsEverywhere(work, relatives, "B", false));
        QVERIFY(!QFileInfo::exists(work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal)));
        QVERIFY(!WorkDirFs(work).lstat(staged));
        const std::optional<struct stat> info = WorkDirFs(work).lstat(record);
        QVERIFY(info && S_ISREG(info->st_mode) && info->st_nlink == 1);
        if (planted.isEmpty()) {
            QVERIFY(!recordFailure);
            QCOMPARE(readFile(record), QByteArray("record B"));
        } else {
            // Reported, and the record of the release before is not claimed for this one either.
            QVERIFY(recordFailure);
            QVERIFY2(recordFailure->contains(QStringLiteral("Cannot write file")), qPrintable(*recordFailure));
            QCOMPARE(readFile(record), QByteArray("record A"));
        }
        QCOMPARE(readFile(other), QByteArray("record X"));
    }

    // A staged file that is gone when the switch begins (removed by another program) fails the
    // switch before anything moved: switched without it, the record would name a release whose
    // file is not on disk.
    void stagedFileGoneFailsTheSwitchBeforeAnyMove()
    {
        QTemporaryDir root;
        const QString work = root.path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        const WorkDirFs fs(work);
        QVERIFY(fs.writeOwnFile(installedRecordPath(work), "record A"));
        const QStringList relatives{QStringLiteral("plx.jar"), QStringLiteral("conf/a.txt")};
        ReleaseSwitch release(work);
        for (const QString &relative : relatives) {
            const QString target = work + u'/' + relative;
            QVERIFY(fs.makeFolders(target.section(u'/', 0, -2)));
            QVERIFY(fs.writeOwnFile(target, "A"));
            QVERIFY(fs.writeOwnFile(stagedPathFor(target), "B"));
            release.noteListed(target);
            release.addFile(target);
        }
        QVERIFY(fs.removeFile(stagedPathFor(work + QStringLiteral("/conf/a.txt"))));
        std::optional<QString> recordFailure;
        const expected<void, QString> switched = release.commit(installedRecordPath(work), "record B", &recordFailure);
        QVERIFY(!switched);
        QVERIFY2(switched.error().contains(QStringLiteral("conf/a.txt")), qPrintable(switched.error()));
        QVERIFY(holdsEverywhere(work, {QStringLiteral("plx.jar")}, "A", true));
        QCOMPARE(readFile(work + QStringLiteral("/conf/a.txt")), QByteArray("A"));
        QCOMPARE(readFile(installedRecordPath(work)), QByteArray("record A"));
        QVERIFY(!fs.lstat(work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal)));
        QVERIFY(!fs.lstat(stagedPathFor(installedRecordPath(work))));
    }

    // A pipe planted where the switch reads its own files (the journal, the journal kept for a
    // rollback, the record of the release it replaces) never holds a start: it is no file of the
    // updater's.
    void pipesNeverHoldTheSwitch()
    {
        QTemporaryDir root;
        const QString work = root.path() + QStringLiteral("/work");
        QVERIFY(QDir().mkpath(work));
        const QStringList relatives{QStringLiteral("plx.jar")};
        const QString journal = work + u'/' + QString::fromUtf16(WorkDirFiles::kJournal);
        QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
        // Bounded: a reader stuck on the pipe is let go by a writer that opens and closes it. A writer
        // gets in only while someone reads, so a slow machine never fails this.
        const auto returns = [](const QString &pipe, const std::function<void()> &call) {
            std::atomic<bool> done{false};
            std::thread caller([&] {
                call();
                done = true;
            });
            QDeadlineTimer deadline(std::chrono::seconds(20));
            while (!done && !deadline.hasExpired())
                QThread::msleep(10);
            bool heldUp = false;
            while (!done) {
                const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    heldUp = true;
                    ::close(writer);
                }
                QThread::msleep(10);
            }
            caller.join();
            return !heldUp;
        };
        expected<bool, QString> completed = false;
        std::optional<QString> recordFailure;
        QVERIFY(returns(journal, [&] { completed = completeInterruptedSwitch(work, &recordFailure); }));
        QVERIFY(!completed);
        QVERIFY(!WorkDirFs(work).lstat(journal)); // refused once, not at every later start

        (void)switchRelease(work, relatives, "A", "B", false);
        QVERIFY(holdsEverywhere(work, relatives, "B", false));
        QVERIFY(canRollBack(work));
        const QString kept = asideRoot(work) + u'/' + QString::fromUtf16(WorkDirFiles::kJournal);
        QVERIFY(QFile::remove(kept));
        QCOMPARE(::mkfifo(QFile::encodeName(kept).constData(), 0600), 0);
        expected<void, QString> back;
        QVERIFY(returns(kept, [&] { back = rollBack(work); }));
        QVERIFY(!back);
        QVERIFY(holdsEverywhere(work, relatives, "B", false));

        const QString record = installedRecordPath(work);
        QVERIFY(QFile::remove(record));
        QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
        const QString jar = work + QStringLiteral("/plx.jar");
        writeFile(stagedPathFor(jar), "C");
        ReleaseSwitch release(work);
        release.noteListed(jar);
        release.addFile(jar);
        expected<void, QString> switched;
        QVERIFY(returns(record, [&] { switched = release.commit(record, "record C", nullptr); }));
        QVERIFY2(switched, qPrintable(switched ? QString() : switched.error()));
        QVERIFY(holdsEverywhere(work, relatives, "C", false));
        QCOMPARE(readFile(record), QByteArray("record C"));
    }

    void peakExtraDiskIsTheChangedFiles()
    {
        // The peak is when everything is staged and the switch begins (its journal written): the
        // run is ended there and the work directory weighed.
        Host host;
        QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
        const qint64 before = blocksTaken(host.work());
        host.serve(QStringLiteral("b"), releaseB(host));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("KORVANE_TEST_KILL_AT_SWITCH_STEP"), QStringLiteral("0"));
        auto process = host.start(host.server.url(QStringLiteral("/files.json")), extra);
        QVERIFY(waitForExit(*process));
        QVERIFY(QFileInfo::exists(host.workFile(QStringLiteral(".korvane-switch.json"))));
        const qint64 extraBytes = blocksTaken(host.work()) - before;

        // The changed files of B, the runtime's unpacked tree, and the run's log lines and journal.
        QTemporaryDir unpacked;
        writeFile(unpacked.filePath(QStringLiteral("rt.zip")), runtimeZip(2));
        QCOMPARE(QProcess::execute(QStringLiteral("unzip"),
                                   {QStringLiteral("-q"), unpacked.filePath(QStringLiteral("rt.zip")),
                                    QStringLiteral("-d"), unpacked.filePath(QStringLiteral("tree"))}),
                 0);
        const qint64 tree = blocksTaken(unpacked.filePath(QStringLiteral("tree")));
        constexpr qint64 kBlock = 4096;
        const auto inBlocks = [](qint64 size) { return (size + kBlock - 1) / kBlock * kBlock; };
        const qint64 changed = inBlocks(releaseBytes(2).size()) + inBlocks(4) + inBlocks(runtimeZip(2).size());
        constexpr qint64 kBookkeeping = 32 * 1024;
        qInfo("peak extra disk %lld bytes: changed files %lld, unpacked tree %lld", extraBytes, changed, tree);
        QVERIFY2(extraBytes <= changed + tree + kBookkeeping, qPrintable(QString::number(extraBytes)));

        // That run's switch is completed by the next start.
        QVERIFY(host.runs(kUnreachable));
        QCOMPARE(host.installed(), m_releaseB);
    }

    // The record waits beside the journal under its staged name; a journal an earlier version wrote
    // carries it as text instead, and the next start completes that one all the same.
    void journalWithTheRecordAsTextIsCompleted()
    {
        Host host;
        QVERIFY(copyTree(m_installedA.path() + QStringLiteral("/work"), host.work()));
        host.serve(QStringLiteral("b"), releaseB(host));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("KORVANE_TEST_KILL_AT_SWITCH_STEP"), QStringLiteral("0"));
        auto process = host.start(host.server.url(QStringLiteral("/files.json")), extra);
        QVERIFY(waitForExit(*process));
        const QString journalPath = host.workFile(QStringLiteral(".korvane-switch.json"));
        const QString staged = host.workFile(QStringLiteral(".korvane-installed.json.korvane-staged"));
        QJsonObject journal = QJsonDocument::fromJson(readFile(journalPath)).object();
        QVERIFY(journal.value(QStringLiteral("recordStaged")).toBool());
        QVERIFY(!journal.contains(QStringLiteral("recordText")));
        const QByteArray record = readFile(staged);
        QVERIFY(record.contains("\"osFileList\""));

        journal.remove(QStringLiteral("recordStaged"));
        journal.insert(QStringLiteral("recordText"), QString::fromUtf8(record));
        writeFile(journalPath, QJsonDocument(journal).toJson(QJsonDocument::Compact));
        QVERIFY(QFile::remove(staged));
        QVERIFY(host.runs(kUnreachable));
        QCOMPARE(host.installed(), m_releaseB);
        QCOMPARE(readFile(host.workFile(QStringLiteral(".korvane-installed.json"))), record);
        QVERIFY(!QFile::exists(journalPath));
    }

    void fullDiskWhileStagingKeepsA()
    {
        Host host;
        const QString probe = host.root.path() + QStringLiteral("/probe");
        QVERIFY(QDir().mkpath(probe));
        if (QProcess::execute(QStringLiteral("unshare"),
                              {QStringLiteral("-rm"), QStringLiteral("mount"), QStringLiteral("-t"),
                               QStringLiteral("tmpfs"), QStringLiteral("tmpfs"), probe})
            != 0)
            QSKIP("no private mount namespace here (unshare -rm and a tmpfs mount are refused)");
        const QList<ReleaseFile> release = releaseB(host);
        host.serve(QStringLiteral("b"), release);
        // Room for the jar's patch and result and the texts, not for the runtime as well.
        const QString seed = m_installedA.path() + QStringLiteral("/work");
        const qint64 patchSize = patchBetween(releaseBytes(1), releaseBytes(2)).size();
        const qint64 room = blocksTaken(seed) + releaseBytes(2).size() + patchSize + 128 * 1024;
        QVERIFY(room < blocksTaken(seed) + runtimeZip(2).size() * 2);
        const QString out = host.root.path() + QStringLiteral("/out");
        QVERIFY(QDir().mkpath(host.root.path() + QStringLiteral("/data")));
        auto process = host.start(QStringLiteral("unshare"),
                                  {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                                   QString::fromUtf8(kFullDiskScript), QStringLiteral("sh"),
                                   QStringLiteral("%1k").arg(room / 1024), seed, QStringLiteral(KORVANE_TEST_HOST),
                                   kUnreachable, out},
                                  host.server.url(QStringLiteral("/files.json")));
        QVERIFY(waitForExit(*process, std::chrono::minutes(3)));
        QCOMPARE(process->exitCode(), 0);

        const QString log = QString::fromUtf8(readFile(out + QStringLiteral("/updater.log")));
        const QStringList sessions = log.split(QStringLiteral("Session: "));
        QVERIFY2(sessions.size() >= 2, qPrintable(log));
        const QString upgrade = sessions.at(sessions.size() - 2);
        const QString error = upgrade.section(QStringLiteral("] HATA: "), 1).section(u'\n', 0, 0);
        QVERIFY2(error.contains(systemErrorText(ENOSPC)) || error.startsWith(QStringLiteral("Zip açma başarısız: ")),
                 qPrintable(upgrade));
        const QString offline = sessions.last();
        QVERIFY2(offline.contains(QStringLiteral("] Uygulama başlatıldı.\n")), qPrintable(offline));
        QVERIFY(readFile(out + QStringLiteral("/launches.log")).contains(launchLine(m_releaseA)));
        QCOMPARE(applicationFiles(out), m_releaseA);
    }

private:
    QTemporaryDir m_installedA;
    QMap<QString, QByteArray> m_releaseA;
    QMap<QString, QByteArray> m_releaseB;
    qint64 m_upgradeMs = 0;
};

QTEST_GUILESS_MAIN(TestReleaseSwitch)
#include "tst_release_switch.moc"
