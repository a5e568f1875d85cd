// SPDX-License-Identifier: MIT
#include "engine/run/launcher.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/unique_fd.h"
#include "engine/disk/session_log.h"

namespace korvane {

const QMap<QString, LaunchConfig> &launchConfigs()
{
    static const QStringList arguments{
        QStringLiteral("--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED"),
        QStringLiteral("--add-opens=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED"),
        QStringLiteral("-jar"),
        QStringLiteral("plx.jar"),
    };
    static const QMap<QString, LaunchConfig> table{
        {QStringLiteral("macos"), {QStringLiteral("jdk-17.0.19.jdk/Contents/Home/bin/java"), arguments}},
        {QStringLiteral("linux"), {QStringLiteral("java-17-openjdk-amd64/bin/java"), arguments}},
        {QStringLiteral("windows"), {QStringLiteral("jdk-17.0.16\\bin\\java.exe"), arguments}},
    };
    return table;
}

namespace {

/// A started child, or the errno that kept it from starting.
struct Spawned
{
    pid_t pid = -1;
    int error = 0;
};

/// Forks and runs `program` in `directory`, in its own session with no standard stream connected.
/// A failed exec comes back through a close-on-exec pipe, so the caller hears ENOENT or EACCES
/// instead of finding a child that ended at once.
Spawned spawnDetached(const QString &program, const QStringList &arguments, const QString &directory)
{
    // Everything the child needs is made before fork(): after it only async-signal-safe calls run.
    const QByteArray path = QFile::encodeName(program);
    const QByteArray workingDirectory = QFile::encodeName(directory);
    QList<QByteArray> texts{path};
    for (const QString &argument : arguments)
        texts.append(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    int ends[2];
    if (::pipe(ends) != 0)
        return {.error = errno};
    const UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(writeEnd.get(), F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own session: closing the updater's terminal or window never ends the application.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::chdir(workingDirectory.constData()) == 0)
            ::execv(path.constData(), argv.data());
        const int error = errno;
        (void)!::write(writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    if (pid < 0)
        return {.error = errno};
    writeEnd.close();
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(readEnd.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0); // it is about to _exit: reap it at once
        return {.error = childError};
    }
    return {.pid = pid};
}

} // namespace

qint64 launchFromConfig(const LaunchConfig &config, const QString &workDir, SessionLog &log)
{
    QString executable = config.executable;
    executable.replace(u'\\', u'/');
    const QString launcher = workDir + u'/' + executable;
    // A folder of that name is no launcher either.
    if (!QFileInfo(launcher).isFile())
        throw RunFailure::own(QStringLiteral("Çalıştırılabilir dosya bulunamadı: ") + launcher);

    log.write(QStringLiteral("Başlatılıyor: ") + launcher);
    log.write(QStringLiteral("Argümanlar: ") + config.arguments.join(u' '));
    const Spawned spawned = spawnDetached(launcher, config.arguments, workDir);
    if (spawned.pid < 0)
        throw RunFailure::processNotStarted(systemErrorText(spawned.error), launcher, config.arguments);
    log.write(QStringLiteral("Uygulama başlatıldı."));
    return qint64(spawned.pid);
}

std::optional<int> launchedExitCode(qint64 pid)
{
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(pid_t(pid), &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0)
        return std::nullopt;
    if (ended < 0)
        return 0; // reaped elsewhere: nothing says it failed
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace korvane
