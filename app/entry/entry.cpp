// SPDX-License-Identifier: MIT
#include "entry/entry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTextStream>

#include "engine/disk/work_dir_lock.h"
#include "engine/net/http_client.h"
#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "engine/update_run_config.h"
#include "entry/command_line.h"
#include "entry/single_instance.h"
#include "entry/update_session.h"
#include "generator/run_generator.h"
#include "publish/publish_args.h"
#include "publish/run_publish.h"
#include "screen/home_screen.h"
#include "screen/main_window.h"
#include "screen/my_app.h"

namespace korvane {

bool isGeneratorMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--generate")) || arguments.contains(QStringLiteral("-g"));
}

expected<void, QString> addStartupCertificates(TlsContext &context, const QString &assetRoot)
{
    const expected<void, QString> bundled = addCertificateAssets(context, assetRoot);
    if (!bundled)
        return bundled;
    const QString extra = assetRoot + QStringLiteral("/assets/extra-ca/extra-ca.crt");
    if (!QFile::exists(extra))
        return {};
    QFile file(extra);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(
            QStringLiteral("Unable to load asset: \"assets/extra-ca/extra-ca.crt\" (%1)").arg(file.errorString()));
    return context.addTrustedCertificates(file.readAll());
}

namespace {

// Long enough for a cancelled transfer to stop and remove its part file and for a host tool to
// finish; short enough that a worker stuck on a dead disk cannot keep the process alive.
constexpr std::chrono::milliseconds shutdownWait{15000};

// Shells report a process ended by signal N as 128 + N; the updater exits the same way.
constexpr int signalExitBase = 128;

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

/// A console mode: no window and no display; `mode` writes to the standard streams and returns the
/// exit code.
int runConsoleMode(int argc, char **argv, const std::function<int(QTextStream &out, QTextStream &err)> &mode)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return mode(out, err);
}

/// A start-up failure before the window exists: on standard error, and in a message box, since a
/// program started from the desktop has no console.
void reportStartFailure(const QString &message)
{
    QTextStream(stderr) << "korvane-updater: " << message << '\n';
    QMessageBox::critical(nullptr, MyApp::title(), message);
}

/// What start-up prepares for the window and for the run it shows.
struct UpdaterSetup
{
    HomeScreenOptions screen;
    UpdateRunConfig run;
};

/// The window's and the run's settings from what the host provides; everything else keeps the
/// program's defaults.
UpdaterSetup setupFor(const PlatformServices &services)
{
    UpdaterSetup setup;
    if (services.applicationSupportDirectory)
        setup.run.workDirLookup = services.applicationSupportDirectory;
    setup.screen.openUrl = services.openUrl;
    return setup;
}

/// Names the application, trusts the start-up certificates and installs the theme. Without the
/// certificates start-up stops here: no screen, no update run.
std::optional<UpdaterSetup> startUp(const PlatformServices &services,
                                    const std::function<void(UpdateRunConfig &)> &adjustRun)
{
    QApplication::setApplicationName(QStringLiteral("korvane-updater"));
    QApplication::setDesktopFileName(QStringLiteral("com.velmorant.updater"));
    const expected<void, QString> trusted = addStartupCertificates(*MyHttpOverrides::defaultContext());
    if (!trusted) {
        // Only a damaged installation loses assets built into the program.
        reportStartFailure(QStringLiteral("Güncelleyici başlatılamadı: programın yerleşik sertifikaları "
                                          "yüklenemedi. Programı yeniden kurun.\n(%1)")
                               .arg(trusted.error()));
        return std::nullopt;
    }
    MyApp::installTheme();
    UpdaterSetup setup = setupFor(services);
    if (adjustRun)
        adjustRun(setup.run);
    return setup;
}

/// The work directory this process updates, and the attempt at its lock, which the run is handed.
struct WorkDirClaim
{
    QString workDir;
    std::optional<WorkDirLockAttempt> lock; // nothing: no directory to lock (the run reports why)

