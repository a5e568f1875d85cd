// SPDX-License-Identifier: MIT
#include <algorithm>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "engine/release/manifest_trust.h"

using namespace korvane;

namespace {

// Reads a key file by name from the directory the build passes in KORVANE_TEST_KEYS_DIR. A missing
// or unreadable file aborts the whole run through qFatal rather than failing one row, since nearly
// every data table below is built from these keys.
QByteArray key(const char *name)
{
    QFile file(QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("test key %s missing", name);
    return file.readAll();
}

// Builds a manifest with one Linux file entry and a fixed serial and returns what writeManifest
// produces. The tally test signs one call's bytes in tally_data and verifies them against a second
// call in tally, so it relies on two calls giving equal bytes.
QByteArray sampleManifest()
{
    OsFiles os;
    os.os = QStringLiteral("linux");
    os.fileList.append(FileEntry{QStringLiteral("plx.jar"), 5, QString(), QStringLiteral("https://h/plx.jar"),
                                 QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")});
    RootContext root;
    root.osFileList.append(os);
    root.serial = 1767225600;
    return writeManifest(root);
}

// Signs bytes with the named private key file and returns the signature text. A signing failure is
// fatal, so no data row is ever built from an error value.
QByteArray signWith(const char *privateKey, const QByteArray &bytes)
{
    const korvane::expected<QByteArray, QString> text = signManifest(key(privateKey), bytes);
    if (!text)
        qFatal("signing failed: %s", qPrintable(text.error()));
    return *text;
}

/// How the updater reads `signatureText` over `manifest` with the one key in `publicKeyPem`: whether
/// that key signed, and the reasons the key or the lines were refused.
struct OneKeyCheck
{
    // True only when the tally counts exactly one signer among the parsed keys.
    bool signedByKey = false;
    // Either the tally's ignored-line reasons or, when the PEM itself was refused, that single
    // parsing error.
    QStringList reasons;
};

// Parses the PEM into raw keys first; if that fails, nothing is tallied and the key error becomes
// the only reason. Otherwise the tally runs over the parsed keys, and with a single key countOf
// can only be 0 or 1.
OneKeyCheck checkWithKey(const QByteArray &publicKeyPem, const QByteArray &manifest, const QByteArray &signatureText)
{
    const korvane::expected<QList<QByteArray>, QString> keys = rawPublicKeys(publicKeyPem);
    if (!keys)
        return {false, {keys.error()}};
    const SignatureTally tally = tallySignatures(*keys, manifest, signatureText);
    return {tally.countOf(*keys) == 1, tally.ignored};
}

} // namespace

// Data-driven Qt tests: each _data slot adds named rows, and the slot of the same name without the
// suffix runs once per row with QFETCH.
class TestSignature final : public QObject
{
    Q_OBJECT

private slots:
    void verify_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<bool>("signedByKey");
        QTest::addColumn<QString>("detail");

        const QByteArray manifest = sampleManifest();
        const QByteArray good = signWith("signer.pem", manifest); // base64 and "\n"
        // Decodes the trimmed text back to the raw signature bytes, so the 63-byte and 65-byte
        // rows can be made by cutting or extending them and re-encoding.
        const QByteArray raw = QByteArray::fromBase64(good.trimmed());
        const QByteArray pub = key("signer.pub.pem");
        QByteArray flipped = manifest;
        // Turns the first 'l' of "linux" into 'L', changing exactly one byte while keeping the
        // manifest's length.
        flipped[flipped.indexOf("linux")] = 'L';

        QTest::newRow("valid, with the generator's final newline") << pub << manifest << good << true << "";
        QTest::newRow("valid, no newline") << pub << manifest << good.trimmed() << true << "";
        QTest::newRow("valid, CRLF and spaces around")
            << pub << manifest << QByteArray(" \t" + good.trimmed() + "\r\n\r\n") << true << "";
        QTest::newRow("valid over an empty manifest")
            << pub << QByteArray() << signWith("signer.pem", QByteArray()) << true << "";
        QTest::newRow("signed by another key")
            << key("other.pub.pem") << manifest << good << false << "verifies with none of the keys";
        QTest::newRow("one flipped byte in the manifest")
            << pub << flipped << good << false << "verifies with none of the keys";
        // A single trailing newline is enough to break verification, so the signature covers the
        // exact bytes with no trimming of the manifest.
        QTest::newRow("one more byte at the end")
            << pub << QByteArray(manifest + "\n") << good << false << "verifies with none of the keys";
        QTest::newRow("signature of another manifest")
            << pub << manifest << signWith("signer.pem", flipped) << false << "verifies with none of the keys";
        // Valid base64 of the wrong length is reported by its byte count, so a length problem is
        // told apart from a text problem.
        QTest::newRow("truncated to 63 bytes")
            << pub << manifest << raw.left(63).toBase64() << false << "holds 63 bytes";
        QTest::newRow("65 bytes") << pub << manifest << QByteArray(raw + 'x').toBase64() << false << "holds 65 bytes";
        // Forty-one characters is not a multiple of four, so the cut text cannot decode.
        QTest::newRow("text cut short") << pub << manifest << good.left(41) << false << "not base64";
        QTest::newRow("not base64 (an HTML page)")
            << pub << manifest << QByteArray("<html>Not Found</html>\n") << false << "not base64";
        // The trimmed text is 88 characters ending in "==" because 64 bytes leave one byte in the
        // last group. Chopping both padding characters leaves 86, which must be refused, so
        // padding is required.
        QTest::newRow("padding missing") << pub << manifest << good.trimmed().chopped(2) << false << "not base64";
        // Each piece is a line of its own, and neither holds a whole signature.
        QTest::newRow("line break inside")
            << pub << manifest << QByteArray(good.left(64) + '\n' + good.mid(64)) << false << "holds 16 bytes";
        QByteArray urlSafe = good;
        // '-' belongs only to the URL-safe alphabet, so putting it in the first character makes
        // the text not base64.
        urlSafe[0] = '-';
        QTest::newRow("URL-safe alphabet") << pub << manifest << urlSafe << false << "not base64";
        // Empty or blank input yields no signer and no reason at all, because blank lines are
        // skipped rather than reported.
        QTest::newRow("empty") << pub << manifest << QByteArray() << false << "";
        QTest::newRow("white space only") << pub << manifest << QByteArray(" \n\t\r\n") << false << "";
        // These key rows fail in rawPublicKeys, so the detail is the key error rather than a tally
        // reason.
        QTest::newRow("key is Ed448") << key("ed448.pub.pem") << manifest << good << false << "ED448";
        QTest::newRow("key is P-256") << key("ec.pub.pem") << manifest << good << false << "EC key";
        // A private key PEM is not read as a public key even though it holds the public half.
        QTest::newRow("key is the private half")
            << key("signer.pem") << manifest << good << false << "not a PEM public key";
        QTest::newRow("key is garbage") << QByteArray("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                                        << manifest << good << false << "not a PEM public key";
        QTest::newRow("no key") << QByteArray() << manifest << good << false << "not a PEM public key";
    }

    void verify()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(bool, signedByKey);
        QFETCH(QString, detail);
        const OneKeyCheck result = checkWithKey(publicKey, manifest, signature);
        QCOMPARE(result.signedByKey, signedByKey);
        const QString reasons = result.reasons.join(u'|');
        // An empty detail demands that no reason was given at all. Otherwise only the last reason
        // must contain the detail, because input with several lines gets one reason per refused
        // line.
        if (detail.isEmpty())
            QVERIFY2(reasons.isEmpty(), qPrintable(reasons));
        else
            QVERIFY2(!reasons.isEmpty() && result.reasons.constLast().contains(detail), qPrintable(reasons));
    }

    // Ed25519 is deterministic: the openssl command must produce the very same signature, and ours
    // must accept one it made.
    void agreesWithOpensslCommand()
    {
        QTemporaryDir dir;
        const QByteArray manifest = sampleManifest();
        const QString manifestPath = dir.filePath(QStringLiteral("files.json"));
        const QString sigPath = dir.filePath(QStringLiteral("sig.bin"));
        QFile file(manifestPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(manifest);
        file.close();
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                       QStringLiteral("-inkey"), QStringLiteral(KORVANE_TEST_KEYS_DIR "/signer.pem"),
                       QStringLiteral("-in"), manifestPath, QStringLiteral("-out"), sigPath});
        // Waits up to 30 seconds. If openssl cannot be started or hangs, this check fails the
        // test.
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        QFile sig(sigPath);
        QVERIFY(sig.open(QIODevice::ReadOnly));
        // openssl writes the raw 64 bytes; base64 plus a newline gives the text form signManifest
        // produces, so the two strings can be compared directly.
        const QByteArray theirs = sig.readAll().toBase64() + '\n';
        QCOMPARE(signWith("signer.pem", manifest), theirs);
        QVERIFY(checkWithKey(key("signer.pub.pem"), manifest, theirs).signedByKey);
    }

    void signingKeys_data()
    {
        QTest::addColumn<QByteArray>("privateKey");
        QTest::addColumn<QString>("problem");
        QTest::newRow("Ed25519 private key") << key("signer.pem") << "";
        QTest::newRow("public key instead") << key("signer.pub.pem") << "this is a public key";
        QTest::newRow("Ed448") << key("ed448.pem") << "ED448 key; signing needs an Ed25519 key";
        QTest::newRow("P-256") << key("ec.pem") << "EC key; signing needs an Ed25519 key";
        QTest::newRow("behind a passphrase") << key("encrypted.pem") << "passphrase";
        QTest::newRow("not PEM") << QByteArray("just text\n") << "not a PEM private key";
        QTest::newRow("empty") << QByteArray() << "not a PEM private key";
    }

    void signingKeys()
    {
        QFETCH(QByteArray, privateKey);
        QFETCH(QString, problem);
        // Any small manifest will do here; the rows only test whether the key can sign.
        const korvane::expected<QByteArray, QString> text = signManifest(privateKey, "{}");
        const korvane::expected<void, QString> usable = checkSigningKey(privateKey);
        if (problem.isEmpty()) {
            QVERIFY2(text.has_value(), qPrintable(text.error()));
            // Worked out: 64 signature bytes need 22 groups of four characters, which is 88
            // characters.
            QCOMPARE(text->size(), 89); // 88 base64 characters and "\n"
            QVERIFY(text->endsWith('\n'));
            QVERIFY(usable);
        } else {
            QVERIFY(!text.has_value());
            QVERIFY2(text.error().contains(problem), qPrintable(text.error()));
            QVERIFY(!usable);
            // Checking the key alone must give the very same message that signing with it gives.
            QCOMPARE(usable.error(), text.error());
        }
    }

    // The keys this build was configured with (none in the default build) are what the program holds.
    void builtInKey()
    {
        // The define holds key file paths separated by '|'. SkipEmptyParts turns an empty define
        // into an empty list, which selects the no-key branch.
        const QStringList configured = QStringLiteral(KORVANE_TEST_BUILT_IN_KEY_FILE).split(u'|', Qt::SkipEmptyParts);
        const QByteArray builtIn = builtInManifestPublicKey();
        QCOMPARE(builtInManifestThreshold(), KORVANE_TEST_BUILT_IN_THRESHOLD);
        if (configured.isEmpty()) {
            QVERIFY(builtIn.isEmpty());
            return;
        }
        QByteArray pems;
        // Joins the configured PEM files in their listed order, matching the order in which
        // rawPublicKeys returns keys.
        for (const QString &path : configured) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            pems += file.readAll();
        }
        QVERIFY(builtIn.startsWith("-----BEGIN PUBLIC KEY-----\n"));
        // Comparing raw keys rather than PEM text lets the two sides differ in layout while still
        // requiring the same keys in the same order.
        QCOMPARE(rawPublicKeys(builtIn).value(), rawPublicKeys(pems).value());
    }

