// SPDX-License-Identifier: MIT
#include "support/server_thread.h"

namespace korvane::test {

ServerThread::ServerThread()
{
    m_thread.start();
    // The thread is started and the context moved onto it, so queued calls on the context run
    // there. The server is then created inside that thread, so it lives on it.
    m_context.moveToThread(&m_thread);
    onServer([this] { m_server = std::make_unique<ScriptedHttpsServer>(); });
}

ServerThread::~ServerThread()
{
    // The server is destroyed on its own thread before that thread is stopped.
    onServer([this] { m_server.reset(); });
    m_thread.quit();
    m_thread.wait();
}

void ServerThread::route(const QString &path, const Reply &reply)
{
    // Capturing by reference is sound here because onServer() blocks until the work has run.
    onServer([this, &path, &reply] { m_server->route(path, reply); });
}

QString ServerThread::url(const QString &path)
{
    QString result;
    onServer([this, &path, &result] { result = m_server->url(path); });
    return result;
}

void ServerThread::onServer(const std::function<void()> &work)
{
    // The caller waits until `work` finishes on the server thread. Calling this from that same
    // thread would deadlock.
    QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
}

} // namespace korvane::test
