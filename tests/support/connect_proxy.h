// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTcpServer>

namespace korvane::test {

/// A plain-HTTP proxy on 127.0.0.1 that answers CONNECT at once and then tunnels bytes both ways,
/// as corporate proxies do. Runs on the thread that creates it.
class ConnectProxy final : public QObject
{
    Q_OBJECT

public:
    explicit ConnectProxy(QObject *parent = nullptr);
    QString url() const;
    int tunnels() const { return m_tunnels; }

private:
    void onConnection();
    QTcpServer m_server;
    int m_tunnels = 0;
};

} // namespace korvane::test
