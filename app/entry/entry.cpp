// SPDX-License-Identifier: MIT
#include "entry.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include "run_generator.h"

namespace korvane {

bool isGeneratorMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--generate")) || arguments.contains(QStringLiteral("-g"));
}

int runMain(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    if (isGeneratorMode(arguments)) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return runGenerator(arguments, QDir::currentPath(), out, err);
    }

    QTextStream(stderr) << "korvane-updater: the updater window is not built yet\n";
    return 2;
}

} // namespace korvane
