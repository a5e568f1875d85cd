// SPDX-License-Identifier: MIT
#include "support/scripted_https_server.h"

#include <memory>

#include <QTimer>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

namespace korvane::test {

Reply Reply::json(const QByteArray &body, const QByteArray &contentType)
{
    Reply reply;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

Reply Reply::redirect(const QString &location, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers.append({"Location", location.toUtf8()});
    return reply;
}

QString ScriptedHttpsServer::pkiPath(const QString &file)
{
    return QStringLiteral(KORVANE_TEST_PKI_DIR "/") + file;
}

ScriptedHttpsServer::ScriptedHttpsServer(const QString &certificate, QObject *parent) : QObject(parent)
{
    // The certificate and key files share one name and differ only in their .pem and .key suffix,
    // so passing "server" reads server.pem and server.key.
    QFile certFile(pkiPath(certificate + QStringLiteral(".pem")));
    QFile keyFile(pkiPath(certificate + QStringLiteral(".key")));
    certFile.open(QIODevice::ReadOnly);
    keyFile.open(QIODevice::ReadOnly);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
    // The private key is read as an elliptic-curve key in PEM form.
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
    // The server never asks a client for a certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    // Qt drops a handshake after 5 s; a starved test process on a busy machine may take longer, and
    // the client's own limits are what the tests look at.
    m_server.setHandshakeTimeout(120000);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &ScriptedHttpsServer::onConnection);
    // Port 0 lets the system choose a free port; url() reads the chosen port back through port().
    m_server.listen(QHostAddress::LocalHost, 0);
}

ScriptedHttpsServer::~ScriptedHttpsServer()
{
    // Sockets still open are aborted at once, so no close handshake runs while the server is being
    // destroyed.
    for (auto it = m_buffers.keyBegin(); it != m_buffers.keyEnd(); ++it)
        (*it)->abort();
}

quint16 ScriptedHttpsServer::port() const
{
    return m_server.serverPort();
}

QString ScriptedHttpsServer::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void ScriptedHttpsServer::route(const QString &path, const Reply &reply)
{
    m_routes.insert(path, reply);
}

QList<QByteArray> ScriptedHttpsServer::lastRequestHeaders(const QString &path) const
{
    const QList<QList<QByteArray>> all = m_requestHeaders.value(path);
    return all.isEmpty() ? QList<QByteArray>() : all.last();
}

int ScriptedHttpsServer::totalHits() const
{
    int total = 0;
    for (const int count : m_hits)
        total += count;
    return total;
}

void ScriptedHttpsServer::onConnection()
{
    // The loop drains every connection that is waiting; once none is left, the cast yields null
    // and the loop ends.
    while (auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection())) {
        ++m_connections;
        socket->setParent(this);
        // Each socket has its own receive buffer. The keys of these buffers are also the set of
        // open sockets that the destructor aborts.
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_busy.remove(socket);
            socket->deleteLater();
        });
        // Data may have arrived before readyRead was connected, so it is read now rather than left
        // waiting for a signal that may not come.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void ScriptedHttpsServer::onReadable(QSslSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Each complete request head is answered in turn, which handles pipelined requests, and a
    // partial head stays in the buffer until more bytes arrive. Request bodies are not read. For
    // example, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" gives the path "/a" and the header lines
    // ["Host: x"].
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
        // The path is the request target with percent-escapes decoded, query string included; a
        // malformed request line gives an empty path.
        const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(requestLine.value(1)));
        for (QByteArray &line : lines)
            line = line.trimmed();
        // The headers are recorded before answering, because respond() finds them through
        // lastRequestHeaders().
        m_requestHeaders[path].append(lines);
        answer(socket, path);
        // Some answers drop the connection, such as ResetMidBody's abort, so reading stops once
        // the socket is no longer connected.
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
}

