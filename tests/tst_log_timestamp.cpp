// SPDX-License-Identifier: MIT
// The session log's timestamps, read in UTC so the rows mean the same on every machine.
#include <chrono>
#include <ctime>

#include <QTest>

#include "engine/session_log.h"

using namespace korvane;
using namespace std::chrono;

class TestLogTimestamp final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        tzset();
    }

    void format_data()
    {
        QTest::addColumn<qint64>("microsSinceEpoch");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000";
        QTest::newRow("milliseconds") << qint64(1'741'338'301'250'000) << "2025-03-07T09:05:01.250";
        QTest::newRow("microseconds shown when not zero")
            << qint64(1'741'338'301'250'007) << "2025-03-07T09:05:01.250007";
        QTest::newRow("under a millisecond") << qint64(999) << "1970-01-01T00:00:00.000999";
        QTest::newRow("before the epoch") << qint64(-1'000) << "1969-12-31T23:59:59.999";
        QTest::newRow("before the epoch, microseconds") << qint64(-1) << "1969-12-31T23:59:59.999999";
    }

    void format()
    {
        QFETCH(qint64, microsSinceEpoch);
        QTEST(formatLogTimestamp(system_clock::time_point(microseconds(microsSinceEpoch))), "text");
    }
};

QTEST_GUILESS_MAIN(TestLogTimestamp)
#include "tst_log_timestamp.moc"
