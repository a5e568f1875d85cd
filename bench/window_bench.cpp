// SPDX-License-Identifier: MIT
// Bench-only driver: the real window and engine, with paint times recorded.
//   window-bench idle SECONDS                    the animated window without an update run
//   window-bench run MANIFEST_URL WORK_DIR CA    a real update run against a loopback server
// Prints "first frame: N ms" and, for run, the paint intervals' 99th percentile and maximum.
#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include "engine/http_client.h"
#include "engine/http_overrides.h"
#include "engine/tls_context.h"
#include "screen/home_screen.h"
#include "screen/home_screen_state.h"
#include "screen/logo_card.h"
#include "screen/main_window.h"
#include "screen/my_app.h"

namespace {

/// CPU time of the calling thread in milliseconds; -1 where the platform does not tell.
double uiThreadCpuMs()
{
#ifdef __linux__
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0)
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
#endif
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || (args[0] == u"run" && args.size() < 4)) {
        std::fprintf(stderr, "usage: window-bench idle SECONDS | run MANIFEST_URL WORK_DIR CA.pem\n");
        return 2;
    }
    const qint64 appReady = sinceStart.elapsed();
    korvane::MyHttpOverrides::install();
    korvane::MyApp::installTheme();
    const qint64 themeReady = sinceStart.elapsed();
    const bool run = args[0] == u"run";

    korvane::HomeScreenOptions options;
    options.exitProcess = [](int code) { QCoreApplication::exit(code); };
    options.runConfig.exitProcess = [](int code) { QCoreApplication::exit(code); };
    if (run) {
        QFile ca(args[3]);
        if (!ca.open(QIODevice::ReadOnly)
            || !korvane::MyHttpOverrides::defaultContext()->addTrustedCertificates(ca.readAll()))
            return 2;
        options.runConfig.manifestUrl = args[1];
        const QString work = args[2];
        options.runConfig.workDirLookup = [work] { return std::optional<QString>(work); };
        options.runConfig.finishPause = std::chrono::milliseconds(0);
    }
    korvane::MainWindow window(options);
    const qint64 windowReady = sinceStart.elapsed();
    if (!run) {
        window.screen()->state()->setStartUpdate([] {});
        QTimer::singleShot(int(args.value(1).toDouble() * 1000), &app, [] { QCoreApplication::exit(0); });
    }

    std::vector<qint64> paints;
    paints.reserve(100000);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(window.screen()->logo(), &korvane::LogoCard::painted, &app, [&] {
        if (paints.empty()) {
            std::printf("first frame: %lld ms\n", static_cast<long long>(sinceStart.elapsed()));
            std::printf("start-up: application %lld ms, theme %lld ms, window built %lld ms\n",
                        static_cast<long long>(appReady), static_cast<long long>(themeReady - appReady),
                        static_cast<long long>(windowReady - themeReady));
        }
        paints.push_back(clock.nsecsElapsed() / 1000);
    });
    window.show();
    const double uiStart = uiThreadCpuMs();
    const int code = app.exec();
    const double uiCpu = uiThreadCpuMs() - uiStart;

    // Intervals while the run was going (the run starts after the 1.2 s fade-in).
    std::vector<qint64> intervals;
    for (std::size_t i = 1; i < paints.size(); ++i) {
        if (paints[i - 1] > 1300000)
            intervals.push_back(paints[i] - paints[i - 1]);
    }
    if (!intervals.empty()) {
        std::sort(intervals.begin(), intervals.end());
        const qint64 p99 = intervals[std::min(intervals.size() - 1, intervals.size() * 99 / 100)];
        std::printf("frames: %zu\n", intervals.size());
        std::printf("frame interval p99: %.1f ms\n", double(p99) / 1000.0);
        std::printf("frame interval max: %.1f ms\n", double(intervals.back()) / 1000.0);
        const auto late = std::count_if(intervals.cbegin(), intervals.cend(), [](qint64 us) { return us > 20000; });
        std::printf("frame intervals over 20 ms: %lld of %zu\n", static_cast<long long>(late), intervals.size());
    }
    // What the UI thread itself spent: when it is small, long intervals are waits for a core.
    if (uiStart >= 0)
        std::printf("UI thread CPU: %.0f ms in %.1f s (%.1f %% of one core)\n", uiCpu, double(clock.elapsed()) / 1000.0,
                    uiCpu / double(std::max<qint64>(1, clock.elapsed())) * 100.0);
    return code;
}
