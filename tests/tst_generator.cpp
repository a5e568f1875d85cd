// SPDX-License-Identifier: MIT
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <unistd.h>

#include "engine/disk/zstd_patch.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "generator/generator_args.h"
#include "generator/ignore_matcher.h"
#include "generator/release_patches.h"
#include "generator/run_generator.h"
#include "support/release_bytes.h"
#include "support/test_files.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// Outcome of one in-process generator run: exit code and the text written to its output and error
// streams.
struct Run
{
    // Stays -1 until runGenerator returns.
    int code = -1;
    QString out;
    QString err;
};

// Calls runGenerator directly with QTextStreams over run.out and run.err, so report and errors are
// compared as strings without starting a process.
Run generate(const QStringList &arguments, const QString &root)
{
    Run run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.code = runGenerator(arguments, root, out, err);
    return run;
}

// Path of a test key in the folder given at build time by KORVANE_TEST_KEYS_DIR.
QString testKey(const char *name)
{
    return QStringLiteral(KORVANE_TEST_KEYS_DIR "/") + QString::fromLatin1(name);
}

/// Whether a line of `signatureText` is the test key `publicKey`'s signature over exactly `bytes`,
/// as the updater counts signers.
bool signedBy(const char *publicKey, const QByteArray &bytes, const QByteArray &signatureText)
{
    // Reads the PEM public key file and takes its raw keys; a file that cannot be read or parsed
    // gives false.
    const korvane::expected<QList<QByteArray>, QString> keys = rawPublicKeys(readFile(testKey(publicKey)));
    // Exactly one of these keys must be counted as a signer of bytes by the lines of
    // signatureText.
    return keys && tallySignatures(*keys, bytes, signatureText).countOf(*keys) == 1;
}

// Expected opening of the generator's report with the default OS label and base URL; extra holds
// further header lines and output the manifest path shown, and tests run with other options
// replace those values in the text.
QString header(const QString &root, const QString &extra = QString(),
               const QString &output = QStringLiteral("files.json"))
{
    return QStringLiteral("\n╔══════════════════════════════════════════════╗\n"
                          "║   Korvane Updater — JSON Generator           ║\n"
                          "╚══════════════════════════════════════════════╝\n\n"
                          "  Root dir : %1\n  OS label : macos\n  Base URL : https://download.velmorant.com/app\n"
                          "  Output   : %2\n%3\n")
        .arg(root, output, extra);
}

/// Release folders v1, v2 and v3 below `dir`, as uploaded: a jar that changes a little each time,
/// a small file, a file that never changes and one that is new noise every time.
void writeReleases(const QString &dir)
{
    // Three releases side by side, v1 to v3, so a generator run in v3 can name ../v1 and ../v2 as
    // earlier releases.
    for (int version = 1; version <= 3; ++version) {
        const QString release = dir + QStringLiteral("/v%1/").arg(version);
        writeFile(release + QStringLiteral("lib/plx.jar"), releaseBytes(version));
        writeFile(release + QStringLiteral("small.txt"), releaseBytes(version, 4096));
        // The same bytes in all three releases, so this file never needs a patch.
        writeFile(release + QStringLiteral("same.bin"), releaseBytes(1, 128 * 1024));
        // Seeded by the version, so each release gets different content of the same 128 KiB size.
        writeFile(release + QStringLiteral("noise.bin"), noiseBytes(quint32(version), 128 * 1024));
    }
}

/// A name of the kind the generator gives its patches.
QString patchName(char from, char to)
{
    // Two runs of 64 equal characters joined by a dash and followed by .zst, the shape of two
    // SHA-256 hex digests: patchName('a', 'b') gives 64 'a', '-', 64 'b', '.zst'.
    return QString(64, QLatin1Char(from)) + u'-' + QString(64, QLatin1Char(to)) + QStringLiteral(".zst");
}

/// Every file, folder and link below `dir` (links not followed) with its bytes or target.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    // Keyed by the path relative to dir, so two snapshots compare entry for entry and any added,
    // removed or changed file shows in a QCOMPARE.
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString relative = QDir(dir).relativeFilePath(info.filePath());
        // Link before folder, so a link to a folder records its target and is not followed.
        if (info.isSymLink())
            entries.insert(relative, "-> " + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            entries.insert(relative, "<folder>");
        else
            entries.insert(relative, readFile(info.filePath()));
    }
    return entries;
}

} // namespace

