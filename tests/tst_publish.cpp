// SPDX-License-Identifier: MIT
// The publisher's decisions without a store: its options, the by-digest layout, the signature file
// published beside the served manifest, and which objects retention removes.
#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include "engine/release/manifest.h"
#include "generator/run_generator.h"
#include "publish/publish_args.h"
#include "publish/release_index.h"
#include "publish/run_publish.h"
#include "support/test_files.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Every test instant is counted from this fixed moment in UTC, so results do not depend on the
// machine's clock or time zone.
const QDateTime kDay0 = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);

// Whole days after kDay0. For example, day(24) minus day(10) is exactly 14 days, which is the
// grace arithmetic the prune rows rely on.
QDateTime day(int n)
{
    return kDay0.addDays(n);
}

/// A release published on day `published`, replaced on day `superseded` (-1: still served).
PublishedRelease release(const QString &manifest, int published, int superseded, const QStringList &objects)
{
    // A negative `superseded` leaves the QDateTime invalid. The "no replacement time" row shows
    // that prune then removes nothing of that release.
    PublishedRelease r;
    r.manifestSha256 = manifest;
    r.published = day(published);
    if (superseded >= 0)
        r.superseded = day(superseded);
    // The signature line is derived from the manifest name ("m1" gives "m1-sig"), so different
    // records differ there too, and the round trip through JSON covers the field.
    r.signatures = {manifest + QStringLiteral("-sig")};
    r.objects = objects;
    return r;
}

// Turns Latin-1 literals into a QStringList in their given order, keeping argument lists and
// expected values short.
QStringList L(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromLatin1(item));
    return list;
}

// Splits on single spaces and skips empty parts. For example, "o/a o/only1" gives two object keys,
// and an empty text gives an empty list.
QStringList split(const char *text)
{
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

} // namespace

// Qt Test runs each private slot as a test case. A slot ending in _data fills the rows that the
// slot of the same name then runs once per row.
class TstPublish : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void layoutByDigest();
    void signatureFile_data();
    void signatureFile();
    void signatureFileAcrossThreePublishes();
    void prune_data();
    void prune();
    void recordSupersedesOnlyOnAChange();
    void indexRoundTrip();
    void indexRefusesWhatItCannotRead_data();
    void indexRefusesWhatItCannotRead();
    void releaseRefusedBeforeAnyRequest_data();
    void releaseRefusedBeforeAnyRequest();
};

