// SPDX-License-Identifier: MIT
// The patch route of the update run and the patch applier's bounds.
#include <atomic>
#include <functional>
#include <thread>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include "engine/disk/zstd_patch.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "engine/run/patch_route.h"
#include "support/release_bytes.h"
#include "support/scripted_https_server.h"
#include "support/test_files.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"
#include "support/work_snapshot.h"
#include "support/zip_writer.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// A launcher stand-in that only exits.
const QByteArray kQuietLauncher = "#!/bin/sh\nexit 0\n";
const QString kJar = QStringLiteral("lib/plx.jar");

QByteArray patchBetween(const QByteArray &from, const QByteArray &to)
{
    const auto made = makePatch(from, to, to.size(), patchLevelFor(to.size()));
    return made && *made ? **made : QByteArray();
}

/// The run fixture with a release of one file that is offered with patches; each run is a new start.
class PatchFixture final : public Fixture
{
public:
    PatchFixture()
    {
        writeFile(workFile(kLauncher), kQuietLauncher,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString url(const QString &path) const { return server.url(path); }

    /// Serves `content` as the release's `relative` with the given patch offers, listed between the
    /// `before` and the `after` entries; returns the manifest.
    QByteArray servePatched(const QString &relative, const QByteArray &content, const QList<PatchOffer> &patches,
                            const QList<FileEntry> &before = {}, const QList<FileEntry> &after = {})
    {
        server.route(QStringLiteral("/files/") + relative, Reply::json(content, "application/octet-stream"));
        const qsizetype slash = relative.lastIndexOf(u'/');
        FileEntry entry{relative.mid(slash + 1), content.size(), slash < 0 ? QString() : relative.left(slash),
                        url(QStringLiteral("/files/") + relative), sha(content)};
        entry.patches = patches;
        OsFiles os{QStringLiteral("linux"), before, {}};
        os.fileList.append(entry);
        os.fileList.append(after);
        RootContext document;
        document.serial = serial;
        if (serial)
            document.app = builtInAppId();
        document.osFileList.append(os);
        const QByteArray manifest = writeManifest(document);
        server.route(QStringLiteral("/files.json"), Reply::json(manifest));
        return manifest;
    }

    /// Offers `patch` at /patches/<name> for a file whose digest is `from`, as declared `size`.
    PatchOffer offer(const QString &name, const QByteArray &from, const Reply &reply, qint64 size)
    {
        server.route(QStringLiteral("/patches/") + name, reply);
        return PatchOffer{sha(from), size, url(QStringLiteral("/patches/") + name)};
    }

    /// A run as a new start of the program.
    void runAfresh()
    {
        startOver();
        run();
    }

    QStringList patchLines() const { return logMessages().filter(QRegularExpression(QStringLiteral("^Yama "))); }

    std::optional<qint64> serial;
};

/// The patch from release 2 to 3 as the server offers it: the reply and the size the manifest lists.
struct OfferedPatch
{
    Reply reply;
    qint64 listed = 0;
};

/// How the server or the release spoils that patch.
using SpoilPatch = std::function<void(OfferedPatch &patch)>;

} // namespace

Q_DECLARE_METATYPE(SpoilPatch)

class TestPatches final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    void patchRoute_data()
    {
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<SpoilPatch>("spoil");
        QTest::addColumn<QString>("used"); // the patch tried; empty: none
        QTest::addColumn<QString>("reason"); // pattern of the failure's reason; empty: the patch is used

