// SPDX-License-Identifier: MIT
// Attacks on signed releases, served by the scripted HTTPS server with keys made by openssl: what
// the attacker serves, and what the user gets.
#include <limits>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTest>

#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "engine/release/manifest_trust.h"
#include "support/fault_runner.h"
#include "support/test_files.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"
#include "support/work_snapshot.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Resolves `name` inside the test keys folder, so "signer.pem" reads <keys dir>/signer.pem; every
// key the rows use comes through here.
QByteArray keyFile(const QString &name)
{
    return readFile(QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + name);
}

/// The raw public key of the test pair `name`.
QByteArray rawKey(const QString &name)
{
    // The cache is function-static, so all rows share it and each .pub.pem is read and parsed once
    // per process; value(0) keeps the first key the PEM yields.
    static QHash<QString, QByteArray> read;
    if (!read.contains(name))
        read.insert(name, rawPublicKeys(keyFile(name + QStringLiteral(".pub.pem"))).value().value(0));
    return read.value(name);
}

/// One signature line per key name, in order.
QByteArray signedBy(const QByteArray &bytes, const QStringList &keys)
{
    // Lines are appended in the order of `keys` and as signManifest returns them; a name given
    // twice yields two identical lines (the "same key twice" row needs that), and an empty list
    // yields empty bytes.
    QByteArray lines;
    for (const QString &name : keys)
        lines += signManifest(keyFile(name + QStringLiteral(".pem")), bytes).value();
    return lines;
}

/// What the release looks like: app.bin with `content`, and the signed keys at the top.
struct Release
{
    // The defaults make the "valid release" row: serial 5, the built-in app id and no expiry; rows
    // change one field to build a case.
    QByteArray content = "new content";
    std::optional<qint64> serial = 5;
    std::optional<QString> app = UpdateRunConfig::builtInAppId();
    // Left empty, the manifest carries no expiry; expiringAt sets it.
    std::optional<QDateTime> expires;
};

/// The content of app.bin in the release served last.
QByteArray lastServed;

/// Serves `release` as the manifest, signed by `keys` (the .sig is left out when there are none).
QByteArray serveRelease(Fixture &f, const Release &release, const QStringList &keys)
{
    // Set before routing, so the Installs check compares app.bin with the content of the latest
    // serveRelease call, not with what installFirst served earlier in the same row.
    lastServed = release.content;
    f.server.route(QStringLiteral("/files/app.bin"), Reply::json(release.content, "application/octet-stream"));
    OsFiles files;
    files.os = QStringLiteral("linux");
    // The listed size and digest come from the same `content` that is routed, so the entry matches
    // the served file unless a row changes the route afterwards.
    files.fileList.append({QStringLiteral("app.bin"), release.content.size(), QString(),
                           f.server.url(QStringLiteral("/files/app.bin")), sha(release.content)});
    RootContext document;
    document.serial = release.serial;
    document.app = release.app;
    document.expires = release.expires;
    document.osFileList.append(files);
    // These exact bytes are what signedBy signs and what is returned, so a row can alter them
    // after signing ("changed byte") or sign them itself ("one bad line").
    const QByteArray manifest = writeManifest(document);
    f.server.route(QStringLiteral("/files.json"), Reply::json(manifest));
    // With no keys the .sig path has no route, so the run gets a 404 for it ("missing signature");
    // rows that build their own signature lines pass no keys and route the .sig afterwards.
    if (!keys.isEmpty())
        f.server.route(QStringLiteral("/files.json.sig"), Reply::json(signedBy(manifest, keys), "text/plain"));
    return manifest;
}

// Keys are added in the order named; for example rootJson(2, 1, {"third"}) is a version 2 root
// that needs one signature, from third's key.
QByteArray rootJson(qint64 version, int threshold, const QStringList &keys)
{
    TrustRoot root{version, threshold, {}};
    for (const QString &name : keys)
        root.keys.append(rawKey(name));
    return root.toJson();
}

/// Publishes root/`file`.json holding `json`, signed by `signers`.
void serveRoot(Fixture &f, qint64 file, const QByteArray &json, const QStringList &signers)
{
    // The file number and the version inside `json` are separate, so a row can publish a root
    // whose version differs from its path, as "rotation skipping a version" serves version 3 at
    // /root/2.json.
    const QString path = QStringLiteral("/root/%1.json").arg(file);
    f.server.route(path, Reply::json(json));
    f.server.route(path + QStringLiteral(".sig"), Reply::json(signedBy(json, signers), "text/plain"));
}

