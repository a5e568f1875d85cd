// SPDX-License-Identifier: MIT
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "engine/manifest.h"
#include "engine/manifest_signature.h"

using namespace korvane;

Q_DECLARE_METATYPE(SignatureCheck::Status)

namespace {

QByteArray key(const char *name)
{
    QFile file(QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("test key %s missing", name);
    return file.readAll();
}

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

QByteArray signWith(const char *privateKey, const QByteArray &bytes)
{
    const korvane::expected<QByteArray, QString> text = signManifest(key(privateKey), bytes);
    if (!text)
        qFatal("signing failed: %s", qPrintable(text.error()));
    return *text;
}

} // namespace

class TestSignature final : public QObject
{
    Q_OBJECT

private slots:
    void verify_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<SignatureCheck::Status>("status");
        QTest::addColumn<QString>("detail");

        using S = SignatureCheck::Status;
        const QByteArray manifest = sampleManifest();
        const QByteArray good = signWith("signer.pem", manifest); // base64 and "\n"
        const QByteArray raw = QByteArray::fromBase64(good.trimmed());
        const QByteArray pub = key("signer.pub.pem");
        QByteArray flipped = manifest;
        flipped[flipped.indexOf("linux")] = 'L';

        QTest::newRow("valid, with the generator's final newline") << pub << manifest << good << S::Valid << "";
        QTest::newRow("valid, no newline") << pub << manifest << good.trimmed() << S::Valid << "";
        QTest::newRow("valid, CRLF and spaces around")
            << pub << manifest << QByteArray(" \t" + good.trimmed() + "\r\n\r\n") << S::Valid << "";
        QTest::newRow("valid over an empty manifest")
            << pub << QByteArray() << signWith("signer.pem", QByteArray()) << S::Valid << "";
        QTest::newRow("signed by another key")
            << key("other.pub.pem") << manifest << good << S::Mismatch << "does not match";
        QTest::newRow("one flipped byte in the manifest") << pub << flipped << good << S::Mismatch << "does not match";
        QTest::newRow("one more byte at the end")
            << pub << QByteArray(manifest + "\n") << good << S::Mismatch << "does not match";
        QTest::newRow("signature of another manifest")
            << pub << manifest << signWith("signer.pem", flipped) << S::Mismatch << "does not match";
        QTest::newRow("truncated to 63 bytes")
            << pub << manifest << raw.left(63).toBase64() << S::Malformed << "holds 63 bytes";
        QTest::newRow("65 bytes") << pub << manifest << QByteArray(raw + 'x').toBase64() << S::Malformed
                                  << "holds 65 bytes";
        QTest::newRow("text cut short") << pub << manifest << good.left(41) << S::Malformed << "not base64";
        QTest::newRow("not base64 (an HTML page)")
            << pub << manifest << QByteArray("<html>Not Found</html>\n") << S::Malformed << "not base64";
        QTest::newRow("padding missing") << pub << manifest << good.trimmed().chopped(2) << S::Malformed
                                         << "not base64";
        QTest::newRow("line break inside")
            << pub << manifest << QByteArray(good.left(64) + '\n' + good.mid(64)) << S::Malformed << "not base64";
        QByteArray urlSafe = good;
        urlSafe[0] = '-';
        QTest::newRow("URL-safe alphabet") << pub << manifest << urlSafe << S::Malformed << "not base64";
        QTest::newRow("empty") << pub << manifest << QByteArray() << S::Malformed << "empty";
        QTest::newRow("white space only") << pub << manifest << QByteArray(" \n\t\r\n") << S::Malformed << "empty";
        QTest::newRow("key is Ed448") << key("ed448.pub.pem") << manifest << good << S::UnusableKey << "ED448";
        QTest::newRow("key is P-256") << key("ec.pub.pem") << manifest << good << S::UnusableKey << "EC key";
        QTest::newRow("key is the private half")
            << key("signer.pem") << manifest << good << S::UnusableKey << "not a PEM public key";
        QTest::newRow("key is garbage") << QByteArray("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                                        << manifest << good << S::UnusableKey << "not a PEM public key";
        QTest::newRow("no key") << QByteArray() << manifest << good << S::UnusableKey << "empty";
    }

    void verify()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(SignatureCheck::Status, status);
        QFETCH(QString, detail);
        const SignatureCheck result = verifyManifestSignature(publicKey, manifest, signature);
        QCOMPARE(result.status, status);
        QCOMPARE(result.isValid(), status == SignatureCheck::Status::Valid);
        if (detail.isEmpty())
            QVERIFY2(result.detail.isEmpty(), qPrintable(result.detail));
        else
            QVERIFY2(result.detail.contains(detail), qPrintable(result.detail));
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
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        QFile sig(sigPath);
        QVERIFY(sig.open(QIODevice::ReadOnly));
        const QByteArray theirs = sig.readAll().toBase64() + '\n';
        QCOMPARE(signWith("signer.pem", manifest), theirs);
        QVERIFY(verifyManifestSignature(key("signer.pub.pem"), manifest, theirs).isValid());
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
        const korvane::expected<QByteArray, QString> text = signManifest(privateKey, "{}");
        const korvane::expected<void, QString> usable = checkSigningKey(privateKey);
        if (problem.isEmpty()) {
            QVERIFY2(text.has_value(), qPrintable(text.error()));
            QCOMPARE(text->size(), 89); // 88 base64 characters and "\n"
            QVERIFY(text->endsWith('\n'));
            QVERIFY(usable);
        } else {
            QVERIFY(!text.has_value());
            QVERIFY2(text.error().contains(problem), qPrintable(text.error()));
            QVERIFY(!usable);
            QCOMPARE(usable.error(), text.error());
        }
    }

    // The key this build was configured with (none in the default build) is what the program holds.
    void builtInKey()
    {
        const QString configured = QStringLiteral(KORVANE_TEST_BUILT_IN_KEY_FILE);
        const QByteArray builtIn = builtInManifestPublicKey();
        if (configured.isEmpty()) {
            QVERIFY(builtIn.isEmpty());
            return;
        }
        QFile file(configured);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pem = file.readAll();
        QVERIFY(builtIn.startsWith("-----BEGIN PUBLIC KEY-----\n"));
        QVERIFY(pem.simplified().contains(builtIn.simplified()));
        QCOMPARE(verifyManifestSignature(builtIn, "{}", QByteArray()).status, SignatureCheck::Status::Malformed);
    }
};

QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