    bool held() const { return lock && lock->has_value(); }
};

/// One updater per work directory. Without a directory the run reports that itself; where the lock
/// cannot be made at all, the run logs why and goes on without it. The error is the exit code when
/// another updater holds the directory: 0 once its window came to the front, 1 when it did not answer.
expected<WorkDirClaim, int> claimWorkDir(const UpdateRunConfig &runConfig)
{
    WorkDirClaim claim;
    const std::optional<QString> found = runConfig.workDir();
    if (!found)
        return claim;
    claim.workDir = *found;
    if (!QDir().mkpath(claim.workDir))
        return claim;
    const QString &workDir = claim.workDir;
    WorkDirLockAttempt taken
        = WorkDirLock::tryAcquire(workDir, [&workDir] { return SingleInstance::isAnswering(workDir); });
    if (taken || taken.error().kind != LockRefusal::Kind::HeldElsewhere) {
        claim.lock = std::move(taken);
        return claim;
    }
    if (SingleInstance::activateRunning(workDir))
        return unexpected(0);
    reportStartFailure(
        QStringLiteral("Güncelleyici bu klasörde zaten çalışıyor, ancak penceresine ulaşılamadı:\n%1").arg(workDir));
    return unexpected(1);
}

/// The window of the running updater comes to the front.
void bringToFront(QWidget &window)
{
    window.show();
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.raise();
    window.activateWindow();
}

/// Shows the window and its run until the run, the window or a termination signal ends the
/// program; returns the exit code.
int runWindow(QApplication &app, UpdaterSetup setup, WorkDirClaim claim)
{
    const bool held = claim.held();
    UpdateSession session(std::move(setup.run), std::move(claim.lock));
    MainWindow window(setup.screen);
    session.show(window.screen());
    QObject::connect(&session, &UpdateSession::finished, &app, [](int exitCode) { QCoreApplication::exit(exitCode); });
    std::unique_ptr<SingleInstance> instance;
    if (held)
        instance = std::make_unique<SingleInstance>(claim.workDir, [&window] { bringToFront(window); });
    int signalled = 0;
    watchTerminationSignals(&window, [&window, &signalled](int number) {
        signalled = number;
        window.close(); // as the user would: the screen goes and the session closes the log
        QCoreApplication::exit(signalExitBase + number);
    });
    window.show();
    const int code = app.exec();

    // A transfer still in flight stops and removes its part file before the process ends.
    session.stop(shutdownWait);
    return signalled ? signalExitBase + signalled : code;
}

} // namespace

int runMain(int argc, char **argv, const PlatformServices &services,
            const std::function<void(UpdateRunConfig &)> &adjustRun)
{
    MyHttpOverrides::install();
    const QStringList arguments = argumentsOf(argc, argv);

    // Before any application object: --help and --version need no display.
    if (const std::optional<CommandLineAnswer> answer = answerCommandLine(arguments)) {
        QTextStream(stdout) << answer->out;
        QTextStream(stderr) << answer->err;
        return answer->exitCode;
    }
    QTextStream(stderr) << unknownArgumentsWarning(arguments);

    if (isPublishMode(arguments)) {
        return runConsoleMode(argc, argv, [&arguments](QTextStream &out, QTextStream &err) {
            return runPublish(arguments, out, err, QDateTime::currentDateTimeUtc());
        });
    }
    if (isGeneratorMode(arguments)) {
        return runConsoleMode(argc, argv, [&arguments](QTextStream &out, QTextStream &err) {
            return runGenerator(arguments, QDir::currentPath(), out, err);
        });
    }

    QApplication app(argc, argv);
    std::optional<UpdaterSetup> setup = startUp(services, adjustRun);
    if (!setup)
        return 1;
    expected<WorkDirClaim, int> claim = claimWorkDir(setup->run);
    if (!claim)
        return claim.error();
    return runWindow(app, std::move(*setup), std::move(*claim));
}

} // namespace korvane
