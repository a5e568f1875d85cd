// SPDX-License-Identifier: MIT
// The session log's timestamps, read in UTC so the rows mean the same on every machine, and how
// its lines reach the file.
#include <chrono>
#include <ctime>

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "engine/disk/session_log.h"

using namespace korvane;
using namespace std::chrono;

class TestLogTimestamp final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Setting TZ and then calling tzset makes the C library's local-time conversion use UTC,
        // so the expected strings below hold on any machine; initTestCase runs before every test
        // function.
        qputenv("TZ", "UTC");
        tzset();
    }

    void format_data()
    {
        QTest::addColumn<qint64>("microsSinceEpoch");
        QTest::addColumn<QString>("text");
        // The rows expect three fraction digits when the microseconds are a whole number of
        // milliseconds and six otherwise: 1'741'338'301'250'000 gives .250, and adding 7 gives
        // .250007.
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000";
        QTest::newRow("milliseconds") << qint64(1'741'338'301'250'000) << "2025-03-07T09:05:01.250";
        QTest::newRow("microseconds shown when not zero")
            << qint64(1'741'338'301'250'007) << "2025-03-07T09:05:01.250007";
        QTest::newRow("under a millisecond") << qint64(999) << "1970-01-01T00:00:00.000999";
        // -1'000 microseconds is one millisecond before the epoch, so the expected time falls back
        // into 1969 rather than showing a negative fraction.
        QTest::newRow("before the epoch") << qint64(-1'000) << "1969-12-31T23:59:59.999";
        QTest::newRow("before the epoch, microseconds") << qint64(-1) << "1969-12-31T23:59:59.999999";
    }

    void format()
    {
        QFETCH(qint64, microsSinceEpoch);
        // Each row's integer becomes a system_clock time point counted in microseconds from the
        // epoch.
        QTEST(formatLogTimestamp(system_clock::time_point(microseconds(microsSinceEpoch))), "text");
    }

    void linesReachTheFileBeforeTheLoopWaits()
    {
        QTemporaryDir dir;
        SessionLog log;
        const QString path = log.open(dir.path(), QStringLiteral("linux"));
        QVERIFY(!path.isEmpty());
        log.write(QStringLiteral("first line"));
        QEventLoop loop;
        // The loop runs for about one millisecond and then quits, so the check below requires the
        // line to be in the file by then.
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(readLog(path).endsWith("] first line\n"));
    }

    void manyLinesWaitBoundedAndArriveInOrder()
    {
        QTemporaryDir dir;
        SessionLog log;
        const QString path = log.open(dir.path(), QStringLiteral("linux"));
        // The bytes already in the file before any write are counted here so only the written
        // lines are measured.
        const qint64 header = readLog(path).size();
        constexpr int kLines = 5000;
        qint64 written = 0;
        for (int i = 0; i < kLines; ++i) {
            const QString line = QStringLiteral("✓ f%1 güncel.").arg(i);
            log.write(line);
            // The estimate uses a millisecond-width stamp plus a newline, so it counts fewer bytes
            // than the longer microsecond stamps take.
            written += QByteArray("[2025-03-07T09:05:01.250] ").size() + line.toUtf8().size() + 1;
        }
        // Without the loop running, only a little is held back (micro-second stamps are longer).
        QVERIFY(readLog(path).size() - header >= written - 16 * 1024);
        log.close();
        const QList<QByteArray> lines = readLog(path).mid(header).split('\n');
        // The trailing newline makes split yield an empty last element, hence one more than
        // kLines.
        QCOMPARE(lines.size(), kLines + 1);
        for (int i = 0; i < kLines; ++i)
            QVERIFY2(lines.at(i).endsWith(QStringLiteral("] ✓ f%1 güncel.").arg(i).toUtf8()), lines.at(i).constData());
    }

private:
    static QByteArray readLog(const QString &path)
    {
        QFile file(path);
        // An unreadable file reads as an empty array, so the size and suffix checks fail.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

QTEST_GUILESS_MAIN(TestLogTimestamp)
#include "tst_log_timestamp.moc"
