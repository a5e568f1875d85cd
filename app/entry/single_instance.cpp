// SPDX-License-Identifier: MIT
#include "entry/single_instance.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QSocketNotifier>
#endif

namespace korvane {
namespace {

// A second start sends one request line; a running updater answers both with kAnswer.
constexpr char kActivate[] = "activate\n";
constexpr char kProbe[] = "probe\n";
constexpr char kAnswer[] = "korvane-updater\n";
constexpr qint64 kLongestLine = 64;
constexpr int kAnswerWaitMs = 1000;
// A running updater that is still starting up is asked again after this pause; the count bounds
// the loop should the clock stall.
constexpr int kActivateRetryMs = 100;
constexpr int kActivateAttempts = 100;

/// Whether the process at the other end runs as this user: the name lies in a shared temporary
/// folder, where anyone may listen on it first.
bool isOwnUsersPeer([[maybe_unused]] const QLocalSocket &socket)
{
#if defined(Q_OS_LINUX)
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
        && peer.uid == ::geteuid();
#elif defined(Q_OS_UNIX)
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(int(socket.socketDescriptor()), &uid, &gid) == 0 && uid == ::geteuid();
#else
    return true; // a named pipe that UserAccessOption keeps to this user
#endif
}

enum class Reached {
    Nobody, // nothing listens (yet)
    Other, // something listens, but not this user's updater
    Updater,
};

/// Sends `request` to whatever listens for `workDir` and reads its answer.
Reached ask(const QString &workDir, const char *request, int connectWaitMs)
{
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::serverName(workDir));
    if (!socket.waitForConnected(std::max(connectWaitMs, 1)))
        return Reached::Nobody;
    if (!isOwnUsersPeer(socket)) {
        socket.abort();
        return Reached::Other;
    }
    socket.write(request);
    QByteArray answer;
    const QDeadlineTimer deadline(kAnswerWaitMs);
    while (!answer.contains('\n') && answer.size() < kLongestLine && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0
            && !socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
            break;
        answer += socket.read(kLongestLine - answer.size());
    }
    socket.abort();
    return answer == kAnswer ? Reached::Updater : Reached::Other;
}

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
                if (!socket->canReadLine() && socket->bytesAvailable() < kLongestLine)
                    return;
                if (socket->readLine(kLongestLine) == kActivate && m_activate)
                    m_activate();
                socket->write(kAnswer);
                socket->disconnectFromServer(); // once the answer is written
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::activateRunning(const QString &workDir, int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    for (int attempt = 0; attempt < kActivateAttempts && !deadline.hasExpired(); ++attempt) {
        switch (ask(workDir, kActivate, int(deadline.remainingTime()))) {
        case Reached::Updater:
            return true;
        case Reached::Other:
            return false; // asking again changes nothing
        case Reached::Nobody:
            break; // it may still be starting up
        }
        QThread::msleep(kActivateRetryMs);
    }
    return false;
}

bool SingleInstance::isAnswering(const QString &workDir, int waitMs)
{
    return ask(workDir, kProbe, waitMs) == Reached::Updater;
}

#ifdef Q_OS_UNIX
namespace {

int g_signalPipe[2] = {-1, -1};

void forwardSignal(int number)
{
    // The signal may land on any thread, between a call that failed and its errno being read (a
    // worker retrying after EINTR): a full pipe must not change what that thread reads.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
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
