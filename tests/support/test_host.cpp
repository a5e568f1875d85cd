// SPDX-License-Identifier: MIT
// The real program (entry, window, engine) pointed at a test server: the manifest address comes from
// KORVANE_TEST_MANIFEST_URL, the test CA is trusted, the work directory follows XDG_DATA_HOME as in
// the product, and KORVANE_TEST_FINISH_PAUSE_MS shortens the pause before the exit.
// KORVANE_TEST_KILL_AT_SWITCH_STEP=N ends the process with SIGKILL after step N of a release switch.
#include <csignal>

#include <QFile>

#include "engine/net/http_client.h"
#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "engine/run/update_run.h"
#include "entry/entry.h"
#include "entry/platform_services.h"

int main(int argc, char **argv)
{
    using namespace korvane;
    QFile ca(QStringLiteral(KORVANE_TEST_PKI_DIR "/ca.pem"));
    if (!ca.open(QIODevice::ReadOnly) || !MyHttpOverrides::defaultContext()->addTrustedCertificates(ca.readAll()))
        return 2;
    const QString manifestUrl = qEnvironmentVariable("KORVANE_TEST_MANIFEST_URL");
    const int pauseMs = qEnvironmentVariableIntValue("KORVANE_TEST_FINISH_PAUSE_MS");
    bool killsInSwitch = false;
    const int killStep = qEnvironmentVariableIntValue("KORVANE_TEST_KILL_AT_SWITCH_STEP", &killsInSwitch);
    const PlatformServices services{UpdateRunConfig::defaultWorkDir, [](const QUrl &) {}};
    return runMain(argc, argv, services, [&](UpdateRunConfig &config) {
        config.manifestUrl = manifestUrl;
        config.finishPause = std::chrono::milliseconds(pauseMs);
        if (killsInSwitch) {
            config.switchStep = [killStep](qsizetype step) {
                if (step == killStep)
                    std::raise(SIGKILL);
            };
        }
    });
}
