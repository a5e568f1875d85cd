// SPDX-License-Identifier: MIT
#include "file_treatment.h"

#include <QProcess>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "manifest.h"
#include "run_failure.h"
#include "session_log.h"
#include "workers.h"

namespace korvane {
namespace {

QStringList quarantineArguments(const QString &path)
{
    return {QStringLiteral("-dr"), QStringLiteral("com.apple.quarantine"), path};
}

QStringList binFilesExecutableArguments(const QString &dir)
{
    return {dir,
            QStringLiteral("-path"),
            QStringLiteral("*/bin/*"),
            QStringLiteral("-type"),
            QStringLiteral("f"),
            QStringLiteral("-exec"),
            QStringLiteral("chmod"),
            QStringLiteral("+x"),
            QStringLiteral("{}"),
            QStringLiteral("+")};
}

} // namespace

namespace {

// Outcome of one tool run: when `started` is false only `startError` is set, and `result` keeps
// its defaults.
struct ToolRun
{
    bool started = false;
    QString startError;
    ToolResult result;
};

// Blocking; runs on a worker so the event loop never waits for a tool.
ToolRun runToolBlocking(const QString &program, const QStringList &arguments)
{
    ToolRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With standard input on the null device, a tool that asks a question reads end of file
    // instead of waiting forever.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // Both waits pass -1 (no timeout), so this thread blocks until the tool exits; that is why it
    // runs on a worker.
    if (!process.waitForStarted(-1)) {
        run.startError = process.errorString();
        return run;
    }
    run.started = true;
    process.waitForFinished(-1);
    // A crashed tool reports -1, so callers that test `exitCode != 0` treat a crash as a failure
    // too.
    run.result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.result.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    run.result.standardError = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

QCoro::Task<ToolResult> runTool(const QString &program, const QStringList &arguments)
{
    // `program` and `arguments` are captured by value because the lambda runs on another thread,
    // possibly after the caller's references are gone.
    QFuture<ToolRun> running = QtConcurrent::run(engineWorkers(), [program, arguments] {
        lowerCurrentWorkerPriority();
        return runToolBlocking(program, arguments);
    });
    const ToolRun run = co_await running;
    // Only a failed start throws; a tool that ran and exited nonzero is returned as is, and the
    // caller decides, as extractZip does with unzip.
    if (!run.started) {
        throw RunFailure(QStringLiteral("ProcessException: %1\n  Command: %2 %3")
                             .arg(run.startError, program, arguments.join(u' ')));
    }
    co_return run.result;
}

// For example "a/bin/run" splits into a, bin, run and is true; "cabin/run" is false because the
// segment is "cabin", not "bin".
bool isProgramLocation(const QString &path)
{
    return path.split(u'/').contains(QStringLiteral("bin")) || path.split(u'\\').contains(QStringLiteral("bin"));
}

bool hasQuarantineAttribute()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

QCoro::Task<> extractZip(const QString &zipPath, const QString &destination, SessionLog &log)
{
    log.write(QStringLiteral("Extracting: %1 → %2").arg(zipPath, destination));
    // Argument lists are built before co_await: GCC 12 cannot keep braced lists across a suspension.
    const QStringList unzipArguments = QStringList() << QStringLiteral("-o") << zipPath << QStringLiteral("-d") << destination;
    // `-o` overwrites existing files without asking, so nothing is prompted on standard input.
    const ToolResult unzip = co_await runTool(QStringLiteral("unzip"), unzipArguments);
    if (unzip.exitCode != 0)
        throw RunFailure::own(QStringLiteral("Zip açma başarısız: ") + unzip.standardError);
    if (hasQuarantineAttribute()) {
        // The xattr result is not checked: a failed removal does not stop the extraction.
        co_await runTool(QStringLiteral("xattr"), quarantineArguments(destination));
        log.write(QStringLiteral("Quarantine kaldırıldı: ") + destination);
    }
    log.write(QStringLiteral("Extraction tamamlandı: ") + zipPath);
}

QCoro::Task<> treatDownloadedFile(const FileEntry &entry, const QString &filePath, const QString &targetDir,
                                  double progress, SessionLog &log, const StatusReporter &status)
{
    if (hasQuarantineAttribute()) {
        co_await runTool(QStringLiteral("xattr"), quarantineArguments(filePath));
        log.write(QStringLiteral("Quarantine kaldırıldı: ") + filePath);
    }
    // Files named `.sh` or lying under a "bin" segment of the manifest path get the execute bit.
    if (entry.name.endsWith(QStringLiteral(".sh")) || isProgramLocation(entry.path)) {
        const QStringList chmodArguments = QStringList() << QStringLiteral("+x") << filePath;
        co_await runTool(QStringLiteral("chmod"), chmodArguments);
        log.write(QStringLiteral("chmod +x: ") + filePath);
    }
    if (entry.name.endsWith(QStringLiteral(".zip"))) {
        status(QStringLiteral("Açılıyor: ") + entry.name, progress);
        co_await extractZip(filePath, targetDir, log);
        // This marks every regular file under any "bin" folder of the whole target directory, not
        // only this archive's members; the trailing "+" lets find pass many paths to each chmod.
        co_await runTool(QStringLiteral("find"), binFilesExecutableArguments(targetDir));
        log.write(QStringLiteral("chmod +x bin files in: ") + targetDir);
    }
}

} // namespace korvane