void TstPublish::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // a piece of the message; empty: parses
    QTest::addColumn<QString>("parsed"); // bucket|prefix|endpoint|region|keep|grace

    // Both URLs end in a slash. The "defaults" row expects the prefix "app/v2" and the endpoint
    // without the trailing slash, plus region us-east-1, keep 3 and grace 14 when no option sets
    // them.
    const QStringList base{QStringLiteral("--publish"),  QStringLiteral("rel"),
                           QStringLiteral("--to"),       QStringLiteral("s3://korvane-rel/app/v2/"),
                           QStringLiteral("--endpoint"), QStringLiteral("https://s3.example.com/")};
    QTest::newRow("defaults") << base << QString()
                              << QStringLiteral("korvane-rel|app/v2|https://s3.example.com|us-east-1|3|14");
    // A grace of 0 is accepted, while a keep of 0 is refused (row "keep zero"). Keep starts at 1
    // and grace at 0.
    QTest::newRow("all options") << base + L({"--region", "eu-central-1", "--keep", "5", "--grace", "0"}) << QString()
                                 << QStringLiteral("korvane-rel|app/v2|https://s3.example.com|eu-central-1|5|0");
    // A bucket with no path gives an empty prefix. Plain http is accepted here for a loopback
    // address, while "plain http elsewhere" is refused.
    QTest::newRow("no prefix") << L({"--publish", "rel", "--to", "s3://b12", "--endpoint", "http://127.0.0.1:9000"})
                               << QString() << QStringLiteral("b12||http://127.0.0.1:9000|us-east-1|3|14");
    // Keys are not taken on the command line. The refused-release test supplies them through AWS_*
    // environment variables instead.
    QTest::newRow("credentials are no option")
        << base + L({"--secret-key", "x"}) << QStringLiteral("unknown option '--secret-key'") << QString();
    QTest::newRow("value missing") << base + L({"--keep"}) << QStringLiteral("--keep needs a value") << QString();
    QTest::newRow("twice") << base + L({"--to", "s3://other/x"}) << QStringLiteral("--to is given twice") << QString();
    QTest::newRow("not s3") << L({"--publish", "rel", "--to", "https://b/x", "--endpoint", "https://e"})
                            << QStringLiteral("--to takes s3://") << QString();
    QTest::newRow("bucket upper case") << L({"--publish", "rel", "--to", "s3://Bucket/x", "--endpoint", "https://e"})
                                       << QStringLiteral("not a bucket name") << QString();
    QTest::newRow("prefix with dot-dot") << L(
        {"--publish", "rel", "--to", "s3://bucket/a/../b", "--endpoint", "https://e"})
                                         << QStringLiteral("the prefix") << QString();
    QTest::newRow("prefix with space") << L({"--publish", "rel", "--to", "s3://bucket/a b", "--endpoint", "https://e"})
                                       << QStringLiteral("the prefix") << QString();
    QTest::newRow("plain http elsewhere")
        << L({"--publish", "rel", "--to", "s3://bucket", "--endpoint", "http://s3.example.com"})
        << QStringLiteral("must use https") << QString();
    QTest::newRow("endpoint with path") << L({"--publish", "rel", "--to", "s3://bucket", "--endpoint", "https://e/x"})
                                        << QStringLiteral("--endpoint takes") << QString();
    QTest::newRow("endpoint with user") << L({"--publish", "rel", "--to", "s3://bucket", "--endpoint", "https://k:s@e"})
                                        << QStringLiteral("--endpoint takes") << QString();
    QTest::newRow("keep zero") << base + L({"--keep", "0"}) << QStringLiteral("--keep takes a whole number from 1")
                               << QString();
    QTest::newRow("grace negative") << base + L({"--grace", "-1"}) << QStringLiteral("--grace takes") << QString();
    QTest::newRow("grace not a number") << base + L({"--grace", "2w"}) << QStringLiteral("--grace takes") << QString();
    QTest::newRow("no endpoint") << L({"--publish", "rel", "--to", "s3://bucket"})
                                 << QStringLiteral("--endpoint URL is required") << QString();
    QTest::newRow("no target") << L({"--publish", "rel", "--endpoint", "https://e"}) << QStringLiteral("--to s3://")
                               << QString();
}

// Error rows match only a piece of the message, so the wording around that piece can change
// without failing the test.
void TstPublish::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, parsed);
    const expected<PublishArgs, QString> args = PublishArgs::parse(arguments);
    if (!error.isEmpty()) {
        QVERIFY(!args);
        QVERIFY2(args.error().contains(error), qPrintable(args.error()));
        return;
    }
    QVERIFY2(args, qPrintable(args ? QString() : args.error()));
    // The six parsed fields are joined in the column's order, so one string comparison checks them
    // all; keep and grace are compared as decimal text.
    QCOMPARE(QStringList({args->bucket, args->prefix, args->endpoint, args->region, QString::number(args->keep),
                          QString::number(args->graceDays)})
                 .join(u'|'),
             parsed);
    QCOMPARE(args->releaseDir, QStringLiteral("rel"));
}