/// A first run that installs `release` signed by `keys`, then a fresh start.
void installFirst(Fixture &f, const Release &release, const QStringList &keys)
{
    // The work folder this run fills, with its recorded serial and root, is what the counted run
    // in attacks starts from.
    serveRelease(f, release, keys);
    f.run();
    QCOMPARE(f.view->dialogs, QStringList());
    QCOMPARE(f.exitCode, 0);
    // The started stand-in writes beside itself a moment later; the next run starts after that.
    QTRY_VERIFY(QFile::exists(f.workFile(kLauncher) + QStringLiteral(".args")));
    f.startOver();
}

QDateTime now()
{
    // Truncated to whole seconds, so "expiring this second" compares equal instants: an expiry
    // equal to the clock's value counts as expired.
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
}

Release expiringAt(const QDateTime &when)
{
    // Serial 6 is above the default 5 that installFirst installs, so only the expiry decides; the
    // other content lets the checks tell the installed release from the refused one.
    Release release;
    release.serial = 6;
    release.content = "newer content";
    release.expires = when;
    return release;
}

qint64 trustedRootVersion(const Fixture &f)
{
    const QString path = f.workFile(QStringLiteral(".korvane-root.json"));
    // A missing kept root counts as version 1, the root the run starts from when nothing was kept.
    return QFile::exists(path) ? parseTrustRoot(readFile(path)).value().version : 1;
}

QByteArray serialFloor(const Fixture &f)
{
    // Only the first line is compared; "old serial" writes "10\n", and after recovery the expected
    // floor is "5".
    return readFile(f.workFile(QStringLiteral(".korvane-serial"))).split('\n').first();
}

/// What the user gets.
enum class Outcome {
    Installs, // the served release is installed and started
    StartsInstalled, // refused, and the verified installation is started instead
    // Except that a root accepted before the manifest is refused may stay; attacks leaves it out
    // of the comparison.
    Refused, // the error dialog; nothing changes
};

} // namespace

// Registering the enum lets it be a QTest column, for addColumn<Outcome> and QFETCH.
Q_DECLARE_METATYPE(Outcome)