// Tests of the release generator: option parsing, ignore patterns, size text, report and manifest
// output, signing, and patches against earlier releases.
class TestGenerator final : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the arguments and the GeneratorArgs fields expected from them: ignore
    // patterns, output path, base URL, commands and OS label.
    void parseOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("ignore");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("os"); // "<absent>" when no label was given

        // Rows that leave the base URL alone expect the default from GeneratorArgs.
        const QString base = GeneratorArgs::defaultBaseUrl();
        const QString json = QStringLiteral("files.json");
        const QString absent = QStringLiteral("<absent>");
        QTest::newRow("no options") << QStringList{} << QStringList{} << json << base << QStringList{} << absent;
        // Commas split an --ignore value, each piece is trimmed, empty pieces are dropped, and a
        // second --ignore adds to the first, giving a, b and c.
        QTest::newRow("ignore pieces trimmed, empties dropped, second ignore appends")
            << QStringList{"-g", "--ignore", " a ,, b ,", "--ignore", "c"} << QStringList{"a", "b", "c"} << json << base
            << QStringList{} << absent;
        QTest::newRow("ignore of commas and spaces only") << QStringList{"--ignore", ",,,", "--ignore", "   "}
                                                          << QStringList{} << json << base << QStringList{} << absent;
        QTest::newRow("base url loses one final slash") << QStringList{"--base-url", "https://x/y/"} << QStringList{}
                                                        << json << "https://x/y" << QStringList{} << absent;
        QTest::newRow("base url ending in two slashes keeps one")
            << QStringList{"--base-url", "https://x//"} << QStringList{} << json << "https://x/" << QStringList{}
            << absent;
        QTest::newRow("base url slash alone is empty")
            << QStringList{"--base-url", "/"} << QStringList{} << json << "" << QStringList{} << absent;
        // An option with no value after it leaves its default in place.
        QTest::newRow("output as last argument")
            << QStringList{"--output"} << QStringList{} << json << base << QStringList{} << absent;
        // The next argument is the value even when it looks like an option, so the *.log after it
        // is a stray and no ignore pattern is added.
        QTest::newRow("output takes an option name as value")
            << QStringList{"--output", "--ignore", "*.log"} << QStringList{} << "--ignore" << base << QStringList{}
            << absent;
        QTest::newRow("output joined with equals is not recognised")
            << QStringList{"--output=x.json"} << QStringList{} << json << base << QStringList{} << absent;
        // The value is kept exactly, spaces and backslash included, and a later --output replaces
        // an earlier one.
        QTest::newRow("last output wins, unchanged")
            << QStringList{"--output", "a.json", "--output", " out\\m.json "} << QStringList{} << " out\\m.json "
            << base << QStringList{} << absent;
        // An empty --os is an empty label, distinct from no label at all.
        QTest::newRow("os empty value") << QStringList{"--os", ""} << QStringList{} << json << base << QStringList{}
                                        << "";
        QTest::newRow("run twice keeps order and spaces")
            << QStringList{"--run", "java -jar a.jar", "--run", "b"} << QStringList{} << json << base
            << QStringList{"java -jar a.jar", "b"} << absent;
        QTest::newRow("value beginning with a dash")
            << QStringList{"--os", "-g"} << QStringList{} << json << base << QStringList{} << "-g";
        QTest::newRow("switch first or last gives the same record")
            << QStringList{"--os", "linux", "--generate"} << QStringList{} << json << base << QStringList{} << "linux";
        // --verbose and its x are passed over, --OS is not --os, linux is a stray, and the last
        // --os gives windows.
        QTest::newRow("unknown options and stray values passed over")
            << QStringList{"--verbose", "x", "--OS", "linux", "--os", "windows"} << QStringList{} << json << base
            << QStringList{} << "windows";
    }

    void parseOptions()
    {
        QFETCH(QStringList, arguments);
        // parse works on the list alone, so its fields are checked directly without a folder or a
        // run.
        const GeneratorArgs args = GeneratorArgs::parse(arguments);
        QTEST(args.ignorePatterns, "ignore");
        QTEST(args.outputPath, "output");
        QTEST(args.baseUrl, "baseUrl");
        QTEST(args.commands, "commands");
        // An absent label maps to the marker the data rows use.
        QTEST(args.osLabel.value_or(QStringLiteral("<absent>")), "os");
    }

    void parseSigningOptions()
    {
        // Repeated --sign-key values collect in order; --serial takes --os as its value, the next
        // --os takes linux, and the final --serial without a value leaves the earlier serial.
        const GeneratorArgs args = GeneratorArgs::parse({"-g", "--sign-key", "keys/release.pem", "--serial", "--os",
                                                         "--os", "linux", "--sign-key", "keys/second.pem", "--expires",
                                                         "30", "--app", "com.example.x", "--serial"});
        QCOMPARE(args.signKeyPaths, QStringList({"keys/release.pem", "keys/second.pem"}));
        QCOMPARE(args.serial.value_or(QString()), QStringLiteral("--os")); // a value is taken as it stands
        QCOMPARE(args.osLabel.value_or(QString()), QStringLiteral("linux"));
        QCOMPARE(args.expiresDays.value_or(QString()), QStringLiteral("30"));
        QCOMPARE(args.appId.value_or(QString()), QStringLiteral("com.example.x"));
        // A --sign-key at the end without a value adds no key and sets nothing else.
        const GeneratorArgs none = GeneratorArgs::parse({"-g", "--sign-key"});
        QVERIFY(none.signKeyPaths.isEmpty() && !none.serial && !none.expiresDays && !none.appId);
    }

    void parsePreviousReleases()
    {
        // --previous values collect in order, and like other options it takes the next argument as
        // its value even when it starts with dashes.
        const GeneratorArgs args = GeneratorArgs::parse({"--previous", "../v2", "-g", "--previous", "--os", "x"});
        QCOMPARE(args.previousReleases, (QStringList{"../v2", "--os"}));
        QCOMPARE(args.osLabel, std::nullopt); // "--os" was --previous's value, "x" a stray
    }

    void unrecognisedArgumentsWarned_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("warnings");
        // The warning for an argument the parser passes over, as written to standard error.
        const auto line = [](const char *argument) {
            return QStringLiteral("korvane-updater: unrecognised argument '%1' passed over\n")
                .arg(QString::fromUtf8(argument));
        };
        QTest::newRow("mistyped option and its value")
            << QStringList{"--sing-key", "key.pem"} << line("--sing-key") + line("key.pem");
        QTest::newRow("option joined to its value") << QStringList{"--output=x.json"} << line("--output=x.json");
        // --OS is unknown; the --os after it is the last argument, so it gets the separate
        // no-value warning.
        QTest::newRow("wrong case, then an option without its value")
            << QStringList{"--OS", "--os"}
            << line("--OS") + "korvane-updater: option '--os' has no value; passed over\n";
        // --run takes --bogus as its command, so nothing is passed over and standard error stays
        // empty.
        QTest::newRow("mode switches and values are not warned about")
            << QStringList{"--generate", "-g", "--run", "--bogus"} << QString();
    }

    // A typo is named on standard error; exit code, report and manifest stay what they are without it.
    void unrecognisedArgumentsWarned()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, warnings);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
        const QStringList options{"-g", "--os", "linux"};
        // A run without the extra arguments gives the reference report and manifest.
        const Run plain = generate(options, dir.path());
        QCOMPARE(plain.code, 0);
        const QByteArray plainManifest = readFile(dir.filePath(QStringLiteral("files.json")));
        // Removed so the second run counts no earlier manifest as ignored and its report can match
        // the first.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("files.json"))));

        const Run run = generate(options + extra, dir.path());
        QCOMPARE(run.code, 0);
        QCOMPARE(run.err, warnings);
        const QByteArray manifest = readFile(dir.filePath(QStringLiteral("files.json")));
        // The --run row adds a command, so its manifest differs from the reference; only that
        // command is checked there.
        if (extra.contains(QStringLiteral("--run"))) {
            QVERIFY(manifest.contains("\"--bogus\""));
            return;
        }
        // Any other extra arguments must leave report and manifest byte for byte as they are
        // without them.
        QCOMPARE(run.out, plain.out);
        QCOMPARE(manifest, plainManifest);
    }

    void matcher_data()
    {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ignored");
        // Adds a row from a name, the patterns, the path to test and whether it is ignored.
        const auto row = [](const char *name, QStringList patterns, const char *path, bool ignored) {
            QTest::newRow(name) << patterns << QString::fromUtf8(path) << ignored;
        };
        // A pattern without a slash is tried against the base name, and its * or ? must cover the
        // whole of that name.
        row("*.log on base name", {"*.log"}, "logs/app.log", true);
        row("*.log must cover base name", {"*.log"}, "app.log.bak", false);
        row("case-sensitive", {"*.LOG"}, "x.log", false);
        row("? one character", {"?.txt"}, "a.txt", true);
        row("? not two", {"?.txt"}, "ab.txt", false);
        row("* leaves out every file", {"*"}, "any/deep/file", true);
        row("glob without slash ignores directories", {"tmp?"}, "tmp1/a.txt", false);
        row("**/ tests segments", {"**/tmp?"}, "tmp1/a.txt", true);
        row("**/node_modules", {"**/node_modules"}, "web/node_modules/lib/x.js", true);
        row("**/*.tmp on a directory segment", {"**/*.tmp"}, "a/x.tmp/c.txt", true);
        row("**/ rest with slash never matches", {"**/docs/*"}, "docs/x.txt", false);
        row("**/ alone", {"**/"}, "a/b", false);
        // A glob with a slash is matched against the whole relative path from its first character,
        // with * stopping at a slash; ** inside such a pattern is just two stars within one
        // segment.
        row("glob with slash, whole path", {"build/*.o"}, "build/x.o", true);
        row("glob with slash from the first character", {"build/*.o"}, "src/build/x.o", false);
        row("* does not cross slash", {"docs/*"}, "docs/sub/x.txt", false);
        row("** inside is two stars, one segment", {"a/**/b"}, "a/x/b", true);
        row("** inside is two stars, not two segments", {"a/**/b"}, "a/x/y/b", false);
        // A glob with a leading or a trailing slash matches nothing.
        row("leading slash never matches", {"/build/*.o"}, "build/x.o", false);
        row("glob ending in slash", {"build*/"}, "buildx/y", false);
        // Only * and ? are special: brackets, dots, dollar signs and other regular expression
        // characters match themselves.
        row("brackets are literal, no match", {"[ab]*.txt"}, "a.txt", false);
        row("brackets are literal, match", {"[ab]*.txt"}, "[ab]-1.txt", true);
        // A pattern without wildcards matches a path segment by name, a path prefix when it holds
        // slashes, and with its slashes removed a single segment, so a/b also catches x/ab/y.txt.
        row("literal segment .git", {".git"}, "sub/.git/config", true);
        row("literal with trailing slash matches a file segment", {"build/"}, "tools/build", true);
        row("literal directory", {"docs"}, "docs/a/b.txt", true);
        row("literal path prefix", {"a/b"}, "a/b/c.txt", true);
        row("literal with slash only at the start", {"a/b"}, "z/a/b/c.txt", false);
        row("literal with slashes removed matches a segment", {"a/b"}, "x/ab/y.txt", true);
        // Backslashes in patterns and in paths count as slashes, and patterns are trimmed.
        row("backslash pattern becomes slash", {"bin\\*.sh"}, "bin/run.sh", true);
        row("pattern trimmed", {"  *.log "}, "a.log", true);
        row("backslash path treated like slash", {"build/*.o"}, "build\\x.o", true);
        // ? stands for one UTF-16 unit: a Turkish letter is one, an emoji a surrogate pair of two.
        row("? matches a Turkish letter", {"?.txt"}, "ş.txt", true);
        row("? does not match a surrogate pair", {"?.txt"}, "😀.txt", false);
        row("?? matches a surrogate pair", {"??.txt"}, "😀.txt", true);
        row("dollar and dot are literal", {"a$.b"}, "a$.b", true);
        row("dot is not any character", {"a.b*"}, "axb", false);
        row("regex specials literal", {"(x)+|^y{1}*"}, "(x)+|^y{1}z", true);
        row("any of several", {"nope", "*.tmp"}, "a/b.tmp", true);
        // An empty list ignores nothing, and a leading dot has no special meaning.
        row("empty list", {}, "a", false);
        row("hidden files are ordinary", {"*.txt"}, ".hidden.txt", true);
    }

    void matcher()
    {
        QFETCH(QStringList, patterns);
        QFETCH(QString, path);
        QTEST(IgnoreMatcher(patterns).matches(path), "ignored");
    }

    void normaliseKeepsSlashes()
    {
        // Outer spaces are trimmed and backslashes turn into slashes, while the leading and
        // trailing slashes remain.
        QCOMPARE(IgnoreMatcher::normalise(QStringLiteral(" \\a\\b\\ ")), QStringLiteral("/a/b/"));
    }

    void formatSize_data()
    {
        // Below 1024 bytes the text is whole bytes, below 1 MiB KB with one decimal, above that MB
        // with two; no larger unit follows.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        // 1280 / 1024 is 1.25, which rounds to 1.3; 1075 / 1024 is about 1.05 and gives 1.0.
        QTest::newRow("1280 tie rounds up") << qint64(1280) << "1.3 KB";
        QTest::newRow("1075 rounds down") << qint64(1075) << "1.0 KB";
        // 1048575 bytes is just under 1024 KB, and rounding shows 1024.0 KB rather than switching
        // unit.
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1572864") << qint64(1572864) << "1.50 MB";
        // 1179648 / 1048576 is exactly 1.125, which rounds up to 1.13.
        QTest::newRow("tie in hundredths rounds up") << qint64(1179648) << "1.13 MB";
        // The largest qint64 divided by 1048576 is 2^43, still shown in MB.
        QTest::newRow("huge") << qint64(9223372036854775807) << "8796093022208.00 MB";
    }

    void formatSize()
    {
        QFETCH(qint64, bytes);
        QTEST(korvane::formatSize(bytes), "text");
    }

    void emptyRoot()
    {
        QTemporaryDir dir;
        // With no --os or --base-url, the macos label and the default base URL from header()
        // appear in the report and the manifest.
        const Run run = generate({QStringLiteral("-g")}, dir.path());
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out,
                 header(dir.path())
                     + QStringLiteral("\n  Scanned : 0 file(s)\n  Ignored : 0 file(s)\n\n"
                                      "  ✓ Written → files.json\n\n"));
        QFile manifest(dir.filePath(QStringLiteral("files.json")));
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        // Even with no files the manifest holds its single OS entry with an empty file list and no
        // commands, in exactly this layout and without a final newline.
        QCOMPARE(manifest.readAll(),
                 QByteArray("{\n  \"osFileList\": [\n    {\n      \"os\": \"macos\",\n"
                            "      \"fileList\": [],\n      \"runCommands\": []\n    }\n  ]\n}"));
    }

    void fixtureTree()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QByteArray top = "top level\n";
        const QByteArray deep(1280, 'd');
        const QByteArray odd = "ş #% names\n";
        const QByteArray hidden = "secret";
        writeFile(root + QStringLiteral("/top.txt"), top);
        writeFile(root + QStringLiteral("/a/b/deep.bin"), deep);
        writeFile(root + QStringLiteral("/Çalış klasörü/dosya #1 %20ş.txt"), odd);
        writeFile(root + QStringLiteral("/.hidden"), hidden);
        writeFile(root + QStringLiteral("/logs/x.log"), "log");
        // Neither link is listed or counted: Scanned is 4 for the regular files, .hidden included,
        // and only logs/x.log is ignored.
        QVERIFY(QFile::link(root + QStringLiteral("/top.txt"), root + QStringLiteral("/link-to-file")));
        QVERIFY(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/link-to-dir")));

        // Options in mixed order; the base URL's trailing slash is dropped, and the folders
        // out/new do not exist before the run.
        const QStringList arguments{QStringLiteral("--ignore"),
                                    QStringLiteral("*.log"),
                                    QStringLiteral("-g"),
                                    QStringLiteral("--base-url"),
                                    QStringLiteral("https://cdn.example/rel/"),
                                    QStringLiteral("--os"),
                                    QStringLiteral("linux"),
                                    QStringLiteral("--run"),
                                    QStringLiteral("a b"),
                                    QStringLiteral("--output"),
                                    QStringLiteral("out/new/files.json")};
        const Run first = generate(arguments, root);
        QCOMPARE(first.code, 0);
        QVERIFY(first.err.isEmpty());

        struct Expected
        {
            QString relative;
            QByteArray data;
        };
        const QList<Expected> files{{QStringLiteral("top.txt"), top},
                                    {QStringLiteral("a/b/deep.bin"), deep},
                                    {QStringLiteral("Çalış klasörü/dosya #1 %20ş.txt"), odd},
                                    {QStringLiteral(".hidden"), hidden}};
        // The listing order is the platform's; take it from the report and check everything else exactly.
        QStringList order;
        // "  ADD   " is 8 characters, and the name runs up to the last "  (" before the size, so
        // names with spaces or # come through whole.
        for (const QString &line : first.out.split(u'\n')) {
            if (line.startsWith(QStringLiteral("  ADD   ")))
                order.append(line.mid(8, line.lastIndexOf(QStringLiteral("  (")) - 8));
        }
        QCOMPARE(order.size(), files.size());

        QString report = header(root, QStringLiteral("  Ignoring : *.log\n  Commands : a b\n"),
                                QStringLiteral("out/new/files.json"));
        report.replace(QStringLiteral("macos"), QStringLiteral("linux"));
        report.replace(QStringLiteral("https://download.velmorant.com/app"), QStringLiteral("https://cdn.example/rel"));
        QString fileList;
        bool skipPrinted = false;
        for (const QString &relative : order) {
            const auto it
                = std::find_if(files.cbegin(), files.cend(), [&](const Expected &e) { return e.relative == relative; });
            QVERIFY2(it != files.cend(), qPrintable(relative));
            const qsizetype slash = relative.lastIndexOf(u'/');
            // The SKIP line for logs/x.log goes before the first ADD line that follows it in the
            // real report, which keeps the expected text in the platform's listing order.
            if (!skipPrinted
                && first.out.indexOf(QStringLiteral("  SKIP  logs/x.log\n"))
                    < first.out.indexOf(QStringLiteral("  ADD   ") + relative)) {
                report += QStringLiteral("  SKIP  logs/x.log\n");
                skipPrinted = true;
            }
            // deep.bin's 1280 bytes show as 1.3 KB through formatSize.
            report += QStringLiteral("  ADD   %1  (%2)\n").arg(relative, korvane::formatSize(it->data.size()));
            if (!fileList.isEmpty())
                fileList += QStringLiteral(",\n");
            // Name and path split at the last slash, so a top-level file gets an empty path, and
            // the URL joins the base URL with the whole relative path.
            fileList
                += QStringLiteral("        {\n          \"name\": \"%1\",\n          \"fileSize\": %2,\n"
                                  "          \"path\": \"%3\",\n          \"url\": \"https://cdn.example/rel/%4\",\n"
                                  "          \"sha256\": \"%5\"\n        }")
                       .arg(relative.mid(slash + 1))
                       .arg(it->data.size())
                       .arg(slash < 0 ? QString() : relative.left(slash), relative, sha(it->data));
        }
        // When SKIP came after every ADD line, it goes last.
        if (!skipPrinted)
            report += QStringLiteral("  SKIP  logs/x.log\n");
        report
            += QStringLiteral("\n  Scanned : 4 file(s)\n  Ignored : 1 file(s)\n\n  ✓ Written → out/new/files.json\n\n");
        QCOMPARE(first.out, report);

        const QString manifestText = QStringLiteral("{\n  \"osFileList\": [\n    {\n      \"os\": \"linux\",\n"
                                                    "      \"fileList\": [\n%1\n      ],\n      \"runCommands\": [\n"
                                                    "        \"a b\"\n      ]\n    }\n  ]\n}")
                                         .arg(fileList);
        QFile written(root + QStringLiteral("/out/new/files.json"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()), manifestText);
    }

    void secondRunSkipsEarlierManifest()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
        // The first run writes files.json into the scanned folder; the second must recognise it as
        // its own output, leave it out of the list and count it as ignored.
        QCOMPARE(generate({}, dir.path()).code, 0);
        const Run second = generate({}, dir.path());
        QCOMPARE(second.code, 0);
        QVERIFY(!second.out.contains(QStringLiteral("files.json  (")));
        QVERIFY(second.out.contains(QStringLiteral("  Scanned : 1 file(s)\n  Ignored : 1 file(s)\n")));
        // Spelt differently, the earlier manifest is an ordinary file.
        const Run third = generate({QStringLiteral("--output"), QStringLiteral("./files.json")}, dir.path());
        // ./files.json is not taken for files.json, so the earlier manifest is listed like any
        // file.
        QVERIFY(third.out.contains(QStringLiteral("  ADD   files.json  (")));
    }

    void unreadableInputFails_data()
    {
        QTest::addColumn<QString>("victim");
        QTest::newRow("unreadable file") << QStringLiteral("sub/locked.txt");
        QTest::newRow("unlistable folder") << QStringLiteral("sub");
    }

    void unreadableInputFails()
    {
        QFETCH(QString, victim);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("sub/locked.txt")), "x");
        writeFile(dir.filePath(QStringLiteral("files.json")), "old manifest");
        const QString path = dir.filePath(victim);
        // Root reads regardless of mode bits, so the refusal could not happen.
        if (::geteuid() == 0)
            QSKIP("mode bits do not stop root; generator_cli.sh covers this as an unprivileged user");
        // No permissions at all: a file that cannot be opened or a folder that cannot be listed.
        QFile::setPermissions(path, QFileDevice::Permissions());
        const Run run = generate({}, dir.path());
        // Restored before any check, since a failing QCOMPARE returns and QTemporaryDir must still
        // be able to remove the folder.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(run.code, 1);
        QVERIFY(run.err.startsWith(QStringLiteral("Error: cannot ")));
        QVERIFY(!run.out.contains(QStringLiteral("Scanned")));
        QFile manifest(dir.filePath(QStringLiteral("files.json")));
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        // A failed scan leaves the earlier manifest as it was.
        QCOMPARE(manifest.readAll(), QByteArray("old manifest"));
    }

    // A signed release: the manifest is today's bytes plus the serial and app lines, the signature
    // verifies, and a second run in the same folder lists neither the manifest nor its signature.
    void signedRelease()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("plx.jar")), "jar");
        writeFile(dir.filePath(QStringLiteral("bin/java")), "#!/bin/sh\n");
        // An unsigned run first, to give the bytes the signed manifest must extend.
        QCOMPARE(generate({}, dir.path()).code, 0);
        const QByteArray unsignedBytes = readFile(dir.filePath(QStringLiteral("files.json")));

        // Without --serial the serial is the current time in seconds, so it must fall between
        // these two readings.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const Run run = generate({"-g", "--sign-key", testKey("signer.pem")}, dir.path());
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        const QByteArray bytes = readFile(dir.filePath(QStringLiteral("files.json")));
        const qint64 serial = parseManifest(bytes).value().serial.value_or(-1);
        QVERIFY2(serial >= before && serial <= after, qPrintable(QString::number(serial)));
        // The signed manifest is the unsigned one with the serial and app lines inserted right
        // after the opening brace and newline, two bytes in.
        QCOMPARE(bytes,
                 QByteArray(unsignedBytes)
                     .insert(2,
                             "  \"serial\": " + QByteArray::number(serial) + ",\n  \"app\": \""
                                 + builtInAppId().toUtf8() + "\",\n"));
        const QByteArray signature = readFile(dir.filePath(QStringLiteral("files.json.sig")));
        QVERIFY(signature.endsWith('\n'));
        QVERIFY(signedBy("signer.pub.pem", bytes, signature));
        // A key that did not sign must not be counted, or the check above would prove nothing.
        QVERIFY(!signedBy("other.pub.pem", bytes, signature));
        QVERIFY(run.out.contains(QStringLiteral("  Output   : files.json\n  Serial   : %1\n  App      : %2\n"
                                                "  Sign key : %3\n\n")
                                     .arg(serial)
                                     .arg(builtInAppId(), testKey("signer.pem"))));
        QVERIFY(run.out.endsWith(QStringLiteral("  ✓ Written → files.json\n  ✓ Signed  → files.json.sig\n\n")));

        // A given --serial replaces the time; the manifest and its .sig from the first signed run
        // are both left out, so 2 files are scanned and 2 ignored.
        const Run again = generate({"--serial", "42", "--sign-key", testKey("signer.pem")}, dir.path());
        QCOMPARE(again.code, 0);
        QVERIFY(!again.out.contains(QStringLiteral("files.json.sig  (")));
        QVERIFY(again.out.contains(QStringLiteral("  Scanned : 2 file(s)\n  Ignored : 2 file(s)\n")));
        const QByteArray second = readFile(dir.filePath(QStringLiteral("files.json")));
        QCOMPARE(parseManifest(second).value().serial, std::optional<qint64>(42));
        QVERIFY(signedBy("signer.pub.pem", second, readFile(dir.filePath(QStringLiteral("files.json.sig")))));
    }

    // Every key signs the same bytes, one line each in key order; "expires" and "app" come after
    // "serial", in that order, and the rest is what an unsigned run writes.
    void severalKeysExpiryAndApp()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("plx.jar")), "jar");
        QCOMPARE(generate({}, dir.path()).code, 0);
        const QByteArray unsignedBytes = readFile(dir.filePath(QStringLiteral("files.json")));

        // The expiry must lie 30 days after the run, with one second of slack below the start.
        const QDateTime before = QDateTime::currentDateTimeUtc().addDays(30).addSecs(-1);
        const Run run = generate({"--sign-key", testKey("signer.pem"), "--serial", "9", "--expires", "30", "--app",
                                  "com.example.other", "--sign-key", testKey("other.pem")},
                                 dir.path());
        const QDateTime after = QDateTime::currentDateTimeUtc().addDays(30);
        QCOMPARE(run.code, 0);
        const QByteArray bytes = readFile(dir.filePath(QStringLiteral("files.json")));
        const RootContext parsed = parseManifest(bytes).value();
        QVERIFY(parsed.expires && *parsed.expires >= before && *parsed.expires <= after);
        // The expected text is rebuilt from the parsed time with the manifest's own time
        // formatter, so the comparison does not rest on a hand-written layout.
        const QByteArray expires = manifestTimeText(*parsed.expires).toLatin1();
        QCOMPARE(
            bytes,
            QByteArray(unsignedBytes)
                .insert(2,
                        "  \"serial\": 9,\n  \"expires\": \"" + expires + "\",\n  \"app\": \"com.example.other\",\n"));
        QVERIFY(run.out.contains(QStringLiteral("  Serial   : 9\n  Expires  : %1\n  App      : com.example.other\n"
                                                "  Sign key : %2\n  Sign key : %3\n\n")
                                     .arg(QString::fromLatin1(expires), testKey("signer.pem"), testKey("other.pem"))));

        const QList<QByteArray> lines = readFile(dir.filePath(QStringLiteral("files.json.sig"))).split('\n');
        QCOMPARE(lines.size(), 3); // two lines and the final newline
        // Line order follows the --sign-key order even with other options between the keys.
        QVERIFY(signedBy("signer.pub.pem", bytes, lines.at(0)));
        QVERIFY(signedBy("other.pub.pem", bytes, lines.at(1)));
    }

    void serialWithoutKey()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
        writeFile(dir.filePath(QStringLiteral("out/files.json.sig")), "left from an earlier release");
        // A serial is accepted without a key, and 0007 is written as 7.
        const Run run = generate({"--serial", "0007", "--output", "out/files.json"}, dir.path());
        QCOMPARE(run.code, 0);
        // No Sign key line in the header, and no Signed line at the end.
        QVERIFY(run.out.contains(QStringLiteral("  Output   : out/files.json\n  Serial   : 7\n\n")));
        QVERIFY(!run.out.contains(QStringLiteral("Sign")));
        QCOMPARE(parseManifest(readFile(dir.filePath(QStringLiteral("out/files.json")))).value().serial,
                 std::optional<qint64>(7));
        // Without signing, a file of that name is an ordinary file and the generator does not touch it.
        QVERIFY(run.out.contains(QStringLiteral("  ADD   out/files.json.sig  (")));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("out/files.json.sig"))),
                 QByteArray("left from an earlier release"));
    }

    void signingFailures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // Each row names a part of the error message, which the test expects after an Error:
        // prefix.
        const QString signer = testKey("signer.pem");
        QTest::newRow("key missing") << QStringList{"--sign-key", testKey("missing.pem")}
                                     << "cannot read the signing key '" + testKey("missing.pem") + "': ";
        QTest::newRow("public key instead") << QStringList{"--sign-key", testKey("signer.pub.pem")}
                                            << "cannot sign: this is a public key; signing needs the private key";
        QTest::newRow("P-256 key") << QStringList{"--sign-key", testKey("ec.pem")}
                                   << "EC key; signing needs an Ed25519 key";
        QTest::newRow("key behind a passphrase") << QStringList{"--sign-key", testKey("encrypted.pem")} << "passphrase";
        QTest::newRow("empty file") << QStringList{"--sign-key", "/dev/null"} << "not a PEM private key";
        // keys/release.pem is copied into the scanned folder below, and the .. path still resolves
        // inside it.
        QTest::newRow("key inside the published folder") << QStringList{"--sign-key", "keys/../keys/release.pem"}
                                                         << "'keys/../keys/release.pem' lies inside the folder";
        // {copy} becomes the path of the same key copied to another folder, so two different paths
        // carry one key.
        QTest::newRow("the same key twice") << QStringList{"--sign-key", signer, "--sign-key", "{copy}"}
                                            << "the signing keys '" + signer + "' and '{copy}' are the same key";
        QTest::newRow("second key unusable") << QStringList{"--sign-key", signer, "--sign-key", testKey("ec.pem")}
                                             << "EC key; signing needs an Ed25519 key";
        // Expiry days must be a whole number from 1 to 36500: zero, negatives, text, empty, one
        // past the top and fractions all fail.
        for (const char *days : {"0", "-3", "abc", "", "36501", "1.5"})
            QTest::newRow(qPrintable(QStringLiteral("expires '%1'").arg(QString::fromLatin1(days))))
                << QStringList{"--sign-key", signer, "--expires", QString::fromLatin1(days)}
                << QStringLiteral("--expires needs a whole number of days from 1 to 36500, not '%1'")
                       .arg(QString::fromLatin1(days));
        QTest::newRow("empty app") << QStringList{"--sign-key", signer, "--app", ""} << "--app needs an application id";
        QTest::newRow("app with a line break")
            << QStringList{"--sign-key", signer, "--app", "a\nb"} << "--app needs an application id";
        // The serial must be plain digits for a value from 0 to the qint64 maximum: letters,
        // signs, spaces, decimals, exponents, empty and one past the maximum all fail.
        for (const char *serial : {"abc", "-1", "+5", " 5", "1.5", "1e3", "", "9223372036854775808"})
            QTest::newRow(qPrintable(QStringLiteral("serial '%1'").arg(QString::fromLatin1(serial))))
                << QStringList{"--sign-key", signer, "--serial", QString::fromLatin1(serial)}
                << QStringLiteral("--serial needs a whole number from 0 to 9223372036854775807, not '%1'")
                       .arg(QString::fromLatin1(serial));
    }

    // Nothing is printed, scanned or written: the earlier manifest and signature stay as they were.
    void signingFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
        writeFile(dir.filePath(QStringLiteral("files.json")), "old manifest");
        writeFile(dir.filePath(QStringLiteral("files.json.sig")), "old signature");
        // A private key inside the scanned folder, for the row that refuses such a key.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("keys")));
        QVERIFY(QFile::copy(testKey("signer.pem"), dir.filePath(QStringLiteral("keys/release.pem"))));
        // The signer's key under another name, outside the folder.
        QTemporaryDir elsewhere;
        const QString copy = elsewhere.filePath(QStringLiteral("copy.pem"));
        QVERIFY(QFile::copy(testKey("signer.pem"), copy));
        // The placeholder is filled in both the arguments and the expected message.
        arguments.replaceInStrings(QStringLiteral("{copy}"), copy);
        message.replace(QStringLiteral("{copy}"), copy);
        const Run run = generate(arguments, dir.path());
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.startsWith(QStringLiteral("Error: ")) && run.err.contains(message), qPrintable(run.err));
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("files.json"))), QByteArray("old manifest"));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("files.json.sig"))), QByteArray("old signature"));
        // Only a.txt, files.json and files.json.sig: no new file appeared at the top level.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    void releasePatches_data()
    {
        // Previous releases are named relative to v3, where the generator runs.
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<QList<int>>("patchedFrom"); // the versions plx.jar's patches start from, in order
        QTest::newRow("previous release") << QStringList{"../v2"} << QList<int>{2};
        QTest::newRow("two releases, in the order given") << QStringList{"../v2", "../v1"} << QList<int>{2, 1};
        // ../v1 and ../v1/ are the same folder, so only one patch is made.
        QTest::newRow("same release named twice gives one patch") << QStringList{"../v1", "../v1/"} << QList<int>{1};
        // An empty previous release has no plx.jar to patch from, and the patches folder ends up
        // with no files.
        QTest::newRow("release without the file") << QStringList{"../empty"} << QList<int>{};
    }

    // Patches only where they pay: a changed file of at least 64 KiB whose patch is below half of it.
    void releasePatches()
    {
        QFETCH(QStringList, previous);
        QFETCH(QList<int>, patchedFrom);
        QTemporaryDir dir;
        writeReleases(dir.path());
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("empty"))));
        const QString root = dir.filePath(QStringLiteral("v3"));
        // Left by an earlier run: the old patch must be replaced and the staging folder cleared.
        writeFile(root + QStringLiteral("/patches/") + patchName('a', 'b'), "an earlier run's patch");
        writeFile(root + QStringLiteral("/patches.korvane-new/") + patchName('c', 'd'), "left by an interrupted run");
        QStringList arguments{"-g", "--base-url", "https://h/app"};
        for (const QString &release : previous)
            arguments << QStringLiteral("--previous") << release;

        const Run run = generate(arguments, root);
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        QVERIFY(run.out.contains(QStringLiteral("  Previous : ") + previous.join(QStringLiteral(", ")) + u'\n'));
        // The 4 release files are scanned, and the 2 leftovers in patches and patches.korvane-new
        // count as ignored without SKIP lines.
        QVERIFY(run.out.contains(QStringLiteral("  Scanned : 4 file(s)\n  Ignored : 2 file(s)\n")));
        QVERIFY(!run.out.contains(QStringLiteral("SKIP")));
        const RootContext manifest = parseManifest(readFile(root + QStringLiteral("/files.json"))).value();
        const QByteArray target = releaseBytes(3);
        QStringList madeFiles;
        for (const FileEntry &entry : manifest.osFileList.first().fileList) {
            if (entry.name != u"plx.jar") {
                QVERIFY2(entry.patches.isEmpty(), qPrintable(entry.name));
                continue;
            }
            QCOMPARE(entry.patches.size(), patchedFrom.size());
            for (qsizetype i = 0; i < patchedFrom.size(); ++i) {
                const PatchOffer &offer = entry.patches.at(i);
                const QByteArray base = releaseBytes(patchedFrom.at(i));
                QCOMPARE(offer.from, sha(base));
                // A patch's name is the source digest, a dash and the target digest, with .zst.
                const QString name = offer.from + u'-' + *entry.sha256 + QStringLiteral(".zst");
                QCOMPARE(offer.url, QStringLiteral("https://h/app/patches/") + name);
                madeFiles << name;
                const QByteArray patch = readFile(root + QStringLiteral("/patches/") + name);
                QCOMPARE(offer.size, patch.size());
                // Applying each patch to the old bytes must give the new release's plx.jar
                // exactly.
                QByteArray result(target.size(), '\0');
                QVERIFY(applyPatch(base, patch, result.data(), result.size()));
                QCOMPARE(result, target);
                QVERIFY(run.out.contains(QStringLiteral("  PATCH lib/plx.jar  %1 → %2  (")
                                             .arg(offer.from.left(12), entry.sha256->left(12))));
            }
        }
        // small.txt is below 64 KiB and same.bin unchanged, so neither gets a PATCH line.
        QVERIFY(!run.out.contains(QStringLiteral("PATCH small.txt")));
        QVERIFY(!run.out.contains(QStringLiteral("PATCH same.bin")));
        // noise.bin changes wholly, yet the report shows a PATCH line for it from the first
        // previous release, while its manifest entry carries no offers.
        if (!patchedFrom.isEmpty())
            QVERIFY(run.out.contains(QStringLiteral("PATCH noise.bin  ")
                                     + sha(noiseBytes(quint32(patchedFrom.first()), 128 * 1024)).left(12)));
        QVERIFY(!run.out.contains(QStringLiteral("ADD   patches/")));
        madeFiles.sort();
        // The earlier run's folder is replaced; a release without patches leaves none.
        QCOMPARE(QDir(root + QStringLiteral("/patches")).entryList(QDir::Files), madeFiles);
        // The staging folder is gone once the patches are published.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/patches.korvane-new")));
    }

    // Without --previous nothing changes: the same bytes as a folder that never had patches; an
    // earlier run's patches are left out, each with a line saying why, and not touched.
    void withoutPreviousTodaysBytes()
    {
        QTemporaryDir dir;
        writeReleases(dir.path());
        const QString root = dir.filePath(QStringLiteral("v3"));
        // The manifest of a first run, before any patch folder exists.
        QCOMPARE(generate({"-g"}, root).code, 0);
        const QByteArray today = readFile(root + QStringLiteral("/files.json"));
        const QString kept = QStringLiteral("patches/") + patchName('a', 'b');
        writeFile(root + u'/' + kept, "from an earlier run");
        const Run run = generate({"-g"}, root);
        QCOMPARE(run.code, 0);
        QCOMPARE(readFile(root + QStringLiteral("/files.json")), today);
        QVERIFY(!today.contains("patches"));
        // The earlier patch is skipped with its own reason, and Ignored counts it together with
        // files.json.
        QVERIFY(run.out.contains(QStringLiteral("  SKIP  %1  (a patch an earlier --previous run wrote)\n").arg(kept)));
        QVERIFY(run.out.contains(QStringLiteral("  Scanned : 4 file(s)\n  Ignored : 2 file(s)\n")));
        QCOMPARE(readFile(root + u'/' + kept), QByteArray("from an earlier run"));
    }

    // A publisher's own folders of these names are part of the release like any other; a link is
    // passed over as everywhere, and nothing behind it is read or changed.
    void publishersPatchFolderListed()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("release"));
        writeFile(root + QStringLiteral("/patches/hotfix.jar"), "hotfix");
        writeFile(root + QStringLiteral("/patches/") + patchName('a', 'b'), "named like a patch");
        writeFile(root + QStringLiteral("/patches.korvane-new/notes.txt"), "notes");
        writeFile(dir.filePath(QStringLiteral("outside/") + patchName('c', 'd')), "outside");
        // A relative link to a folder outside the release that holds a file named like a patch.
        QVERIFY(QFile::link(QStringLiteral("../outside"), root + QStringLiteral("/patches-link")));
        const auto outside = snapshot(dir.filePath(QStringLiteral("outside")));
        const Run run = generate({"-g"}, root);
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        // Three files in the publisher's folders; the link is passed over and not counted as
        // ignored.
        QVERIFY(run.out.contains(QStringLiteral("  Scanned : 3 file(s)\n  Ignored : 0 file(s)\n")));
        const RootContext manifest = parseManifest(readFile(root + QStringLiteral("/files.json"))).value();
        QStringList listed;
        for (const FileEntry &entry : manifest.osFileList.first().fileList)
            listed << entry.relativePath();
        listed.sort();
        QCOMPARE(
            listed,
            (QStringList{"patches.korvane-new/notes.txt", "patches/" + patchName('a', 'b'), "patches/hotfix.jar"}));
        // Nothing behind the link was read into the list or changed.
        QCOMPARE(snapshot(dir.filePath(QStringLiteral("outside"))), outside);
    }

    void refusedPatchFolder_data()
    {
        QTest::addColumn<QStringList>("files"); // below the folder holding v1, v2, v3 and outside/
        QTest::addColumn<QStringList>("links"); // "link=target", below the same folder
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        const QString own = patchName('a', 'b');
        const QStringList previous{"-g", "--previous", "../v2"};
        // Each row adds files, links or arguments to the three releases and expects the run to
        // stop with this text at the start of standard error.
        QTest::newRow("publisher's file in patches")
            << QStringList{"v3/patches/hotfix.jar", "v3/patches/" + own} << QStringList{} << previous
            << "the folder 'patches' holds files the generator did not write (patches/hotfix.jar); --previous "
               "replaces that folder with its patches: move them out of it or leave out --previous";
        QTest::newRow("publisher's folder in patches")
            << QStringList{"v3/patches/docs/a.txt"} << QStringList{} << previous
            << "the folder 'patches' holds files the generator did not write (patches/docs/)";
        QTest::newRow("publisher's file in the staging folder")
            << QStringList{"v3/patches.korvane-new/notes.txt"} << QStringList{} << previous
            << "the folder 'patches.korvane-new' holds files the generator did not write "
               "(patches.korvane-new/notes.txt)";
        // The link's target holds a patch-named file and a file of its own; neither is touched.
        QTest::newRow("patches a link to a folder outside")
            << QStringList{"outside/" + own, "outside/keep.txt"} << QStringList{"v3/patches=../outside"} << previous
            << "'patches' is a link, and the generator never removes or writes through one";
        QTest::newRow("staging folder a link to a folder outside")
            << QStringList{"outside/" + own} << QStringList{"v3/patches.korvane-new=../outside"} << previous
            << "'patches.korvane-new' is a link";
        QTest::newRow("patches a file") << QStringList{"v3/patches"} << QStringList{} << previous
                                        << "'patches' is not a folder";
        QTest::newRow("output inside patches")
            << QStringList{"v3/patches/" + own} << QStringList{}
            << (previous + QStringList{"--output", "patches/files.json"})
            << "the output 'patches/files.json' lies inside the folder 'patches', which --previous replaces with its "
               "patches; write the manifest elsewhere";
        // The output path is judged by its text: ./x/../patches/new lies in patches even before
        // that folder exists.
        QTest::newRow("output inside patches before the folder exists")
            << QStringList{} << QStringList{} << (previous + QStringList{"--output", "./x/../patches/new/files.json"})
            << "the output './x/../patches/new/files.json' lies inside the folder 'patches'";
        // out is a link to patches, so an output below out lies below patches.
        QTest::newRow("output through a link into patches")
            << QStringList{"v3/patches/" + own} << QStringList{"v3/out=patches"}
            << (previous + QStringList{"--output", "out/sub/files.json"})
            << "the output 'out/sub/files.json' lies inside the folder 'patches'";
        // An output named like the staging folder counts as inside it.
        QTest::newRow("output named like the staging folder")
            << QStringList{} << QStringList{} << (previous + QStringList{"--output", "patches.korvane-new"})
            << "the output 'patches.korvane-new' lies inside the folder 'patches.korvane-new'";
    }

    // With --previous the patch folder is replaced; what the generator did not write there stops the
    // run before anything is read or written, inside the release or beyond a link.
    void refusedPatchFolder()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, links);
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QTemporaryDir dir;
        writeReleases(dir.path());
        writeFile(dir.filePath(QStringLiteral("v3/files.json")), "old manifest");
        for (const QString &file : files)
            writeFile(dir.filePath(file), "the publisher's " + file.toUtf8());
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("outside"))));
        // Each entry reads link=target; the text before the first = names the link below dir, and
        // the target is written as given, relative to the link's own folder.
        for (const QString &link : links)
            QVERIFY(QFile::link(link.section(u'=', 1), dir.filePath(link.section(u'=', 0, 0))));
        // The whole tree, outside folder included, is recorded, so anything the failed run wrote,
        // removed or changed shows up.
        const auto before = snapshot(dir.path());

        const Run run = generate(arguments, dir.filePath(QStringLiteral("v3")));
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.startsWith(QStringLiteral("Error: ") + error), qPrintable(run.err));
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
        QCOMPARE(snapshot(dir.path()), before);
    }

    // The last step checks again: a folder that changed while the patches were made (a file of the
    // publisher's, a link in its place) is not removed, and neither is a staging folder that is not ours.
    void publishChecksAgain()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("release"));
        // A patch in the staging folder, as this run would have made it.
        const QString made = QStringLiteral("/patches.korvane-new/") + patchName('e', 'f');
        writeFile(root + made, "made by this run");
        writeFile(root + QStringLiteral("/patches/") + patchName('a', 'b'), "an earlier run's patch");
        writeFile(root + QStringLiteral("/patches/hotfix.jar"), "the publisher's");
        writeFile(dir.filePath(QStringLiteral("outside/") + patchName('c', 'd')), "outside");
        const auto before = snapshot(dir.path());
        // publishReleasePatches is called directly on a folder that changed since the run's first
        // check: patches now holds hotfix.jar.
        const expected<void, QString> published = publishReleasePatches(root);
        QVERIFY(!published);
        QVERIFY2(published.error().contains(QStringLiteral("(patches/hotfix.jar)")), qPrintable(published.error()));
        QCOMPARE(snapshot(dir.path()), before);

        // Next, patches becomes a link to outside; publishing refuses it without writing through
        // it.
        QVERIFY(QDir(root + QStringLiteral("/patches")).removeRecursively());
        QVERIFY(QFile::link(QStringLiteral("../outside"), root + QStringLiteral("/patches")));
        const auto linked = snapshot(dir.path());
        QVERIFY(!publishReleasePatches(root));
        QCOMPARE(snapshot(dir.path()), linked);

        // A publisher's file in the staging folder means discardReleasePatches must leave that
        // folder alone.
        writeFile(root + QStringLiteral("/patches.korvane-new/notes.txt"), "the publisher's");
        const auto foreignStaging = snapshot(dir.path());
        discardReleasePatches(root);
        QCOMPARE(snapshot(dir.path()), foreignStaging);

        // With the link and the foreign file gone, publishing moves the staged patch into patches
        // and removes the staging folder.
        QVERIFY(QFile::remove(root + QStringLiteral("/patches")));
        QVERIFY(QFile::remove(root + QStringLiteral("/patches.korvane-new/notes.txt")));
        QVERIFY(publishReleasePatches(root));
        QCOMPARE(readFile(root + QStringLiteral("/patches/") + patchName('e', 'f')), QByteArray("made by this run"));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/patches.korvane-new")));
    }

    void badPreviousRelease_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("error");
        // The first --previous is valid, so the error comes from checking every release before
        // anything is written.
        QTest::newRow("missing") << "../nope"
                                 << "Error: the previous release '../nope' does not exist\n";
        QTest::newRow("a file") << "../v1/same.bin"
                                << "Error: the previous release '../v1/same.bin' is not a folder\n";
    }

    void badPreviousRelease()
    {
        QFETCH(QString, previous);
        QFETCH(QString, error);
        QTemporaryDir dir;
        writeReleases(dir.path());
        const QString root = dir.filePath(QStringLiteral("v3"));
        // Names at the top of v3 before the run, compared afterwards.
        const auto before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const Run run = generate({"-g", "--previous", "../v2", "--previous", previous}, root);
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err, error);
        QVERIFY(!run.out.contains(QStringLiteral("Scanned")));
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before); // nothing written
    }

    void outputNotWritable()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.txt")), "a");
        writeFile(dir.filePath(QStringLiteral("blocker")), "a file where a folder should be");
        // blocker is a file, so the folder blocker cannot be created for the output.
        const Run run = generate({QStringLiteral("--output"), QStringLiteral("blocker/files.json")}, dir.path());
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.startsWith(QStringLiteral("Error: cannot create the folder")), qPrintable(run.err));
        QVERIFY(!run.out.contains(QStringLiteral("✓ Written")));
    }
};

// The tests need no GUI, so they run under a QCoreApplication.
QTEST_GUILESS_MAIN(TestGenerator)
#include "tst_generator.moc"
