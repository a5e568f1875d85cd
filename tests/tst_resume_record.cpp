// SPDX-License-Identifier: MIT
// The record kept beside a part file: what it holds after a round trip, what it refuses to read,
// and which validator it offers for If-Range.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "engine/disk/resume_record.h"

using namespace korvane;

// Checks the resume record that readResumeRecord and writeResumeRecord keep as a file. A written
// record must read back field for field. Malformed JSON, a non-object, a missing or empty url, and
// a missing or non-numeric size must all read as no record, as must an absent file. hasStrongEtag
// and validator choose what to send in If-Range: a strong ETag if there is one, otherwise the
// Last-Modified date.
class TestResumeRecord final : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("app.bin.korvane-resume"));
        // The size is 5,000,000,000, beyond the 32-bit range, so it must survive as a 64-bit
        // value; the URL holds a non-ASCII letter and a space.
        const ResumeRecord written{.url = QStringLiteral("https://example.test/ä b.bin"),
                                   .fileSize = qint64(5) * 1000 * 1000 * 1000,
                                   .sha256 = QString(64, u'a'),
                                   .etag = "\"v1\"",
                                   .lastModified = "Wed, 21 Oct 2015 07:28:00 GMT"};
        QVERIFY(writeResumeRecord(path, written));
        const std::optional<ResumeRecord> read = readResumeRecord(path);
        QVERIFY(read);
        QCOMPARE(read->url, written.url);
        QCOMPARE(read->fileSize, written.fileSize);
        QCOMPARE(read->sha256, written.sha256);
        QCOMPARE(read->etag, written.etag);
        QCOMPARE(read->lastModified, written.lastModified);
    }

    void unreadable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"url\":");
        QTest::newRow("an array") << QByteArray("[]");
        // Here and below, fileSize is written as a JSON string; each row breaks exactly one rule,
        // so only that rule can cause the rejection.
        QTest::newRow("no url") << QByteArray("{\"fileSize\":\"10\"}");
        QTest::newRow("empty url") << QByteArray("{\"url\":\"\",\"fileSize\":\"10\"}");
        QTest::newRow("size not a number") << QByteArray("{\"url\":\"https://e.test/a\",\"fileSize\":\"ten\"}");
        QTest::newRow("size missing") << QByteArray("{\"url\":\"https://e.test/a\"}");
    }

    void unreadable()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("record"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Confirms that all the bytes reached the file before it is read.
        QCOMPARE(file.write(content), content.size());
        file.close();
        QVERIFY(!readResumeRecord(path));
    }

    void missingFileReadsAsNothing()
    {
        QTemporaryDir dir;
        // The directory exists, but nothing was ever written at this path.
        QVERIFY(!readResumeRecord(dir.filePath(QStringLiteral("absent"))));
    }

    void validator_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<bool>("strong");
        QTest::addColumn<QByteArray>("validator");
        const QByteArray date = "Wed, 21 Oct 2015 07:28:00 GMT";
        QTest::newRow("strong etag wins") << QByteArray("\"v1\"") << date << true << QByteArray("\"v1\"");
        // The W/ prefix marks the ETag as weak, so it is not used and the date is offered instead.
        QTest::newRow("weak etag gives way to the date") << QByteArray("W/\"v1\"") << date << false << date;
        QTest::newRow("no etag") << QByteArray() << date << false << date;
        // With neither header stored, the validator is empty.
        QTest::newRow("nothing") << QByteArray() << QByteArray() << false << QByteArray();
    }

    void validator()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        // sha256 is left empty; the rows vary only the ETag and the date.
        const ResumeRecord record{.url = QStringLiteral("https://e.test/a"),
                                  .fileSize = 1,
                                  .sha256 = QString(),
                                  .etag = etag,
                                  .lastModified = lastModified};
        QTEST(record.hasStrongEtag(), "strong");
        QTEST(record.validator(), "validator");
    }
};

QTEST_GUILESS_MAIN(TestResumeRecord)
#include "tst_resume_record.moc"