// Generates a manifest with the by-digest layout. Each entry's URL must be the base URL, then
// "objects/", then its SHA-256, and that digest must match the file's bytes on disk.
void TstPublish::layoutByDigest()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("plx.jar")), "jar");
    writeFile(dir.filePath(QStringLiteral("lib/data.bin")), "data");
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    QCOMPARE(runGenerator(L({"-g", "--base-url", "https://cdn.example/app/", "--layout", "by-digest"}), dir.path(),
                          outStream, errStream),
             0);
    QVERIFY(out.contains(QStringLiteral("  Layout   : by-digest\n")));
    const expected<RootContext, QString> manifest = parseManifest(readFile(dir.filePath(QStringLiteral("files.json"))));
    QVERIFY(manifest);
    const QList<FileEntry> &files = manifest->osFileList.at(0).fileList;
    // Two files were written, one of them in a subfolder, so exactly two entries are expected in
    // the first OS list.
    QCOMPARE(files.size(), 2);
    for (const FileEntry &entry : files) {
        QCOMPARE(entry.url, QStringLiteral("https://cdn.example/app/objects/") + *entry.sha256);
        QCOMPARE(*entry.sha256, sha(readFile(dir.filePath(entry.relativePath()))));
    }

    // Anything else is refused and leaves the manifest as it was.
    const QByteArray before = readFile(dir.filePath(QStringLiteral("files.json")));
    // An unknown layout value must fail with exit code 1 and leave files.json byte for byte as it
    // was.
    QCOMPARE(runGenerator(L({"-g", "--layout", "digest"}), dir.path(), outStream, errStream), 1);
    QVERIFY2(err.contains(QStringLiteral("Error: --layout is by-path or by-digest, not 'digest'")), qPrintable(err));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("files.json"))), before);
}

void TstPublish::signatureFile_data()
{
    QTest::addColumn<QStringList>("newLines");
    QTest::addColumn<QByteArray>("newManifest");
    QTest::addColumn<QByteArray>("servedManifest");
    QTest::addColumn<QByteArray>("servedSignature");
    // The expected file holds one line per signature, each ending in a newline. As the row without
    // a record shows, served lines are trimmed and blank lines are dropped.
    QTest::addColumn<QByteArray>("expected");

    ReleaseIndex none;
    // Nothing is served yet, so the file holds only the new lines.
    QTest::newRow("first publish") << L({"B"}) << QByteArray("m2") << QByteArray() << QByteArray() << QByteArray("B\n");
    // Unknown to the index (uploaded by hand): every served line stays, the new ones go first.
    QTest::newRow("served manifest without a record")
        << L({"B"}) << QByteArray("m2") << QByteArray("m1") << QByteArray("  A1 \n\nA2\n") << QByteArray("B\nA1\nA2\n");
    // Several keys sign one manifest: each line is its own.
    QTest::newRow("several new lines") << L({"B1", "B2"}) << QByteArray("m2") << QByteArray("m1") << QByteArray("A\n")
                                       << QByteArray("B1\nB2\nA\n");
    // Publishing the manifest that is already served returns the served text unchanged, without
    // prepending the new line again.
    QTest::newRow("same manifest again keeps the file")
        << L({"B"}) << QByteArray("m2") << QByteArray("m2") << QByteArray("B\nA\n") << QByteArray("B\nA\n");
    // A new line that is already served is written once, not twice.
    QTest::newRow("no duplicate lines") << L({"A"}) << QByteArray("m2") << QByteArray("m1") << QByteArray("A\n")
                                        << QByteArray("A\n");
}

void TstPublish::signatureFile()
{
    QFETCH(QStringList, newLines);
    QFETCH(QByteArray, newManifest);
    QFETCH(QByteArray, servedManifest);
    QFETCH(QByteArray, servedSignature);
    QFETCH(QByteArray, expected);
    // An empty index never knows the served manifest, so every row exercises the rule for a served
    // manifest without a record.
    QCOMPARE(signatureFileFor(newLines, newManifest, {servedManifest, servedSignature}, ReleaseIndex()), expected);
}