void ScriptedHttpsServer::answer(QSslSocket *socket, const QString &path)
{
    // The hit is counted before the lookup, so `breakFirst` compares against this request's
    // ordinal. With breakFirst 2, hits 1 and 2 are reset mid-body and hit 3 is answered by `mode`.
    ++m_hits[path];
    const auto found = m_routes.constFind(path);
    Reply reply;
    if (found == m_routes.cend()) {
        reply.status = 404;
        reply.body = "not found";
    } else {
        reply = *found;
    }
    if (m_hits.value(path) <= reply.breakFirst)
        reply.mode = Reply::Mode::ResetMidBody;
    // The request is marked busy before any stall or delay, so peakInFlight also counts requests
    // that are still waiting for their answer.
    setBusy(socket, true);
    if (reply.mode == Reply::Mode::StallBeforeHead)
        return;
    if (reply.delayMs > 0) {
        // The timer is owned by the socket and dies with it, and the state check skips the answer
        // if the client has left meanwhile.
        QTimer::singleShot(reply.delayMs, socket, [this, socket, path, reply] {
            if (socket->state() == QAbstractSocket::ConnectedState)
                respondWhenReady(socket, path, reply, 3000);
        });
        return;
    }
    // 3000 polls at 10 ms each cap the wait for `ready` at about 30 s.
    respondWhenReady(socket, path, reply, 3000);
}

void ScriptedHttpsServer::respondWhenReady(QSslSocket *socket, const QString &path, const Reply &reply, int pollsLeft)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The reply goes out when there is no `ready` predicate, when the predicate returns true, or
    // when the polls run out, in which case it is answered anyway.
    if (!reply.ready || pollsLeft <= 0 || reply.ready()) {
        respond(socket, path, reply);
        return;
    }
    QTimer::singleShot(
        10, socket, [this, socket, path, reply, pollsLeft] { respondWhenReady(socket, path, reply, pollsLeft - 1); });
}

void ScriptedHttpsServer::setBusy(QSslSocket *socket, bool busy)
{
    if (!busy) {
        m_busy.remove(socket);
        return;
    }
    m_busy.insert(socket);
    m_peakInFlight = std::max(m_peakInFlight, int(m_busy.size()));
}

