// SPDX-License-Identifier: MIT
// Renders the README's screenshots from the real window in two fixed states, on the clock of the
// program itself: the update run is replaced by the reports it would make.
//   window-shots OUTPUT_DIR [WIDTH HEIGHT]
// Writes OUTPUT_DIR/screenshot-download.png and OUTPUT_DIR/screenshot-error.png.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "screen/home_screen.h"
#include "screen/main_window.h"
#include "screen/my_app.h"
#include "screen/run_status.h"

namespace {

void waitFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool shoot(korvane::MainWindow &window, const QString &path)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const bool saved = image.save(path, "PNG");
    std::printf("%s: %s\n", qPrintable(path), saved ? "written" : "FAILED");
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: window-shots OUTPUT_DIR [WIDTH HEIGHT]\n");
        return 2;
    }
    const QDir out(args[0]);
    const QSize size(args.value(1, QStringLiteral("720")).toInt(), args.value(2, QStringLiteral("760")).toInt());
    korvane::MyApp::installTheme();

    korvane::HomeScreenOptions options;
    options.seed = 1;
    korvane::MainWindow window(options); // starts no run: the reports below stand in for one
    korvane::RunStatus *status = window.screen()->runStatus();
    window.resize(size);
    window.show();
    waitFor(1600); // the fade-in and a few frames

    status->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
    status->showStatus(QStringLiteral("İndiriliyor: java-17-openjdk-amd64.zip"), 0.5);
    status->setFileProgress(0.1511);
    waitFor(600); // the glitch has settled
    bool ok = shoot(window, out.filePath(QStringLiteral("screenshot-download.png")));

    const QString digest1 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QString digest2 = QStringLiteral("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752");
    const QString error = QStringLiteral("Exception: plx.jar SHA-256 uyuşmazlığı. Beklenen: ") + digest1
        + QStringLiteral(", Alınan: ") + digest2;
    status->showStatus(QStringLiteral("Error: ") + error, 0.0);
    auto dialog = status->showErrorDialog(error);
    waitFor(600);
    ok = shoot(window, out.filePath(QStringLiteral("screenshot-error.png"))) && ok;
    return ok ? 0 : 1;
}
