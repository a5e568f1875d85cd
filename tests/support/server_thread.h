// SPDX-License-Identifier: MIT
// The scripted server on a thread of its own, for tests whose UI thread must carry only the run.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QThread>

#include "support/scripted_https_server.h"

namespace korvane::test {

/// The scripted server on a thread of its own, so that the UI thread carries only the update run.
class ServerThread final
{
public:
    ServerThread();
    ~ServerThread();
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    void route(const QString &path, const Reply &reply);
    QString url(const QString &path);

private:
    void onServer(const std::function<void()> &work);

    QThread m_thread;
    QObject m_context;
    std::unique_ptr<ScriptedHttpsServer> m_server;
};

} // namespace korvane::test
