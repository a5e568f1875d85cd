// SPDX-License-Identifier: MIT
#include "engine/base/expected.h"
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include "engine/base/byte_sink.h"
#include "engine/base/sha256.h"
#include "engine/release/installed_release.h"
#include "engine/release/manifest.h"

using namespace korvane;

// Qt Test cases for decoding and writing manifests, saving the installed record and hashing files.
// Each private slot runs as one test, and a slot ending in `_data` supplies the rows that its
// namesake reads with QFETCH or QTEST.
class TestManifest final : public QObject
{
    Q_OBJECT

private:
    /// JSON written with ' for " (moc reads no raw strings).
    static QByteArray json(const char *text) { return QByteArray(text).replace('\'', '"'); }

    /// A release of `count` files in folders of 100, one name with a quote and one beyond ASCII:
    /// its text takes several pieces.
    static RootContext manyFiles(int count)
    {
        // The three members are the OS name, its file list and its run commands. Both lists start
        // empty, and the loop below fills only the file list.
        OsFiles os{QStringLiteral("linux"), {}, {}};
        for (int i = 0; i < count; ++i) {
            // Files go into folders of one hundred by integer division: index 0..99 lands in "d0",
            // 100..199 in "d1", and index 250 lands in "d2".
            const QString path = QStringLiteral("d%1").arg(i / 100);
            QString name = QStringLiteral("f%1").arg(i);
            // Only index 7 gets the quote and the non-ASCII letter, so the written text must
            // escape a quote and carry UTF-8 exactly once among thousands of plain names.
            if (i == 7)
                name += QStringLiteral(" \"ç\"");
            os.fileList.append(FileEntry{name, i, path, QStringLiteral("https://h/") + path + u'/' + name,
                                         QString::fromLatin1(QByteArray::number(i).toHex().leftJustified(64, 'a'))});
        }
        RootContext root;
        // A set serial makes the written text open with a serial line, which the nlohmann document
        // in writtenInPiecesIsTheWholeLayout reproduces with the same value.
        root.serial = 42;
        root.osFileList.append(os);
        return root;
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened yields a marker instead of empty bytes, so a comparison
        // with an expected record fails visibly rather than matching nothing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    static ino_t inodeOf(const QString &path)
    {
        struct stat info
        {
        };
        // lstat reports the path itself, not a link target. A missing path gives 0, so a record
        // created later always counts as a changed inode.
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
    }

private slots:
    void decodesWholeDocument()
    {
        // The document mixes an empty list, run commands, unknown keys ("extra", a null "more"),
        // an empty path and a missing serial and digest. All of these must decode without error.
        const QByteArray text = "{\n"
                                "          \"osFileList\": [\n"
                                "            {\"os\": \"linux\", \"fileList\": [], \"runCommands\": [\"x\"]},\n"
                                "            {\"os\": \"macos\", \"extra\": 1, \"fileList\": [\n"
                                "              {\"name\": \"a.bin\", \"fileSize\": 1024, \"path\": \"\", \"url\": "
                                "\"https://h/a.bin\", \"more\": null},\n"
                                "              {\"name\": \"b\", \"fileSize\": 0, \"path\": \"x/y\", \"url\": "
                                "\"https://h/b\", \"sha256\": \"ab\"}\n"
                                "            ]}\n"
                                "          ]\n"
                                "        }";
        const korvane::expected<RootContext, QString> decoded = parseManifest(text);
        // error() is only called when decoding failed, because the message argument is chosen by
        // the same test.
        QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error()));
        const RootContext &root = *decoded;
        QCOMPARE(root.osFileList.size(), 2);
        // No "serial" key at all leaves the optional empty, not zero.
        QVERIFY(!root.serial.has_value());
        QVERIFY(root.osFileList[0].fileList.isEmpty());
        QVERIFY(root.osFileList[0].runCommands.isEmpty()); // written by the generator, never read
        const FileEntry &a = root.osFileList[1].fileList[0];
        QCOMPARE(a.name, QStringLiteral("a.bin"));
        QCOMPARE(a.fileSize, 1024);
        QCOMPARE(a.path, QString());
        // The first macOS entry has no "sha256" key. Its unknown "more": null is skipped and does
        // not stand in for the digest.
        QVERIFY(!a.sha256.has_value());
        QCOMPARE(root.osFileList[1].fileList[1].sha256.value(), QStringLiteral("ab"));
    }

    void decodingFailures_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // Wraps the given fields as the only file entry of the only OS entry, so every defect it
        // builds is reported under osFileList[0].fileList[0].
        const auto entry = [](const char *fields) -> QByteArray {
            return QByteArray("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[{") + fields + "}]}]}";
        };
        // The expected column is a substring searched for in the error message, so each row pins
        // only the part that matters.
        QTest::newRow("top level is an array") << QByteArray("[]") << "top-level value must be an object";
        // Broken syntax is reported as a FormatException rather than as a missing key.
        QTest::newRow("invalid json") << QByteArray("{\"osFileList\": [") << "FormatException";
        QTest::newRow("osFileList missing") << QByteArray("{}") << "\"osFileList\" is missing";
        QTest::newRow("osFileList null") << QByteArray("{\"osFileList\":null}") << "\"osFileList\" is null";
        QTest::newRow("osFileList an object") << QByteArray("{\"osFileList\":{}}") << "\"osFileList\" must be an array";
        QTest::newRow("os entry not an object")
            << QByteArray("{\"osFileList\":[3]}") << "osFileList[0] must be an object";
        QTest::newRow("os not a string") << QByteArray("{\"osFileList\":[{\"os\":1,\"fileList\":[]}]}")
                                         << "\"osFileList[0].os\" must be a string";
        QTest::newRow("fileList missing")
            << QByteArray("{\"osFileList\":[{\"os\":\"linux\"}]}") << "\"osFileList[0].fileList\" is missing";
        QTest::newRow("file entry not an object")
            << QByteArray("{\"osFileList\":[{\"os\":\"l\",\"fileList\":[\"x\"]}]}")
            << "osFileList[0].fileList[0] must be an object";
        // 1024.0 has an integral value but is written with a fraction, and the decoder rejects it
        // like 1e3 below.
        QTest::newRow("fileSize with fraction")
            << entry("\"name\":\"a\",\"fileSize\":1024.0,\"path\":\"\",\"url\":\"u\"")
            << "fileSize\" must be an integer";
        QTest::newRow("fileSize with exponent")
            << entry("\"name\":\"a\",\"fileSize\":1e3,\"path\":\"\",\"url\":\"u\"") << "fileSize\" must be an integer";
        QTest::newRow("fileSize as string") << entry("\"name\":\"a\",\"fileSize\":\"1024\",\"path\":\"\",\"url\":\"u\"")
                                            << "fileSize\" must be an integer, found string";
        // This value is the largest unsigned 64-bit number, beyond the signed range a size is kept
        // in.
        QTest::newRow("fileSize beyond 64 bits")
            << entry("\"name\":\"a\",\"fileSize\":18446744073709551615,\"path\":\"\",\"url\":\"u\"")
            << "does not fit a signed 64-bit integer";
        QTest::newRow("name missing") << entry("\"fileSize\":1,\"path\":\"\",\"url\":\"u\"")
                                      << "\"osFileList[0].fileList[0].name\" is missing";
        QTest::newRow("path null") << entry("\"name\":\"a\",\"fileSize\":1,\"path\":null,\"url\":\"u\"")
                                   << ".path\" is null";
        QTest::newRow("url a number") << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":5")
                                      << ".url\" must be a string";
        QTest::newRow("sha256 not a string")
            << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":\"u\",\"sha256\":7")
            << ".sha256\" must be a string";
        QTest::newRow("patches an object")
            << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":\"u\",\"patches\":{}")
            << ".patches\" must be an array";
        QTest::newRow("patch not an object")
            << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":\"u\",\"patches\":[\"x\"]")
            << "patches[0] must be an object";
        QTest::newRow("patch size as string")
            << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":\"u\",\"patches\":[{\"from\":\"f\","
                     "\"size\":\"9\",\"url\":\"p\"}]")
            << "patches[0].size\" must be an integer";
        QTest::newRow("patch without from")
            << entry("\"name\":\"a\",\"fileSize\":1,\"path\":\"\",\"url\":\"u\",\"patches\":[{\"size\":9,"
                     "\"url\":\"p\"}]")
            << "patches[0].from\" is missing";
        // This row checks the whole text, including the "Manifest: " prefix that the decoder puts
        // before each message.
        QTest::newRow("serial as string") << QByteArray("{\"serial\":\"7\",\"osFileList\":[]}")
                                          << "Manifest: \"serial\" must be an integer, found string";
        QTest::newRow("serial with fraction") << QByteArray("{\"serial\":7.0,\"osFileList\":[]}")
                                              << "\"serial\" must be an integer, found number with fraction";
        QTest::newRow("serial null") << QByteArray("{\"osFileList\":[],\"serial\":null}")
                                     << "\"serial\" must be an integer, found null";
        // One above the largest signed 64-bit value, 9223372036854775807.
        QTest::newRow("serial beyond 64 bits") << QByteArray("{\"serial\":9223372036854775808,\"osFileList\":[]}")
                                               << "\"serial\" does not fit a signed 64-bit integer";
        // The first entry is valid and the second is the number 3. Decoding stops at that first
        // defect and names its index, without reaching the incomplete third entry.
        QTest::newRow("defect after decoded entries")
            << QByteArray("{\"osFileList\":[{\"os\":\"l\",\"fileList\":[{\"name\":\"a\",\"fileSize\":1,\"path\":\"\","
                          "\"url\":\"u\"},3,{\"name\":\"c\"}]}]}")
            << "osFileList[0].fileList[1] must be an object";
        // The entry lacks its size, yet the missing closing brace is what gets reported: a syntax
        // fault outranks a defect found earlier in the text.
        QTest::newRow("defect before a syntax fault")
            << QByteArray("{\"osFileList\":[{\"os\":\"l\",\"fileList\":[{\"name\":\"a\"}]}],") << "FormatException";
        // "os" comes after a faulty entry, but the OS name's type is reported, not the entry's
        // missing size.
        QTest::newRow("os checked before its entries")
            << QByteArray("{\"osFileList\":[{\"fileList\":[{\"name\":\"a\"}],\"os\":1}]}")
            << "\"osFileList[0].os\" must be a string";
        // With two "fileList" keys only the later list counts, so its name-only entry is the one
        // found lacking a size.
        QTest::newRow("later fileList key wins, with a defect")
            << QByteArray("{\"osFileList\":[{\"os\":\"l\",\"fileList\":[{\"name\":\"a\",\"fileSize\":1,\"path\":\"\","
                          "\"url\":\"u\"}],\"fileList\":[{\"name\":\"b\"}]}]}")
            << "osFileList[0].fileList[0].fileSize\" is missing";
        // A defect in the second OS entry carries index 1, after the first entry decoded cleanly.
        QTest::newRow("defect in another OS entry")
            << QByteArray("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[]},{\"os\":\"windows\",\"fileList\":[{"
                          "\"name\":\"a\"}]}]}")
            << "osFileList[1].fileList[0].fileSize";
    }

    void decodingFailures()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        // Every row must fail. Which defect was found is checked by substring on the next lines.
        const korvane::expected<RootContext, QString> decoded = parseManifest(text);
        QVERIFY2(!decoded, "decoding succeeded");
        // On a mismatch the actual message is printed, which shows the wording to use in the row.
        QVERIFY2(decoded.error().contains(expected), qPrintable(decoded.error()));
    }

    // An entry is read member by member until something other than its own keys (once each, with
    // strings and an integer size) turns up; from there it is read as any other value. Both ways
    // give the same entry.
    void decodesUnusualEntries_data()
    {
        // "fields" is the inner text of one file entry, placed between two plain entries by
        // decodesUnusualEntries.
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("sha256"); // "-" for none
        QTest::addColumn<int>("patches");
        // json() swaps ' for ", so these rows read as JSON with straight double quotes.
        QTest::newRow("plain") << json("'name':'a','fileSize':1,'path':'p','url':'u','sha256':'ff'") << "a" << qint64(1)
                               << "u"
                               << "ff" << 0;
        QTest::newRow("keys in another order")
            << json("'sha256':'ff','url':'u','path':'p','fileSize':2,'name':'b'") << "b" << qint64(2) << "u"
            << "ff" << 0;
        // A repeated key is not an error: the later "name" replaces the earlier one.
        QTest::newRow("later name wins") << json("'name':'a','fileSize':1,'path':'p','name':'second','url':'u'")
                                         << "second" << qint64(1) << "u"
                                         << "-" << 0;
        // An unknown key holding nested array and object values sits between known keys, and the
        // size given again at the end wins (7, not 1).
        QTest::newRow("later size wins, after an unknown key")
            << json("'name':'a','fileSize':1,'x':[1,{'y':2}],'path':'p','url':'u','fileSize':7") << "a" << qint64(7)
            << "u"
            << "-" << 0;
        QTest::newRow("unknown null between")
            << json("'name':'a','more':null,'fileSize':3,'path':'p','url':'u'") << "a" << qint64(3) << "u"
            << "-" << 0;
        QTest::newRow("unknown object first")
            << json("'meta':{'name':'n'},'name':'a','fileSize':3,'path':'p','url':'u'") << "a" << qint64(3) << "u"
            << "-" << 0;
        QTest::newRow("escapes and letters beyond ASCII")
            << json("'name':'\\u00e7 \\'q\\' \\\\ \\n','fileSize':0,'path':'p','url':'u\\/v'")
            << QStringLiteral("ç \"q\" \\ \n") << qint64(0) << "u/v"
            << "-" << 0;
        // The decoder accepts a negative size; only a fraction, exponent, non-number or overflow
        // is refused.
        QTest::newRow("negative size") << json("'name':'a','fileSize':-5,'path':'p','url':'u'") << "a" << qint64(-5)
                                       << "u"
                                       << "-" << 0;
        // Exactly the largest signed 64-bit value still fits.
        QTest::newRow("largest size") << json("'name':'a','fileSize':9223372036854775807,'path':'p','url':'u'") << "a"
                                      << qint64(9223372036854775807) << "u"
                                      << "-" << 0;
        QTest::newRow("patches after the digest") << json(
            "'name':'a','fileSize':1,'path':'p','url':'u','sha256':'ff','patches':[{'from':'e','size':1,'url':'q'}]")
                                                  << "a" << qint64(1) << "u"
                                                  << "ff" << 1;
        // An empty patch list before the digest still leaves the digest read and no patches.
        QTest::newRow("digest after the patches")
            << json("'name':'a','patches':[],'fileSize':1,'path':'p','url':'u','sha256':'ff'") << "a" << qint64(1)
            << "u"
            << "ff" << 0;
    }

    void decodesUnusualEntries()
    {
        QFETCH(QByteArray, fields);
        // The entry under test sits between "first" and "last", so any misreading of its extent
        // would show in its neighbours.
        const QByteArray text
            = json("{'osFileList':[{'os':'l','fileList':[{'name':'first','fileSize':1,'path':'p','url':'u'},{") + fields
            + json("},{'name':'last','fileSize':2,'path':'p','url':'u'}]}]}");
        const korvane::expected<RootContext, QString> decoded = parseManifest(text);
        QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error()));
        const QList<FileEntry> &list = decoded->osFileList.first().fileList;
        // Three entries prove the middle one neither swallowed nor split a neighbour.
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].name, QStringLiteral("first"));
        QCOMPARE(list[2].name, QStringLiteral("last"));
        const FileEntry &entry = list[1];
        QTEST(entry.name, "name");
        QTEST(entry.fileSize, "size");
        QCOMPARE(entry.path, QStringLiteral("p"));
        QTEST(entry.url, "url");
        // "-" stands for an absent digest, matching the rows' encoding of "none".
        QTEST(entry.sha256.value_or(QStringLiteral("-")), "sha256");
        QTEST(int(entry.patches.size()), "patches");
    }

    // Entries are decoded as the text streams past; what they decode to depends only on the document.
    void decodesEntriesWhereverTheyStand_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected"); // os:name,name;os:...
        // b lists its keys in reverse order and adds a digest, so both reading orders are covered
        // in one list.
        const QByteArray a = "{\"name\":\"a\",\"fileSize\":1,\"path\":\"p\",\"url\":\"u\"}";
        const QByteArray b = "{\"url\":\"u\",\"path\":\"p\",\"fileSize\":2,\"name\":\"b\",\"sha256\":\"ff\"}";
        // Expected "l:a,b;m:b;w:": the second OS entry names its OS after its files, and the third
        // has an empty list.
        QTest::newRow("several OS entries") << "{\"osFileList\":[{\"os\":\"l\",\"fileList\":[" + a + "," + b
                + "]},{\"fileList\":[" + b + "],\"os\":\"m\"},{\"os\":\"w\",\"fileList\":[]}]}"
                                            << "l:a,b;m:b;w:";
        // A later "z" array holds an entry-shaped object, and only "fileList" contributes files,
        // so the result is still a and b.
        QTest::newRow("keys after fileList") << "{\"osFileList\":[{\"os\":\"l\",\"fileList\":[" + a + "," + b
                + "],\"runCommands\":[],\"x\":1,\"y\":2,\"z\":[" + a + "]}],\"s\":1}"
                                             << "l:a,b";
        // The first list's entry has a numeric name, but it is replaced by the later key, so no
        // error arises and only b remains.
        QTest::newRow("later fileList key wins")
            << "{\"osFileList\":[{\"os\":\"l\",\"fileList\":[{\"name\":1}],\"fileList\":[" + b + "]}]}"
            << "l:b";
        // A repeated "osFileList" replaces the earlier list whole, so only m:b is left.
        QTest::newRow("later osFileList key wins") << "{\"osFileList\":[{\"os\":\"l\",\"fileList\":[" + a
                + "]}],\"osFileList\":[{\"os\":\"m\",\"fileList\":[" + b + "]}]}"
                                                   << "m:b";
        // A "fileList" nested under an unrelated key and arrays inside "extra" are skipped; a bad
        // entry there raises no error.
        QTest::newRow("lists elsewhere are left alone")
            << "{\"other\":[{\"fileList\":[{\"name\":1}]}],\"osFileList\":[{\"os\":\"l\",\"extra\":[[{\"n\":2}]],"
               "\"fileList\":["
                + a + "]}]}"
            << "l:a";
    }

    void decodesEntriesWhereverTheyStand()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const korvane::expected<RootContext, QString> decoded = parseManifest(text);
        QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error()));
        QStringList lists;
        for (const OsFiles &os : decoded->osFileList) {
            QStringList names;
            for (const FileEntry &entry : os.fileList)
                names.append(entry.name);
            // Each OS becomes "os:name,name" and OS entries are joined with ';', the shape of the
            // expected column.
            lists.append(os.os + u':' + names.join(u','));
        }
        QCOMPARE(lists.join(u';'), expected);
        // Every row's first entry is a, or b in the two rows where b comes first, and both carry
        // path "p".
        QCOMPARE(decoded->osFileList.first().fileList.first().path, QStringLiteral("p"));
    }

    void writesGeneratorLayout()
    {
        RootContext root;
        OsFiles os;
        os.os = QStringLiteral("linux");
        // The name has a non-ASCII letter, quotes, a backslash and a newline, so every escape the
        // writer makes appears once.
        os.fileList.append(FileEntry{QStringLiteral("ç \"q\"\\\n.txt"), 5, QStringLiteral("a/b"),
                                     QStringLiteral("https://h/a/b/x"), QStringLiteral("00ff")});
        root.osFileList.append(os);
        // The layout indents by two spaces and puts ": " after each key. It writes the digest last
        // in an entry and "runCommands" even when empty, omits "serial" when unset, and keeps
        // non-ASCII raw as UTF-8 while escaping quote, backslash and newline.
        const QByteArray expected = "{\n"
                                    "  \"osFileList\": [\n"
                                    "    {\n"
                                    "      \"os\": \"linux\",\n"
                                    "      \"fileList\": [\n"
                                    "        {\n"
                                    "          \"name\": \"ç \\\"q\\\"\\\\\\n.txt\",\n"
                                    "          \"fileSize\": 5,\n"
                                    "          \"path\": \"a/b\",\n"
                                    "          \"url\": \"https://h/a/b/x\",\n"
                                    "          \"sha256\": \"00ff\"\n"
                                    "        }\n"
                                    "      ],\n"
                                    "      \"runCommands\": []\n"
                                    "    }\n"
                                    "  ]\n"
                                    "}";
        QCOMPARE(writeManifest(root), expected);
        // What the generator writes, the updater reads back unchanged.
        const korvane::expected<RootContext, QString> back = parseManifest(expected);
        // The written bytes decode again, and the escaped name comes back equal to the original.
        QVERIFY(back);
        QCOMPARE(back->osFileList[0].fileList[0].name, os.fileList[0].name);
    }

    // Several OS entries, several files, commands and empty lists, each in the generator's layout.
    void writesEveryListInLayout()
    {
        RootContext root;
        // With no OS entries the list is written inline as "[]" on the same line.
        QCOMPARE(writeManifest(root), QByteArray("{\n  \"osFileList\": []\n}"));
        // File a has no digest, so its entry ends at "url" with no trailing comma. The one run
        // command contains quotes that must be escaped.
        OsFiles first{QStringLiteral("linux"),
                      {FileEntry{QStringLiteral("a"), 1, QString(), QStringLiteral("https://h/a"), std::nullopt},
                       FileEntry{QStringLiteral("b"), 2, QStringLiteral("x"), QStringLiteral("https://h/x/b"),
                                 QStringLiteral("ff")}},
                      {QStringLiteral("run \"it\"")}};
        // The macOS entry has both lists empty, and each is written inline as "[]".
        root.osFileList = {first, OsFiles{QStringLiteral("macos"), {}, {}}};
        const QByteArray expected = "{\n"
                                    "  \"osFileList\": [\n"
                                    "    {\n"
                                    "      \"os\": \"linux\",\n"
                                    "      \"fileList\": [\n"
                                    "        {\n"
                                    "          \"name\": \"a\",\n"
                                    "          \"fileSize\": 1,\n"
                                    "          \"path\": \"\",\n"
                                    "          \"url\": \"https://h/a\"\n"
                                    "        },\n"
                                    "        {\n"
                                    "          \"name\": \"b\",\n"
                                    "          \"fileSize\": 2,\n"
                                    "          \"path\": \"x\",\n"
                                    "          \"url\": \"https://h/x/b\",\n"
                                    "          \"sha256\": \"ff\"\n"
                                    "        }\n"
                                    "      ],\n"
                                    "      \"runCommands\": [\n"
                                    "        \"run \\\"it\\\"\"\n"
                                    "      ]\n"
                                    "    },\n"
                                    "    {\n"
                                    "      \"os\": \"macos\",\n"
                                    "      \"fileList\": [],\n"
                                    "      \"runCommands\": []\n"
                                    "    }\n"
                                    "  ]\n"
                                    "}";
        QCOMPARE(writeManifest(root), expected);
    }

    // Handed on piece by piece, the text is still the generator's layout byte for byte (what
    // dump(2) gives for the same document), wherever the pieces end.
    void writtenInPiecesIsTheWholeLayout()
    {
        // 3000 files give text far larger than one piece, so the writer must hand it on several
        // times.
        const RootContext root = manyFiles(3000);
        QList<QByteArray> pieces;
        // The callback overload passes each piece as a view. The bytes are copied out because the
        // view is not kept past the call.
        writeManifest(root, [&pieces](QByteArrayView piece) { pieces.append(piece.toByteArray()); });
        QVERIFY(pieces.size() > 2);
        for (const QByteArray &piece : std::as_const(pieces))
            QVERIFY(!piece.isEmpty() && piece.size() <= PieceWriter::kPieceBytes + 1024);
        const QByteArray whole = pieces.join();
        // The pieces joined give the same bytes as the overload that returns the whole text.
        QCOMPARE(whole, writeManifest(root));

        // ordered_json keeps insertion order, so dumping it yields keys in the writer's order
        // rather than sorted.
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const FileEntry &entry : root.osFileList.first().fileList)
            files.push_back({{"name", entry.name.toStdString()},
                             {"fileSize", entry.fileSize},
                             {"path", entry.path.toStdString()},
                             {"url", entry.url.toStdString()},
                             {"sha256", entry.sha256->toStdString()}});
        nlohmann::ordered_json document;
        // The serial is inserted first, where the writer places it before "osFileList".
        document["serial"] = 42;
        nlohmann::ordered_json os;
        os["os"] = "linux";
        os["fileList"] = files;
        os["runCommands"] = nlohmann::ordered_json::array();
        document["osFileList"] = nlohmann::ordered_json::array({os});
        // dump(2) indents by two and by default leaves non-ASCII unescaped, so entry 7's ç must
        // match the writer byte for byte.
        QCOMPARE(whole, QByteArray::fromStdString(document.dump(2)));
    }

    // The installed record is compared with the file piece by piece as it is made, and written
    // only where they differ, wherever that is.
    void installedRecordIsWrittenOnlyWhenItDiffers_data()
    {
        QTest::addColumn<qsizetype>("changeAt"); // -1: the same bytes
        QTest::addColumn<int>("lengthChange");
        QTest::addColumn<bool>("missing");
        QTest::newRow("the same bytes") << qsizetype(-1) << 0 << false;
        QTest::newRow("first byte") << qsizetype(0) << 0 << false;
        QTest::newRow("around the first piece's end") << PieceWriter::kPieceBytes << 0 << false;
        // -2 skips the bit flip below and instead replaces the last byte with 'x'.
        QTest::newRow("last byte") << qsizetype(-2) << 0 << false;
        QTest::newRow("one byte more") << qsizetype(-1) << 1 << false;
        QTest::newRow("one byte less") << qsizetype(-1) << -1 << false;
        // The chop is clamped to the record's length, so this row leaves an empty file.
        QTest::newRow("empty") << qsizetype(-1) << -1000000000 << false;
        QTest::newRow("no record") << qsizetype(-1) << 0 << true;
    }

    void installedRecordIsWrittenOnlyWhenItDiffers()
    {
        QFETCH(qsizetype, changeAt);
        QFETCH(int, lengthChange);
        QFETCH(bool, missing);
        QTemporaryDir dir;
        const Release release{manyFiles(5000).osFileList.first(), 42};
        const QByteArray record = installedRecord(release);
        // Over three pieces long, so a change at a piece boundary or at the very end falls in a
        // later piece than the first.
        QVERIFY(record.size() > 3 * PieceWriter::kPieceBytes);
        QByteArray onDisk = record;
        // Flipping the lowest bit changes exactly one byte, e.g. at index kPieceBytes around the
        // first piece's end.
        if (changeAt >= 0)
            onDisk[changeAt] = char(onDisk[changeAt] ^ 1);
        if (changeAt == -2)
            onDisk[onDisk.size() - 1] = 'x';
        if (lengthChange > 0)
            onDisk.append(' ');
        // std::min keeps the chop within the record, so a huge negative change just empties it.
        if (lengthChange < 0)
            onDisk.chop(std::min<qsizetype>(-qsizetype(lengthChange), onDisk.size()));
        const QString path = installedRecordPath(dir.path());
        if (!missing) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(onDisk) == onDisk.size());
        }
        // Taken before the save; 0 when no record exists.
        const ino_t before = inodeOf(path);

        const korvane::expected<void, QString> recorded = recordInstalled(release, dir.path());
        QVERIFY2(recorded, qPrintable(recorded ? QString() : recorded.error()));
        // Whatever was on disk, afterwards the file holds exactly the record.
        QCOMPARE(readAll(path), record);
        const bool rewritten = inodeOf(path) != before; // the save renames a new file in
        // The file is replaced only when its bytes differ or it is missing. Identical bytes keep
        // the same inode.
        QCOMPARE(rewritten, onDisk != record || missing);
    }

    // The patch list follows sha256, one offer per line; entries without patches keep today's layout.
    void patchesRoundTrip()
    {
        RootContext root;
        OsFiles os;
        os.os = QStringLiteral("linux");
        FileEntry entry{QStringLiteral("plx.jar"), 5, QString(), QStringLiteral("https://h/plx.jar"),
                        QStringLiteral("00ff")};
        // Each patch gives the digest it applies from, its size and its URL.
        entry.patches = {{QStringLiteral("aa"), 3, QStringLiteral("https://h/patches/aa-00ff.zst")},
                         {QStringLiteral("bb"), 4, QStringLiteral("https://h/patches/bb-00ff.zst")}};
        os.fileList.append(entry);
        root.osFileList.append(os);
        const QByteArray text = writeManifest(root);
        // The digest line gains a comma, and the patch list follows it with each patch on its own
        // indented lines.
        QVERIFY2(text.contains("          \"sha256\": \"00ff\",\n"
                               "          \"patches\": [\n"
                               "            {\n"
                               "              \"from\": \"aa\",\n"
                               "              \"size\": 3,\n"
                               "              \"url\": \"https://h/patches/aa-00ff.zst\"\n"
                               "            },\n"),
                 text.constData());
        // value() asserts success; the decoded patches must equal the written ones in order.
        QCOMPARE(parseManifest(text).value().osFileList[0].fileList[0].patches, entry.patches);
    }

    void serialRoundTrip()
    {
        RootContext root;
        root.osFileList.append(OsFiles{QStringLiteral("linux"), {}, {}});
        const QByteArray unsigned_ = writeManifest(root);
        root.serial = 9223372036854775807;
        const QByteArray withSerial = writeManifest(root);
        // Only the serial line is added; everything else stays byte for byte.
        QCOMPARE(withSerial, QByteArray(unsigned_).insert(2, "  \"serial\": 9223372036854775807,\n"));
        QCOMPARE(parseManifest(withSerial).value().serial, root.serial);
        // A serial of 0 following an unknown object key decodes as present, which is distinct from
        // a missing key.
        QCOMPARE(parseManifest("{\"osFileList\":[],\"extra\":{},\"serial\":0}").value().serial,
                 std::optional<qint64>(0));
    }

    void sha256OfFiles()
    {
        QTemporaryDir dir;
        const QString empty = dir.filePath(QStringLiteral("empty"));
        const QString big = dir.filePath(QStringLiteral("big"));
        // Opening for writing creates the zero-length file.
        QFile(empty).open(QIODevice::WriteOnly);
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray block(3 * 1024 * 1024 + 17, 'k'); // spans several 1 MiB reads
        file.write(block);
        file.close();
        // A zero-length file has a fixed digest, and hashing it must not fail.
        QCOMPARE(sha256File(empty)->sha256,
                 QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        const auto digest = sha256File(big);
        // The result carries the byte count read alongside the digest.
        QCOMPARE(digest->size, block.size());
        QCOMPARE(digest->sha256,
                 QString::fromLatin1(QCryptographicHash::hash(block, QCryptographicHash::Sha256).toHex()));
        const auto missing = sha256File(dir.filePath(QStringLiteral("missing")));
        QVERIFY(!missing);
        // A missing file fails with the system's text for ENOENT, converted from the local
        // encoding.
        QCOMPARE(missing.error(), QString::fromLocal8Bit(std::strerror(ENOENT)));
    }
};

// Runs the tests without a GUI application. The moc output is included because Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
