// SPDX-License-Identifier: MIT
#include "entry/entry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTextStream>
#include <QThreadPool>

#include "engine/http_client.h"
#include "engine/http_overrides.h"
#include "engine/tls_context.h"
#include "engine/update_run.h"
#include "engine/work_dir_lock.h"
#include "engine/workers.h"
#include "entry/command_line.h"
#include "entry/single_instance.h"
#include "generator/run_generator.h"
#include "screen/home_screen.h"
#include "screen/main_window.h"
#include "screen/my_app.h"

namespace korvane {

bool isGeneratorMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--generate")) || arguments.contains(QStringLiteral("-g"));
}

std::expected<void, QString> addStartupCertificates(TlsContext &context, const QString &assetRoot)
{
    const std::expected<void, QString> bundled = addCertificateAssets(context, assetRoot);
    if (!bundled)
        return bundled;
    const QString extra = assetRoot + QStringLiteral("/assets/extra-ca/extra-ca.crt");
    if (!QFile::exists(extra))
        return {};
    QFile file(extra);
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(
            QStringLiteral("Unable to load asset: \"assets/extra-ca/extra-ca.crt\" (%1)").arg(file.errorString()));
    return context.addTrustedCertificates(file.readAll());
}

namespace {

/// The screen's options from what the host provides; everything else keeps the program's defaults.
HomeScreenOptions optionsFor(const PlatformServices &services)
{
    HomeScreenOptions options;
    if (services.applicationSupportDirectory)
        options.runConfig.workDirLookup = services.applicationSupportDirectory;
    options.openUrl = services.openUrl;
    return options;
}

/// The window of the running updater comes to the front.
void bringToFront(QWidget &window)
{
    window.show();
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.raise();
    window.activateWindow();
}

} // namespace

int runMain(int argc, char **argv, const PlatformServices &services,
            const std::function<void(UpdateRunConfig &)> &adjustRun)
{
    MyHttpOverrides::install();

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    // Before any application object: --help and --version need no display.
    if (const std::optional<CommandLineAnswer> answer = answerCommandLine(arguments)) {
        QTextStream(stdout) << answer->out;
        QTextStream(stderr) << answer->err;
        return answer->exitCode;
    }

    QTextStream(stderr) << unknownArgumentsWarning(arguments);

    if (isGeneratorMode(arguments)) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return runGenerator(arguments, QDir::currentPath(), out, err);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane-updater"));
    QApplication::setDesktopFileName(QStringLiteral("com.velmorant.updater"));
    const std::expected<void, QString> trusted = addStartupCertificates(*MyHttpOverrides::defaultContext());
    if (!trusted) {
        // Start-up stops here: no screen, no update run.
        QTextStream(stderr) << "Unhandled exception:\n" << trusted.error() << '\n';
        return 1;
    }
    MyApp::installTheme();
    HomeScreenOptions options = optionsFor(services);
    if (adjustRun)
        adjustRun(options.runConfig);

    // One updater per work directory. Without a directory the run reports that itself; where the
    // lock cannot be made at all, the run logs why and goes on without it.
    std::shared_ptr<WorkDirLock> lock;
    QString workDir;
    if (const std::optional<QString> found = options.runConfig.workDir()) {
        workDir = *found;
        if (QDir().mkpath(workDir)) {
            const auto taken
                = WorkDirLock::tryAcquire(workDir, [&workDir] { return SingleInstance::isAnswering(workDir); });
            if (taken) {
                lock = *taken;
            } else if (taken.error().kind == LockRefusal::Kind::HeldElsewhere) {
                if (SingleInstance::activateRunning(workDir))
                    return 0;
                QMessageBox::critical(nullptr, MyApp::title(),
                                      QStringLiteral("Güncelleyici bu klasörde zaten çalışıyor, ancak penceresine "
                                                     "ulaşılamadı:\n%1")
                                          .arg(workDir));
                return 1;
            }
        }
    }

    MainWindow window(options);
    std::unique_ptr<SingleInstance> instance;
    if (lock)
        instance = std::make_unique<SingleInstance>(workDir, [&window] { bringToFront(window); });
    int signalled = 0;
    watchTerminationSignals(&window, [&window, &signalled](int number) {
        signalled = number;
        window.close(); // as the user would: the screen flushes and closes the log
        QCoreApplication::exit(128 + number);
    });
    window.show();
    const int code = app.exec();

    // A transfer still in flight stops and removes its part file before the process ends.
    options.runConfig.cancel->store(true);
    engineWorkers()->waitForDone(15000);
    return signalled ? 128 + signalled : code;
}

} // namespace korvane
