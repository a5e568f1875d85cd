// SPDX-License-Identifier: MIT
#include "support/fault_runner.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "engine/release/manifest.h"
#include "support/test_files.h"
#include "support/work_snapshot.h"

namespace korvane::test {

namespace {

// Only backslashes are doubled; the result is the UTF-8 bytes between double quotes, e.g. a\b
// becomes "a\\b".
QByteArray jsonQuote(const QString &value)
{
    QString escaped = value;
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    return '"' + escaped.toUtf8() + '"';
}

/// The names of the part files below `work` (folders in their place do not count).
QStringList partFiles(const QString &work)
{
    QStringList parts;
    // QDir::Files lists hidden files in every subfolder but never folders, so a folder ending in
    // ".korvane-part" is not reported.
    QDirIterator it(work, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QStringLiteral(".korvane-part")))
            parts.append(path);
    }
    return parts;
}

// Every scene installs app.bin with kInstalled while the server offers kFresh. Guarded adds a file
// outside the work directory, a kept file inside it and a launcher stub, which the snapshot
// comparisons later guard.
void setUpScene(Fixture &f, FaultScene scene)
{
    writeFile(f.workFile(QStringLiteral("app.bin")), kInstalled);
    f.serve({{QStringLiteral("app.bin"), QString(), kFresh}});
    switch (scene) {
    case FaultScene::Installed:
        return;
    case FaultScene::Guarded:
        writeFile(f.root.path() + QStringLiteral("/outside/victim"), "must stay");
        writeFile(f.workFile(QStringLiteral("keep/me.txt")), "installed too");
        installLauncherStub(f.work());
        return;
    }
}

} // namespace

// The column order must match the order faultRow() streams values and runFaultRow() fetches them.
void faultColumns()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("downloadFailure");
    QTest::addColumn<Setup>("check");
    QTest::addColumn<Part>("part");
}

// A row with a check expects no part file; the other overload takes a Part and leaves the check
// empty, which runFaultRow() skips.
void faultRow(const char *name, const Setup &setup, const QString &expected, bool downloadFailure, const Setup &check)
{
    QTest::newRow(name) << setup << expected << downloadFailure << check << Part::None;
}

void faultRow(const char *name, const Setup &setup, const QString &expected, bool downloadFailure, Part part)
{
    QTest::newRow(name) << setup << expected << downloadFailure << Setup() << part;
}

