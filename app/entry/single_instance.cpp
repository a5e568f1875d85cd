// SPDX-License-Identifier: MIT
#include "entry/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#endif

namespace korvane {
namespace {

constexpr char kActivate[] = "activate\n";

} // namespace

QString SingleInstance::serverName(const QString &workDir)
{
    const QByteArray digest = QCryptographicHash::hash(workDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("korvane-updater-") + QString::fromLatin1(digest);
}

SingleInstance::SingleInstance(const QString &workDir, std::function<void()> activate, QObject *parent)
    : QObject(parent), m_server(std::make_unique<QLocalServer>()), m_activate(std::move(activate))
{
    const QString name = serverName(workDir);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the work directory's lock, so a socket of that name is a crashed run's.
    if (!m_server->listen(name)) {
        QLocalServer::removeServer(name);
        m_server->listen(name);
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains("activate") && m_activate)
                    m_activate();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::activateRunning(const QString &workDir, int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    for (int attempt = 0; attempt < 100 && !deadline.hasExpired(); ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(serverName(workDir));
        if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            socket.write(kActivate);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            if (sent)
                return true;
        }
        QThread::msleep(100);
    }
    return false;
}

bool SingleInstance::isAnswering(const QString &workDir, int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName(workDir));
    const bool connected = socket.waitForConnected(waitMs);
    socket.abort();
    return connected;
}

#ifdef Q_OS_UNIX
namespace {

int g_signalPipe[2] = {-1, -1};

void forwardSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

void watchTerminationSignals(QObject *context, std::function<void(int)> onSignal)
{
    if (g_signalPipe[0] < 0) {
        // pipe() and fcntl(): macOS has no pipe2().
        if (::pipe(g_signalPipe) != 0)
            return;
        for (const int fd : g_signalPipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onSignal = std::move(onSignal)] {
        unsigned char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) == 1)
            onSignal(byte);
    });
    struct sigaction action
    {
    };
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}
#else
void watchTerminationSignals(QObject *, std::function<void(int)>) {}
#endif

} // namespace korvane
