// SPDX-License-Identifier: MIT
// Console driver of the real update run, a console in place of the window; used by the nginx end-to-end
// test and bench/update.sh:
//   korvane-update-driver MANIFEST_URL WORK_DIR [--trust CA.pem] [--manifest-key PUB.pem] [--pause-ms N]
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include "engine/disk/session_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "engine/run/update_run.h"

namespace {

class ConsoleView final : public korvane::UpdateView
{
public:
    bool isAttached() const override { return true; }
    void showStatus(const QString &message, double progress) override
    {
        // Written through to a terminal only: into a file or a pipe a line per file of a release of
        // 100,000 would cost the run a system call each, which a window never pays.
        std::printf("%5.3f  %s\n", progress, message.toUtf8().constData());
        if (m_interactive)
            std::fflush(stdout);
    }
    void setFileProgress(double) override {}
    void setLogPath(const QString &path) override { std::printf("log: %s\n", path.toUtf8().constData()); }
    QCoro::Task<> showErrorDialog(const QString &text) override
    {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        co_return;
    }

private:
    const bool m_interactive = ::isatty(STDOUT_FILENO) != 0;
};

/// Runs the update and ends the program: 0 once the application started, 1 after a failure.
QCoro::Task<> drive(korvane::UpdateRunConfig config, korvane::UpdateView *view,
                    std::shared_ptr<korvane::SessionLog> log)
{
    const korvane::RunEnd ended = co_await korvane::startUpdateProcess(std::move(config), view, std::move(log));
    const int code = ended == korvane::RunEnd::Launched ? 0 : 1;
    // Queued: a run that fails before its first wait ends before the event loop runs, and an
    // exit() outside the loop is lost.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: korvane-update-driver MANIFEST_URL WORK_DIR [--trust CA.pem] [--manifest-key PUB.pem] "
                     "[--pause-ms N]\n");
        return 2;
    }
    korvane::MyHttpOverrides::install();
    korvane::UpdateRunConfig config;
    config.manifestUrl = args.at(0);
    const QString workDir = args.at(1);
    config.workDirLookup = [workDir] { return std::optional<QString>(workDir); };
    for (qsizetype i = 2; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--trust") {
            QFile file(args.at(i + 1));
            if (!file.open(QIODevice::ReadOnly)
                || !korvane::MyHttpOverrides::defaultContext()->addTrustedCertificates(file.readAll())) {
                std::fprintf(stderr, "cannot use %s as a trusted certificate\n", qPrintable(args.at(i + 1)));
                return 2;
            }
        } else if (args.at(i) == u"--manifest-key") {
            // A signed release, as a build with a key built in checks it.
            QFile file(args.at(i + 1));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(i + 1)));
                return 2;
            }
            config.manifestPublicKey = file.readAll();
        } else if (args.at(i) == u"--pause-ms") {
            config.finishPause = std::chrono::milliseconds(args.at(i + 1).toInt());
        }
    }
    ConsoleView view;
    auto log = std::make_shared<korvane::SessionLog>();
    auto run = drive(config, &view, log);
    const int code = app.exec();
    log->close();
    std::fflush(stdout);
    return code;
}