void runFaultRow(FaultScene scene)
{
    QFETCH(Setup, setup);
    QFETCH(QString, expected);
    QFETCH(bool, downloadFailure);
    QFETCH(Setup, check);
    QFETCH(Part, part);
    // Only KeptForResuming expects app.bin's part and resume files to remain.
    const bool keepsPart = part == Part::KeptForResuming;

    Fixture f;
    setUpScene(f, scene);
    // The row's setup runs after the scene, so it can replace routes or files the scene placed.
    setup(f);
    const QByteArray before = readFile(f.workFile(QStringLiteral("app.bin")));
    // The outside snapshot leaves out the "work" folder and the work snapshot leaves out
    // updater.log, since the run writes to both.
    const auto outsideBefore = snapshot(f.root.path(), QStringLiteral("work"));
    const auto workBefore = snapshot(f.work(), QStringLiteral("updater.log"));
    f.run();

    // Placeholders become this fixture's values before the error is compared.
    expected = filledIn(expected, f);
    QCOMPARE(f.view->dialogs.size(), 1);
    const QString error = f.view->dialogs.first();
    const QString differs = mismatch(error, expected);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    QCOMPARE(f.view->statuses.last(), qMakePair(QString(QStringLiteral("Error: ") + error), 0.0));
    QCOMPARE(f.exitCode, -1);

    // The failure's lines close the log: "HATA: {error}", then the status "Error: {error}".
    const QString logText = f.logText();
    const QString escaped = QRegularExpression::escape(error);
    // The pattern ends in "$", so the HATA line and the Error line must be the last two lines of
    // the log; the error is escaped to match literally.
    QVERIFY2(QRegularExpression(QStringLiteral("\\] HATA: ") + escaped + QStringLiteral("\n\\[[^\\]]+\\] Error: ")
                                + escaped + QStringLiteral("\n$"))
                 .match(logText)
                 .hasMatch(),
             qPrintable(logText));
    // Rows marked as download failures must log the download error and show the failed-download
    // status for app.bin; every other row must show neither.
    QCOMPARE(logText.contains(QStringLiteral("] Download hatası: ") + error + u'\n'), downloadFailure);
    QCOMPARE(f.view->statuses.contains(qMakePair(QString(QStringLiteral("İndirme başarısız: app.bin")), 0.0)),
             downloadFailure);

    QCOMPARE(readFile(f.workFile(QStringLiteral("app.bin"))), before);
    QCOMPARE(partFiles(f.work()),
             keepsPart ? QStringList{f.workFile(QStringLiteral("app.bin.korvane-part"))} : QStringList());
    QCOMPARE(snapshot(f.root.path(), QStringLiteral("work")), outsideBefore);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/korvane-absolute.txt")));
    if (check)
        check(f);
    // Only the Guarded scene goes on to compare the work directory.
    if (scene == FaultScene::Installed)
        return;

    // Installed files are byte-identical and nothing stray is left. A refused archive stays staged
    // where it was downloaded, as a corrupt one does.
    auto workAfter = snapshot(f.work(), QStringLiteral("updater.log"));
    // stagedArchive is the count remove() reports for the staged archive, 0 or 1, and it raises
    // the number of stray files allowed below.
    const qsizetype stagedArchive = workAfter.remove(QStringLiteral("runtime.zip.korvane-staged"));
    QCOMPARE(workAfter.remove(QStringLiteral("app.bin.korvane-part")), keepsPart ? 1 : 0);
    QCOMPARE(workAfter.remove(QStringLiteral("app.bin.korvane-resume")), keepsPart ? 1 : 0);
    QCOMPARE(workAfter, workBefore);
    QCOMPARE(strayFiles(f.work()).size(), (keepsPart ? 1 : 0) + stagedArchive);
}