// Each publish computes the signature file from what is served before it, then updates the served
// state and records the release. signatureFileFor needs the index entry of the manifest still
// being served.
void TstPublish::signatureFileAcrossThreePublishes()
{
    // What the bucket holds after each publish, driven as the publisher does.
    ReleaseIndex index;
    ServedRelease served;
    const auto publish = [&](const QByteArray &manifest, const QString &line, int onDay) {
        served.signatureText = signatureFileFor({line}, manifest, served, index);
        served.manifest = manifest;
        PublishedRelease record;
        // Records are keyed by the SHA-256 of the manifest bytes. That is how the next publish
        // finds the record of the served manifest.
        record.manifestSha256 = sha(manifest);
        record.published = day(onDay);
        record.signatures = {line};
        index.record(record);
    };
    publish("m1", QStringLiteral("S1"), 0);
    QCOMPARE(served.signatureText, QByteArray("S1\n"));
    publish("m2", QStringLiteral("S2"), 1);
    // Release 1 is known and served, so its recorded line S1 follows the new line S2.
    QCOMPARE(served.signatureText, QByteArray("S2\nS1\n"));
    publish("m3", QStringLiteral("S3"), 2);
    // The served text held S2 and S1, but only S2 is recorded for the served m2. The expected
    // result keeps just S2 behind S3.
    QCOMPARE(served.signatureText, QByteArray("S3\nS2\n")); // release 1's line is dropped
    publish("m3", QStringLiteral("S3"), 3);
    QCOMPARE(served.signatureText, QByteArray("S3\nS2\n")); // unchanged by a repeat
    // The repeated m3 publish adds no record.
    QCOMPARE(index.releases.size(), 3);
}

void TstPublish::prune_data()
{
    QTest::addColumn<QList<PublishedRelease>>("releases");
    QTest::addColumn<int>("keep");
    QTest::addColumn<int>("grace");
    QTest::addColumn<int>("today");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("remaining"); // manifests still recorded

    // "o/shared" is named by all three releases, so it is never removed while m3 is kept. Each
    // other object is named by exactly one release.
    const QList<PublishedRelease> three{release("m1", 0, 10, split("o/a o/shared o/only1")),
                                        release("m2", 10, 20, split("o/b o/shared p/ab")),
                                        release("m3", 20, -1, split("o/c o/shared"))};
    // With keep 3, every release is among the newest kept ones, so grace and today do not matter.
    QTest::newRow("all kept") << three << 3 << 0 << 100 << QStringList() << split("m1 m2 m3");
    // m1 was replaced on day 10 and grace is 14 days, so day 23 is still inside the grace and
    // nothing goes.
    QTest::newRow("within the grace") << three << 2 << 14 << 23 << QStringList() << split("m1 m2 m3");
    // Release 1 was replaced on day 10: with 14 days of grace, day 24 is the first day it may go.
    QTest::newRow("grace ends") << three << 2 << 14 << 24 << split("o/a o/only1") << split("m2 m3");
    // m1's grace ends on day 15 and m2's on day 25, so both are past by day 40. Removal lists m1's
    // keys first, then m2's, each in its own order, skipping the shared key.
    QTest::newRow("keep one, grace over for both")
        << three << 1 << 5 << 40 << split("o/a o/only1 o/b p/ab") << split("m3");
    // Release 2 was replaced on day 20, so its objects wait until day 25 while release 1's go.
    QTest::newRow("keep one, second still in grace") << three << 1 << 5 << 22 << split("o/a o/only1") << split("m2 m3");
    // An object named by an old release and a newer one counts from the newer one's replacement.
    const QList<PublishedRelease> renamed{release("m1", 0, 10, split("o/x")), release("m2", 10, 30, split("o/x")),
                                          release("m3", 30, -1, split("o/y"))};
    // o/x was last named by m2, replaced on day 30, so it waits until day 44. On day 40 nothing
    // goes, and m1 stays recorded too.
    QTest::newRow("last naming counts") << renamed << 1 << 14 << 40 << QStringList() << split("m1 m2 m3");
    // On day 44 (30 + 14), the first allowed day, o/x goes, and m1 and m2 both leave the index.
    QTest::newRow("last naming counts, over") << renamed << 1 << 14 << 44 << split("o/x") << split("m3");
    // A record without a replacement time cannot tell how long it was unnamed: nothing of it goes.
    const QList<PublishedRelease> undated{release("m1", 0, -1, split("o/a")), release("m2", 10, -1, split("o/b"))};
    // Neither release has a replacement time, so even with keep 1 nothing is removed and both
    // records stay.
    QTest::newRow("no replacement time") << undated << 1 << 0 << 100 << QStringList() << split("m1 m2");
}

