// SPDX-License-Identifier: MIT
#include "support/stranger_listener.h"

#include <grp.h>
#include <unistd.h>

namespace korvane::test {
namespace {

// The id passed to both setgid and setuid in the child, so the listener and its socket belong to a
// user other than the test's.
constexpr uid_t kNobody = 65534;

// Python source run with -c: it binds the socket at argv[1], opens its mode to everyone, prints
// ready once listening, then answers each connection with argv[2] plus a newline after one read of
// up to 64 bytes, giving up on a client after 5 seconds.
const char kListener[] = R"(
import os, socket, sys
path, answer = sys.argv[1], sys.argv[2].encode() + b"\n"
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.settimeout(5)
        c.recv(64)
        c.sendall(answer)
    except OSError:
        pass
    c.close()
)";

} // namespace

std::unique_ptr<QProcess> listenAsAnotherUser(const QString &path, const QByteArray &answer)
{
    // Only an effective root can drop to another user, so any other caller gets null and the test
    // decides what to do without the listener.
    if (::geteuid() != 0)
        return nullptr;
    auto process = std::make_unique<QProcess>();
    // Runs in the child between fork and exec: groups are cleared before setgid and setgid comes
    // before setuid, since after setuid the process could no longer change them; any failure ends
    // the child with status 3 before Python starts.
    process->setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
    });
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromLatin1(kListener), path, QString::fromLatin1(answer)});
    // The ready line shows the socket is bound and listening; 30 seconds without it, or a
    // different first line, gives null.
    if (!process->waitForReadyRead(30000) || !process->readLine().startsWith("ready"))
        return nullptr;
    return process;
}

} // namespace korvane::test