// Patterns get regex-escaped values, with the placeholder replaced first in its escaped form,
// "\{work\}", and then as written; a plain "{work}/app.bin" with work "/tmp/w" becomes
// "/tmp/w/app.bin".
QString filledIn(QString expected, const Fixture &f)
{
    const bool pattern = expected.startsWith(QStringLiteral("re:"));
    // The main server's files.json is used unless a setup such as untrustedServer() set
    // manifestUrl.
    const QString manifest = f.manifestUrl.isEmpty() ? f.server.url(QStringLiteral("/files.json")) : f.manifestUrl;
    const QList<QPair<QString, QString>> values{
        {QStringLiteral("work"), f.work()},
        {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1").arg(f.server.port())},
        {QStringLiteral("manifest"), manifest}};
    for (const auto &[key, value] : values) {
        const QString placeholder = u'{' + key + u'}';
        if (pattern) // written as it stands, or escaped (as oursAround() leaves it)
            expected.replace(QRegularExpression::escape(placeholder), QRegularExpression::escape(value))
                .replace(placeholder, QRegularExpression::escape(value));
        else
            expected.replace(placeholder, value);
    }
    return expected;
}

QString mismatch(const QString &actual, const QString &expected)
{
    // After "re:" the rest is a regular expression that may match anywhere unless anchored;
    // otherwise the strings must be equal. An empty result means they match.
    const bool matches = expected.startsWith(QStringLiteral("re:"))
        ? QRegularExpression(expected.mid(3)).match(actual).hasMatch()
        : actual == expected;
    return matches ? QString() : QStringLiteral("Actual:   %1\nExpected: %2").arg(actual, expected);
}

QString oursAround(const QString &before, const QString &pattern, const QString &after)
{
    // Only the middle stays a pattern: oursAround("a.", "\\d+", "") gives "re:^a\.\d+$".
    return QStringLiteral("re:^") + QRegularExpression::escape(before) + pattern + QRegularExpression::escape(after)
        + u'$';
}

QByteArray entryFields(Fixture &f, const QString &name, const QString &path, qint64 size, const QString &digest,
                       const QString &url)
{
    // Fields without the enclosing braces; an empty url means the server's /files/app.bin, and
    // sha256 is left out when digest is empty. The digest is inserted unescaped.
    QByteArray fields = "\"name\":" + jsonQuote(name) + ",\"fileSize\":" + QByteArray::number(size)
        + ",\"path\":" + jsonQuote(path)
        + ",\"url\":" + jsonQuote(url.isEmpty() ? f.server.url(QStringLiteral("/files/app.bin")) : url);
    if (!digest.isEmpty())
        fields += ",\"sha256\":\"" + digest.toLatin1() + '"';
    return fields;
}

Setup manifestWith(const QString &name, const QString &path, qint64 size, const QString &digest, const QString &url)
{
    // Captures by value and routes only when run, since the server's URL comes from the fixture.
    return [=](Fixture &f) {
        f.server.route(QStringLiteral("/files.json"),
                       Reply::json("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[{"
                                   + entryFields(f, name, path, size, digest, url) + "}]}]}"));
    };
}

namespace {

void listOnly(Fixture &f, const FileEntry &entry)
{
    OsFiles files;
    files.os = QStringLiteral("linux");
    files.fileList.append(entry);
    RootContext document;
    document.osFileList.append(files);
    // The document holds one linux list with this single entry, all other fields left at their
    // defaults.
    f.server.route(QStringLiteral("/files.json"), Reply::json(writeManifest(document)));
}

} // namespace

void listFresh(Fixture &f, const QString &name, const QString &path, const QString &url, bool withDigest)
{
    // Size and optional digest are those of kFresh, so the entry describes what the server offers
    // for app.bin.
    listOnly(f,
             {name, kFresh.size(), path, url.isEmpty() ? f.server.url(QStringLiteral("/files/app.bin")) : url,
              withDigest ? std::optional<QString>(sha(kFresh)) : std::nullopt});
}

Setup archiveRelease(const QList<ZipMember> &members)
{
    return [members](Fixture &f) {
        const QByteArray zip = makeZip(members);
        // The archive is listed with an empty path and the size and digest of the bytes actually
        // served.
        f.server.route(QStringLiteral("/files/runtime.zip"), Reply::json(zip, "application/zip"));
        listOnly(f,
                 {QStringLiteral("runtime.zip"), zip.size(), QString(),
                  f.server.url(QStringLiteral("/files/runtime.zip")), sha(zip)});
    };
}

Setup routed(const QString &path, const Reply &reply)
{
    return [path, reply](Fixture &f) { f.server.route(path, reply); };
}

Setup served(const Reply &reply)
{
    return routed(QStringLiteral("/files/app.bin"), reply);
}

Setup manifestReply(const QByteArray &body, const char *contentType, int status)
{
    Reply reply = Reply::json(body, contentType);
    // The status is set after Reply::json() so it takes the place of that reply's default.
    reply.status = status;
    return routed(QStringLiteral("/files.json"), reply);
}

Reply withMode(Reply reply, Reply::Mode mode, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    reply.mode = mode;
    // Headers are appended to those the reply already has.
    reply.headers += headers;
    return reply;
}

Setup both(const Setup &first, const Setup &second)
{
    return [first, second](Fixture &f) {
        // Runs in order, so the second setup can replace routes the first one set.
        first(f);
        second(f);
    };
}

Setup untrustedServer(const QString &certificate)
{
    return [certificate](Fixture &f) {
        // The fixture owns the second server so it lives through the run; the manifest URL then
        // points at its empty file list.
        f.other = std::make_unique<ScriptedHttpsServer>(certificate);
        f.other->route(QStringLiteral("/files.json"), Reply::json("{\"osFileList\":[]}"));
        f.manifestUrl = f.other->url(QStringLiteral("/files.json"));
    };
}

} // namespace korvane::test