    void rawKeys()
    {
        // A comment line between two PEM blocks is passed over, and keys come back in the order
        // they appear.
        const auto both = rawPublicKeys(key("signer.pub.pem") + "# comment\n" + key("other.pub.pem"));
        QVERIFY2(both, both ? "" : qPrintable(both.error()));
        QCOMPARE(both->size(), 2);
        QCOMPARE(both->at(0), rawPublicKeyOfSigningKey(key("signer.pem")).value());
        QCOMPARE(both->at(1), rawPublicKeyOfSigningKey(key("other.pem")).value());
        QCOMPARE(both->at(0).size(), kEd25519KeySize);
        // One unsupported key fails the whole list instead of being dropped from it.
        QVERIFY(!rawPublicKeys(key("signer.pub.pem") + key("ec.pub.pem")));
        QVERIFY(!rawPublicKeys("no key at all"));
    }

    void tally_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<int>("signers"); // of signer and other
        // Counts lines that decode to a 64-byte signature, whether or not they verify and
        // including repeats, as the rows below show.
        QTest::addColumn<int>("wellFormed");
        QTest::addColumn<QStringList>("ignored");

        const QByteArray manifest = sampleManifest();
        const QByteArray bySigner = signWith("signer.pem", manifest);
        const QByteArray byOther = signWith("other.pem", manifest);
        const QByteArray byThird = signWith("third.pem", manifest);
        // A valid signature by a known key, but over different bytes.
        const QByteArray elsewhere = signWith("signer.pem", "{\"another\": 1}");

