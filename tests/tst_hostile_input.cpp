// SPDX-License-Identifier: MIT
// Hostile input to the update run: server answers, manifests, paths and links, signatures and
// archives. Each ends in one clear failure, or is handled safely, and leaves nothing changed that
// it must not change.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "support/fault_runner.h"
#include "support/scripted_https_server.h"
#include "support/test_files.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"
#include "support/work_snapshot.h"
#include "support/zip_writer.h"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

// Puts the update run through crafted server replies, manifests, file names, links, signatures and
// archives, and checks both how it fails and what it leaves behind. The *_data slots build rows
// with faultColumns and faultRow: a name, a Setup that shapes a Fixture's scripted HTTPS server
// and work directory, and the expected failure text, in which {work}, {url} and {manifest} are
// filled in per fixture and oursAround puts a pattern for other libraries' words between a fixed
// prefix and suffix. Each matching slot hands its rows to runFaultRow with a FaultScene. The
// remaining slots build a Fixture by hand, plant files, pipes or links, call run, sometimes
// startOver and run again, and compare exit code, dialogs, log lines and file contents.
class TestHostileInput final : public QObject
{
    Q_OBJECT

private slots:
    // A false return fails initTestCase, and Qt then runs none of the slots below.
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    // Rows where the run stops while fetching or reading the manifest, before any file is
    // downloaded.
    void manifestFaults_data()
    {
        faultColumns();
        // A 404 and a 500 with an HTML body both fail on the status, which appears in the text, so
        // the body is never taken for JSON.
        faultRow("manifest 404", manifestReply("<html>error</html>", "text/html", 404),
                 "Exception: Sunucu yapılandırma için 404 yanıtı döndürdü.");
        faultRow("manifest 500", manifestReply("<html>error</html>", "text/html", 500),
                 "Exception: Sunucu yapılandırma için 500 yanıtı döndürdü.");
        faultRow(
            "more than five redirects",
            [](Fixture &f) {
                // /files.json goes to /r1 and each /rN to /r(N+1) for N from 1 to 6, so reaching
                // /r7 takes seven hops, more than the five the next row shows are followed; only
                // the prefix and the starting URI are pinned.
                f.server.route(QStringLiteral("/files.json"), Reply::redirect(QStringLiteral("/r1")));
                for (int i = 1; i <= 6; ++i)
                    f.server.route(QStringLiteral("/r%1").arg(i), Reply::redirect(QStringLiteral("/r%1").arg(i + 1)));
            },
            oursAround(QStringLiteral("HttpException: "), QStringLiteral(".+"),
                       QStringLiteral(", uri = {url}/files.json")));
        faultRow(
            "five redirects are followed",
            [](Fixture &f) {
                // Five hops: /files.json to /r1 with 301, then /r1 to /r5 with 307 and absolute
                // URLs, so both Location forms count. /r5 serves a valid manifest with no files,
                // so the run gets as far as the missing launcher, which shows all five were
                // followed.
                f.server.route(QStringLiteral("/files.json"), Reply::redirect(QStringLiteral("/r1"), 301));
                for (int i = 1; i <= 4; ++i)
                    f.server.route(QStringLiteral("/r%1").arg(i),
                                   Reply::redirect(f.server.url(QStringLiteral("/r%1").arg(i + 1)), 307));
                f.server.route(QStringLiteral("/r5"),
                               Reply::json("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[]}]}"));
            },
            "Exception: Çalıştırılabilir dosya bulunamadı: {work}/java-17-openjdk-amd64/bin/java");
        faultRow("invalid json", manifestReply("{not json"),
                 oursAround(QStringLiteral("FormatException: "), QStringLiteral(".+")));
        // Valid JSON with an array at the top: the message names the type it found.
        faultRow("top level not an object", manifestReply("[1, 2]"),
                 "Manifest: the top-level value must be an object, found array");
        faultRow(
            "wrong type",
            [](Fixture &f) {
                // entryFields builds a valid entry, and the replace turns the number 20 into the
                // string "20", so the error names the path osFileList[0].fileList[0].fileSize.
                f.server.route(QStringLiteral("/files.json"),
                               Reply::json("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[{"
                                           + entryFields(f, QStringLiteral("app.bin"), QString(), 20, QString())
                                                 .replace("\"fileSize\":20", "\"fileSize\":\"20\"")
                                           + "}]}]}"));
            },
            "Manifest: \"osFileList[0].fileList[0].fileSize\" must be an integer, found string");
        // The byte 0xFF never occurs in UTF-8, so decoding fails whatever the rest of the body
        // holds.
        faultRow("invalid utf-8", manifestReply("{\"osFileList\":[],\"x\":\"\xff\"}"),
                 "FormatException: Invalid UTF-8 byte in the response");
        // Under charset us-ascii a byte above 127 fails: 0xE9 is 233. Counting from the opening
        // brace at 0, the a of "ab" is at 22 and the high byte at 24, as the text reports.
        faultRow("ascii charset with a high byte",
                 manifestReply("{\"osFileList\":[],\"x\":\"ab\xe9\"}", "application/json; charset=us-ascii"),
                 "FormatException: Invalid value in input: 233 (at offset 24)");
        // An empty list, and a list holding only "macos" and "Linux", fail alike for the label
        // linux, so the label must match with its case.
        faultRow("empty osFileList", manifestReply("{\"osFileList\":[]}"),
                 "Exception: linux için yapılandırma bulunamadı.");
        faultRow(
            "no entry for the label",
            manifestReply("{\"osFileList\":[{\"os\":\"macos\",\"fileList\":[]},{\"os\":\"Linux\",\"fileList\":[]}]}"),
            "Exception: linux için yapılandırma bulunamadı.");
        // manifestWith takes name, folder, size, digest; the text quotes folder then name. An
        // absolute name, a folder starting with a backslash, a folder climbing out with lib/../..
        // and a dot-dot name with a backslash are all refused before any download.
        faultRow("absolute name", manifestWith(QStringLiteral("/etc/app.bin"), QString(), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\" / \"/etc/app.bin\"");
        faultRow("absolute path with backslash",
                 manifestWith(QStringLiteral("app.bin"), QStringLiteral("\\srv"), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\\srv\" / \"app.bin\"");
        faultRow("dot-dot path", manifestWith(QStringLiteral("app.bin"), QStringLiteral("lib/../.."), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"lib/../..\" / \"app.bin\"");
        faultRow("dot-dot name with backslash", manifestWith(QStringLiteral("..\\app.bin"), QString(), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\" / \"..\\app.bin\"");
        // Either would name the work directory itself: its part file would land beside it.
        faultRow("name \".\"", manifestWith(QStringLiteral("."), QString(), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\" / \".\"");
        // An empty name and lib/. resolve to a folder rather than a file, like "." above, and meet
        // the same refusal.
        faultRow("empty name", manifestWith(QString(), QString(), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\" / \"\"");
        faultRow("name ending in a folder", manifestWith(QStringLiteral("lib/."), QString(), 20, sha(kFresh)),
                 "Exception: Geçersiz dosya yolu: \"\" / \"lib/.\"");
        faultRow("plain http without digest",
                 manifestWith(QStringLiteral("app.bin"), QString(), 20, QString(),
                              QStringLiteral("http://127.0.0.1:1/app.bin")),
                 "Exception: app.bin için SHA-256 özeti olmadan güvenli olmayan adres kullanılamaz: "
                 "http://127.0.0.1:1/app.bin");
    }

    // All manifestFaults rows run in FaultScene::Installed.
    void manifestFaults() { runFaultRow(FaultScene::Installed); }

    // Rows where the manifest is read and app.bin fails while being fetched, written or checked;
    // kFresh, the default body, is 20 bytes, as the received count of 20 in several texts shows.
    void downloadFaults_data()
    {
        faultColumns();
        const QString appBin = QStringLiteral("/files/app.bin");
        // fresh is reused below for the row without a Content-Length.
        const Reply fresh = Reply::json(kFresh, "application/octet-stream");
        faultRow(
            "download stalls before its head",
            [appBin](Fixture &f) {
                // app.bin never sends its status line, so only the head timeout ends the wait; the
                // text names the file, not its URL.
                f.server.route(appBin, withMode(Reply(), Reply::Mode::StallBeforeHead));
                // Long enough for the manifest's own head on a loaded machine.
                f.headTimeout = 5s;
            },
            "Exception: Bağlantı zaman aşımına uğradı: app.bin", true);
        // A 4 MiB body, long enough to be cut off partway, paired with a manifest of matching size
        // and no digest, so the reset alone is what fails.
        faultRow("connection reset mid-body",
                 both(routed(appBin,
                             withMode(Reply::json(QByteArray(4 * 1024 * 1024, 'r'), "application/octet-stream"),
                                      Reply::Mode::ResetMidBody)),
                      manifestWith(QStringLiteral("app.bin"), QString(), 4 * 1024 * 1024, QString())),
                 oursAround(QStringLiteral("HttpException: "), QStringLiteral(".+"),
                            QStringLiteral(", uri = {url}/files/app.bin")),
                 true);
        // fileSize 25 and then 15 against 20 bytes served: a short body and a long one both end in
        // a size mismatch naming expected and received counts.
        faultRow("body shorter than fileSize", manifestWith(QStringLiteral("app.bin"), QString(), 25, sha(kFresh)),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 25, Alınan: 20");
        faultRow("body longer than fileSize", manifestWith(QStringLiteral("app.bin"), QString(), 15, sha(kFresh)),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 15, Alınan: 20");
        // No Content-Length, a manifest saying 10 and a 20-byte body: the text gives the received
        // count as a lower bound, at least 20.
        faultRow("no content-length",
                 both(routed(appBin, withMode(fresh, Reply::Mode::NoLength)),
                      manifestWith(QStringLiteral("app.bin"), QString(), 10, QString())),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 10, Alınan: en az 20", false, [](Fixture &f) {
                     // Without a declared length the divisor is fileSize, and the quotient may pass 1.0.
                     const QList<double> values = f.view->fileProgress;
                     QVERIFY(!values.isEmpty());
                     // fileProgress holds fractions; with no declared length the last step is 20
                     // bytes over fileSize 10, so 20 / 10 = 2.0 is the largest value.
                     QCOMPARE(*std::max_element(values.cbegin(), values.cend()), 2.0);
                 });
        // An empty body against the default fileSize of 20 reports 0 received.
        faultRow("content-length 0", routed(appBin, Reply::json(QByteArray(), "application/octet-stream")),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 20, Alınan: 0");
        // The 404 page is 21 bytes: <html> 6, missing 7, </html> 7 and a newline. The text reports
        // the size check against 20, not the status.
        Reply errorPage = Reply::json("<html>missing</html>\n", "text/html");
        errorPage.status = 404;
        faultRow("error page body", routed(appBin, errorPage),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 20, Alınan: 21");
        // The percent signs in a%2b%3.bin come back verbatim in the text.
        faultRow("name with percent signs", manifestWith(QStringLiteral("a%2b%3.bin"), QString(), 25, sha(kFresh)),
                 "Exception: a%2b%3.bin boyut uyuşmazlığı. Beklenen: 25, Alınan: 20");
        // The size matches but the digest does not; the text gives the listed digest first and the
        // digest of kFresh second.
        faultRow("wrong digest", manifestWith(QStringLiteral("app.bin"), QString(), 20, sha("something else entirely")),
                 QStringLiteral("Exception: app.bin SHA-256 uyuşmazlığı. Beklenen: %1, Alınan: %2")
                     .arg(sha("something else entirely"), sha(kFresh)));
        // A plain file named sub stands where the folder must be created, so creating {work}/sub
        // fails.
        faultRow("target folder is a file",
                 both([](Fixture &f) { writeFile(f.workFile(QStringLiteral("sub")), "a file in the way"); },
                      manifestWith(QStringLiteral("app.bin"), QStringLiteral("sub"), 20, sha(kFresh))),
                 "FileSystemException: Creation failed, path = '{work}/sub'");
        // A folder at the part file's path makes opening it fail; the system's reason sits inside
        // the parentheses.
        faultRow(
            "file cannot be opened for writing",
            [](Fixture &f) { QVERIFY(QDir().mkpath(f.workFile(QStringLiteral("app.bin.korvane-part")))); },
            oursAround(QStringLiteral("FileSystemException: Cannot open file, path = '{work}/app.bin.korvane-part' ("),
                       QStringLiteral(".+"), QStringLiteral(")")),
            true);
        // Bytes reach the file in blocks: the disk may fill while a block is written mid-body, with
        // the last one after the whole body has arrived, or with the bytes held back when the
        // connection dropped. The disk is what the user hears of.
        struct DiskFull
        {
            const char *name;
            // size is both the body length and the manifest fileSize; limit goes into
            // f.fileSizeLimit and is below size in every row.
            int size;
            qint64 limit;
            Reply::Mode mode;
        };
        // 3 MiB against 1536 KiB fills mid-body. 1,048,576 + 200,000 = 1,248,576 bytes against
        // 1100 KiB = 1,126,400 leaves the overflow for the tail block. The third row resets
        // mid-body after 1200 KiB, and the write failure is still the text expected.
        for (const DiskFull &row :
             {DiskFull{"disk full mid-body", 3 * 1024 * 1024, 1536 * 1024, Reply::Mode::Normal},
              DiskFull{"disk full with the last block", 1024 * 1024 + 200000, 1100 * 1024, Reply::Mode::Normal},
              DiskFull{"disk full when the connection drops", 3 * 1024 * 1024, 1200 * 1024,
                       Reply::Mode::ResetMidBody}}) {
            faultRow(
                row.name,
                [size = row.size, limit = row.limit, mode = row.mode, appBin](Fixture &f) {
                    f.server.route(appBin,
                                   withMode(Reply::json(QByteArray(size, 'w'), "application/octet-stream"), mode));
                    // manifestWith returns a Setup; calling it on f applies it within this one.
                    manifestWith(QStringLiteral("app.bin"), QString(), size, QString())(f);
                    f.fileSizeLimit = limit;
                },
                oursAround(
                    QStringLiteral("FileSystemException: Cannot write to file, path = '{work}/app.bin.korvane-part' ("),
                    QStringLiteral(".+"), QStringLiteral(")")),
                true);
        }
    }

    void downloadFaults() { runFaultRow(FaultScene::Installed); }

    // Rows where the files arrive but unpacking, marking scripts executable or starting the
    // launcher fails.
    void toolFaults_data()
    {
        faultColumns();
        faultRow(
            "corrupt zip",
            [](Fixture &f) {
                // The pattern (?s).*\S.* lets unzip's text span lines but demands at least one
                // non-space character.
                f.serve({{QStringLiteral("bad.zip"), QString(), "this is not a zip archive"}});
            },
            // unzip's own words follow ours.
            oursAround(QStringLiteral("Exception: Zip açma başarısız: "), QStringLiteral("(?s).*\\S.*")));
        faultRow(
            "tool missing from PATH",
            [](Fixture &f) {
                // A served .sh file leads the run to call chmod +x, as the expected Command shows;
                // PATH then names only the fixture root, so the command is not found.
                f.serve({{QStringLiteral("run.sh"), QString(), "#!/bin/sh\n"}});
                const QByteArray savedPath = qgetenv("PATH");
                // The old PATH is queued in f.cleanups so that later rows see the real one.
                f.cleanups.push_back([savedPath] { qputenv("PATH", savedPath); });
                qputenv("PATH", QFile::encodeName(f.root.path()));
            },
            oursAround(QStringLiteral("ProcessException: "), QStringLiteral(".+"),
                       QStringLiteral("\n  Command: chmod +x {work}/run.sh")));
        // serve with no files puts no launcher in place, so the run fails on the java binary it
        // expects.
        faultRow(
            "launcher missing", [](Fixture &f) { f.serve({}); },
            "Exception: Çalıştırılabilir dosya bulunamadı: {work}/java-17-openjdk-amd64/bin/java");
        faultRow(
            "launcher not executable",
            [](Fixture &f) {
                f.serve({});
                // The stub is installed and then left readable and writable by the owner only, so
                // starting it fails; the Command shows the full java line the run builds.
                installLauncherStub(f.work());
                QFile::setPermissions(f.workFile(kLauncher), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            },
            oursAround(QStringLiteral("ProcessException: "), QStringLiteral(".+"),
                       QStringLiteral(
                           "\n  Command: {work}/java-17-openjdk-amd64/bin/java "
                           "--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED "
                           "--add-opens=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED -jar plx.jar")));
        faultRow(
            "no launch recipe for the label",
            [](Fixture &f) {
                // Serving under plan9 and setting osLabel to match gets the run past the manifest,
                // so what fails is the missing launch recipe for that label.
                f.serve({}, QStringLiteral("plan9"));
                f.osLabel = QStringLiteral("plan9");
            },
            "Exception: plan9 için başlatma yapılandırması tanımlı değil.");
    }

    void toolFaults() { runFaultRow(FaultScene::Installed); }

    // Rows where the TLS handshake with the manifest server fails: self-signed, expired or issued
    // for another host.
    void tlsFaults_data()
    {
        faultColumns();
        // curl's and OpenSSL's words sit between our prefix and the address.
        const QString theirs = QStringLiteral(".+");
        faultRow("self-signed server", untrustedServer(QStringLiteral("selfsigned")),
                 oursAround(QStringLiteral("HandshakeException: "), theirs, QStringLiteral(", uri = {manifest}")));
        faultRow("expired server", untrustedServer(QStringLiteral("expired")),
                 oursAround(QStringLiteral("HandshakeException: "), theirs, QStringLiteral(", uri = {manifest}")));
        faultRow("wrong host server", untrustedServer(QStringLiteral("otherhost")),
                 oursAround(QStringLiteral("HandshakeException: "), theirs, QStringLiteral(", uri = {manifest}")));
    }

    void tlsFaults() { runFaultRow(FaultScene::Installed); }

    // Rows that try to stretch the run past its limits, downgrade its connections, or lead its
    // writes elsewhere; they run in FaultScene::Guarded.
    void hostile_data()
    {
        faultColumns();
        // body is kFresh served as app.bin. In the first row it streams without end or length; the
        // "re:" prefix marks the text as a pattern, and [1-9]\d+ demands a received count of at
        // least 10, so the run must stop reading on its own.
        const Reply body = Reply::json(kFresh, "application/octet-stream");

        // Transfers without bounds.
        faultRow("body beyond fileSize without a declared length", served(withMode(body, Reply::Mode::Endless)),
                 "re:^Exception: app\\.bin boyut uyuşmazlığı\\. Beklenen: 20, Alınan: en az [1-9]\\d+$");
        // A Content-Length of 1,000,000,000,000 against fileSize 20 is reported as the received
        // size.
        faultRow("declared length differs from fileSize",
                 served(withMode(body, Reply::Mode::NoLength, {{"Content-Length", "1000000000000"}})),
                 "Exception: app.bin boyut uyuşmazlığı. Beklenen: 20, Alınan: 1000000000000");
        faultRow(
            "body stalls after the head",
            [body](Fixture &f) {
                // The head arrives and the body then stops; the stall timeout ends the wait, and
                // Part::KeptForResuming tells the row the partial file stays for resuming.
                served(withMode(body, Reply::Mode::StallMidBody))(f);
                f.stallTimeout = 3s; // ample for the manifest before it on a loaded machine
            },
            "Exception: Bağlantı zaman aşımına uğradı: app.bin", true, Part::KeptForResuming);
        faultRow(
            "manifest stalls before its head",
            [](Fixture &f) {
                // The manifest sends no head; 300 ms keeps the row short, and the text names the
                // manifest URL, not a file name.
                Reply reply;
                reply.mode = Reply::Mode::StallBeforeHead;
                f.server.route(QStringLiteral("/files.json"), reply);
                f.headTimeout = 300ms;
            },
            "Exception: Bağlantı zaman aşımına uğradı: {url}/files.json");
        faultRow(
            "manifest stalls mid-body",
            [](Fixture &f) {
                // 100,000 spaces give the stall a body to stop in partway.
                Reply reply = Reply::json(QByteArray(100000, ' '));
                reply.mode = Reply::Mode::StallMidBody;
                f.server.route(QStringLiteral("/files.json"), reply);
                f.stallTimeout = 300ms;
            },
            "Exception: Bağlantı zaman aşımına uğradı: {url}/files.json");
        faultRow(
            "endless manifest",
            [](Fixture &f) {
                // The body opens with { and never ends; with manifestMaxBytes at 1 MiB, the text
                // names 1048576 bytes as the cap.
                f.server.route(QStringLiteral("/files.json"), withMode(Reply::json("{"), Reply::Mode::Endless));
                f.manifestMaxBytes = 1024 * 1024;
            },
            "Exception: Yapılandırma dosyası çok büyük (en fazla 1048576 bayt): {url}/files.json");
        faultRow(
            "manifest declares a huge length",
            [](Fixture &f) {
                // manifestMaxBytes is left alone, so the text shows the default cap, 16777216
                // bytes (16 MiB), and a declared 999999999999 is refused though the body is only
                // {}.
                f.server.route(
                    QStringLiteral("/files.json"),
                    withMode(Reply::json("{}"), Reply::Mode::NoLength, {{"Content-Length", "999999999999"}}));
            },
            "Exception: Yapılandırma dosyası çok büyük (en fazla 16777216 bayt): {url}/files.json");

        // Downgrades where nothing else vouches for the bytes.
        faultRow(
            "manifest redirected to plain http",
            [](Fixture &f) {
                f.server.route(QStringLiteral("/files.json"),
                               Reply::redirect(QStringLiteral("http://127.0.0.1:1/files.json")));
            },
            "Exception: Güvenli bağlantıdan şifresiz http adresine yönlendirme reddedildi: {url}/files.json");
        faultRow(
            "download without digest redirected to plain http",
            [](Fixture &f) {
                // listFresh's last argument leaves the digest out, so nothing else would vouch for
                // the bytes, and the same downgrade is refused for the download.
                listFresh(f, QStringLiteral("app.bin"), QString(), QString(), false);
                f.server.route(QStringLiteral("/files/app.bin"),
                               Reply::redirect(QStringLiteral("http://127.0.0.1:1/app.bin")));
            },
            "Exception: Güvenli bağlantıdan şifresiz http adresine yönlendirme reddedildi: {url}/files/app.bin", true);

        // Names and links that would lead writes elsewhere.
        faultRow(
            "folder link leads outside",
            [](Fixture &f) {
                // lib is a link to a folder outside the work directory, so writing lib/app.bin
                // would land outside; the check follows the link and refuses.
                QVERIFY(QFile::link(f.root.path() + QStringLiteral("/outside"), f.workFile(QStringLiteral("lib"))));
                listFresh(f, QStringLiteral("app.bin"), QStringLiteral("lib"));
            },
            "Exception: Geçersiz dosya yolu: \"{work}/lib\" çalışma klasörünün dışına çıkan bir bağlantıdan geçiyor.");
        faultRow(
            "nested link leads outside",
            [](Fixture &f) {
                QVERIFY(QDir().mkpath(f.workFile(QStringLiteral("a"))));
                // a/up points at ../.., which from a is the work directory's parent, so
                // a/up/outside leads outside.
                QVERIFY(QFile::link(QStringLiteral("../.."), f.workFile(QStringLiteral("a/up"))));
                listFresh(f, QStringLiteral("app.bin"), QStringLiteral("a/up/outside"));
            },
            "Exception: Geçersiz dosya yolu: \"{work}/a/up/outside\" çalışma klasörünün dışına çıkan bir bağlantıdan "
            "geçiyor.");
        faultRow(
            "file is a link leading outside",
            [](Fixture &f) {
                QVERIFY(QDir().mkpath(f.workFile(QStringLiteral("lib"))));
                // Here the folder is real but lib/app.bin itself links to a file outside, so
                // writing the file would overwrite the victim.
                QVERIFY(QFile::link(f.root.path() + QStringLiteral("/outside/victim"),
                                    f.workFile(QStringLiteral("lib/app.bin"))));
                listFresh(f, QStringLiteral("app.bin"), QStringLiteral("lib"));
            },
            "Exception: Geçersiz dosya yolu: \"{work}/lib/app.bin\" çalışma klasörünün dışına çıkan bir bağlantıdan "
            "geçiyor.");
        // A newline inside a name is refused, and the text carries it raw.
        faultRow(
            "name holding a control character", [](Fixture &f) { listFresh(f, QStringLiteral("a\nb"), QString()); },
            "Exception: Geçersiz dosya yolu: \"\" / \"a\nb\"");
        // A NUL, built with QChar(0), leads the folder name; it is refused and carried into the
        // text.
        faultRow(
            "path holding NUL", [](Fixture &f) { listFresh(f, QStringLiteral("app.bin"), QString(QChar(0)) + u'x'); },
            QStringLiteral("Exception: Geçersiz dosya yolu: \"") + QChar(0) + QStringLiteral("x\" / \"app.bin\""));
        // Names the run keeps for itself are refused as entries, compared without case:
        // updater.log and Updater.LOG alike.
        faultRow(
            "entry named like the session log",
            [](Fixture &f) { listFresh(f, QStringLiteral("updater.log"), QString()); },
            "Exception: Geçersiz dosya yolu: \"\" / \"updater.log\"");
        faultRow(
            "entry named like the session log in another case",
            [](Fixture &f) { listFresh(f, QStringLiteral("Updater.LOG"), QString()); },
            "Exception: Geçersiz dosya yolu: \"\" / \"Updater.LOG\"");
        // Folder names meet the same check: x.KORVANE-staging-1 is refused in upper case.
        faultRow(
            "entry in a folder named like a bookkeeping file in another case",
            [](Fixture &f) { listFresh(f, QStringLiteral("app.bin"), QStringLiteral("x.KORVANE-staging-1")); },
            "Exception: Geçersiz dosya yolu: \"x.KORVANE-staging-1\" / \"app.bin\"");
        // A name ending in .korvane-part, the suffix the part files here carry, is refused.
        faultRow(
            "entry named like a part file",
            [](Fixture &f) { listFresh(f, QStringLiteral("x.korvane-part"), QString()); },
            "Exception: Geçersiz dosya yolu: \"\" / \"x.korvane-part\"");
        faultRow(
            "folder where the file belongs",
            [](Fixture &f) {
                // The app.bin that the scene provides is swapped for a non-empty folder, so
                // renaming the finished part onto it fails with Is a directory.
                QVERIFY(QFile::remove(f.workFile(QStringLiteral("app.bin"))));
                QVERIFY(QDir().mkpath(f.workFile(QStringLiteral("app.bin/inner"))));
            },
            "FileSystemException: Cannot rename file to '{work}/app.bin' (Is a directory)");
        faultRow(
            "launcher is a folder",
            [](Fixture &f) {
                // A folder where the launcher belongs gets the same text as a missing launcher.
                f.serve({});
                QVERIFY(QFile::remove(f.workFile(kLauncher)));
                QVERIFY(QDir().mkpath(f.workFile(kLauncher)));
            },
            "Exception: Çalıştırılabilir dosya bulunamadı: {work}/java-17-openjdk-amd64/bin/java");

        // Archive members.
        faultRow("archive member with dot-dot",
                 archiveRelease({{QStringLiteral("ok.txt"), "fine"}, {QStringLiteral("../escape.txt"), "x"}}),
                 "Exception: Zip açma başarısız: arşiv üyesi reddedildi (\"..\" içeren yol): ../escape.txt");
        // archiveRelease serves a zip of the given members; a member with .. after a valid one,
        // and an absolute member, are refused and quoted as written.
        faultRow("absolute archive member", archiveRelease({{QStringLiteral("/tmp/korvane-absolute.txt"), "x"}}),
                 "Exception: Zip açma başarısız: arşiv üyesi reddedildi (mutlak yol): /tmp/korvane-absolute.txt");
        // The third field true marks a link: lnk links to sub, and lnk/x.txt would be written
        // through it, so it is refused whether the target stays inside or, in the next row, climbs
        // out.
        faultRow("archive member through a link",
                 archiveRelease({{QStringLiteral("lnk"), "sub", true}, {QStringLiteral("lnk/x.txt"), "x"}}),
                 "Exception: Zip açma başarısız: arşiv üyesi reddedildi (bağlantı üzerinden geçen yol): lnk/x.txt");
        faultRow(
            "archive member through a link leading outside",
            archiveRelease({{QStringLiteral("rt/lnk"), "../../outside", true}, {QStringLiteral("rt/lnk/victim"), "x"}}),
            "Exception: Zip açma başarısız: arşiv üyesi reddedildi (bağlantı üzerinden geçen yol): rt/lnk/victim");
        // The updater's own names: a record written through such a link would land on plx.jar or outside.
        const QString ownName = QStringLiteral(
            "Exception: Zip açma başarısız: arşiv üyesi reddedildi (güncelleyicinin kendi dosya adı): ");
        // Members named as the run's bookkeeping files are refused: a link, a folder link, a ./
        // prefix and another case all hit the same check, quoted as written.
        faultRow("archive member named like its unpack record, a link onto plx.jar",
                 archiveRelease({{QStringLiteral("runtime.zip.korvane-unpacked"), "plx.jar", true}}),
                 ownName + QStringLiteral("runtime.zip.korvane-unpacked"));
        faultRow("archive member named like the installed record, a link leading outside",
                 archiveRelease({{QStringLiteral(".korvane-installed.json"), "../outside/victim", true}}),
                 ownName + QStringLiteral(".korvane-installed.json"));
        faultRow("archive folder link named like a bookkeeping file, leading outside",
                 archiveRelease({{QStringLiteral("keep/me.txt.korvane-resume"), "../../outside", true}}),
                 ownName + QStringLiteral("keep/me.txt.korvane-resume"));
        faultRow("archive member named like the session log",
                 archiveRelease({{QStringLiteral("updater.log"), "forged"}}), ownName + QStringLiteral("updater.log"));
        faultRow("archive member named like the serial record, behind ./",
                 archiveRelease({{QStringLiteral("./.korvane-serial"), "999"}}),
                 ownName + QStringLiteral("./.korvane-serial"));
        faultRow("archive member named like the serial record in another case",
                 archiveRelease({{QStringLiteral(".Korvane-Serial"), "999"}}),
                 ownName + QStringLiteral(".Korvane-Serial"));
    }

    // All hostile rows run in FaultScene::Guarded.
    void hostile() { runFaultRow(FaultScene::Guarded); }

    // A part file planted as a link to an outside file is replaced rather than written through:
    // the run succeeds, the victim keeps its bytes and no stray file is left.
    void partFileLinkIsReplacedNotFollowed()
    {
        Fixture f;
        const QString victim = f.root.path() + QStringLiteral("/outside/victim");
        writeFile(victim, "must stay");
        f.serve({{QStringLiteral("app.bin"), QString(), "new content"}});
        QVERIFY(QDir().mkpath(f.work()));
        QVERIFY(QFile::link(victim, f.workFile(QStringLiteral("app.bin.korvane-part"))));
        installLauncherStub(f.work());
        f.run();
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(victim), QByteArray("must stay"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("new content"));
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    // A pipe planted as a part's resume record never holds the run: it is no record, and the file
    // is fetched whole.
    void pipeForAResumeRecordNeverHoldsTheRun()
    {
        Fixture f;
        f.serve({{QStringLiteral("app.bin"), QString(), "new content"}});
        QVERIFY(QDir().mkpath(f.work()));
        writeFile(f.workFile(QStringLiteral("app.bin.korvane-part")), "new");
        const QByteArray record = QFile::encodeName(f.workFile(QStringLiteral("app.bin.korvane-resume")));
        // mkfifo plants a named pipe where the resume record goes; opening a pipe to read blocks
        // until a writer opens it.
        QCOMPARE(::mkfifo(record.constData(), 0600), 0);
        installLauncherStub(f.work());
        // Bounded: a reader stuck on the pipe is let go by a writer, which gets in only while someone reads.
        std::atomic<bool> done{false};
        std::atomic<bool> heldUp{false};
        // The watchdog waits up to 20 s for the run, then keeps opening the pipe for writing with
        // O_NONBLOCK, which succeeds only while a reader holds it open; success sets heldUp and
        // also frees that reader, so the run cannot hang.
        std::thread watchdog([&] {
            QDeadlineTimer deadline(20s);
            while (!done && !deadline.hasExpired())
                QThread::msleep(10);
            while (!done) {
                if (const int writer = ::open(record.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) {
                    heldUp = true;
                    ::close(writer);
                }
                QThread::msleep(10);
            }
        });
        f.run();
        // done must be set before join, or the watchdog would loop forever.
        done = true;
        watchdog.join();
        // heldUp false means no reader was ever caught waiting on the pipe.
        QVERIFY(!heldUp);
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("new content"));
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    // A part finished ahead of its turn and replaced by another file of the same size before that
    // turn is never staged: the digest counted while streaming vouches only for the file it
    // closed. The file is fetched again.
    void partSwappedBeforeItsTurnIsFetchedAgain()
    {
        Fixture f;
        // 256 KiB of 's' with a letter every 101 bytes, so a same-size file of 'x' differs only in
        // content and only a digest can tell them apart.
        QByteArray second(256 * 1024, 's');
        for (qsizetype i = 0; i < second.size(); i += 101)
            second[i] = char('a' + i % 26);
        f.serve({{QStringLiteral("first.bin"), QString(), "first"}, {QStringLiteral("second.bin"), QString(), second}});
        // The first file's answer waits until the second's part, finished ahead, has been swapped.
        auto swapped = std::make_shared<std::atomic<bool>>(false);
        Reply first = Reply::json("first", "application/octet-stream");
        // first.bin's reply waits on swapped; the flag sits behind a shared_ptr so the Reply
        // handed to route shares it.
        first.ready = [swapped] { return swapped->load(); };
        f.server.route(QStringLiteral("/files/first.bin"), first);
        installLauncherStub(f.work());
        const QString part = f.workFile(QStringLiteral("second.bin.korvane-part"));
        const QString planted = f.root.path() + QStringLiteral("/planted");
        QTimer watch;
        // Every 2 ms the timer checks second.bin's part; at full size, a 256 KiB file of 'x' is
        // renamed over it, a new file of the same size, and first.bin is let through.
        QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
            if (QFileInfo(part).size() != second.size())
                return;
            writeFile(planted, QByteArray(second.size(), 'x'));
            QVERIFY(::rename(QFile::encodeName(planted).constData(), QFile::encodeName(part).constData()) == 0);
            swapped->store(true);
            watch.stop();
        });
        watch.start(2);
        f.run();
        QVERIFY(swapped->load());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(f.workFile(QStringLiteral("second.bin"))), second);
        // Two hits on second.bin: the swapped part was not staged but fetched again, and the
        // result is the served content.
        QCOMPARE(f.server.hits(QStringLiteral("/files/second.bin")), 2);
        QCOMPARE(strayFiles(f.work()), QStringList());
    }

    void unpackingIsRecordedAndRedone()
    {
        Fixture f;
        // A runtime with a link that stays inside, as real runtimes have.
        const QByteArray zip = makeZip({{kLauncher, kLauncherScript, false, 0644},
                                        {QStringLiteral("java-17-openjdk-amd64/lib/real.so"), "library"},
                                        {QStringLiteral("java-17-openjdk-amd64/bin/lib.so"), "../lib/real.so", true}});
        f.serve({{QStringLiteral("runtime.zip"), QString(), zip}});
        // A staging folder and a part file from an interrupted run must be gone afterwards, which
        // strayFiles checks.
        writeFile(f.workFile(QStringLiteral(".korvane-staging-left")) + QStringLiteral("/half.txt"), "killed run");
        writeFile(f.workFile(QStringLiteral("gone.bin.korvane-part")), "killed download");
        f.run();
        QCOMPARE(f.exitCode, 0);
        // The launcher ends executable though zipped as 0644, and the inner link keeps its target.
        QVERIFY(QFileInfo(f.workFile(kLauncher)).isExecutable());
        QCOMPARE(QFileInfo(f.workFile(QStringLiteral("java-17-openjdk-amd64/bin/lib.so"))).symLinkTarget(),
                 f.workFile(QStringLiteral("java-17-openjdk-amd64/lib/real.so")));
        QCOMPARE(strayFiles(f.work()), QStringList());

        // rerun resets the fixture with startOver and expects a clean exit.
        const auto rerun = [&f] {
            f.startOver();
            f.run();
            QCOMPARE(f.exitCode, 0);
        };
        // Recorded: the next run neither downloads nor unpacks.
        rerun();
        QVERIFY(!f.view->messages().contains(QStringLiteral("Açılıyor: runtime.zip")));

        // An unpack cut short (no record, a damaged member): the archive is current but unpacked again.
        QVERIFY(QFile::remove(f.workFile(QStringLiteral("runtime.zip.korvane-unpacked"))));
        writeFile(f.workFile(QStringLiteral("java-17-openjdk-amd64/lib/real.so")), "trunc");
        const int hits = f.server.totalHits();
        rerun();
        // One extra hit, for the manifest: runtime.zip is not downloaded again.
        QCOMPARE(f.server.totalHits(), hits + 1); // the manifest only
        const QStringList messages = f.view->messages();
        // The opening message needs one before it and is followed by the message that runtime.zip
        // is current; the status at the same index carries progress 0.1, compared within 1e-9.
        const qsizetype opening = messages.indexOf(QStringLiteral("Açılıyor: runtime.zip"));
        QVERIFY(opening > 0);
        QCOMPARE(messages.at(opening + 1), QStringLiteral("✓ runtime.zip güncel."));
        QVERIFY(std::abs(f.view->statuses.at(opening).second - 0.1) < 1e-9);
        // real.so is restored from the archive, and the log reports the extraction.
        QCOMPARE(readFile(f.workFile(QStringLiteral("java-17-openjdk-amd64/lib/real.so"))), QByteArray("library"));
        QVERIFY(f.logMessages().contains(QStringLiteral("Extraction tamamlandı: ")
                                         + f.workFile(QStringLiteral("runtime.zip"))));
    }

    // Runtime links leading out, one absolute and one climbing with ../../../, are kept as links;
    // nothing is written through them, and chmod leaves the victim's mode alone.
    void archiveLinksLeadingOutAreKeptAsLinks()
    {
        Fixture f;
        const QString victim = f.root.path() + QStringLiteral("/outside/victim");
        writeFile(victim, "must stay");
        const QFileDevice::Permissions victimMode = QFile::permissions(victim);
        // As real runtimes link their CA store and settings into /etc: absolute and climbing out.
        const QString cacerts = QStringLiteral("java-17-openjdk-amd64/lib/security/cacerts");
        const QString tool = QStringLiteral("java-17-openjdk-amd64/bin/tool"); // below bin: chmod +x must skip it
        const QByteArray zip = makeZip({{kLauncher, kLauncherScript, false, 0644},
                                        {cacerts, victim.toUtf8(), true},
                                        {tool, "../../../outside/victim", true}});
        f.serve({{QStringLiteral("runtime.zip"), QString(), zip}});
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        for (const QString &link : {cacerts, tool}) {
            QVERIFY2(QFileInfo(f.workFile(link)).isSymLink(), qPrintable(link));
            // Both links resolve to the victim: from java-17-openjdk-amd64/bin, ../../../ climbs
            // to the work directory's parent, the fixture root, which holds outside.
            QCOMPARE(QFileInfo(f.workFile(link)).symLinkTarget(), victim);
        }
        QCOMPARE(readFile(victim), QByteArray("must stay"));
        QCOMPARE(QFile::permissions(victim), victimMode);
        QVERIFY(QFileInfo(f.workFile(kLauncher)).isExecutable());

        // Recorded with its links: the next run finds everything current.
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        QVERIFY(!f.view->messages().contains(QStringLiteral("Açılıyor: runtime.zip")));
    }

    // Three bookkeeping names times three plantings, a link onto plx.jar, a link outside and a
    // hard link to the outside file: nine rows.
    void bookkeepingWritesReplaceLinks_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("outside"); // the link leads outside the work directory, else onto plx.jar
        QTest::addColumn<bool>("hardLink"); // a second name of the file rather than a symbolic link

        for (const char *name : {".korvane-installed.json", ".korvane-serial", "updater.log"}) {
            QTest::addRow("%s onto plx.jar", name) << QString::fromLatin1(name) << false << false;
            QTest::addRow("%s leading outside", name) << QString::fromLatin1(name) << true << false;
            QTest::addRow("%s a second name of a file outside", name) << QString::fromLatin1(name) << true << true;
        }
    }

    void bookkeepingWritesReplaceLinks()
    {
        QFETCH(QString, planted);
        QFETCH(bool, outside);
        QFETCH(bool, hardLink);

        Fixture f;
        const QString victim = f.root.path() + QStringLiteral("/outside/victim");
        writeFile(victim, "must stay");
        installLauncherStub(f.work());
        // plx.jar already holds "jar", so a write through a link onto it would show.
        writeFile(f.workFile(QStringLiteral("plx.jar")), "jar");
        // Signed, so that the run records the serial too.
        korvane::expected<RootContext, QString> release = parseManifest(
            f.serve({{QStringLiteral("plx.jar"), QString(), "jar"}, {QStringLiteral("app.bin"), QString(), "new"}}));
        QVERIFY(release);
        // f.serve returns the manifest it routes; it is parsed so serial 7 and the app id can be
        // added, then rewritten, signed and routed over the first, with its .sig beside it.
        release->serial = 7;
        release->app = builtInAppId();
        const QByteArray manifest = writeManifest(*release);
        f.publicKey = readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pub.pem"));
        const korvane::expected<QByteArray, QString> signature
            = signManifest(readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pem")), manifest);
        QVERIFY(signature);
        f.server.route(QStringLiteral("/files.json"), Reply::json(manifest));
        f.server.route(QStringLiteral("/files.json.sig"), Reply::json(*signature, "text/plain"));
        // A hard link shares the victim's inode, so any write in place would change the victim;
        // otherwise a symbolic link points outside or onto plx.jar.
        if (hardLink)
            QVERIFY(::link(QFile::encodeName(victim).constData(), QFile::encodeName(f.workFile(planted)).constData())
                    == 0);
        else
            QVERIFY(QFile::link(outside ? victim : QStringLiteral("plx.jar"), f.workFile(planted)));

        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QCOMPARE(readFile(victim), QByteArray("must stay"));
        QCOMPARE(readFile(f.workFile(QStringLiteral("plx.jar"))), QByteArray("jar"));
        // The planted name now holds a plain file, the serial record's first line is 7, and the
        // installed record exists.
        QVERIFY(!QFileInfo(f.workFile(planted)).isSymLink());
        QCOMPARE(readFile(f.workFile(QStringLiteral(".korvane-serial"))).split('\n').first(), QByteArray("7"));
        QVERIFY(QFile::exists(f.workFile(QStringLiteral(".korvane-installed.json"))));
    }

    void unpackedMembersAreChecked_data()
    {
        QTest::addColumn<Setup>("change");
        QTest::addColumn<QString>("member"); // the member found changed; empty when it still counts as current
        QTest::addColumn<bool>("offline"); // the server cannot be reached

        const QString library = QStringLiteral("java-17-openjdk-amd64/lib/real.so");
        const QString link = QStringLiteral("java-17-openjdk-amd64/bin/lib.so");
        // rewrite returns a Setup that writes content over the file in place, keeping its inode,
        // and with keepTimes puts back its access and modification times from before.
        const auto rewrite = [](const QString &relative, const QByteArray &content, bool keepTimes) {
            return [=](Fixture &f) {
                const QByteArray path = QFile::encodeName(f.workFile(relative));
                struct stat before
                {
                };
                QVERIFY(::stat(path.constData(), &before) == 0);
                QFile file(f.workFile(relative));
                QVERIFY(file.open(QIODevice::ReadWrite)); // in place: the same inode
                QVERIFY(file.write(content) == content.size());
                file.close();
                if (keepTimes) {
                    const struct timespec times[2] = {before.st_atim, before.st_mtim};
                    QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
                }
            };
        };
        // Seven changes. The rewrite rows all write seven bytes, the length of "library", so size
        // alone does not reveal them; the last row writes the same bytes and counts as current.
        const QList<std::tuple<const char *, Setup, QString>> changes{
            {"file rewritten in place, same size", rewrite(library, "LIBRARY", false), library},
            {"file rewritten in place, times put back", rewrite(library, "librarx", true), library},
            {"launcher replaced",
             [](Fixture &f) {
                 QVERIFY(QFile::remove(f.workFile(kLauncher)));
                 installLauncherStub(f.work());
                 // The stub is reinstalled and its script rewritten with pwd turned into PWD, so
                 // its content differs from the recorded one.
                 writeFile(f.workFile(kLauncher), QByteArray(kLauncherScript).replace("pwd", "PWD"));
             },
             kLauncher},
            {"file removed", [library](Fixture &f) { QVERIFY(QFile::remove(f.workFile(library))); }, library},
            {"file replaced by a link",
             [library](Fixture &f) {
                 QVERIFY(QFile::remove(f.workFile(library)));
                 // library becomes a link to ../bin/java; in the next row lib.so is pointed at
                 // ../lib/other.so instead.
                 QVERIFY(QFile::link(QStringLiteral("../bin/java"), f.workFile(library)));
             },
             library},
            {"link retargeted",
             [link](Fixture &f) {
                 QVERIFY(QFile::remove(f.workFile(link)));
                 QVERIFY(QFile::link(QStringLiteral("../lib/other.so"), f.workFile(link)));
             },
             link},
            {"file touched, content unchanged", rewrite(library, "library", false), QString()},
        };
        // Each change runs online and with the server out of reach: fourteen rows.
        for (const auto &[name, change, member] : changes) {
            QTest::addRow("%s, online", name) << change << member << false;
            QTest::addRow("%s, offline", name) << change << member << true;
        }
    }

    void unpackedMembersAreChecked()
    {
        QFETCH(Setup, change);
        QFETCH(QString, member);
        QFETCH(bool, offline);

        // The first run unpacks and launches; the stub leaves .args and .cwd files, waited for
        // with QTRY_VERIFY and removed, so a second launch can be told apart.
        Fixture f;
        const QByteArray zip = makeZip({{kLauncher, kLauncherScript, false, 0755},
                                        {QStringLiteral("java-17-openjdk-amd64/lib/real.so"), "library"},
                                        {QStringLiteral("java-17-openjdk-amd64/bin/lib.so"), "../lib/real.so", true}});
        f.serve({{QStringLiteral("runtime.zip"), QString(), zip}});
        f.run();
        QCOMPARE(f.exitCode, 0);
        const QString launched = f.workFile(kLauncher) + QStringLiteral(".args");
        QTRY_VERIFY(QFile::exists(launched));
        QVERIFY(QFile::remove(launched));
        QVERIFY(QFile::remove(f.workFile(kLauncher) + QStringLiteral(".cwd")));
        // The unpacked tree and the record's bytes are kept for comparison after the change.
        const auto unpacked = snapshot(f.workFile(QStringLiteral("java-17-openjdk-amd64")));
        const QString record = f.workFile(QStringLiteral("runtime.zip.korvane-unpacked"));
        const QByteArray recorded = readFile(record);

        change(f);
        // Port 1 on localhost makes the manifest unreachable.
        if (offline)
            f.manifestUrl = QStringLiteral("https://127.0.0.1:1/files.json");
        f.startOver();
        f.run();

        const bool reopened = f.view->messages().contains(QStringLiteral("Açılıyor: runtime.zip"));
        // An empty member means the file counts as current: no reopen, and the record is rewritten
        // with the new times, as a file rather than through a link.
        if (member.isEmpty()) {
            QCOMPARE(f.view->dialogs, QStringList());
            QCOMPARE(f.exitCode, 0);
            QVERIFY(!reopened);
            // The new times are recorded, so later runs need not hash the member again.
            QVERIFY(readFile(record) != recorded);
            QVERIFY(!QFileInfo(record).isSymLink());
            return;
        }
        QVERIFY(f.logMessages().contains(QStringLiteral("Açılmış dosya eksik ya da değişmiş: ") + f.workFile(member)));
        // Offline a changed member cannot be restored: one dialog naming it, exit -1, and no
        // launch.
        if (offline) {
            QCOMPARE(f.view->dialogs.size(), 1);
            const QString expected
                = QStringLiteral("Exception: Sunucuya ulaşılamadı ve kurulu %1 dosyası eksik ya da değişmiş. (")
                      .arg(member);
            QVERIFY2(f.view->dialogs.first().startsWith(expected), qPrintable(f.view->dialogs.first()));
            QCOMPARE(f.exitCode, -1);
            QVERIFY(!reopened);
            QVERIFY(!QFile::exists(launched));
            return;
        }
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(f.exitCode, 0);
        QVERIFY(reopened);
        QTRY_VERIFY(QFile::exists(launched));
        QVERIFY(QFile::remove(launched));
        QVERIFY(QFile::remove(f.workFile(kLauncher) + QStringLiteral(".cwd")));
        // Online the archive is reopened and the tree matches the first snapshot; an entry for
        // lib/other.so, the planted link target, is left out of the comparison.
        auto restored = snapshot(f.workFile(QStringLiteral("java-17-openjdk-amd64")));
        restored.remove(QStringLiteral("lib/other.so"));
        QCOMPARE(restored, unpacked);
    }

    void signedManifests_data()
    {
        QTest::addColumn<QString>("signer"); // key file that signs; empty: the build has no key
        QTest::addColumn<std::optional<qint64>>("serial");
        QTest::addColumn<qint64>("storedSerial"); // 0: none stored yet
        QTest::addColumn<QByteArray>("tamper"); // "flip", "truncate", "garbage", "missing" or empty
        QTest::addColumn<QString>("expected"); // failure text; empty for a run that installs

        // Rows cover no key built in, valid and equal serials, a missing, wrong-key or tampered
        // signature, a broken one, a lower serial, and a missing or text serial.
        const QString tooOld = QStringLiteral("Exception: Yapılandırma daha eski bir sürüme dönüyor (serial 9, kabul "
                                              "edilen en yeni 10): {url}/files.json");
        const QString invalid
            = QStringLiteral("Exception: Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: {url}/files.json");
        const QString broken = QStringLiteral("Exception: Yapılandırma imzası bozuk: {url}/files.json");
        const std::optional<qint64> none;
        // With no key the run fetches no signature and installs.
        QTest::newRow("no key built in") << QString() << none << qint64(0) << QByteArray() << QString();
        QTest::newRow("valid") << "signer" << std::optional<qint64>(5) << qint64(0) << QByteArray() << QString();
        // Serial 10 against a stored 10 passes; only the lower 9 is refused.
        QTest::newRow("equal serial") << "signer" << std::optional<qint64>(10) << qint64(10) << QByteArray()
                                      << QString();
        QTest::newRow("missing signature")
            << "signer" << std::optional<qint64>(5) << qint64(0) << QByteArray("missing")
            << "Exception: Yapılandırma imzası alınamadı (sunucu 404 yanıtı döndürdü): {url}/files.json";
        QTest::newRow("wrong key") << "other" << std::optional<qint64>(5) << qint64(0) << QByteArray() << invalid;
        QTest::newRow("one flipped byte")
            << "signer" << std::optional<qint64>(5) << qint64(0) << QByteArray("flip") << invalid;
        QTest::newRow("truncated signature")
            << "signer" << std::optional<qint64>(5) << qint64(0) << QByteArray("truncate") << broken;
        QTest::newRow("not base64") << "signer" << std::optional<qint64>(5) << qint64(0) << QByteArray("garbage")
                                    << broken;
        QTest::newRow("lower serial") << "signer" << std::optional<qint64>(9) << qint64(10) << QByteArray() << tooOld;
        QTest::newRow("missing serial")
            << "signer" << none << qint64(0) << QByteArray()
            << "Exception: İmzalı yapılandırmada sürüm numarası (serial) yok: {url}/files.json";
        // Without a key "serial" is an unknown key like any other.
        QTest::newRow("text serial, no key built in")
            << QString() << none << qint64(0) << QByteArray("text serial") << QString();
        // With a key the same text serial is a type error.
        QTest::newRow("text serial") << "signer" << none << qint64(0) << QByteArray("text serial")
                                     << "Manifest: \"serial\" must be an integer, found string";
    }

    void signedManifests()
    {
        QFETCH(QString, signer);
        QFETCH(std::optional<qint64>, serial);
        QFETCH(qint64, storedSerial);
        QFETCH(QByteArray, tamper);
        QFETCH(QString, expected);

        // key reads a file from the test keys folder.
        const auto key = [](const QString &name) { return readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + name); };
        Fixture f;
        // app.bin holds an older version, so a successful run visibly replaces it.
        writeFile(f.workFile(QStringLiteral("app.bin")), "installed version 1");
        installLauncherStub(f.work());
        // The stored serial is written as a number and a newline; 0 writes nothing.
        if (storedSerial > 0)
            writeFile(f.workFile(QStringLiteral(".korvane-serial")), QByteArray::number(storedSerial) + '\n');
        f.serve({{QStringLiteral("app.bin"), QString(), "new content"}});
        // The release as the generator writes it: the manifest with its serial, and its signature.
        OsFiles files;
        files.os = QStringLiteral("linux");
        files.fileList.append({QStringLiteral("app.bin"), 11, QString(), f.server.url(QStringLiteral("/files/app.bin")),
                               sha("new content")});
        RootContext release;
        release.serial = serial;
        release.app = builtInAppId();
        release.osFileList.append(files);
        QByteArray manifest = writeManifest(release);
        // text serial replaces the opening brace with a brace and a string serial r42, so the JSON
        // stays valid with serial as text.
        if (tamper == "text serial")
            manifest.replace(0, 1, "{\n  \"serial\": \"r42\",");
        // Only with a signer are a public key set and a signature made, over the manifest as it
        // stands here.
        if (!signer.isEmpty()) {
            f.publicKey = key(QStringLiteral("signer.pub.pem"));
            const korvane::expected<QByteArray, QString> signedText
                = signManifest(key(signer + QStringLiteral(".pem")), manifest);
            QVERIFY2(signedText, signedText ? "" : qPrintable(signedText.error()));
            QByteArray signature = *signedText;
            // flip changes the manifest after signing, the first a of app.bin becoming A, so a
            // well-formed signature no longer matches; truncate and garbage break the signature
            // text itself.
            if (tamper == "flip")
                manifest[manifest.indexOf("app.bin")] = 'A';
            else if (tamper == "truncate")
                signature.chop(10);
            else if (tamper == "garbage")
                signature = "not*base64*at*all\n";
            // missing routes no .sig, so its fetch gets a 404.
            if (tamper != "missing")
                f.server.route(QStringLiteral("/files.json.sig"), Reply::json(signature, "text/plain"));
        }
        f.server.route(QStringLiteral("/files.json"), Reply::json(manifest));
        // The work folder is captured without updater.log, which the run writes to even when it
        // fails.
        const auto before = snapshot(f.work(), QStringLiteral("updater.log"));

        f.run();

        expected = filledIn(expected, f);
        QCOMPARE(f.view->dialogs, expected.isEmpty() ? QStringList() : QStringList{expected});
        // The signature is fetched exactly once when a key is built in, and never without one.
        QCOMPARE(f.server.hits(QStringLiteral("/files.json.sig")), signer.isEmpty() ? 0 : 1);
        if (expected.isEmpty()) {
            QCOMPARE(f.exitCode, 0);
            QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), QByteArray("new content"));
            if (serial)
                QCOMPARE(readFile(f.workFile(QStringLiteral(".korvane-serial"))).split('\n').first(),
                         QByteArray::number(*serial));
            return;
        }
        // A refused manifest downloads nothing and leaves the folder as it was, and the log ends
        // with the error line.
        QCOMPARE(f.exitCode, -1);
        QCOMPARE(f.server.hits(QStringLiteral("/files/app.bin")), 0); // nothing downloaded
        QCOMPARE(snapshot(f.work(), QStringLiteral("updater.log")), before);
        QVERIFY(f.logText().endsWith(QStringLiteral("] Error: ") + expected + u'\n'));
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