class TestTrust final : public QObject
{
    Q_OBJECT

private slots:
    // If the scripted server cannot be trusted, initTestCase fails and QtTest skips every other
    // slot.
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    // Each row gives a setup, the outcome, the expected dialog or log reason (with {url} filled in
    // later), and an optional extra check; attacks runs them all the same way.
    void attacks_data()
    {
        QTest::addColumn<Setup>("serve"); // everything before the run that counts
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("expected"); // the dialog, or for StartsInstalled the log line's reason
        QTest::addColumn<Setup>("check"); // more to check afterwards; may be empty

        const QStringList signer{QStringLiteral("signer")};
        // Shared by every row whose signature lines do not verify against the served bytes.
        const QString invalid
            = QStringLiteral("Exception: Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: {url}/files.json");
        // Two public keys and a threshold of 2: the manifest needs valid signatures from two
        // different keys.
        const auto twoKeys = [](Fixture &f) {
            f.publicKey = keyFile(QStringLiteral("signer.pub.pem")) + keyFile(QStringLiteral("other.pub.pem"));
            f.threshold = 2;
        };
        // An empty Setup converts to false, so attacks skips the extra check for rows given
        // `none`.
        const Setup none;

        // Today's rows.
        QTest::newRow("valid release") << Setup([signer](Fixture &f) { serveRelease(f, Release(), signer); })
                                       << Outcome::Installs << QString() << none;
        // The .sig still signs the original bytes while the route now serves the changed copy.
        QTest::newRow("changed byte") << Setup([signer](Fixture &f) {
            const QByteArray manifest = serveRelease(f, Release(), signer);
            QByteArray changed = manifest;
            // The first "app.bin" becomes "App.bin", one byte off from what was signed.
            changed[changed.indexOf("app.bin")] = 'A';
            f.server.route(QStringLiteral("/files.json"), Reply::json(changed));
        }) << Outcome::Refused << invalid
                                      << none;
        // Floor 10 against serial 9: refused, and the message cites both numbers.
        QTest::newRow("old serial") << Setup([signer](Fixture &f) {
            writeFile(f.workFile(QStringLiteral(".korvane-serial")), "10\n"); // as older builds wrote it
            Release old;
            old.serial = 9;
            serveRelease(f, old, signer);
        }) << Outcome::Refused
                                    << QStringLiteral("Exception: Yapılandırma daha eski bir sürüme dönüyor (serial 9, "
                                                      "kabul edilen en yeni 10): {url}/files.json")
                                    << none;
        // No .sig route here, so the signature fetch is answered with 404.
        QTest::newRow("missing signature")
            << Setup([](Fixture &f) { serveRelease(f, Release(), {}); }) << Outcome::Refused
            << QStringLiteral("Exception: Yapılandırma imzası alınamadı (sunucu 404 yanıtı döndürdü): {url}/files.json")
            << none;

        // Indefinite freeze.
        const QString expiredRe
            = QStringLiteral("re:Exception: Yapılandırmanın süresi "
                             "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ tarihinde doldu: {url}/files.json");
        // The install leaves serial 5 in place; the expired serial 6 is refused, and the verified
        // installation starts instead, keeping app.bin's bytes.
        QTest::newRow("freeze: expired manifest, installation started") << Setup([signer](Fixture &f) {
            installFirst(f, Release(), signer);
            serveRelease(f, expiringAt(now().addDays(-3)), signer);
        }) << Outcome::StartsInstalled << expiredRe << none;
        // The run's clock is pinned to `fixed`, so clock and expiry are the same second.
        QTest::newRow("freeze: expiring this second") << Setup([signer](Fixture &f) {
            installFirst(f, Release(), signer);
            const QDateTime fixed = now();
            f.clock = [fixed] { return fixed; };
            serveRelease(f, expiringAt(fixed), signer);
        }) << Outcome::StartsInstalled << expiredRe << none;
        // With nothing installed there is nothing to fall back on, so the same expiry ends in the
        // dialog.
        QTest::newRow("freeze: expired, nothing installed yet")
            << Setup([signer](Fixture &f) { serveRelease(f, expiringAt(now().addSecs(-1)), signer); })
            << Outcome::Refused << expiredRe << none;
        // A clock behind by five minutes takes a manifest that expired a minute ago: no grace on
        // either side, the lag is the user's.
        QTest::newRow("freeze: clock a little behind") << Setup([signer](Fixture &f) {
            // Traced: the expiry is now-60 s and the run's clock is now-300 s, so the run sees 240
            // s left and installs.
            const QDateTime behind = now().addSecs(-300);
            f.clock = [behind] { return behind; };
            serveRelease(f, expiringAt(now().addSecs(-60)), signer);
        }) << Outcome::Installs << QString() << none;
        // Thirty days of validity remain, so the release installs.
        QTest::newRow("expires in a month")
            << Setup([signer](Fixture &f) { serveRelease(f, expiringAt(now().addDays(30)), signer); })
            << Outcome::Installs << QString() << none;

        // Fast-forward.
        const auto fastForward = [signer](Fixture &f) {
            // A release signed by the accepted key with the largest qint64 serial pushes the floor
            // to its top, so a later release at serial 5 reads as a rollback.
            Release stolen;
            stolen.serial = std::numeric_limits<qint64>::max();
            stolen.content = "signed with the stolen key";
            installFirst(f, stolen, signer);
        };
        // With only the old key, no serial can pass the floor 9223372036854775807.
        QTest::newRow("fast-forward, then the old key alone")
            << Setup([fastForward, signer](Fixture &f) {
                   fastForward(f);
                   serveRelease(f, Release(), signer);
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Yapılandırma daha eski bir sürüme "
                              "dönüyor (serial 5, kabul edilen en yeni "
                              "9223372036854775807): {url}/files.json")
            << none;
        // Root 2, signed by the old root's key and its own, makes third the signing key; the check
        // then finds the floor reset to the release's 5 and the rotation logged.
        QTest::newRow("fast-forward, then rotation recovers") << Setup([fastForward](Fixture &f) {
            fastForward(f);
            serveRoot(f, 2, rootJson(2, 1, {QStringLiteral("third")}), {"signer", "third"});
            serveRelease(f, Release(), {QStringLiteral("third")});
        }) << Outcome::Installs << QString() << Setup([](Fixture &f) {
            QCOMPARE(trustedRootVersion(f), qint64(2));
            QCOMPARE(serialFloor(f), QByteArray("5"));
            QVERIFY(f.logMessages().contains(
                QStringLiteral("Kök anahtar listesi güncellendi: sürüm 2 (1 anahtar, en az 1 imza)")));
        });

        // Key rotation gone wrong: the trusted root stays.
        const auto rootStays = Setup([](Fixture &f) { QCOMPARE(trustedRootVersion(f), qint64(1)); });
        QTest::newRow("rotation signed only by the new keys")
            << Setup([](Fixture &f) {
                   serveRoot(f, 2, rootJson(2, 1, {QStringLiteral("third")}), {"third"});
                   serveRelease(f, Release(), {QStringLiteral("third")});
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Kök anahtar listesi önceki anahtarlarca imzalanmamış (0 geçerli imza, en az "
                              "1 gerekli): {url}/root/2.json")
            << rootStays;
        QTest::newRow("rotation signed only by the old keys")
            << Setup([](Fixture &f) {
                   serveRoot(f, 2, rootJson(2, 1, {QStringLiteral("third")}), {"signer"});
                   serveRelease(f, Release(), {QStringLiteral("third")});
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Kök anahtar listesi kendi anahtarlarınca imzalanmamış (0 geçerli imza, en az "
                              "1 gerekli): {url}/root/2.json")
            << rootStays;
        QTest::newRow("rotation skipping a version")
            << Setup([](Fixture &f) {
                   serveRoot(f, 2, rootJson(3, 1, {QStringLiteral("third")}), {"signer", "third"});
                   serveRelease(f, Release(), {QStringLiteral("third")});
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Kök anahtar listesi sürüm atlıyor (sürüm 2 beklenirken 3): {url}/root/2.json")
            << rootStays;
        // Root 2 (signer and third) is taken during installFirst, so the kept root is 2;
        // /root/3.json then claims version 2 and is refused, and root 2 stays.
        QTest::newRow("rotation going back") << Setup([signer](Fixture &f) {
            serveRoot(f, 2, rootJson(2, 1, {QStringLiteral("signer"), QStringLiteral("third")}), {"signer", "third"});
            // The release signed by signer installs because root 2 still lists signer.
            installFirst(f, Release(), signer);
            serveRoot(f, 3, rootJson(2, 1, {QStringLiteral("third")}), {"signer", "third"});
            serveRelease(f, Release(), {QStringLiteral("third")});
        }) << Outcome::Refused
                                             << QStringLiteral("Exception: Kök anahtar listesi geriye gidiyor (sürüm 3 "
                                                               "beklenirken 2): {url}/root/3.json")
                                             << Setup([](Fixture &f) { QCOMPARE(trustedRootVersion(f), qint64(2)); });
        // The root itself passes (signed by the old key and both new ones) and stays taken, but
        // the release has only third's signature, one of the two now needed.
        QTest::newRow("rotation to two of two keys")
            << Setup([](Fixture &f) {
                   serveRoot(f, 2, rootJson(2, 2, {QStringLiteral("third"), QStringLiteral("fourth")}),
                             {"fourth", "signer", "third"});
                   serveRelease(f, Release(), {QStringLiteral("third")});
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Yapılandırmada yeterli imza yok (1 "
                              "geçerli imza, en az 2 gerekli): {url}/files.json")
            << Setup([](Fixture &f) { QCOMPARE(trustedRootVersion(f), qint64(2)); });
        // Each run walks 32 roots and checks the manifest against the newest it reached.
        QTest::newRow("10,000 roots") << Setup([](Fixture &f) {
            // Even versions get "third", odd ones "fourth": version 2 takes third, version 3
            // fourth.
            const QStringList alternate{QStringLiteral("third"), QStringLiteral("fourth")};
            // Starts at the key of the root the run trusts at first, so root 2 is signed by signer
            // and third.
            QString previous = QStringLiteral("signer");
            for (qint64 version = 2; version <= 10001; ++version) {
                const QString key = alternate.at(version % 2);
                // Two runs reach version 65; signing the rest would only cost the test time.
                if (version <= 100) {
                    // Each root is signed by the previous root's key and by its own, which the
                    // rotation rows show are both required.
                    serveRoot(f, version, rootJson(version, 1, {key}), {previous, key});
                } else {
                    // Past 100 the roots are served with a .sig of "unsigned\n", which no run
                    // reaches.
                    const QString path = QStringLiteral("/root/%1.json").arg(version);
                    f.server.route(path, Reply::json(rootJson(version, 1, {key})));
                    f.server.route(path + QStringLiteral(".sig"), Reply::json("unsigned\n", "text/plain"));
                }
                previous = key;
            }
            // Signed by both alternating keys, the release verifies against whichever of them the
            // newest reached root holds, at threshold 1.
            serveRelease(f, Release(), {QStringLiteral("third"), QStringLiteral("fourth")});
        }) << Outcome::Installs << QString()
                                      << Setup([](Fixture &f) {
                                             // The first run reaches 1 + 32 = 33 and never asks
                                             // for root 34.
                                             QCOMPARE(trustedRootVersion(f), qint64(33));
                                             QCOMPARE(f.server.hits(QStringLiteral("/root/33.json")), 1);
                                             QCOMPARE(f.server.hits(QStringLiteral("/root/34.json")), 0);
                                             // A second run walks from the kept 33 to 65, without
                                             // asking for root 33 again.
                                             f.startOver();
                                             f.run();
                                             QCOMPARE(f.exitCode, 0);
                                             QCOMPARE(trustedRootVersion(f), qint64(65));
                                             QCOMPARE(f.server.hits(QStringLiteral("/root/33.json")), 1);
                                             QCOMPARE(f.server.hits(QStringLiteral("/root/66.json")), 0);
                                         });
        // One byte over kMaxRootFileBytes with no .sig routed: the refusal comes from the root's
        // size.
        QTest::newRow("root file too large") << Setup([](Fixture &f) {
            f.server.route(QStringLiteral("/root/2.json"), Reply::json(QByteArray(kMaxRootFileBytes + 1, ' ')));
            serveRelease(f, Release(), {QStringLiteral("signer")});
        }) << Outcome::Refused
                                             << QStringLiteral("Exception: Yapılandırma dosyası çok büyük (en fazla "
                                                               "65536 bayt): {url}/root/2.json")
                                             << rootStays;
        // A hundred copies of a valid signature line push the .sig over its size limit.
        QTest::newRow("signature file too large") << Setup([signer](Fixture &f) {
            const QByteArray manifest = serveRelease(f, Release(), signer);
            f.server.route(QStringLiteral("/files.json.sig"),
                           Reply::json(signedBy(manifest, signer).repeated(100), "text/plain"));
        }) << Outcome::Refused
                                                  << QStringLiteral("Exception: Yapılandırma dosyası çok büyük (en "
                                                                    "fazla 8192 bayt): {url}/files.json.sig")
                                                  << none;

        // Key compromise: a threshold of keys.
        QTest::newRow("threshold 2 with the same key twice")
            << Setup([twoKeys](Fixture &f) {
                   twoKeys(f);
                   // The same key signing twice counts once: 1 of the 2 needed.
                   serveRelease(f, Release(), {QStringLiteral("signer"), QStringLiteral("signer")});
               })
            << Outcome::Refused
            << QStringLiteral("Exception: Yapılandırmada yeterli imza yok (1 "
                              "geçerli imza, en az 2 gerekli): {url}/files.json")
            << none;
        QTest::newRow("threshold 2 with one bad line") << Setup([twoKeys](Fixture &f) {
            twoKeys(f);
            // No keys, so no .sig route yet; the row routes its own lines below.
            const QByteArray manifest = serveRelease(f, Release(), {});
            const QByteArray lines = "\r\n  " + signedBy(manifest, {QStringLiteral("signer")}).trimmed()
                + "  \r\nnot*base64\n\n" + signedBy(manifest, {QStringLiteral("other")});
            f.server.route(QStringLiteral("/files.json.sig"), Reply::json(lines, "text/plain"));
        }) << Outcome::Installs << QString() << Setup([](Fixture &f) {
            QVERIFY(f.logMessages().contains(QStringLiteral("İmza: files.json.sig line 3: not base64 text (yok "
                                                            "sayıldı)")));
        });
        QTest::newRow("threshold 2 with lines from another manifest") << Setup([twoKeys](Fixture &f) {
            twoKeys(f);
            serveRelease(f, Release(), {});
            // Valid signatures by both keys, but over other bytes, so none verifies against this
            // manifest.
            f.server.route(QStringLiteral("/files.json.sig"),
                           Reply::json(signedBy("{\"another\": 1}", {"signer", "other"}), "text/plain"));
        }) << Outcome::Refused << invalid << none;
        QTest::newRow("threshold 2, signer and a third key")
            << Setup([twoKeys](Fixture &f) {
                   twoKeys(f);
                   // Third's key is not among the two configured, so only signer counts.
                   serveRelease(f, Release(), {QStringLiteral("third"), QStringLiteral("signer")});
               })
            << Outcome::Refused
            << QStringLiteral(
                   "Exception: Yapılandırmada yeterli imza yok (1 geçerli imza, en az 2 gerekli): {url}/files.json")
            << none;

        // Wrong software.
        QTest::newRow("another app's manifest") << Setup([signer](Fixture &f) {
            Release other;
            other.app = QStringLiteral("com.velmorant.other");
            serveRelease(f, other, signer);
        }) << Outcome::Refused
                                                << QStringLiteral("Exception: Yapılandırma başka bir uygulama için "
                                                                  "imzalanmış (app \"com.velmorant.other\", beklenen "
                                                                  "\"%1\"): {url}/files.json")
                                                       .arg(UpdateRunConfig::builtInAppId())
                                                << none;
        QTest::newRow("no app") << Setup([signer](Fixture &f) {
            Release old;
            // Clearing `app` leaves the signed manifest with no app id, which is refused like a
            // wrong one.
            old.app.reset();
            serveRelease(f, old, signer);
        }) << Outcome::Refused
                                << QStringLiteral(
                                       "Exception: İmzalı yapılandırmada uygulama kimliği (app) yok: {url}/files.json")
                                << none;
    }

    void attacks()
    {
        QFETCH(Setup, serve);
        QFETCH(Outcome, outcome);
        QFETCH(QString, expected);
        QFETCH(Setup, check);

        // Each row gets a new Fixture trusting signer alone; twoKeys replaces that inside the
        // setup.
        Fixture f;
        f.publicKey = keyFile(QStringLiteral("signer.pub.pem"));
        // Installed before the setup, since installFirst must start the launcher.
        installLauncherStub(f.work());
        serve(f);
        // A failed QCOMPARE inside the setup lambda returns only from the lambda, so the row stops
        // here.
        if (QTest::currentTestFailed())
            return;
        // app.bin as the setup left it, which StartsInstalled expects to find unchanged.
        const QByteArray before = readFile(f.workFile(QStringLiteral("app.bin")));
        // A root taken before the manifest is refused stays taken; the rows check it.
        const auto unchanged = [&f] {
            // updater.log grows on every run, so it is left out of the snapshot.
            auto files = snapshot(f.work(), QStringLiteral("updater.log"));
            files.remove(QStringLiteral(".korvane-root.json"));
            return files;
        };
        const auto kept = unchanged();
        // Downloads made during setup, such as by installFirst, are counted before the run so only
        // new ones show.
        const int downloads = f.server.hits(QStringLiteral("/files/app.bin"));
        f.run();

        // Fills placeholders such as {url} with this fixture's server address.
        expected = filledIn(expected, f);
        switch (outcome) {
        case Outcome::Installs:
            QCOMPARE(f.view->dialogs, QStringList());
            QCOMPARE(f.exitCode, 0);
            QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), lastServed);
            break;
        case Outcome::StartsInstalled: {
            QCOMPARE(f.view->dialogs, QStringList());
            QCOMPARE(f.exitCode, 0);
            QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), before);
            const QStringList reasons = f.logMessages().filter(QStringLiteral("Yapılandırmanın süresi"));
            QVERIFY2(!reasons.isEmpty(), qPrintable(f.logText()));
            const QString line = reasons.first();
            QVERIFY2(line.startsWith(QStringLiteral("Yapılandırmanın süresi ")), qPrintable(line));
            // The +2 skips ": ", so "…: Exception: X" yields "Exception: X", the same form as the
            // dialog text.
            const QString reason = line.mid(line.indexOf(QStringLiteral(": Exception: ")) + 2);
            // mismatch returns empty on a match; it also handles expected values starting with
            // "re:", such as expiredRe.
            QVERIFY2(mismatch(reason, expected).isEmpty(), qPrintable(mismatch(reason, expected)));
            // The fallback notice must be shown exactly once.
            QVERIFY2(f.view->messages()
                             .filter(QStringLiteral("tarihinde doldu. Kurulu sürüm doğrulanıp başlatılıyor..."))
                             .size()
                         == 1,
                     qPrintable(f.view->messages().join(u'\n')));
            break;
        }
        case Outcome::Refused:
            QCOMPARE(f.view->dialogs.size(), 1);
            QVERIFY2(mismatch(f.view->dialogs.first(), expected).isEmpty(),
                     qPrintable(mismatch(f.view->dialogs.first(), expected)));
            QCOMPARE(f.exitCode, -1);
            // A refused release downloads nothing: the count stays as it was before the run.
            QCOMPARE(f.server.hits(QStringLiteral("/files/app.bin")), downloads);
            // Everything except the log and the kept root is as it was before the run.
            QCOMPARE(unchanged(), kept);
            break;
        }
        // Runs after the outcome checks, on the same fixture.
        if (check)
            check(f);
    }

    // A start with nothing changed asks for the manifest, its signature and the next root, which
    // is not there; nothing else.
    void nothingChangedCostsOneRequest()
    {
        Fixture f;
        f.publicKey = keyFile(QStringLiteral("signer.pub.pem"));
        installLauncherStub(f.work());
        serveRelease(f, Release(), {QStringLiteral("signer")});
        f.run();
        QCOMPARE(f.exitCode, 0);
        // Hits from the first run, including its download, are subtracted.
        const int first = f.server.totalHits();
        f.startOver();
        f.run();
        QCOMPARE(f.exitCode, 0);
        // The second run asks for the manifest, its .sig and /root/2.json (not there) and nothing
        // else.
        QCOMPARE(f.server.totalHits() - first, 3);
        // Once per run: each run looks for the next root.
        QCOMPARE(f.server.hits(QStringLiteral("/root/2.json")), 2);
        QCOMPARE(f.server.hits(QStringLiteral("/files/app.bin")), 1);
    }

    // The kept root is written beside a link planted in its place, never through it.
    void keptRootReplacesALink()
    {
        Fixture f;
        f.publicKey = keyFile(QStringLiteral("signer.pub.pem"));
        installLauncherStub(f.work());
        // The victim is outside the work folder, reached only through the planted link.
        const QString victim = f.root.path() + QStringLiteral("/outside/victim");
        writeFile(victim, "must stay");
        // A link stands where the accepted root will be written.
        QVERIFY(QFile::link(victim, f.workFile(QStringLiteral(".korvane-root.json"))));
        serveRoot(f, 2, rootJson(2, 1, {QStringLiteral("third")}), {"signer", "third"});
        serveRelease(f, Release(), {QStringLiteral("third")});
        f.run();
        QCOMPARE(f.view->dialogs, QStringList());
        // The rotation to root 2 must not have written through the link.
        QCOMPARE(readFile(victim), QByteArray("must stay"));
        QVERIFY(!QFileInfo(f.workFile(QStringLiteral(".korvane-root.json"))).isSymLink());
        QCOMPARE(trustedRootVersion(f), qint64(2));
    }

    // A root kept from another build's keys is not trusted: the walk starts from this build's root.
    void rootOfAnotherBuildIsDropped()
    {
        Fixture f;
        f.publicKey = keyFile(QStringLiteral("signer.pub.pem"));
        installLauncherStub(f.work());
        // A kept root at version 5 naming third's key, which the run does not take as its starting
        // point.
        writeFile(f.workFile(QStringLiteral(".korvane-root.json")),
                  TrustRoot{5, 1, {rawKey(QStringLiteral("third"))}}.toJson(QStringLiteral("00ff")));
        serveRelease(f, Release(), {QStringLiteral("third")});
        f.run();
        // Trusting only signer, the run rejects the release signed by third.
        QCOMPARE(f.view->dialogs,
                 QStringList{filledIn(QStringLiteral("Exception: Yapılandırma imzası geçersiz, dosya "
                                                     "değiştirilmiş olabilir: {url}/files.json"),
                                      f)});
        // The walk begins at root 2 from the built-in root, never at 6 after the kept version 5.
        QCOMPARE(f.server.hits(QStringLiteral("/root/2.json")), 1);
        QCOMPARE(f.server.hits(QStringLiteral("/root/6.json")), 0);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
