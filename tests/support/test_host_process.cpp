// SPDX-License-Identifier: MIT
#include "support/test_host_process.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

namespace korvane::test {

QProcessEnvironment testHostEnvironment(const QString &root, const QString &manifestUrl)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program open its window without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The product's work directory follows XDG_DATA_HOME, so each test's data stays below root.
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("TMPDIR"), root); // the hand-over socket lives here
    const QString runtime = root + QStringLiteral("/runtime");
    // Made before the program starts and narrowed to owner-only access, the mode the XDG base
    // directory rules ask of a runtime folder.
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("KORVANE_TEST_MANIFEST_URL"), manifestUrl);
    env.insert(QStringLiteral("KORVANE_TEST_FINISH_PAUSE_MS"), QStringLiteral("0"));
    // A program ended by a signal leaves its suspended run behind on purpose; under ASan the leak
    // report at exit would replace the exit status the tests check.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    return env;
}

std::unique_ptr<QProcess> startProgram(const QString &program, const QStringList &arguments,
                                       const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output goes to the null device, while standard error, forwarded, shows in the
    // test's own output.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

bool waitForExit(QProcess &process, std::chrono::milliseconds limit)
{
    // A process that already ended will not emit finished again, so waiting on the spy would only
    // run out the limit.
    if (process.state() == QProcess::NotRunning)
        return true;
    QSignalSpy ended(&process, &QProcess::finished);
    // The spy turns the event loop while it waits; the state is read again so a process that ended
    // just as the limit ran out still counts as ended.
    return ended.wait(int(limit.count())) || process.state() == QProcess::NotRunning;
}

} // namespace korvane::test
