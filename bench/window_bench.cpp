// SPDX-License-Identifier: MIT
// Bench-only driver: the real window and engine, with paint times recorded.
//   window-bench idle SECONDS                    the animated window without an update run
//   window-bench run MANIFEST_URL WORK_DIR CA    a real update run against a loopback server
//   window-bench shot DIR [REFERENCE_DIR]        fixed frames on a stepped clock as PNGs, grabbed from
//                                                the screen; with a reference, counts differing pixels
//   window-bench frames SCENE COUNT               COUNT frames on a stepped clock after the fade-in, for
//                                                callgrind: --toggle-collect='*paintFrames*' gives the
//                                                instructions of exactly those frames. SCENE: idle (no
//                                                run), download (a new byte count every 16 ms, as a large
//                                                file streams), files (small files: eight statuses and
//                                                four byte counts a frame); an "a11y-" prefix turns the
//                                                accessibility layer on
// Prints "first frame: N ms" and, for run, the paint intervals' 99th percentile and maximum.
#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMap>
#include <QPaintEvent>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "engine/net/http_client.h"
#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "entry/update_session.h"
#include "screen/home_screen.h"
#include "screen/logo_card.h"
#include "screen/main_window.h"
#include "screen/my_app.h"
#include "screen/run_status.h"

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

/// Lets the window system show what was painted, then grabs the window from the screen.
QImage grabShown(QWidget &window)
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(30);
    }
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

/// Counts the pixels in which two frames differ; -1 when their sizes differ.
qint64 differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    qint64 count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y);
    }
    return count;
}

/// A window on a clock that only `now` moves, with a fixed seed: the same frames every time.
korvane::HomeScreenOptions steppedOptions(const qint64 &now)
{
    korvane::HomeScreenOptions options;
    options.time = [&now] { return now; };
    options.startClock = false;
    options.seed = 7;
    options.openUrl = [](const QUrl &) {};
    return options;
}

/// The same frames every time: a stepped clock, a fixed seed, no update run.
int shoot(const QString &dir, const QString &reference)
{
    qint64 now = 0;
    korvane::MainWindow window(steppedOptions(now)); // starts no run
    korvane::HomeScreen *screen = window.screen();
    window.show();
    window.activateWindow(); // without a window manager, nothing else does
    const auto runTo = [&](qint64 t) {
        while (now < t) {
            now = std::min(t, now + 16);
            screen->frame();
            QCoreApplication::processEvents();
        }
    };
    int failures = 0;
    const auto save = [&](const QString &name) {
        const QImage shot = grabShown(window);
        shot.save(dir + u'/' + name);
        if (reference.isEmpty() || !QFile::exists(reference + u'/' + name))
            return;
        const qint64 differing = differingPixels(shot, QImage(reference + u'/' + name).convertToFormat(shot.format()));
        std::printf("%s: %lld pixels differ\n", qPrintable(name), static_cast<long long>(differing));
        failures += differing != 0;
    };
    runTo(3000);
    screen->runStatus()->showStatus(QStringLiteral("Dosyalar kontrol ediliyor..."), 0.42);
    screen->runStatus()->setFileProgress(0.5);
    screen->runStatus()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
    runTo(3500);
    save(QStringLiteral("home.png"));
    auto dialog = screen->runStatus()->showErrorDialog(
        QStringLiteral("Exception: Sunucu yapılandırma için 404 yanıtı döndürdü."));
    runTo(3600);
    save(QStringLiteral("dialog.png"));
    // Escape closes the dialog where the window takes keys; a click outside does the same.
    // Keys go to the window's focus widget, active or not (there is no window manager under Xvfb).
    QWidget *focus = window.focusWidget() ? window.focusWidget() : &window;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(focus, &escape);
    runTo(3700);
    save(QStringLiteral("after-dialog.png"));
    // Tab from the screen to the first chip: its focus ring.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(window.focusWidget() ? window.focusWidget() : &window, &tab);
    runTo(3800);
    save(QStringLiteral("keyboard-focus.png"));
    // The scan band at the card's top corners, then at its bottom corners.
    runTo(4850);
    save(QStringLiteral("scan-top.png"));
    runTo(7150);
    save(QStringLiteral("scan-bottom.png"));
    return failures ? 1 : 0;
}

/// The frames callgrind counts: each advances the clock by one frame, feeds the scene and paints.
/// Kept out of line so that --toggle-collect finds it.
[[gnu::noinline]] void paintFrames(korvane::HomeScreen *screen, qint64 &now, int count, const QString &scene)
{
    korvane::RunStatus *status = screen->runStatus();
    const bool download = scene.endsWith(u"download");
    const bool files = scene.endsWith(u"files");
    static int file = 0;
    for (int i = 0; i < count; ++i) {
        now += 16;
        if (download)
            status->setFileProgress(0.1 + 0.8 * i / count);
        if (files) {
            for (int j = 0; j < 4; ++j) {
                ++file;
                status->showStatus(QStringLiteral("İndiriliyor: lib/part%1.bin").arg(file), 0.1 + file * 0.0001);
                status->setFileProgress(0.5);
                status->showStatus(QStringLiteral("↓ lib/part%1.bin indirildi.").arg(file), 0.1 + file * 0.0001);
            }
        }
        screen->frame();
        QCoreApplication::processEvents();
    }
}