        const QString none;
        const QString previous = QStringLiteral("2.zst");
        const SpoilPatch asMade = [](OfferedPatch &) {};
        QByteArray changed = releaseBytes(2);
        changed[1000] = char(changed[1000] ^ 1);
        QTest::newRow("from the previous release") << releaseBytes(2) << asMade << previous << none;
        QTest::newRow("from two releases back") << releaseBytes(1) << asMade << QStringLiteral("1.zst") << none;
        QTest::newRow("file changed by the user: no patch tried") << changed << asMade << none << none;
        QTest::newRow("404") << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) {
            patch.reply = Reply::json("not found", "text/plain");
            patch.reply.status = 404;
        }) << previous << "^sunucu 404 yanıtı döndürdü$";
        QTest::newRow("corrupt") << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) {
            QByteArray &body = patch.reply.body;
            for (qsizetype i = body.size() / 2; i < body.size() / 2 + 16; ++i)
                body[i] = char(body[i] ^ 0x5a);
        }) << previous << "^(bozuk yama \\(.+\\)|sonucun SHA-256 özeti farklı: .+)$";
        QTest::newRow("truncated") << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) {
            patch.reply.body.chop(20); // uploaded cut short, and listed with that length
            patch.listed = patch.reply.body.size();
        }) << previous << "^bozuk yama \\(.+\\)$";
        QTest::newRow("longer than declared")
            << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) { patch.reply.body.append(QByteArray(100, 'x')); })
            << previous << "^yamanın boyutu \\d+ bayt, beklenen \\d+$";
        QTest::newRow("result with another digest") << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) {
            patch.reply.body = patchBetween(releaseBytes(2), releaseBytes(4));
            patch.listed = patch.reply.body.size();
        }) << previous << "^sonucun SHA-256 özeti farklı: [0-9a-f]{64}$";
        QTest::newRow("result of another size") << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) {
            const QByteArray v3 = releaseBytes(3);
            patch.reply.body = patchBetween(releaseBytes(2), v3.left(v3.size() - 1000));
            patch.listed = patch.reply.body.size();
        }) << previous << "^yamanın sonucu \\d+ bayt, beklenen \\d+$";
        QTest::newRow("connection dropped")
            << releaseBytes(2) << SpoilPatch([](OfferedPatch &patch) { patch.reply.mode = Reply::Mode::ResetMidBody; })
            << previous << "Exception";
    }

    // A patch is used only for exactly its base; any failure on the way ends in the whole file, with
    // a log line and without an error.
    void patchRoute()
    {
        QFETCH(QByteArray, onDisk);
        QFETCH(SpoilPatch, spoil);
        QFETCH(QString, used);
        QFETCH(QString, reason);

        PatchFixture f;
        const QByteArray v1 = releaseBytes(1), v2 = releaseBytes(2), v3 = releaseBytes(3);
        writeFile(f.workFile(kJar), onDisk);

        const QByteArray fromPrevious = patchBetween(v2, v3);
        QVERIFY(!fromPrevious.isEmpty());
        OfferedPatch previous{Reply::json(fromPrevious, "application/octet-stream"), fromPrevious.size()};
        spoil(previous);
        const QByteArray fromFirst = patchBetween(v1, v3);
        const QList<PatchOffer> offers{
            f.offer(QStringLiteral("2.zst"), v2, previous.reply, previous.listed),
            f.offer(QStringLiteral("1.zst"), v1, Reply::json(fromFirst, "application/octet-stream"), fromFirst.size())};
        f.servePatched(kJar, v3, offers);

        f.runAfresh();

        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(kJar)), v3);
        QCOMPARE(strayFiles(f.work()), QStringList());
        const QStringList messages = f.view->messages();
        QVERIFY(messages.contains(QStringLiteral("İndiriliyor: plx.jar")));
        QVERIFY(messages.contains(QStringLiteral("↓ plx.jar indirildi.")));

        const QStringList lines = f.patchLines();
        const int wholeHits = f.server.hits(QStringLiteral("/files/lib/plx.jar"));
        if (used.isEmpty()) {
            QCOMPARE(lines, QStringList());
            QCOMPARE(f.server.hits(QStringLiteral("/patches/2.zst")) + f.server.hits(QStringLiteral("/patches/1.zst")),
                     0);
            QCOMPARE(wholeHits, 1);
            return;
        }
        const PatchOffer &usedOffer = offers.at(used == u"2.zst" ? 0 : 1);
        QCOMPARE(lines.value(0),
                 QStringLiteral("Yama kullanılıyor: plx.jar (yama %1 bayt, dosya %2 bayt)")
                     .arg(QString::number(usedOffer.size), QString::number(v3.size())));
        QCOMPARE(f.server.hits(QStringLiteral("/patches/2.zst")), used == u"2.zst" ? 1 : 0);
        QCOMPARE(f.server.hits(QStringLiteral("/patches/1.zst")), used == u"1.zst" ? 1 : 0);
        if (reason.isEmpty()) {
            QCOMPARE(lines.size(), 1);
            QCOMPARE(wholeHits, 0);
            // The bar followed the patch's bytes to the end.
            QVERIFY(f.view->fileProgress.contains(1.0));
            return;
        }
        QCOMPARE(lines.size(), 2);
        const QRegularExpressionMatch failure
            = QRegularExpression(
                  QStringLiteral("^Yama kullanılamadı: plx\\.jar \\((.+)\\); dosyanın tamamı indiriliyor\\.$"))
                  .match(lines.at(1));
        QVERIFY2(failure.hasMatch(), qPrintable(lines.at(1)));
        QVERIFY2(QRegularExpression(reason).match(failure.captured(1)).hasMatch(), qPrintable(failure.captured(1)));
        QCOMPARE(wholeHits, 1);
    }

    // An archive reached through a patch is unpacked again, and its record follows the new digest.
    void archiveThroughPatch()
    {
        PatchFixture f;
        const auto runtime = [](int version) {
            return makeZip({{kLauncher, kQuietLauncher, false, 0755},
                            {QStringLiteral("java-17-openjdk-amd64/lib/modules"), releaseBytes(version)}});
        };
        f.servePatched(QStringLiteral("runtime.zip"), runtime(1), {});
        f.runAfresh();
        QCOMPARE(f.exitCode, 0);

        const QByteArray patch = patchBetween(runtime(1), runtime(2));
        f.servePatched(
            QStringLiteral("runtime.zip"), runtime(2),
            {f.offer(QStringLiteral("rt.zst"), runtime(1), Reply::json(patch, "application/zstd"), patch.size())});
        f.runAfresh();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.server.hits(QStringLiteral("/files/runtime.zip")), 1); // the first run's only
        QCOMPARE(f.server.hits(QStringLiteral("/patches/rt.zst")), 1);
        QVERIFY(f.view->messages().contains(QStringLiteral("Açılıyor: runtime.zip")));
        QCOMPARE(readFile(f.workFile(QStringLiteral("java-17-openjdk-amd64/lib/modules"))), releaseBytes(2));

        f.runAfresh(); // recorded: neither fetched nor unpacked again
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.server.hits(QStringLiteral("/patches/rt.zst")), 1);
        QVERIFY(!f.view->messages().contains(QStringLiteral("Açılıyor: runtime.zip")));
    }

    // The signature covers the patch list: a signed release is updated through its patch.
    void signedManifestWithPatches()
    {
        const auto key = [](const char *name) {
            return readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + QString::fromLatin1(name));
        };
        PatchFixture f;
        f.publicKey = key("signer.pub.pem");
        f.serial = 7;
        writeFile(f.workFile(kJar), releaseBytes(2));
        const QByteArray patch = patchBetween(releaseBytes(2), releaseBytes(3));
        const QByteArray manifest = f.servePatched(
            kJar, releaseBytes(3),
            {f.offer(QStringLiteral("2.zst"), releaseBytes(2), Reply::json(patch, "application/zstd"), patch.size())});
        QVERIFY(manifest.contains("\"patches\""));
        const korvane::expected<QByteArray, QString> signature = signManifest(key("signer.pem"), manifest);
        QVERIFY(signature);
        f.server.route(QStringLiteral("/files.json.sig"), Reply::json(*signature, "text/plain"));

        f.runAfresh();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(readFile(f.workFile(kJar)), releaseBytes(3));
        QCOMPARE(f.server.hits(QStringLiteral("/patches/2.zst")), 1);
        QCOMPARE(f.server.hits(QStringLiteral("/files/lib/plx.jar")), 0);
    }

    // Downloads of later files start while earlier ones are handled; a file that a patch can bring
    // up to date is left to its turn, so its whole copy is never fetched beside the patch.
    void patchableFileIsNotFetchedAhead()
    {
        PatchFixture f;
        const QByteArray v2 = releaseBytes(2, 200 * 1024), v3 = releaseBytes(3);
        QVERIFY(v2.size() != v3.size()); // a size that differs is what sends a file ahead
        const QByteArray patch = patchBetween(v2, v3);
        writeFile(f.workFile(kJar), v2);
        // One download may run ahead. The file after the jar takes it, unless the jar wrongly did:
        // then the file after it waits for the jar's whole copy, and the first file for it.
        f.downloadsAhead = 1;
        const QByteArray first = noiseBytes(7, 64 * 1024);
        const QByteArray after = noiseBytes(8, 64 * 1024);
        f.server.route(QStringLiteral("/files/after.bin"), Reply::json(after, "application/octet-stream"));
        Reply held = Reply::json(first, "application/octet-stream");
        held.ready = [&f] { return f.server.hits(QStringLiteral("/files/after.bin")) > 0; };
        f.server.route(QStringLiteral("/files/first.bin"), held);
        const FileEntry firstEntry{QStringLiteral("first.bin"), first.size(), QString(),
                                   f.url(QStringLiteral("/files/first.bin")), sha(first)};
        const FileEntry afterEntry{QStringLiteral("after.bin"), after.size(), QString(),
                                   f.url(QStringLiteral("/files/after.bin")), sha(after)};
        f.servePatched(kJar, v3,
                       {f.offer(QStringLiteral("2.zst"), v2, Reply::json(patch, "application/zstd"), patch.size())},
                       {firstEntry}, {afterEntry});
        f.runAfresh();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(readFile(f.workFile(kJar)), v3);
        QCOMPARE(readFile(f.workFile(QStringLiteral("first.bin"))), first);
        QCOMPARE(readFile(f.workFile(QStringLiteral("after.bin"))), after);
        QCOMPARE(f.server.hits(QStringLiteral("/patches/2.zst")), 1);
        QCOMPARE(f.server.hits(QStringLiteral("/files/lib/plx.jar")), 0);
    }

    // A run killed while it applied leaves the installed copy, a half-written part and the patch;
    // the next run patches again from the intact installed copy.
    void killedWhileApplying()
    {
        PatchFixture f;
        const QByteArray v2 = releaseBytes(2), v3 = releaseBytes(3);
        const QByteArray patch = patchBetween(v2, v3);
        writeFile(f.workFile(kJar), v2);
        writeFile(f.workFile(kJar + QStringLiteral(".korvane-part")), v3.left(v3.size() / 2));
        writeFile(f.workFile(kJar + QStringLiteral(".korvane-patch")), patch.left(patch.size() / 3));
        f.servePatched(kJar, v3,
                       {f.offer(QStringLiteral("2.zst"), v2, Reply::json(patch, "application/zstd"), patch.size())});
        f.runAfresh();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(readFile(f.workFile(kJar)), v3);
        QCOMPARE(f.server.hits(QStringLiteral("/files/lib/plx.jar")), 0);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    // Another process truncates the installed file while the patch is applied from it: the applier
    // reads a shrunken mapping (SIGBUS), which is an ordinary patch failure, and the whole file comes.
    void installedFileShrinksWhilePatched()
    {
        PatchFixture f;
        // Large enough that applying takes a while; above the size patched with the strongest level.
        constexpr qsizetype kSize = 40 * 1024 * 1024;
        const QByteArray v2 = releaseBytes(2, kSize), v3 = releaseBytes(3, kSize);
        const QByteArray patch = patchBetween(v2, v3);
        QVERIFY(!patch.isEmpty());
        writeFile(f.workFile(kJar), v2);
        f.servePatched(kJar, v3,
                       {f.offer(QStringLiteral("2.zst"), v2, Reply::json(patch, "application/zstd"), patch.size())});

        // The part file appears once the patch is downloaded and its base mapped.
        const QByteArray installed = QFile::encodeName(f.workFile(kJar));
        const QByteArray part = QFile::encodeName(f.workFile(kJar + QStringLiteral(".korvane-part")));
        std::atomic<bool> truncated{false};
        std::atomic<bool> done{false};
        std::thread truncator([&] {
            const QDeadlineTimer deadline(120000);
            while (!done && !deadline.hasExpired()) {
                if (::access(part.constData(), F_OK) == 0) {
                    truncated = ::truncate(installed.constData(), 0) == 0;
                    return;
                }
                ::usleep(100);
            }
        });
        f.runAfresh();
        done = true;
        truncator.join();

        QVERIFY(truncated);
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QVERIFY(readFile(f.workFile(kJar)) == v3);
        QCOMPARE(
            f.patchLines().value(1),
            QStringLiteral("Yama kullanılamadı: plx.jar (eski dosya okunurken değişti); dosyanın tamamı indiriliyor."));
        QCOMPARE(f.server.hits(QStringLiteral("/files/lib/plx.jar")), 1);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void applyBounds_data()
    {
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<qint64>("outSize");
        QTest::addColumn<QString>("reason"); // empty: applies

        const QByteArray sound = patchBetween(releaseBytes(1, 4096), releaseBytes(2, 4096));
        QTest::newRow("sound") << sound << qint64(4096) << QString();
        QTest::newRow("declares more than wanted")
            << sound << qint64(4095) << "yamanın sonucu 4096 bayt, beklenen 4095";
        QTest::newRow("declares less than wanted")
            << sound << qint64(4097) << "yamanın sonucu 4096 bayt, beklenen 4097";
        QTest::newRow("two frames") << sound + sound << qint64(4096) << "yama tek bir zstd çerçevesi değil";
        QTest::newRow("empty") << QByteArray() << qint64(4096) << "bozuk yama";
        QTest::newRow("not zstd") << QByteArray("PK\x03\x04 a zip, not a patch") << qint64(4096) << "bozuk yama";
    }

    // The applier writes exactly the wanted size or fails; the fuzz target drives the same bound.
    void applyBounds()
    {
        QFETCH(QByteArray, patch);
        QFETCH(qint64, outSize);
        QFETCH(QString, reason);
        QByteArray out(outSize + 64, '\x7f');
        const korvane::expected<void, QString> applied = applyPatch(releaseBytes(1, 4096), patch, out.data(), outSize);
        QCOMPARE(out.right(64), QByteArray(64, '\x7f')); // nothing beyond
        if (reason.isEmpty()) {
            QVERIFY2(applied, applied ? "" : qPrintable(applied.error()));
            QCOMPARE(out.left(outSize), releaseBytes(2, 4096));
            return;
        }
        QVERIFY(!applied);
        QVERIFY2(applied.error().startsWith(reason), qPrintable(applied.error()));
    }
};

QTEST_GUILESS_MAIN(TestPatches)
#include "tst_patches.moc"
