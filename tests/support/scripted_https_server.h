// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QSslServer>
#include <QString>

class QSslSocket;

namespace korvane::test {

/// What the server answers on one path.
struct Reply
{
    enum class Mode {
        Normal, // head with Content-Length, then the body
        StallBeforeHead, // accept the request, never answer
        ResetMidBody, // declare the full length, send half the body, then drop the connection
        NoLength, // no Content-Length: the body ends when the connection closes
        StallMidBody, // declare the full length, send half the body, then stay silent
        Trickle, // the body in `trickleBytes` pieces every `trickleMs`
        Endless, // no Content-Length, a body that never ends (bounded at 256 MiB)
    };
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Mode mode = Mode::Normal;
    /// Answers "Range: bytes=N-" with 206 (honouring If-Range against `etag`), as static hosts do.
    bool ranges = false;
    QByteArray etag;
    int trickleBytes = 4096;
    int trickleMs = 10;
    /// Trickle only: a piece goes out only when this says so (asked on the server's thread).
    std::function<bool()> gate;
    /// The answer waits this long after the request (a slow path, for transfers that overlap).
    int delayMs = 0;
    /// The first this many requests are cut off mid-body (ResetMidBody), the later ones answered by `mode`.
    int breakFirst = 0;
    /// When set, the answer waits (polled, at most 30 s) until this returns true.
    std::function<bool()> ready;
    /// Sent as Last-Modified when set.
    QByteArray lastModified;
    /// Answers 304 with no body when If-None-Match names `etag`, or (without If-None-Match)
    /// If-Modified-Since repeats `lastModified`, as static hosts do.
    bool conditional = false;
    /// When the request's Accept-Encoding names `encoding`, `encodedBody` goes out instead of `body`
    /// with that Content-Encoding.
    QByteArray encoding;
    QByteArray encodedBody;

    static Reply json(const QByteArray &body, const QByteArray &contentType = "application/json");
    static Reply redirect(const QString &location, int status = 302);
};

/// An HTTPS server on 127.0.0.1 for tests, answering from a script of replies per path. It runs on
/// the thread that creates it; the engine's transfers run on workers, so the event loop serves both.
class ScriptedHttpsServer final : public QObject
{
    Q_OBJECT

public:
    /// `certificate` names a pair <name>.pem / <name>.key of the test PKI.
    explicit ScriptedHttpsServer(const QString &certificate = QStringLiteral("server"), QObject *parent = nullptr);
    ~ScriptedHttpsServer() override;

    QString url(const QString &path) const;
    void route(const QString &path, const Reply &reply);
    int hits(const QString &path) const { return m_hits.value(path); }
    int totalHits() const;
    int connections() const { return m_connections; }
    /// The most requests that were being answered at the same time (received, body not yet all sent).
    int peakInFlight() const { return m_peakInFlight; }
    /// How many times the whole body of `path` was handed to the connection.
    int answered(const QString &path) const { return m_answered.value(path); }
    /// Responses on `path` by status (a 304 counts under 304).
    int statusCount(const QString &path, int status) const { return m_statuses.value(path).value(status); }
    /// Body bytes sent on `path` (encoded where an encoding was used), all responses together.
    qint64 bodyBytes(const QString &path) const { return m_bodyBytes.value(path); }
    quint16 port() const;
    /// The header lines of the last request on `path` ("Name: value"), as received.
    QList<QByteArray> lastRequestHeaders(const QString &path) const;
    /// The header lines of every request on `path`, oldest first.
    QList<QList<QByteArray>> requestHeaders(const QString &path) const { return m_requestHeaders.value(path); }

    static QString pkiPath(const QString &file);

private:
    void onConnection();
    void onReadable(QSslSocket *socket);
    void answer(QSslSocket *socket, const QString &path);
    void respond(QSslSocket *socket, const QString &path, Reply reply);
    void respondWhenReady(QSslSocket *socket, const QString &path, const Reply &reply, int pollsLeft);
    void setBusy(QSslSocket *socket, bool busy);
    void sendPaced(QSslSocket *socket, const QByteArray &body, int pieceBytes, int intervalMs, qint64 limit,
                   std::function<bool()> gate = {});

    QSslServer m_server;
    QHash<QString, Reply> m_routes;
    QHash<QString, int> m_hits;
    QHash<QString, QList<QList<QByteArray>>> m_requestHeaders;
    QHash<QSslSocket *, QByteArray> m_buffers;
    int m_connections = 0;
    QSet<QSslSocket *> m_busy;
    QHash<QString, int> m_answered;
    QHash<QString, QHash<int, int>> m_statuses;
    QHash<QString, qint64> m_bodyBytes;
    int m_peakInFlight = 0;
};

} // namespace korvane::test