/// Frames on a stepped clock after the fade-in, run alone (no update run, no network).
int frames(const QString &scene, int count)
{
    qint64 now = 0;
    korvane::MainWindow window(steppedOptions(now));
    korvane::HomeScreen *screen = window.screen();
    if (scene.startsWith(u"a11y-"))
        QAccessible::setActive(true);
    window.show();
    screen->runStatus()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
    screen->runStatus()->showStatus(QStringLiteral("İndiriliyor: big.bin"), 0.1);
    while (now < 3000) {
        now += 16;
        screen->frame();
        QCoreApplication::processEvents();
    }
    // How often each kind of widget is painted and the window synced, per frame.
    struct PaintTally final : QObject
    {
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() == QEvent::Paint) {
                ++paints[QString::fromLatin1(object->metaObject()->className())];
                if (qobject_cast<korvane::LogoCard *>(object)) {
                    for (const QRect &part : static_cast<QPaintEvent *>(event)->region())
                        logoArea += qint64(part.width()) * part.height(), ++logoParts;
                }
            } else if (event->type() == QEvent::UpdateRequest)
                ++syncs;
            return false;
        }
        QMap<QString, int> paints;
        int syncs = 0;
        qint64 logoArea = 0;
        qint64 logoParts = 0;
    } tally;
    qApp->installEventFilter(&tally);
    paintFrames(screen, now, count, scene);
    qApp->removeEventFilter(&tally);
    std::printf("frames: %d (%s), window syncs a frame: %.2f\n", count, qPrintable(scene), double(tally.syncs) / count);
    std::printf("  logo card: %lld pixels in %.1f parts a frame, of %d\n",
                static_cast<long long>(tally.logoArea / count), double(tally.logoParts) / count,
                screen->logo()->width() * screen->logo()->height());
    for (auto it = tally.paints.cbegin(); it != tally.paints.cend(); ++it)
        std::printf("  paints a frame: %-36s %.2f\n", qPrintable(it.key()), double(it.value()) / count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || (args[0] == u"run" && args.size() < 4)) {
        std::fprintf(stderr,
                     "usage: window-bench idle SECONDS | run MANIFEST_URL WORK_DIR CA.pem | shot DIR [REFERENCE_DIR]"
                     " | frames SCENE COUNT\n");
        return 2;
    }
    const qint64 appReady = sinceStart.elapsed();
    korvane::MyHttpOverrides::install();
    korvane::MyApp::installTheme();
    const qint64 themeReady = sinceStart.elapsed();
    if (args[0] == u"shot" && args.size() >= 2) {
        QDir().mkpath(args[1]);
        return shoot(args[1], args.value(2));
    }
    if (args[0] == u"frames" && args.size() >= 3)
        return frames(args[1], args[2].toInt());
    const bool run = args[0] == u"run";

    korvane::UpdateRunConfig config;
    if (run) {
        QFile ca(args[3]);
        if (!ca.open(QIODevice::ReadOnly)
            || !korvane::MyHttpOverrides::defaultContext()->addTrustedCertificates(ca.readAll()))
            return 2;
        config.manifestUrl = args[1];
        const QString work = args[2];
        config.workDirLookup = [work] { return std::optional<QString>(work); };
        config.finishPause = std::chrono::milliseconds(0);
    }
    korvane::UpdateSession session(config);
    QObject::connect(&session, &korvane::UpdateSession::finished, &app, [](int code) { QCoreApplication::exit(code); });
    korvane::MainWindow window{korvane::HomeScreenOptions()};
    const qint64 windowReady = sinceStart.elapsed();
    if (run)
        session.show(window.screen());
    else
        QTimer::singleShot(int(args.value(1).toDouble() * 1000), &app, [] { QCoreApplication::exit(0); });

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
    // What the run hands the window: every change of what it shows, and the statuses among them.
    qint64 changes = 0;
    qint64 statuses = 0;
    QObject::connect(window.screen()->runStatus(), &korvane::RunStatus::changed, &app, [&changes] { ++changes; });
    QObject::connect(window.screen()->runStatus(), &korvane::RunStatus::statusShown, &app, [&statuses] { ++statuses; });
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
    if (run) {
        const double seconds = double(std::max<qint64>(1, clock.elapsed())) / 1000.0;
        std::printf("window changes from the run: %lld (%.0f a second), statuses %lld (%.0f a second)\n",
                    static_cast<long long>(changes), double(changes) / seconds, static_cast<long long>(statuses),
                    double(statuses) / seconds);
    }
    // What the UI thread itself spent: when it is small, long intervals are waits for a core.
    if (uiStart >= 0)
        std::printf("UI thread CPU: %.0f ms in %.1f s (%.1f %% of one core)\n", uiCpu, double(clock.elapsed()) / 1000.0,
                    uiCpu / double(std::max<qint64>(1, clock.elapsed())) * 100.0);
    return code;
}
