// SPDX-License-Identifier: MIT
// The transfer pool on its own: the order in which queued downloads start, downloads queued while
// the pool stops, and the cancel flag a download holds.
#include <atomic>
#include <memory>

#include <pthread.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "engine/net/http_overrides.h"
#include "engine/net/transfer_pool.h"
#include "support/scripted_https_server.h"
#include "support/test_files.h"
#include "support/test_trust.h"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

PooledDownload download(const ScriptedHttpsServer &server, const QString &path, const QTemporaryDir &dir, qint64 size)
{
    PooledDownload request;
    request.url = server.url(path);
    request.filePath = dir.filePath(path.mid(1));
    request.expectedSize = size;
    request.limits.headLimit = 30s;
    request.limits.stallLimit = 60s;
    request.progress = std::make_shared<TransferProgress>();
    return request;
}

/// The outcome once it is there, with the event loop (and so the server) running meanwhile.
DownloadOutcome outcomeOf(TransferPool &pool, TransferPool::Ticket ticket)
{
    QFuture<DownloadOutcome> future = pool.take(ticket);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 60000); }();
    return future.isFinished() ? future.result() : DownloadOutcome(unexpected(TransferFailure{}));
}

} // namespace

class TestTransferPool final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    // A download queued while the pool stops (here from an abandoned download's hand-over, after the
    // loop emptied its queue for the last time) ends as cancelled instead of never ending.
    void downloadQueuedWhileStoppingEndsCancelled()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        server.route(QStringLiteral("/a"), Reply::json("aaaa", "application/octet-stream"));
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        std::atomic<bool> ended{false};
        TransferPool::Ticket late = 0;
        PooledDownload first = download(server, QStringLiteral("/a"), dir, 4);
        first.onEnd = [&ended](const DownloadOutcome &) { ended = true; };
        first.onAbandoned
            = [&](const DownloadOutcome &) { late = pool.start(download(server, QStringLiteral("/b"), dir, 4)); };
        pool.start(std::move(first));
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 60000);
        pool.shutdown(); // the first one was never taken: it is abandoned
        QVERIFY(late != 0);
        QFuture<DownloadOutcome> outcome = pool.take(late);
        QVERIFY(outcome.isFinished());
        QVERIFY(!outcome.result());
        QCOMPARE(outcome.result().error().end, TransferEnd::Cancelled);
        QCOMPARE(server.hits(QStringLiteral("/b")), 0);
    }

    // The download of the file whose turn it is starts before downloads queued ahead of it.
    void firstGoesBeforeTheQueue()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        QStringList order;
        bool releaseRunning = false;
        for (const QString &path : {QStringLiteral("/running"), QStringLiteral("/ahead1"), QStringLiteral("/ahead2"),
                                    QStringLiteral("/turn")}) {
            Reply reply = Reply::json("data", "application/octet-stream");
            reply.ready = [&order, &releaseRunning, path] {
                if (!order.contains(path))
                    order.append(path);
                return path != u"/running" || releaseRunning;
            };
            server.route(path, reply);
        }
        // One transfer at a time, so the others wait in the queue.
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr, TransferPool::Limits{1, 1});
        const TransferPool::Ticket running = pool.start(download(server, QStringLiteral("/running"), dir, 4));
        QTRY_COMPARE_WITH_TIMEOUT(order, QStringList{QStringLiteral("/running")}, 60000);
        const TransferPool::Ticket ahead1 = pool.start(download(server, QStringLiteral("/ahead1"), dir, 4));
        const TransferPool::Ticket ahead2 = pool.start(download(server, QStringLiteral("/ahead2"), dir, 4));
        PooledDownload atTurn = download(server, QStringLiteral("/turn"), dir, 4);
        atTurn.atTurn = true;
        const TransferPool::Ticket turn = pool.start(std::move(atTurn));
        releaseRunning = true;
        for (const TransferPool::Ticket ticket : {running, turn, ahead1, ahead2})
            QVERIFY(outcomeOf(pool, ticket));
        QCOMPARE(order,
                 (QStringList{QStringLiteral("/running"), QStringLiteral("/turn"), QStringLiteral("/ahead1"),
                              QStringLiteral("/ahead2")}));
    }

    // A part to continue that is a second name of another file (a hard link, which O_NOFOLLOW does
    // not refuse) is started over: the other file is neither appended to nor cut, whether the
    // server continues the part or sends the whole file.
    void hardLinkedPartIsStartedOver_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::newRow("server continues the part") << true;
        QTest::newRow("server sends the whole file") << false;
    }

    void hardLinkedPartIsStartedOver()
    {
        QFETCH(bool, ranges);
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        QByteArray body(256 * 1024, 'b');
        for (qsizetype i = 0; i < body.size(); i += 97)
            body[i] = char('a' + i % 26);
        Reply reply = Reply::json(body, "application/octet-stream");
        reply.ranges = ranges;
        reply.etag = "\"v1\"";
        server.route(QStringLiteral("/file"), reply);
        const QString other = elsewhere.filePath(QStringLiteral("notes.txt"));
        const QByteArray kept = "not the updater's";
        writeFile(other, kept);
        PooledDownload request = download(server, QStringLiteral("/file"), dir, body.size());
        request.workDir = dir.path();
        QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(request.filePath).constData()) == 0);
        request.resume = DownloadResume{.offset = kept.size(), .ifRange = reply.etag};
        const QString part = request.filePath;
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        const DownloadOutcome outcome = outcomeOf(pool, pool.start(std::move(request)));
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->resumedFrom, 0);
        QCOMPARE(outcome->sha256, sha(body));
        QCOMPARE(readFile(part), body);
        QCOMPARE(readFile(other), kept);
    }

    // The step before a body's first write (the run's resume record, which waits for the disk)
    // runs on the thread that writes, ahead of the first byte, and never holds up the thread that
    // receives every transfer.
    void stepBeforeTheFirstWriteRunsBesideTheReceiver()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        QByteArray body(3 * 1024 * 1024, 'w');
        for (qsizetype i = 0; i < body.size(); i += 101)
            body[i] = char('a' + i % 26);
        server.route(QStringLiteral("/large"), Reply::json(body, "application/octet-stream"));
        PooledDownload request = download(server, QStringLiteral("/large"), dir, body.size());
        request.workDir = dir.path();
        const QString part = request.filePath;
        std::atomic<pthread_t> receiver{};
        std::atomic<pthread_t> before{};
        std::atomic<pthread_t> ender{};
        std::atomic<qint64> partSizeBefore{-1};
        request.onFinalHead = [&](const ResponseHead &) { receiver = pthread_self(); };
        request.beforeFirstWrite = [&] {
            before = pthread_self();
            partSizeBefore = QFileInfo(part).size();
        };
        request.onEnd = [&](const DownloadOutcome &) { ender = pthread_self(); };
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        const DownloadOutcome outcome = outcomeOf(pool, pool.start(std::move(request)));
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->sha256, sha(body));
        QCOMPARE(readFile(part), body);
        QCOMPARE(partSizeBefore.load(), qint64(0));
        QVERIFY(pthread_equal(before.load(), receiver.load()) == 0);
        QVERIFY(pthread_equal(before.load(), ender.load()) != 0);
    }

    // The flag a transfer looks at lives as long as the transfer, whoever else let go of it.
    void transferHoldsItsCancelFlag()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        const QByteArray body(8 * 1024 * 1024, 'c');
        Reply slow = Reply::json(body, "application/octet-stream");
        slow.mode = Reply::Mode::Trickle;
        slow.trickleBytes = 16 * 1024;
        slow.trickleMs = 20;
        server.route(QStringLiteral("/slow"), slow);
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        PooledDownload request = download(server, QStringLiteral("/slow"), dir, body.size());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        const std::weak_ptr<std::atomic<bool>> raise = flag;
        request.limits.cancel = std::move(flag);
        const std::shared_ptr<TransferProgress> progress = request.progress;
        const TransferPool::Ticket ticket = pool.start(std::move(request));
        QVERIFY(!raise.expired());
        QTRY_VERIFY_WITH_TIMEOUT(progress->received.load() > 0, 60000);
        raise.lock()->store(true);
        const DownloadOutcome outcome = outcomeOf(pool, ticket);
        QVERIFY(!outcome);
        QCOMPARE(outcome.error().end, TransferEnd::Cancelled);
    }
};

QTEST_GUILESS_MAIN(TestTransferPool)
#include "tst_transfer_pool.moc"
