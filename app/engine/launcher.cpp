// SPDX-License-Identifier: MIT
#include "engine/launcher.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "engine/run_failure.h"
#include "engine/session_log.h"
#include "engine/system_error.h"

namespace korvane {

// All three recipes share the same arguments; executables are relative to the work directory, and
// the Windows one uses backslashes, which launchFromConfig() turns into slashes.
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

// Failure to exec is detected through a close-on-exec pipe. If execv succeeds, the child's write
// end closes and the parent's read returns 0. If chdir or execv fails, the child writes its errno
// and exits with 127. The returned pid is meant for launchedExitCode().
qint64 launchFromConfig(const LaunchConfig &config, const QString &workDir, SessionLog &log)
{
    QString executable = config.executable;
    // For example, "jdk-17.0.16\bin\java.exe" becomes "jdk-17.0.16/bin/java.exe".
    executable.replace(u'\\', u'/');
    const QString launcher = workDir + u'/' + executable;
    // A folder of that name is no launcher either.
    if (!QFileInfo(launcher).isFile())
        throw RunFailure::own(QStringLiteral("Çalıştırılabilir dosya bulunamadı: ") + launcher);

    log.write(QStringLiteral("Başlatılıyor: ") + launcher);
    log.write(QStringLiteral("Argümanlar: ") + config.arguments.join(u' '));

    // Everything the child needs is made before fork(): after it only async-signal-safe calls run.
    const QByteArray program = QFile::encodeName(launcher);
    const QByteArray directory = QFile::encodeName(workDir);
    QList<QByteArray> arguments{program};
    for (const QString &argument : config.arguments)
        arguments.append(argument.toUtf8());
    // argv points into the buffers of arguments, which must stay alive and unmodified until execv,
    // so both remain locals of this call.
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe(report) != 0)
        throw RunFailure(QStringLiteral("ProcessException: %1\n  Command: %2 %3")
                             .arg(systemErrorText(errno), launcher, config.arguments.join(u' ')));
    ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own session: closing the updater's terminal or window never ends the application.
        ::setsid();
        // If /dev/null cannot be opened, the child keeps the inherited streams.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // A failed chdir skips exec, and chdir's errno is the one reported through the pipe.
        if (::chdir(directory.constData()) == 0)
            ::execv(program.constData(), argv.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved before close() can change errno; it is used only when fork failed.
    const int forkError = errno;
    ::close(report[1]);
    int childError = 0;
    ssize_t got = 0;
    do {
        // When fork failed there is no child to read from, so got stays 0 and the error comes from
        // forkError.
        got = pid > 0 ? ::read(report[0], &childError, sizeof childError) : 0;
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // got > 0 means the child reported an errno and never ran the program; waitpid reaps that
    // child so it does not linger as a zombie.
    if (pid < 0 || got > 0) {
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        throw RunFailure(
            QStringLiteral("ProcessException: %1\n  Command: %2 %3")
                .arg(systemErrorText(pid < 0 ? forkError : childError), launcher, config.arguments.join(u' ')));
    }
    log.write(QStringLiteral("Uygulama başlatıldı."));
    return qint64(pid);
}

// A non-blocking poll: nullopt while the child still runs. A death by signal maps to 128 plus the
// signal number, as shells report it; for example, signal 9 gives 137.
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
