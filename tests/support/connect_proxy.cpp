// SPDX-License-Identifier: MIT
#include "support/connect_proxy.h"

#include <memory>

#include <QTcpSocket>

namespace korvane::test {

ConnectProxy::ConnectProxy(QObject *parent) : QObject(parent)
{
    // Listens on a port the system picks on the loopback interface; url() reads that port back
    // through serverPort(), which gives 0 if listening failed.
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, &ConnectProxy::onConnection);
}

QString ConnectProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void ConnectProxy::onConnection()
{
    // Drains every pending connection. The client is reparented to the proxy and the upstream
    // socket is the client's child, so the client's deleteLater() also removes its upstream.
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        client->setParent(this);
        auto *upstream = new QTcpSocket(client);
        auto head = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head] {
            // Any state but unconnected means the tunnel has been started, so the client's bytes
            // are passed straight on.
            if (upstream->state() != QAbstractSocket::UnconnectedState) {
                upstream->write(client->readAll());
                return;
            }
            *head += client->readAll();
            // A read may carry only part of the request head, so bytes gather in the shared buffer
            // until the blank line that ends it.
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // "CONNECT host:port HTTP/1.1"
            const QList<QByteArray> target = head->left(head->indexOf("\r\n")).split(' ').value(1).split(':');
            // Counted once the head is complete, whether or not the upstream connection later
            // succeeds.
            ++m_tunnels;
            upstream->connectToHost(QString::fromLatin1(target.value(0)), quint16(target.value(1).toUInt()));
            connect(upstream, &QTcpSocket::connected, client,
                    [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
        });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // Either side closing closes the other.
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            client->deleteLater();
        });
    }
}

} // namespace korvane::test