void TstPublish::prune()
{
    QFETCH(QList<PublishedRelease>, releases);
    QFETCH(int, keep);
    QFETCH(int, grace);
    QFETCH(int, today);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, remaining);
    ReleaseIndex index;
    // The list is assigned directly, not through record(), so the superseded times stay exactly as
    // the rows give them.
    index.releases = releases;
    const PrunePlan plan = planPrune(index, keep, grace, day(today));
    // The comparison is order-sensitive, so planPrune must list keys in a stable order.
    QCOMPARE(plan.remove, removed);
    QStringList manifests;
    for (const PublishedRelease &r : plan.after.releases) {
        manifests.append(r.manifestSha256);
        for (const QString &key : r.objects)
            QVERIFY2(!removed.contains(key), qPrintable(key)); // never removed twice
    }
    QCOMPARE(manifests, remaining);
    // The newest `keep` releases and everything they name always survive.
    for (qsizetype i = std::max<qsizetype>(0, releases.size() - keep); i < releases.size(); ++i) {
        for (const QString &key : releases.at(i).objects)
            QVERIFY2(!plan.remove.contains(key), qPrintable(key));
    }
    // Pruning what was planned changes nothing more.
    QVERIFY(planPrune(plan.after, keep, grace, day(today)).remove.isEmpty());
}

void TstPublish::recordSupersedesOnlyOnAChange()
{
    ReleaseIndex index;
    index.record(release("m1", 0, -1, split("o/a")));
    // Recording the same manifest again changes nothing: the first publish day stays and no
    // replacement time is set.
    index.record(release("m1", 5, -1, split("o/a"))); // the same manifest again
    QCOMPARE(index.releases.size(), 1);
    QCOMPARE(index.releases.at(0).published, day(0));
    QVERIFY(!index.releases.at(0).superseded.isValid());
    index.record(release("m2", 7, -1, split("o/b")));
    QCOMPARE(index.releases.size(), 2);
    // A different manifest marks the previous record as replaced on the new one's publish day (7).
    // The new record has no replacement time.
    QCOMPARE(index.releases.at(0).superseded, day(7));
    QVERIFY(!index.releases.at(1).superseded.isValid());
    QCOMPARE(index.find(QStringLiteral("m1"))->objects, split("o/a"));
    // find() gives an empty result for a manifest never recorded.
    QVERIFY(!index.find(QStringLiteral("m9")));
}

// Parsing toJson() gives an equal index, and serialising that again gives the same bytes, so the
// output is deterministic. One record has a replacement time and one does not.
void TstPublish::indexRoundTrip()
{
    ReleaseIndex index;
    index.releases
        = {release("m1", 0, 3, split("objects/a patches/a-b.zst")), release("m2", 3, -1, split("objects/b"))};
    const QByteArray json = index.toJson();
    const expected<ReleaseIndex, QString> back = ReleaseIndex::parse(json);
    QVERIFY2(back, qPrintable(back ? QString() : back.error()));
    QCOMPARE(*back, index);
    QCOMPARE(back->toJson(), json);
}