        QTest::newRow("one line") << bySigner << 1 << 1 << QStringList();
        QTest::newRow("two keys") << QByteArray(bySigner + byOther) << 2 << 2 << QStringList();
        QTest::newRow("today's file without a newline") << bySigner.trimmed() << 1 << 1 << QStringList();
        QTest::newRow("blank lines, CRLF and spaces")
            << QByteArray("\r\n\n  " + bySigner.trimmed() + " \t\r\n\n" + byOther.trimmed() + "\r\n") << 2 << 2
            << QStringList();
        // The repeat counts as well formed and adds a reason, but it adds no second signer.
        QTest::newRow("the same line twice counts once")
            << QByteArray(bySigner + bySigner) << 1 << 2 << QStringList{"line 2: repeats an earlier line"};
        QTest::newRow("a bad line among good ones")
            << QByteArray(bySigner + "not*base64\n" + byOther) << 2 << 2 << QStringList{"line 2: not base64 text"};
        // fromBase64 here skips the newline in bySigner. The 63-byte first line is refused, and
        // the second still counts.
        QTest::newRow("63 bytes") << QByteArray(QByteArray::fromBase64(bySigner).left(63).toBase64() + '\n' + byOther)
                                  << 1 << 1 << QStringList{"line 1: holds 63 bytes, an Ed25519 signature 64"};
        // The key in third.pem is not in the tally's key set, so its line verifies with none of
        // the keys, while the known signer still counts.
        QTest::newRow("a key outside the set")
            << QByteArray(byThird + bySigner) << 1 << 2 << QStringList{"line 1: verifies with none of the keys"};
        QTest::newRow("lines from another manifest")
            << QByteArray(elsewhere + signWith("other.pem", "{\"another\": 1}")) << 0 << 2
            << QStringList{"line 1: verifies with none of the keys", "line 2: verifies with none of the keys"};
        QTest::newRow("empty") << QByteArray() << 0 << 0 << QStringList();
    }

    void tally()
    {
        QFETCH(QByteArray, lines);
        QFETCH(int, signers);
        QFETCH(int, wellFormed);
        QFETCH(QStringList, ignored);
        // Keys are in the order signer, other, so keys.at(1) is the other key.
        const QList<QByteArray> keys = rawPublicKeys(key("signer.pub.pem") + key("other.pub.pem")).value();
        const SignatureTally result = tallySignatures(keys, sampleManifest(), lines);
        QCOMPARE(result.signers.size(), signers);
        QCOMPARE(result.countOf(keys), signers);
        // Counting against a one-key subset gives 1 exactly when that key is among the signers.
        QCOMPARE(result.countOf({keys.at(1)}), int(result.signers.contains(keys.at(1))));
        QCOMPARE(result.wellFormed, qsizetype(wellFormed));
        QCOMPARE(result.ignored, ignored);
    }

    void trustRoots_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("problem"); // empty: it decodes

        // Base64 of the raw 32-byte keys, the form a trust root lists.
        const QByteArray a = rawPublicKeys(key("signer.pub.pem")).value().at(0).toBase64();
        const QByteArray b = rawPublicKeys(key("other.pub.pem")).value().at(0).toBase64();
        // Builds a root object from raw JSON fragments, so rows can put malformed values in any
        // field.
        const auto root
            = [](const QByteArray &version, const QByteArray &threshold, const QByteArray &keys) -> QByteArray {
            return "{\"version\": " + version + ", \"threshold\": " + threshold + ", \"keys\": [" + keys + "]}";
        };
        const QByteArray two = '"' + a + "\", \"" + b + '"';
        QTest::newRow("two keys, threshold 2") << root("2", "2", two) << QString();
        QTest::newRow("unknown keys passed over")
            << QByteArray("{\"expires\": 1, " + root("3", "1", two).mid(1)) << QString();
        QTest::newRow("version 0") << root("0", "1", two) << "\"version\" must be a whole number of 1 or more";
        QTest::newRow("version with a fraction") << root("2.0", "1", two) << "\"version\" must be a whole number";
        QTest::newRow("version as text") << root("\"2\"", "1", two) << "\"version\" must be a whole number";
        // This is 2^63, one more than the largest qint64, so it must be refused rather than read
        // as some other value.
        QTest::newRow("version beyond 64 bits")
            << root("9223372036854775808", "1", two) << "\"version\" must be a whole number";
        QTest::newRow("threshold 0") << root("2", "0", two) << "\"threshold\" must be a whole number of 1 or more";
        QTest::newRow("threshold above the keys") << root("2", "3", two) << "a threshold of 3 can never be met by 2";
        // This is 2^32 + 1, and the message must still report the full number.
        QTest::newRow("huge threshold") << root("2", "4294967297", two) << "a threshold of 4294967297 can never";
        QTest::newRow("the same key twice") << root("2", "2", '"' + a + "\", \"" + a + '"') << "key 2 is listed twice";
        QTest::newRow("key of 31 bytes") << root("2", "1", '"' + QByteArray::fromBase64(a).left(31).toBase64() + '"')
                                         << "key 1 is not the base64 of a 32-byte Ed25519 key";
        QTest::newRow("key not a string") << root("2", "1", "7") << "key 1 is not the base64";
        QTest::newRow("no keys") << root("2", "1", "") << "\"keys\" must list 1 to 32 keys";
        QByteArray many = '"' + a + '"';
        // Adds 32 filler keys, 33 in all. Because of i % 26 the letters repeat from i = 26, so the
        // list also holds duplicates, and the expected message shows the count limit is what gets
        // reported.
        for (int i = 0; i < 32; ++i)
            many += ", \"" + QByteArray(32, char('a' + i % 26)).toBase64() + '"';
        QTest::newRow("33 keys") << root("2", "1", many) << "\"keys\" must list 1 to 32 keys";
        QTest::newRow("not JSON") << QByteArray("<html>") << "not a JSON object";
        QTest::newRow("an array") << QByteArray("[]") << "not a JSON object";
    }

    void trustRoots()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, problem);
        const korvane::expected<TrustRoot, QString> root = parseTrustRoot(json);
        if (problem.isEmpty()) {
            QVERIFY2(root, root ? "" : qPrintable(root.error()));
            // Written back, it reads the same; the fingerprint does not depend on the key order.
            QCOMPARE(parseTrustRoot(root->toJson()).value().keys, root->keys);
            TrustRoot reversed = *root;
            std::reverse(reversed.keys.begin(), reversed.keys.end());
            QCOMPARE(reversed.fingerprint(), root->fingerprint());
            TrustRoot later = *root;
            // Raising only the version must change the fingerprint, so the fingerprint covers the
            // version as well as the keys.
            ++later.version;
            QVERIFY(later.fingerprint() != root->fingerprint());
            return;
        }
        QVERIFY(!root);
        QVERIFY2(root.error().contains(problem), qPrintable(root.error()));
    }

    void builtInRoots()
    {
        const QByteArray pems = key("signer.pub.pem") + key("other.pub.pem");
        // A root built from PEMs and a threshold takes version 1 and keeps the keys in PEM order.
        const korvane::expected<TrustRoot, QString> root = builtInTrustRoot(pems, 2);
        QVERIFY(root);
        QCOMPARE(root->version, qint64(1));
        QCOMPARE(root->keys, rawPublicKeys(pems).value());
        // Thresholds of 3 with two keys and of 0 are refused, just as in parsed roots.
        QVERIFY(!builtInTrustRoot(pems, 3));
        QVERIFY(!builtInTrustRoot(pems, 0));
        QVERIFY(!builtInTrustRoot(key("signer.pub.pem") + key("signer.pub.pem"), 2)); // one key, once
        // A single Ed448 key is refused even with threshold 1.
        QVERIFY(!builtInTrustRoot(key("ed448.pub.pem"), 1));
    }

    void rootFiles_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("root");
        // The root file sits in a "root" directory beside the manifest and is named by the root
        // version.
        QTest::newRow("built-in address") << "https://download.velmorant.com/vuzuz2/files.json"
                                          << "https://download.velmorant.com/vuzuz2/root/7.json";
        // The query string of the manifest address is not carried over to the root address.
        QTest::newRow("query left out") << "https://127.0.0.1:8443/a/b/files.json?channel=beta"
                                        << "https://127.0.0.1:8443/a/b/root/7.json";
        QTest::newRow("at the top") << "https://h/files.json"
                                    << "https://h/root/7.json";
    }

    void rootFiles()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, root);
        // Replaces the manifest's last path segment with root/7.json; the rows check this against
        // a deep path, a query and a top-level manifest.
        QCOMPARE(rootFileUrl(manifest, 7), root);
    }
};

// Runs the tests with a core application only, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
