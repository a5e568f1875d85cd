// SPDX-License-Identifier: MIT
#include "engine/launcher.h"

#include <QFileInfo>
#include <QProcess>

#include "engine/run_failure.h"
#include "engine/session_log.h"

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

void launchFromConfig(const LaunchConfig &config, const QString &workDir, SessionLog &log)
{
    QString executable = config.executable;
    executable.replace(u'\\', u'/');
    const QString launcher = workDir + u'/' + executable;
    // A folder of that name is no launcher either.
    if (!QFileInfo(launcher).isFile())
        throw RunFailure::own(QStringLiteral("Çalıştırılabilir dosya bulunamadı: ") + launcher);

    log.write(QStringLiteral("Başlatılıyor: ") + launcher);
    log.write(QStringLiteral("Argümanlar: ") + config.arguments.join(u' '));

    QProcess process;
    process.setProgram(launcher);
    process.setArguments(config.arguments);
    process.setWorkingDirectory(workDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        throw RunFailure(QStringLiteral("ProcessException: %1\n  Command: %2 %3")
                             .arg(process.errorString(), launcher, config.arguments.join(u' ')));
    }
    log.write(QStringLiteral("Uygulama başlatıldı."));
}

} // namespace korvane