void TstPublish::indexRefusesWhatItCannotRead_data()
{
    // Each row breaks exactly one thing: the syntax, the format number, the manifest field, the
    // time text, or the object types. Each one alone must make parse fail.
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not json") << QByteArray("{");
    QTest::newRow("other format") << QByteArray(R"({"format": 2, "releases": []})");
    QTest::newRow("no manifest") << QByteArray(R"({"format": 1, "releases": [{"published": "2026-01-01T00:00:00Z"}]})");
    QTest::newRow("bad time") << QByteArray(
        R"({"format": 1, "releases": [{"manifest": "m", "published": "yesterday"}]})");
    QTest::newRow("objects not text") << QByteArray(
        R"({"format": 1, "releases": [{"manifest": "m", "published": "2026-01-01T00:00:00Z", "objects": [1]}]})");
}

void TstPublish::indexRefusesWhatItCannotRead()
{
    QFETCH(QByteArray, json);
    QVERIFY(!ReleaseIndex::parse(json));
}

void TstPublish::releaseRefusedBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("path"); // the entry's folder
    QTest::addColumn<QString>("url"); // %1: the file's digest
    QTest::addColumn<QByteArray>("onDisk"); // what the folder holds at path/plx.jar ("jar" was hashed)
    QTest::addColumn<QString>("error");

    const QString byDigest = QStringLiteral("https://cdn.example/app/objects/%1");
    // An entry whose URL is not the by-digest address is refused with a hint to regenerate.
    QTest::newRow("by-path address") << QString() << QStringLiteral("https://cdn.example/app/plx.jar")
                                     << QByteArray("jar")
                                     << QStringLiteral("generate the release with --layout by-digest");
    // An entry folder that climbs out with ".." is refused before any file is read.
    QTest::newRow("outside the folder") << QStringLiteral("../secret") << byDigest << QByteArray("jar")
                                        << QStringLiteral("not a path inside the release folder");
    // Same size as hashed ("JAR" against "jar") but different bytes, so only the digest check can
    // catch it.
    QTest::newRow("changed since generating")
        << QString() << byDigest << QByteArray("JAR") << QStringLiteral("does not have the SHA-256 files.json names");
    // Four bytes on disk against the recorded three. The message gives both counts.
    QTest::newRow("other size") << QString() << byDigest << QByteArray("jar!")
                                << QStringLiteral("has 4 bytes but files.json says 3");
    // An empty onDisk skips writing plx.jar, so the entry names a file that does not exist.
    QTest::newRow("missing") << QString() << byDigest << QByteArray() << QStringLiteral("cannot read 'plx.jar'");
}

void TstPublish::releaseRefusedBeforeAnyRequest()
{
    QFETCH(QString, path);
    QFETCH(QString, url);
    QFETCH(QByteArray, onDisk);
    QFETCH(QString, error);
    QTemporaryDir dir;
    FileEntry entry;
    entry.name = QStringLiteral("plx.jar");
    // Three bytes, matching the hashed content "jar".
    entry.fileSize = 3;
    entry.path = path;
    entry.sha256 = sha("jar");
    // URLs with a placeholder get the entry's digest, giving a by-digest address; others are used
    // as given.
    entry.url = url.contains(u'%') ? url.arg(*entry.sha256) : url;
    RootContext root;
    root.osFileList.append(OsFiles{QStringLiteral("linux"), {entry}, {}});
    writeFile(dir.filePath(QStringLiteral("files.json")), writeManifest(root));
    if (!onDisk.isEmpty())
        writeFile(dir.filePath(QStringLiteral("plx.jar")), onDisk);

    // Credentials are present, so the refusal cannot come from missing keys. The secret value must
    // then appear in neither stream.
    qputenv("AWS_ACCESS_KEY_ID", "AKIATEST");
    qputenv("AWS_SECRET_ACCESS_KEY", "k0rv4ne-Secret-Value");
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    // Port 9 on loopback is closed: had a request been made, the error would say so.
    const int code = runPublish(
        L({"--publish", qPrintable(dir.path()), "--to", "s3://bucket/app", "--endpoint", "http://127.0.0.1:9"}),
        outStream, errStream, kDay0);
    // Exit code 1 with the row's error piece after "Error: " shows the release was refused by the
    // local checks, not by a failed connection.
    QCOMPARE(code, 1);
    QVERIFY2(err.startsWith(QStringLiteral("Error: ")) && err.contains(error), qPrintable(err));
    QVERIFY(!err.contains(QStringLiteral("k0rv4ne-Secret-Value"))
            && !out.contains(QStringLiteral("k0rv4ne-Secret-Value")));
}

// Runs the tests under a core application without a GUI; the test needs no windows.
QTEST_GUILESS_MAIN(TstPublish)
#include "tst_publish.moc"
