// SPDX-License-Identifier: MIT
#include "entry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include "http_client.h"
#include "home_screen.h"
#include "my_app.h"
#include "run_generator.h"
#include "tls_context.h"

namespace korvane {

bool isGeneratorMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--generate")) || arguments.contains(QStringLiteral("-g"));
}

QString addStartupCertificates(TlsContext &context, const QString &assetRoot)
{
    const QString error = addCertificateAssets(context, assetRoot);
    if (!error.isEmpty())
        return error;
    const QString extra = assetRoot + QStringLiteral("/assets/extra-ca/extra-ca.crt");
    if (!QFile::exists(extra))
        return QString();
    QFile file(extra);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Unable to load asset: \"assets/extra-ca/extra-ca.crt\" (%1)").arg(file.errorString());
    return context.addTrustedCertificates(file.readAll());
}

int runMain(int argc, char **argv, const PlatformServices &services)
{
    MyHttpOverrides::install();

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    if (isGeneratorMode(arguments)) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return runGenerator(arguments, QDir::currentPath(), out, err);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvane-updater"));
    QApplication::setDesktopFileName(QStringLiteral("com.velmorant.updater"));
    const QString error = addStartupCertificates(*MyHttpOverrides::defaultContext());
    if (!error.isEmpty()) {
        // Start-up stops here: no screen, no update run.
        QTextStream(stderr) << "Unhandled exception:\n" << error << '\n';
        return 1;
    }
    MyApp::installTheme();
    MainWindow window(MyApp::optionsFor(services));
    window.show();
    return app.exec();
}

} // namespace korvane