namespace {

/// The value of request header `name` (lower case) among `lines`; empty when absent.
QByteArray requestHeader(const QList<QByteArray> &lines, QByteArrayView name)
{
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        // The colon must come after a non-empty name, and that name is trimmed and lower-cased, so
        // "Accept-Encoding : gzip" still matches "accept-encoding".
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

void ScriptedHttpsServer::respond(QSslSocket *socket, const QString &path, Reply reply)
{
    const QList<QByteArray> request = lastRequestHeaders(path);
    if (!reply.etag.isEmpty())
        reply.headers.append({"ETag", reply.etag});
    if (!reply.lastModified.isEmpty())
        reply.headers.append({"Last-Modified", reply.lastModified});
    // When If-None-Match is present it alone decides whether the copy is current, and
    // If-Modified-Since is ignored. A 304 answer is forced to Normal mode, so it is never stalled
    // or cut off.
    if (reply.conditional && reply.status == 200) {
        const QByteArray noneMatch = requestHeader(request, "if-none-match");
        const QByteArray since = requestHeader(request, "if-modified-since");
        const bool current = !noneMatch.isEmpty() ? !reply.etag.isEmpty() && noneMatch == reply.etag
                                                  : !since.isEmpty() && since == reply.lastModified;
        if (current) {
            reply.status = 304;
            reply.body.clear();
            reply.mode = Reply::Mode::Normal;
        }
    }
    // This is a substring test, so an Accept-Encoding of "gzip, br" matches an `encoding` of
    // "gzip".
    if (!reply.encoding.isEmpty() && reply.status == 200
        && requestHeader(request, "accept-encoding").contains(reply.encoding)) {
        reply.body = reply.encodedBody;
        reply.headers.append({"Content-Encoding", reply.encoding});
    }
    // These counts are taken before range handling, so a 206 answer is counted under 200, with the
    // full body's size.
    ++m_statuses[path][reply.status];
    m_bodyBytes[path] += reply.body.size();
    if (reply.ranges) {
        QByteArray range;
        QByteArray ifRange;
        for (const QByteArray &line : lastRequestHeaders(path)) {
            // The header values are taken from the original line, so their case is kept. 13 and 10
            // are the lengths of "range: bytes=" and "if-range: ".
            if (line.toLower().startsWith("range: bytes="))
                range = line.mid(13);
            else if (line.toLower().startsWith("if-range: "))
                ifRange = line.mid(10);
        }
        // Only the open form "bytes=N-" is honoured. With a 20-byte body and "bytes=12-", the
        // answer is 206 with "bytes 12-19/20" and the last 8 bytes. A start of 0, a closed range,
        // or a start past the end all get the full 200.
        const qint64 from = range.endsWith('-') ? range.chopped(1).toLongLong() : -1;
        const bool current = ifRange.isEmpty() || ifRange == reply.etag;
        if (from > 0 && from < reply.body.size() && current) {
            reply.status = 206;
            reply.headers.append({"Content-Range",
                                  "bytes " + QByteArray::number(from) + '-' + QByteArray::number(reply.body.size() - 1)
                                      + '/' + QByteArray::number(reply.body.size())});
            reply.body = reply.body.mid(from);
        }
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // Without a Content-Length, the client can only find the body's end when the connection
    // closes.
    if (reply.mode == Reply::Mode::NoLength || reply.mode == Reply::Mode::Endless)
        head += "Connection: close\r\n";
    else
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);

    switch (reply.mode) {
    // Only a Normal answer clears its busy mark here and counts as answered. The other modes clear
    // the mark when the socket disconnects or when pacing ends.
    case Reply::Mode::Normal:
        socket->write(reply.body);
        setBusy(socket, false);
        ++m_answered[path];
        break;
    case Reply::Mode::ResetMidBody:
        // Half of the declared length goes out, 10 of 20 bytes for example, and then the
        // connection is dropped without a close handshake.
        socket->write(reply.body.left(reply.body.size() / 2));
        socket->flush();
        socket->abort();
        break;
    case Reply::Mode::NoLength:
        socket->write(reply.body);
        socket->disconnectFromHost();
        break;
    case Reply::Mode::StallMidBody:
        // The socket stays connected and busy, and nothing more is sent.
        socket->write(reply.body.left(reply.body.size() / 2));
        break;
    case Reply::Mode::Trickle:
        sendPaced(socket, reply.body, reply.trickleBytes, reply.trickleMs, reply.body.size(), reply.gate);
        break;
    case Reply::Mode::Endless:
        // 64 KiB of 'e' is repeated in 64 KiB pieces, one per millisecond, until 256 MiB have been
        // sent.
        sendPaced(socket, QByteArray(64 * 1024, 'e'), 64 * 1024, 1, 256LL * 1024 * 1024);
        break;
    case Reply::Mode::StallBeforeHead:
        break;
    }
}

void ScriptedHttpsServer::sendPaced(QSslSocket *socket, const QByteArray &body, int pieceBytes, int intervalMs,
                                    qint64 limit, std::function<bool()> gate)
{
    // An endless body repeats `body`; a finite one is sent once. Either way the count is bounded.
    auto *timer = new QTimer(socket);
    // The count lives in a shared_ptr because the lambda's captures are const copies; this lets
    // each timeout add to the same total.
    auto sent = std::make_shared<qint64>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, pieceBytes, limit, sent, gate] {
        if (*sent >= limit || socket->state() != QAbstractSocket::ConnectedState) {
            setBusy(socket, false);
            timer->stop();
            // A finite body (limit equal to the body's size) was already framed by Content-Length,
            // so the connection stays open; an endless one is closed to end its body.
            if (limit != body.size())
                socket->disconnectFromHost();
            return;
        }
        // Keep the socket's buffer short, so a reader that stops reading stops the sender.
        if (socket->bytesToWrite() > 4 * pieceBytes || (gate && !gate()))
            return;
        // An endless body wraps around its 64 KiB block: after 70000 bytes sent, the next piece
        // starts at offset 4464.
        const qint64 offset = limit == body.size() ? *sent : *sent % body.size();
        // The last piece is cut to what remains: 10000 bytes in 4096-byte pieces go out as 4096,
        // 4096 and 1808.
        const QByteArray piece = body.mid(offset, std::min<qint64>(pieceBytes, limit - *sent));
        socket->write(piece);
        *sent += piece.size();
    });
    timer->start(intervalMs);
}

} // namespace korvane::test
