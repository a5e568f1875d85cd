// SPDX-License-Identifier: MIT
// What a start costs on the wire: the manifest asked for only when it changed (the kept copy going
// through every check again), compressed, and on the one connection the downloads use.
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "engine/net/http_overrides.h"
#include "engine/net/transfer_pool.h"
#include "engine/release/kept_manifest.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "support/test_files.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Routes on the scripted server for the manifest and for its detached signature.
const QString kManifest = QStringLiteral("/files.json");
const QString kSignature = QStringLiteral("/files.json.sig");

QByteArray signerKey()
{
    // The key directory comes from a build-time macro joined to the file name by string-literal
    // concatenation.
    return readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pem"));
}

/// The bytes `program` (gzip, zstd, brotli) makes of `input`.
QByteArray compressWith(const QString &program, const QByteArray &input)
{
    // The compressor is run with -c so it writes to standard output. An empty result means it did
    // not start within 30 s, did not finish within 120 s or exited non-zero, and callers check for
    // that.
    QProcess process;
    process.start(program, {QStringLiteral("-c")});
    if (!process.waitForStarted(30000))
        return QByteArray();
    process.write(input);
    // Closing the input lets the compressor see the end of its data and finish.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

/// A release as a server publishes it: files, a manifest with ETag and Last-Modified that answers
/// conditional requests, and (signed) its signature likewise.
struct Release
{
    // The manifest bytes as served; the signature stays empty for an unsigned release.
    QByteArray manifest;
    QByteArray signature;
};

Release publish(Fixture &f, const QList<ServedFile> &files, bool signedRelease, qint64 serial,
                const QByteArray &version)
{
    OsFiles entry;
    entry.os = QStringLiteral("linux");
    for (const ServedFile &file : files) {
        // Each file is served under /files/<name> as an octet stream, and its entry records the
        // content's size and digest.
        f.server.route(QStringLiteral("/files/") + file.name, Reply::json(file.content, "application/octet-stream"));
        entry.fileList.append({file.name, file.content.size(), QString(),
                               f.server.url(QStringLiteral("/files/") + file.name), sha(file.content)});
    }
    RootContext document;
    // Only a signed release carries a serial and the built-in app id.
    if (signedRelease) {
        document.serial = serial;
        document.app = UpdateRunConfig::builtInAppId();
    }
    document.osFileList.append(entry);
    Release release{writeManifest(document), QByteArray()};
    Reply manifest = Reply::json(release.manifest);
    // The ETag follows the version, e.g. version "2" gives "manifest-2" in quotes, so a new
    // publish never matches the validator kept from an earlier one.
    manifest.etag = "\"manifest-" + version + '"';
    // The hour is "1" followed by the version's last character: version "1" gives 11:00, version
    // "2" gives 12:00. Later publishes therefore carry a later Last-Modified.
    manifest.lastModified = "Thu, 17 Dec 2026 1" + version.right(1) + ":00:00 GMT";
    // Conditional replies answer matching validators with 304 instead of the body.
    manifest.conditional = true;
    f.server.route(kManifest, manifest);
    if (signedRelease) {
        // Signing is expected to succeed; value() asserts it.
        release.signature = signManifest(signerKey(), release.manifest).value();
        Reply signature = Reply::json(release.signature, "text/plain");
        signature.etag = "\"signature-" + version + '"';
        signature.conditional = true;
        f.server.route(kSignature, signature);
        // Setting the public key on the fixture makes the run check the signature against it.
        f.publicKey = readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pub.pem"));
    }
    return release;
}

/// The signed release of one file (app.bin, serial 1), with the launcher stand-in in place.
Release serveOneFileSigned(Fixture &f)
{
    installLauncherStub(f.work());
    // One file with content "content", signed, serial 1, version "1".
    return publish(f, {{QStringLiteral("app.bin"), QString(), "content"}}, true, 1, "1");
}

Reply withBrokenBody(Reply reply)
{
    // The server drops the connection partway through the body, which the run sees as a network
    // failure.
    reply.mode = Reply::Mode::ResetMidBody;
    return reply;
}

/// Watches a named pipe while a run goes on: should the run open it (and wait there for a writer),
/// a writer lets it go on, reading nothing, and stop() says so. Bounded: 30 s at most.
class PipeWatch
{
public:
    explicit PipeWatch(const QString &pipe)
    {
        // With no path no thread starts, and stop() reports false.
        if (pipe.isEmpty())
            return;
        // The path is encoded once and captured by value, so the thread does not touch the
        // QString.
        m_thread = std::thread([this, path = QFile::encodeName(pipe)] {
            // 3000 tries at 10 ms each bound the watch to about 30 s; stop() ends it sooner.
            for (int i = 0; i < 3000 && !m_done; ++i) {
                // A non-blocking write-only open of a FIFO succeeds only while some reader has it
                // open. Opening as a writer also releases a reader blocked in its own open.
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat info
                {
                };
                // fstat confirms the descriptor is a FIFO, so a regular file that replaced the
                // pipe does not count as a reader.
                const bool reader = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
                // Closing right away gives the reader end of file, so the run reads nothing and
                // goes on.
                if (fd >= 0)
                    ::close(fd);
                if (reader) {
                    m_opened = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~PipeWatch() { stop(); }

    /// Whether the run opened the pipe.
    bool stop()
    {
        // Set before joining so the loop ends at its next check instead of running out its 30 s.
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_opened;
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

QString keptPath(const Fixture &f)
{
    // The kept copy lives in the work folder under this name.
    return f.workFile(QStringLiteral(".korvane-manifest"));
}

bool hasHeader(const QList<QByteArray> &lines, QByteArrayView prefix)
{
    // Lines are lowered before the match, so the prefix must be given in lower case, e.g.
    // "if-none-match: ".
    return std::any_of(lines.cbegin(), lines.cend(),
                       [prefix](const QByteArray &line) { return line.toLower().startsWith(prefix); });
}

QByteArray header(const QList<QByteArray> &lines, QByteArrayView name)
{
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith(name))
            return line.mid(name.size()).trimmed();
    }
    return QByteArray();
}

} // namespace

class TestManifestFetch final : public QObject
{
    Q_OBJECT

private slots:
    // Every test talks TLS to the scripted server, so its certificate must be trusted first.
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    void keptCopyFormat_data()
    {
        QTest::addColumn<int>("damage"); // byte index from the end to flip; -1 cuts the last byte
        QTest::addColumn<bool>("intact");
        QTest::newRow("as written") << 0 << true;
        QTest::newRow("a signature byte changed") << 1 << false;
        QTest::newRow("a manifest byte changed") << 40 << false;
        QTest::newRow("torn: last byte missing") << -1 << false;
    }

    void keptCopyFormat()
    {
        QFETCH(int, damage);
        QFETCH(bool, intact);
        const KeptManifest kept{
            .url = QStringLiteral("https://example.invalid/files.json"),
            .manifest = {.body = QByteArray(100, 'm'),
                         .contentType = QStringLiteral("application/json"),
                         .etag = "W/\"1\"",
                         .lastModified = "Thu, 17 Dec 2026 10:00:00 GMT"},
            .signature = KeptResponse{.body = "c2lnbmF0dXJl\n", .contentType = {}, .etag = "\"2\"", .lastModified = {}},
        };
        QByteArray bytes = serializeKeptManifest(kept);
        // The byte `damage` places from the end has its lowest bit flipped.
        if (damage > 0)
            bytes[bytes.size() - damage] = char(bytes[bytes.size() - damage] ^ 1);
        if (damage < 0)
            bytes.chop(1);
        const std::optional<KeptManifest> parsed = parseKeptManifest(bytes);
        // Any single changed or missing byte must make the whole copy unreadable, never partly
        // parsed.
        QCOMPARE(parsed.has_value(), intact);
        if (!intact)
            return;
        QCOMPARE(parsed->url, kept.url);
        QCOMPARE(parsed->manifest.body, kept.manifest.body);
        QCOMPARE(parsed->manifest.etag, kept.manifest.etag);
        QCOMPARE(parsed->manifest.lastModified, kept.manifest.lastModified);
        QCOMPARE(parsed->manifest.contentType, kept.manifest.contentType);
        // The copy was written with a signature, so the optional is dereferenced.
        QCOMPARE(parsed->signature->body, kept.signature->body);
        QCOMPARE(parsed->signature->etag, kept.signature->etag);
    }

    void unchangedManifestIsNotDownloadedAgain_data()
    {
        QTest::addColumn<bool>("signedRelease");
        QTest::addColumn<bool>("withEtag"); // otherwise only Last-Modified vouches
        QTest::newRow("signed, ETag") << true << true;
        QTest::newRow("unsigned, ETag") << false << true;
        QTest::newRow("unsigned, Last-Modified only") << false << false;
    }

    void unchangedManifestIsNotDownloadedAgain()
    {
        QFETCH(bool, signedRelease);
        QFETCH(bool, withEtag);
        Fixture f;
        installLauncherStub(f.work());
        publish(f, {{QStringLiteral("app.bin"), QString(), "content"}}, signedRelease, 1, "1");
        if (!withEtag) {
            // A host that sends only Last-Modified.
            OsFiles entry;
            entry.os = QStringLiteral("linux");
            entry.fileList.append({QStringLiteral("app.bin"), 7, QString(),
                                   f.server.url(QStringLiteral("/files/app.bin")), sha("content")});
            RootContext document;
            document.osFileList.append(entry);
            Reply manifest = Reply::json(writeManifest(document));
            manifest.lastModified = "Thu, 17 Dec 2026 10:00:00 GMT";
            manifest.conditional = true;
            f.server.route(kManifest, manifest);
        }
        // The first run downloads everything and must leave a kept copy behind.
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QVERIFY(QFile::exists(keptPath(f)));
        // Bytes of body sent so far for manifest and signature together.
        const qint64 firstBytes = f.server.bodyBytes(kManifest) + f.server.bodyBytes(kSignature);

        f.startOver();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        // Exactly one 304 for the manifest; the signature is asked for, and answered 304, only
        // when the release is signed.
        QCOMPARE(f.server.statusCount(kManifest, 304), 1);
        QCOMPARE(f.server.statusCount(kSignature, 304), signedRelease ? 1 : 0);
        // No further body bytes: the second run used the kept copy for both.
        QCOMPARE(f.server.bodyBytes(kManifest) + f.server.bodyBytes(kSignature), firstBytes);
        const QList<QByteArray> asked = f.server.lastRequestHeaders(kManifest);
        // If-None-Match is sent only when an ETag was kept, while If-Modified-Since is expected in
        // every row.
        QCOMPARE(hasHeader(asked, "if-none-match: "), withEtag);
        QVERIFY(hasHeader(asked, "if-modified-since: "));
        // A fixed log line records that the kept copy was used.
        QVERIFY(f.logMessages().contains(QStringLiteral("Yapılandırma değişmemiş, saklanan kopya kullanılıyor.")));
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("content"));
    }

    void changedManifestIsDownloaded()
    {
        Fixture f;
        installLauncherStub(f.work());
        publish(f, {{QStringLiteral("app.bin"), QString(), "first"}}, true, 1, "1");
        f.run();
        QCOMPARE(f.exitCode, 0);

        // Publishing again replaces the routes with new content, serial 2 and ETag "manifest-2".
        const Release second = publish(f, {{QStringLiteral("app.bin"), QString(), "second"}}, true, 2, "2");
        f.startOver();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        // The kept ETag no longer matches, so no 304 is sent and the new body is downloaded.
        QCOMPARE(f.server.statusCount(kManifest, 304), 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("second"));
        const std::optional<KeptManifest> kept = parseKeptManifest(readFile(keptPath(f)));
        QVERIFY(kept);
        QCOMPARE(kept->manifest.body, second.manifest);
        QCOMPARE(kept->signature->body, second.signature);
        // The kept copy now carries the second release's validators.
        QCOMPARE(kept->manifest.etag, QByteArray("\"manifest-2\""));

        // The next start finds the second release current.
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        // The third run sends the second release's ETag and gets a 304.
        QCOMPARE(f.server.statusCount(kManifest, 304), 1);
    }

    void keptCopyThatFailsACheckIsDropped_data()
    {
        QTest::addColumn<bool>("signedRelease");
        QTest::addColumn<QByteArray>("damage");
        QTest::newRow("a byte changed on disk") << true << QByteArray("flip");
        QTest::newRow("rewritten whole, signature no longer matches") << true << QByteArray("rewrite");
        QTest::newRow("rewritten whole, unsigned, undecodable") << false << QByteArray("undecodable");
        QTest::newRow("removed between the request and the 304") << true << QByteArray("missing-later");
    }

    void keptCopyThatFailsACheckIsDropped()
    {
        QFETCH(bool, signedRelease);
        QFETCH(QByteArray, damage);
        Fixture f;
        installLauncherStub(f.work());
        const Release release = publish(f, {{QStringLiteral("app.bin"), QString(), "content"}}, signedRelease, 1, "1");
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString path = keptPath(f);
        QByteArray bytes = readFile(path);
        std::optional<KeptManifest> kept = parseKeptManifest(bytes);
        QVERIFY(kept);
        if (damage == "flip") {
            // Changes the first "app.bin" in the stored bytes, which turns one byte of the kept
            // copy's text.
            const qsizetype at = bytes.indexOf("app.bin");
            bytes[at] = 'x'; // a name the server never listed
            writeFile(path, bytes);
        } else if (damage == "rewrite" || damage == "undecodable") {
            // Sizes and digests recorded anew, as one who rewrites the file would.
            kept->manifest.body = damage == "rewrite" ? QByteArray(release.manifest).replace("app.bin", "evil.bin")
                                                      : QByteArray("{\"osFileList\": [");
            writeFile(path, serializeKeptManifest(*kept));
        } else {
            // The server's 304 arrives after the copy is gone: the head was read, the bodies are not.
            Reply manifest = Reply::json(release.manifest);
            manifest.etag = "\"manifest-1\"";
            manifest.conditional = true;
            // Before the 304 is sent, the kept copy is deleted, so the run must refetch after
            // already getting a head that says nothing changed.
            manifest.ready = [path] { return !QFile::exists(path) || QFile::remove(path); };
            f.server.route(kManifest, manifest);
        }

        f.startOver();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        // The rewritten manifest's file is never installed.
        QVERIFY(!QFile::exists(f.workFile(QStringLiteral("evil.bin"))));
        const QStringList dropped = f.logMessages().filter(QStringLiteral("Saklanan yapılandırma kullanılamadı"));
        // The drop is logged exactly once, whichever check failed.
        QCOMPARE(dropped.size(), 1);
        // Asked conditionally, then whole without a condition.
        const QList<QList<QByteArray>> requests = f.server.requestHeaders(kManifest);
        // Three manifest requests: the first run's, the second run's conditional one and its
        // unconditional retry.
        QCOMPARE(requests.size(), 3);
        QVERIFY(hasHeader(requests.at(1), "if-none-match: "));
        QVERIFY(!hasHeader(requests.at(2), "if-none-match: "));
        QVERIFY(!hasHeader(requests.at(2), "if-modified-since: "));
        const std::optional<KeptManifest> again = parseKeptManifest(readFile(path));
        QVERIFY(again);
        // After the retry the kept copy again holds the served manifest.
        QCOMPARE(again->manifest.body, release.manifest);
    }

    void keptCopyThatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a named pipe") << QStringLiteral("fifo");
        QTest::newRow("a link to a named pipe") << QStringLiteral("link to fifo");
        QTest::newRow("a link to an intact copy outside") << QStringLiteral("link to copy");
    }

    void keptCopyThatIsNoRegularFile()
    {
        // What stands in the kept copy's place is not the updater's own file: never read through,
        // never waited on (opening a pipe blocks until someone writes), replaced by the next save.
        QFETCH(QString, planted);
        Fixture f;
        const Release release = serveOneFileSigned(f);
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString path = keptPath(f);
        const QString outside = f.root.path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(outside));
        // For "fifo" the pipe takes the kept copy's own place; otherwise it is made outside, for a
        // link to point at.
        const QString pipe = planted == u"fifo" ? path : outside + QStringLiteral("/pipe");
        const QString copy = outside + QStringLiteral("/copy");
        // Moving the intact copy outside frees the kept path for what is planted.
        QVERIFY(QFile::rename(path, copy));
        if (planted == u"link to copy")
            QVERIFY(QFile::link(copy, path));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        if (planted == u"link to fifo")
            QVERIFY(QFile::link(pipe, path));

        // Nothing to watch when the link points to a regular file.
        PipeWatch watch(planted == u"link to copy" ? QString() : pipe);
        f.startOver();
        f.run();
        // The run never opened the pipe, neither directly nor through the link.
        QVERIFY(!watch.stop());
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        // Asked whole, without a condition: nothing in that place counts as a kept copy.
        const QList<QList<QByteArray>> requests = f.server.requestHeaders(kManifest);
        // The second run's request carries no validator, so the planted thing was not taken as a
        // kept copy.
        QCOMPARE(requests.size(), 2);
        QVERIFY(!hasHeader(requests.at(1), "if-none-match: "));
        const QFileInfo kept(path);
        // The next save left a regular file, not a link.
        QVERIFY(kept.isFile() && !kept.isSymLink());
        QCOMPARE(parseKeptManifest(readFile(path))->manifest.body, release.manifest);
        if (planted == u"link to copy")
            QCOMPARE(parseKeptManifest(readFile(copy))->manifest.body, release.manifest);
    }

    void ownRecordThatIsANamedPipe_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("offline"); // the server cannot be reached: the installed release is checked
        QTest::newRow("serial floor") << QStringLiteral(".korvane-serial") << false;
        QTest::newRow("trust root") << QStringLiteral(".korvane-root.json") << false;
        QTest::newRow("refused release") << QStringLiteral(".korvane-refused") << false;
        QTest::newRow("installed record, offline") << QStringLiteral(".korvane-installed.json") << true;
    }

    void ownRecordThatIsANamedPipe()
    {
        // As for the kept copy: a pipe in a record's place is never waited on.
        QFETCH(QString, record);
        QFETCH(bool, offline);
        Fixture f;
        serveOneFileSigned(f);
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString path = f.workFile(record);
        QFile::remove(path);
        // The record file is replaced by a named pipe of the same name.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (offline)
            f.server.route(kManifest, withBrokenBody(Reply::json(QByteArray(4096, ' '))));
        PipeWatch watch(path);
        f.startOver();
        f.run();
        QVERIFY(!watch.stop());
        if (offline) {
            // Without its record nothing vouches for the installation: the network's failure stands.
            QCOMPARE(f.view->dialogs.size(), 1);
            // The dialog carries the network error's type prefix.
            QVERIFY(f.view->dialogs.first().startsWith(QStringLiteral("HttpException: ")));
            return;
        }
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
    }

    void keptCopyOutlivesAServerThatBreaksOff_data()
    {
        QTest::addColumn<bool>("closed"); // the window is closed while the root is asked for
        QTest::newRow("the connection breaks") << false;
        QTest::newRow("the window is closed") << true;
    }

    void keptCopyOutlivesAServerThatBreaksOff()
    {
        QFETCH(bool, closed);
        // The connection breaks while the kept copy's checks ask for more (the next root): that is
        // the network, not the copy failing a check. The run starts what is installed, and the copy
        // still saves the next start the download.
        Fixture f;
        const Release release = serveOneFileSigned(f);
        f.run();
        QCOMPARE(f.exitCode, 0);
        f.startOver();
        // The next root, asked for while the kept copy is checked, breaks partway through its
        // body.
        Reply root = withBrokenBody(Reply::json(QByteArray(4096, ' '), "application/json"));
        if (closed) {
            // Asked for, then no answer: the window closes meanwhile.
            root.mode = Reply::Mode::Normal;
            root.ready = [cancel = f.cancel] {
                cancel->store(true);
                return false;
            };
        }
        f.server.route(QStringLiteral("/root/2.json"), root);
        f.run();
        const QStringList messages = f.logMessages();
        // Neither case may be logged as the kept copy failing a check.
        QVERIFY(messages.filter(QStringLiteral("Saklanan yapılandırma kullanılamadı")).isEmpty());
        if (!closed) {
            QCOMPARE(f.view->dialogs, QStringList());
            QCOMPARE(f.exitCode, 0);
            // The broken connection is logged once as an unreachable server, and the installed
            // files start.
            QVERIFY(messages.filter(QStringLiteral("Sunucuya ulaşılamadı: ")).size() == 1);
        }
        // Exactly two manifest requests: no unconditional retry followed.
        QCOMPARE(f.server.requestHeaders(kManifest).size(), 2);
        const std::optional<KeptManifest> kept = parseKeptManifest(readFile(keptPath(f)));
        QVERIFY(kept);
        // The kept copy is left as it was, ready for the next start.
        QCOMPARE(kept->manifest.body, release.manifest);
    }

    void notModifiedWithoutAKeptCopy()
    {
        // A 304 nobody asked for has nothing to stand for.
        Fixture f;
        installLauncherStub(f.work());
        Reply notModified;
        // A bare 304 with no body and no validators, sent although nothing was kept.
        notModified.status = 304;
        f.server.route(kManifest, notModified);
        f.run();
        // The run stops with this dialog.
        QCOMPARE(f.view->dialogs,
                 QStringList{QStringLiteral("Exception: Sunucu yapılandırma için 304 yanıtı döndürdü.")});
        QVERIFY(!hasHeader(f.server.lastRequestHeaders(kManifest), "if-none-match: "));
        QVERIFY(!hasHeader(f.server.lastRequestHeaders(kManifest), "if-modified-since: "));
        // No validators were sent, and nothing was kept from the 304.
        QVERIFY(!QFile::exists(keptPath(f)));
    }

    void compressedManifest_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("encoding");
        QTest::newRow("gzip") << QStringLiteral("gzip") << QByteArray("gzip");
        QTest::newRow("zstd") << QStringLiteral("zstd") << QByteArray("zstd");
        QTest::newRow("brotli") << QStringLiteral("brotli") << QByteArray("br");
    }

    void compressedManifest()
    {
        // The signature is over the decoded bytes; only the manifest is asked for compressed.
        QFETCH(QString, program);
        QFETCH(QByteArray, encoding);
        Fixture f;
        installLauncherStub(f.work());
        QList<ServedFile> files;
        // Forty entries make the manifest repetitive enough that compression leaves under a third
        // of its size.
        for (int i = 0; i < 40; ++i)
            files.append({QStringLiteral("file-%1.bin").arg(i), QString(), QByteArray::number(i)});
        const Release release = publish(f, files, true, 1, "1");
        Reply manifest = Reply::json(release.manifest);
        manifest.etag = "W/\"compressed\"";
        // The server declares this encoding and sends the encoded bytes instead of the plain body.
        manifest.encoding = encoding;
        manifest.encodedBody = compressWith(program, release.manifest);
        QVERIFY(!manifest.encodedBody.isEmpty());
        QVERIFY(manifest.encodedBody.size() < release.manifest.size() / 3);
        f.server.route(kManifest, manifest);
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        // The wire carried only the compressed bytes.
        QCOMPARE(f.server.bodyBytes(kManifest), manifest.encodedBody.size());
        // The manifest request lists this encoding in Accept-Encoding.
        QVERIFY(header(f.server.lastRequestHeaders(kManifest), "accept-encoding:").contains(encoding));
        QVERIFY(!hasHeader(f.server.lastRequestHeaders(kSignature), "accept-encoding:"));
        // Neither the signature nor a file is asked for compressed.
        QVERIFY(!hasHeader(f.server.lastRequestHeaders(QStringLiteral("/files/file-0.bin")), "accept-encoding:"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("file-39.bin"))), QByteArray("39"));
        // What is kept is what was signed: the decoded bytes.
        const std::optional<KeptManifest> kept = parseKeptManifest(readFile(keptPath(f)));
        QVERIFY(kept);
        QCOMPARE(kept->manifest.body, release.manifest);
    }

    void compressedManifestCutShort_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("cut"); // bytes missing from the encoded body's end; 0: whole
        QTest::newRow("gzip, whole") << QStringLiteral("gzip") << QByteArray("gzip") << 0;
        QTest::newRow("gzip, without its trailer") << QStringLiteral("gzip") << QByteArray("gzip") << 4;
        QTest::newRow("gzip, half") << QStringLiteral("gzip") << QByteArray("gzip") << -2;
        QTest::newRow("zstd, last byte missing") << QStringLiteral("zstd") << QByteArray("zstd") << 1;
        QTest::newRow("zstd, half") << QStringLiteral("zstd") << QByteArray("zstd") << -2;
        QTest::newRow("brotli, last byte missing") << QStringLiteral("brotli") << QByteArray("br") << 1;
        QTest::newRow("brotli, half") << QStringLiteral("brotli") << QByteArray("br") << -2;
    }

    void compressedManifestCutShort()
    {
        // A body without a declared length ends where the connection closes: only the encoding
        // can tell it was cut short. That is the network failing, not a manifest that changed.
        QFETCH(QString, program);
        QFETCH(QByteArray, encoding);
        QFETCH(int, cut);
        Fixture f;
        installLauncherStub(f.work());
        const Release first = publish(f, {{QStringLiteral("app.bin"), QString(), "first"}}, true, 1, "1");
        f.run();
        QCOMPARE(f.exitCode, 0);

        QList<ServedFile> files{{QStringLiteral("app.bin"), QString(), "second"}};
        // Two hundred extra entries make the encoded body large enough (over 64 bytes) for cuts at
        // its end or in its middle.
        for (int i = 0; i < 200; ++i)
            files.append({QStringLiteral("file-%1.bin").arg(i), QString(), QByteArray::number(i)});
        const Release second = publish(f, files, true, 2, "2");
        Reply manifest = Reply::json(second.manifest);
        manifest.etag = "\"manifest-2\"";
        manifest.encoding = encoding;
        const QByteArray encoded = compressWith(program, second.manifest);
        QVERIFY(encoded.size() > 64);
        // A positive cut drops bytes from the end, and -2 keeps half. For a 1000-byte body, cut 4
        // keeps 996 and cut -2 keeps 500.
        manifest.encodedBody = encoded.left(cut < 0 ? encoded.size() / -cut : encoded.size() - cut);
        // No Content-Length is sent, so the body ends only when the connection closes.
        manifest.mode = Reply::Mode::NoLength;
        f.server.route(kManifest, manifest);
        f.startOver();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        const std::optional<KeptManifest> kept = parseKeptManifest(readFile(keptPath(f)));
        QVERIFY(kept);
        if (cut == 0) {
            // The whole body decodes, so the second release is installed and kept.
            QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("second"));
            QCOMPARE(kept->manifest.body, second.manifest);
            return;
        }
        const QStringList unreachable = f.logMessages().filter(QStringLiteral("Sunucuya ulaşılamadı: "));
        // Exactly one unreachable-server log line, and it names the manifest URL.
        QCOMPARE(unreachable.size(), 1);
        QVERIFY2(unreachable.first().contains(f.server.url(kManifest)), qPrintable(unreachable.first()));
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("first"));
        // The first release stays installed and kept.
        QCOMPARE(kept->manifest.body, first.manifest);
        // A cut body is not logged as a kept copy that failed its checks.
        QVERIFY(f.logMessages().filter(QStringLiteral("Saklanan yapılandırma kullanılamadı")).isEmpty());
    }

    void capCountsDecodedBytes_data()
    {
        QTest::addColumn<qint64>("slack"); // the cap minus the decoded size
        QTest::addColumn<bool>("accepted");
        QTest::newRow("decoded exactly at the cap") << qint64(0) << true;
        QTest::newRow("decoded one byte beyond") << qint64(-1) << false;
    }

    void capCountsDecodedBytes()
    {
        QFETCH(qint64, slack);
        QFETCH(bool, accepted);
        Fixture f;
        installLauncherStub(f.work());
        // Unsigned, so no signature route is involved.
        const Release release = publish(f, {{QStringLiteral("app.bin"), QString(), "content"}}, false, 0, "1");
        Reply manifest = Reply::json(release.manifest);
        manifest.encoding = "gzip";
        manifest.encodedBody = compressWith(QStringLiteral("gzip"), release.manifest);
        f.server.route(kManifest, manifest);
        // The cap is set against the decoded size. For a 300-byte manifest, a cap of 300 passes
        // and 299 is refused, although the gzip body on the wire is smaller.
        f.manifestMaxBytes = release.manifest.size() + slack;
        f.run();
        // A refused manifest ends the run with exit code -1.
        QCOMPARE(f.exitCode, accepted ? 0 : -1);
        if (!accepted)
            QCOMPARE(f.view->dialogs,
                     QStringList{QStringLiteral("Exception: Yapılandırma dosyası çok büyük (en fazla "
                                                "%1 bayt): %2")
                                     .arg(f.manifestMaxBytes)
                                     .arg(f.server.url(kManifest))});
    }

    void decodingBombStopsAtTheCap_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("encoding");
        QTest::newRow("gzip") << QStringLiteral("gzip") << QByteArray("gzip");
        QTest::newRow("zstd") << QStringLiteral("zstd") << QByteArray("zstd");
        QTest::newRow("brotli") << QStringLiteral("brotli") << QByteArray("br");
    }

    void decodingBombStopsAtTheCap()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, encoding);
        Fixture f;
        // A 1 MiB cap (1048576 bytes, the number shown in the dialog below).
        f.manifestMaxBytes = 1024 * 1024;
        Reply bomb = Reply::json(QByteArray());
        bomb.encoding = encoding;
        // 256 MiB of white space: a few hundred kilobytes compressed, far beyond the cap decoded.
        bomb.encodedBody = compressWith(program, QByteArray(256 * 1024 * 1024, ' '));
        QVERIFY(!bomb.encodedBody.isEmpty());
        // The encoded body fits under the cap, so only counting decoded bytes can stop it.
        QVERIFY(bomb.encodedBody.size() < f.manifestMaxBytes);
        f.server.route(kManifest, bomb);
        f.run();
        QCOMPARE(f.view->dialogs,
                 QStringList{QStringLiteral("Exception: Yapılandırma dosyası çok büyük (en fazla "
                                            "1048576 bayt): ")
                             + f.server.url(kManifest)});
    }

    void transferAtItsTurnIsNotQueuedBehindOnesAhead()
    {
        // Two connections, both busy with slow transfers, one more ahead queued: the transfer the
        // run waits for takes the first connection that frees, before the one ahead.
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        bool firstReleased = false;
        bool secondReleased = false;
        Reply first = Reply::json("first", "application/octet-stream");
        // Each slow transfer is held back until its flag is set.
        first.ready = [&firstReleased] { return firstReleased; };
        server.route(QStringLiteral("/first"), first);
        Reply second = Reply::json("second", "application/octet-stream");
        second.ready = [&secondReleased] { return secondReleased; };
        server.route(QStringLiteral("/second"), second);
        server.route(QStringLiteral("/ahead"), Reply::json("ahead", "application/octet-stream"));
        server.route(QStringLiteral("/turn"), Reply::json("turn", "application/octet-stream"));
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr,
                          TransferPool::Limits{.transfers = 2, .connections = 2});
        const auto download = [&](const QString &name, bool atTurn) {
            PooledDownload request;
            request.url = server.url(u'/' + name);
            request.filePath = dir.filePath(name);
            // Each body equals its route's name, so the name's length is the expected size:
            // "first" is 5 bytes.
            request.expectedSize = name.size();
            request.atTurn = atTurn;
            return pool.start(std::move(request));
        };
        QList<TransferPool::Ticket> tickets{download(QStringLiteral("first"), false),
                                            download(QStringLiteral("second"), false)};
        // Both connections are now busy with held transfers.
        QTRY_VERIFY_WITH_TIMEOUT(
            server.hits(QStringLiteral("/first")) == 1 && server.hits(QStringLiteral("/second")) == 1, 20000);
        // "ahead" is queued behind the busy ones, before the turn is asked for.
        tickets.append(download(QStringLiteral("ahead"), false));
        // take() on a ticket started at its turn waits for that download's result.
        QFuture<DownloadOutcome> turn = pool.take(download(QStringLiteral("turn"), true));
        // Releasing only the first frees exactly one connection.
        firstReleased = true;
        QTRY_VERIFY_WITH_TIMEOUT(turn.isFinished(), 20000);
        QVERIFY(turn.result().has_value());
        // The freed connection went to the turn; "ahead" was not even requested yet.
        QCOMPARE(server.hits(QStringLiteral("/ahead")), 0);
        // Releasing the second lets the remaining transfers run.
        secondReleased = true;
        // Every other ticket is taken too, so all downloads finish before the count.
        for (const TransferPool::Ticket ticket : std::as_const(tickets)) {
            QFuture<DownloadOutcome> done = pool.take(ticket);
            QTRY_VERIFY_WITH_TIMEOUT(done.isFinished(), 20000);
            QVERIFY(done.result().has_value());
        }
        // No request waited for a connection of its own: the turn had to wait for the first to free.
        QCOMPARE(server.connections(), 2);
        // The pool is shut down before the server and folder go out of scope.
        pool.shutdown();
    }

    void oneConnectionForTheWholeRun_data()
    {
        QTest::addColumn<bool>("current"); // the second start finds every file current
        QTest::newRow("first install") << false;
        QTest::newRow("nothing new") << true;
    }

    void oneConnectionForTheWholeRun()
    {
        // Manifest, signature and the file share one TLS connection (before, each had its own).
        QFETCH(bool, current);
        Fixture f;
        serveOneFileSigned(f);
        // In "nothing new" a first run installs everything, so the measured run finds every file
        // current.
        if (current) {
            f.run();
            QCOMPARE(f.exitCode, 0);
            f.startOver();
        }
        // Connections opened before the measured run, so only its own are counted.
        const int before = f.server.connections();
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(f.server.connections() - before, 1);
        // app.bin is fetched once in all: a run that finds it current does not download it again.
        QCOMPARE(f.server.hits(QStringLiteral("/files/app.bin")), 1);
    }
};

// Runs the tests without a GUI application. The moc output is included because Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(TestManifestFetch)
#include "tst_manifest_fetch.moc"
