// SPDX-License-Identifier: MIT
// The transfer pool on its own: the order in which queued downloads start, downloads queued while
// the pool stops, and the cancel flag a download holds.
#include <atomic>
#include <memory>

#include <pthread.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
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

/// `size` bytes of `fill` with a letter every `step` bytes: a part joined at a wrong offset shows.
QByteArray patterned(qsizetype size, char fill, qsizetype step)
{
    QByteArray bytes(size, fill);
    for (qsizetype i = 0; i < bytes.size(); i += step)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

/// `body` sent chunked, followed by `trailers` (header lines, each with its line end).
Reply chunkedReply(const QByteArray &body, const QByteArray &trailers)
{
    QByteArray chunked;
    for (qsizetype at = 0; at < body.size(); at += 64 * 1024) {
        const QByteArray piece = body.mid(at, 64 * 1024);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n" + trailers + "\r\n";
    Reply reply = Reply::json(chunked, "application/octet-stream");
    reply.mode = Reply::Mode::NoLength;
    reply.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    return reply;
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
        const QByteArray body = patterned(256 * 1024, 'b', 97);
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

    // Trailer lines after a chunked body reach libcurl's header callback too; a blank-looking one
    // must not count as a new head: taking the resume decision again cut the file already written,
    // and a trailer naming a length failed a body that matched its size.
    void trailersAreNotAHead_data()
    {
        QTest::addColumn<QByteArray>("trailers");
        QTest::addColumn<bool>("resume");
        QTest::newRow("blank trailer, part started over") << QByteArray("X-Checked: yes\r\n \r\n") << true;
        QTest::newRow("trailer naming another length") << QByteArray("Content-Length: 3\r\n\t\r\n") << false;
    }

    void trailersAreNotAHead()
    {
        QFETCH(QByteArray, trailers);
        QFETCH(bool, resume);
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        const QByteArray body = patterned(300 * 1024, 'x', 101);
        // A server without ranges: a 200 with the whole file, chunked, then the trailers.
        Reply reply = chunkedReply(body, trailers);
        reply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"v1\"")));
        server.route(QStringLiteral("/file"), reply);
        PooledDownload request = download(server, QStringLiteral("/file"), dir, body.size());
        request.workDir = dir.path();
        if (resume) {
            writeFile(request.filePath, body.left(1000));
            request.resume = DownloadResume{.offset = 1000, .ifRange = "\"v1\""};
        }
        const QString part = request.filePath;
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        const DownloadOutcome outcome = outcomeOf(pool, pool.start(std::move(request)));
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->resumedFrom, 0);
        QCOMPARE(outcome->length, body.size());
        QCOMPARE(outcome->sha256, sha(body));
        QCOMPARE(readFile(part), body);
    }

    // A trailer naming another Content-Encoding does not change how the whole body is decoded.
    void trailerLeavesTheEncoding()
    {
        ScriptedHttpsServer server;
        QByteArray json = "{\"osFileList\": [";
        for (int i = 0; i < 2000; ++i)
            json += "{\"os\": \"linux\", \"fileList\": []},";
        json += "{}]}";
        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c")});
        QVERIFY(gzip.waitForStarted());
        gzip.write(json);
        gzip.closeWriteChannel();
        QVERIFY(gzip.waitForFinished());
        const QByteArray encoded = gzip.readAllStandardOutput();
        QVERIFY(!encoded.isEmpty() && encoded.size() < json.size());
        Reply reply = chunkedReply(encoded, "Content-Encoding: identity\r\n");
        reply.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        server.route(QStringLiteral("/files.json"), reply);
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        FetchRequest request;
        request.url = server.url(QStringLiteral("/files.json"));
        request.limits.headLimit = 30s;
        request.limits.stallLimit = 60s;
        request.maxBody = 1 << 20;
        request.compressed = true;
        QFuture<FetchOutcome> fetched = pool.fetch(std::move(request));
        QTRY_VERIFY_WITH_TIMEOUT(fetched.isFinished(), 60000);
        const FetchOutcome outcome = fetched.result();
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->status, 200);
        QCOMPARE(outcome->body, json);
    }

    // A line of blanks inside a 206's head is a malformed field, not the head's end: taken for the
    // end, the part was cut before Content-Range arrived, and the decision taken again at the real
    // end appended the rest to the empty file while counting the whole size.
    void blankLineInsideAContinuedHead()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        const QByteArray body = patterned(200 * 1024, 'y', 89);
        Reply reply = Reply::json(body, "application/octet-stream");
        reply.ranges = true;
        reply.etag = "\"v1\"";
        // "X-Served-By: edge", then a line of one blank
        reply.headers.append(qMakePair(QByteArray("X-Served-By"), QByteArray("edge\r\n ")));
        server.route(QStringLiteral("/file"), reply);
        PooledDownload request = download(server, QStringLiteral("/file"), dir, body.size());
        request.workDir = dir.path();
        constexpr qint64 kept = 50 * 1024;
        writeFile(request.filePath, body.left(kept));
        request.resume = DownloadResume{.offset = kept, .ifRange = reply.etag};
        const QString part = request.filePath;
        TransferPool pool(MyHttpOverrides::defaultContext(), nullptr);
        const DownloadOutcome outcome = outcomeOf(pool, pool.start(std::move(request)));
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->resumedFrom, kept);
        QCOMPARE(outcome->length, body.size());
        QCOMPARE(outcome->sha256, sha(body));
        QCOMPARE(readFile(part), body);
    }

    // The program's cancel flag is a plain flag that cannot wake the pool: the pool still sees it
    // while every transfer waits on a silent server, and ends them and later ones as cancelled.
    void raisedFlagStopsASilentPool()
    {
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        Reply silent;
        silent.mode = Reply::Mode::StallBeforeHead;
        server.route(QStringLiteral("/silent"), silent);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        TransferPool pool(MyHttpOverrides::defaultContext(), flag);
        PooledDownload request = download(server, QStringLiteral("/silent"), dir, 4);
        request.limits.headLimit = std::chrono::hours(24); // only the flag can end the wait
        const TransferPool::Ticket waiting = pool.start(std::move(request));
        QTRY_VERIFY_WITH_TIMEOUT(server.hits(QStringLiteral("/silent")) == 1, 60000);
        flag->store(true);
        const DownloadOutcome stopped = outcomeOf(pool, waiting);
        QVERIFY(!stopped);
        QCOMPARE(stopped.error().end, TransferEnd::Cancelled);
        const DownloadOutcome later = outcomeOf(pool, pool.start(download(server, QStringLiteral("/silent"), dir, 4)));
        QVERIFY(!later);
        QCOMPARE(later.error().end, TransferEnd::Cancelled);
        QCOMPARE(server.hits(QStringLiteral("/silent")), 1);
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
