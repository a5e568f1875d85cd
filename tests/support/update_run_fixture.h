// SPDX-License-Identifier: MIT
// The update-run tests' fixture: a work directory, the scripted server, a recording screen and a
// session log, and the run started against them in this process.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaType>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <qcoro/qcorotask.h>

#include "engine/disk/session_log.h"
#include "engine/release/manifest.h"
#include "engine/run/update_run.h"
#include "support/recording_view.h"
#include "support/scripted_https_server.h"
#include "support/test_files.h"

namespace korvane::test {

/// Where the launch recipe for linux expects the launcher, below the work directory.
inline const QString kLauncher = QStringLiteral("java-17-openjdk-amd64/bin/java");

/// A launcher stand-in that records its arguments and working directory next to itself.
inline const QByteArray kLauncherScript
    = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\npwd > \"$0.cwd\"\nmv \"$0.args.tmp\" \"$0.args\"\n";

inline void installLauncherStub(const QString &workDir)
{
    writeFile(workDir + u'/' + kLauncher, kLauncherScript,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

struct ServedFile
{
    QString name;
    QString path;
    QByteArray content;
    bool withDigest = true;
};

/// A fixture: a work directory, the scripted server, a recording screen and a session log.
class Fixture
{
public:
    Fixture() : view(new RecordingView) { requireTemporaryDir(root); }
    ~Fixture()
    {
        for (const auto &cleanup : cleanups)
            cleanup();
        delete view.data();
    }

    QString work() const { return root.path() + QStringLiteral("/work"); }
    QString workFile(const QString &relative) const { return work() + u'/' + relative; }

    /// Serves `files` at /files/<path>/<name> and lists them in the manifest for `os`.
    QByteArray serve(const QList<ServedFile> &files, const QString &os = QStringLiteral("linux"))
    {
        OsFiles entry;
        entry.os = os;
        for (const ServedFile &file : files) {
            const QString relative = file.path.isEmpty() ? file.name : file.path + u'/' + file.name;
            server.route(QStringLiteral("/files/") + relative, Reply::json(file.content, "application/octet-stream"));
            FileEntry listed{file.name, file.content.size(), file.path,
                             server.url(QStringLiteral("/files/") + relative), std::nullopt};
            if (file.withDigest)
                listed.sha256 = sha(file.content);
            entry.fileList.append(listed);
        }
        RootContext document;
        document.osFileList.append(entry);
        const QByteArray text = writeManifest(document);
        server.route(QStringLiteral("/files.json"), Reply::json(text));
        return text;
    }

    void run()
    {
        UpdateRunConfig config;
        config.manifestUrl = manifestUrl.isEmpty() ? server.url(QStringLiteral("/files.json")) : manifestUrl;
        config.osLabel = osLabel;
        const QString dir = work();
        config.workDirLookup = [dir] { return std::optional<QString>(dir); };
        config.downloadHeadTimeout = headTimeout;
        config.stallTimeout = stallTimeout;
        config.manifestMaxBytes = manifestMaxBytes;
        config.cancel = cancel;
        config.downloadsAhead = downloadsAhead;
        config.bytesAhead = bytesAhead;
        config.manifestPublicKey = publicKey;
        config.manifestThreshold = threshold;
        config.appId = appId;
        if (clock)
            config.clock = clock;
        config.finishPause = std::chrono::milliseconds(0);
        struct rlimit unlimited
        {
        };
        getrlimit(RLIMIT_FSIZE, &unlimited);
        const auto restore = qScopeGuard([unlimited, ignored = std::signal(SIGXFSZ, SIG_IGN)] {
            setrlimit(RLIMIT_FSIZE, &unlimited);
            std::signal(SIGXFSZ, ignored);
        });
        if (fileSizeLimit >= 0) {
            // Writes beyond the limit fail as on a full disk (EFBIG instead of ENOSPC).
            struct rlimit limited = unlimited;
            limited.rlim_cur = rlim_t(fileSizeLimit);
            QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        ended = QCoro::waitFor(startUpdateProcess(config, QPointer<UpdateView>(view.data()), log));
        // As the program does with the run's end: it exits 0 once the application started while
        // the window still showed the run.
        exitCode = ended == RunEnd::Launched && view && view->isAttached() ? 0 : -1;
    }

    /// Runs, and ends the program (as a closed window does) once `condition` holds; it is asked
    /// every few milliseconds while the run goes on.
    void runCancelledWhen(const std::function<bool()> &condition)
    {
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &watch, [this, &watch, condition] {
            if (condition()) {
                cancel->store(true);
                watch.stop();
            }
        });
        watch.start(5);
        run();
    }

    /// Readies the next run in the same work directory, as the program's next start: a new screen
    /// and session log, no exit code yet, not cancelled.
    void startOver()
    {
        delete view.data();
        view = new RecordingView;
        log = std::make_shared<SessionLog>();
        ended.reset();
        exitCode = -1;
        cancel = std::make_shared<std::atomic<bool>>(false);
    }

    QString logText() const
    {
        log->flush();
        return QString::fromUtf8(readFile(workFile(QStringLiteral("updater.log"))));
    }

    /// The log's lines without their timestamps.
    QStringList logMessages() const
    {
        QStringList messages;
        static const QRegularExpression stamped(
            QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\\] "));
        for (const QString &line : logText().split(u'\n')) {
            const auto match = stamped.match(line);
            if (match.hasMatch())
                messages.append(line.mid(match.capturedLength()));
        }
        return messages;
    }

    QTemporaryDir root;
    ScriptedHttpsServer server;
    QPointer<RecordingView> view;
    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    QString osLabel = QStringLiteral("linux");
    QString manifestUrl; // the scripted server's /files.json unless set
    std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
    qint64 manifestMaxBytes = 16 * 1024 * 1024;
    qint64 fileSizeLimit = -1; // the size no file may grow beyond during the run: a disk that fills up
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    qsizetype downloadsAhead = 64;
    qint64 bytesAhead = 64 * 1024 * 1024;
    QByteArray publicKey; // none: whatever the build has built in, the tests choose
    int threshold = 1; // of publicKey's keys
    QString appId = UpdateRunConfig::builtInAppId();
    std::function<QDateTime()> clock; // the system's unless set
    std::unique_ptr<ScriptedHttpsServer> other; // a second server, for a run pointed elsewhere
    std::vector<std::function<void()>> cleanups; // undo what a set-up changed outside the fixture
    std::optional<RunEnd> ended; // how the last run ended
    int exitCode = -1; // the program's exit code after the last run; -1: it would not exit
};

/// A step applied to a fixture: a row's set-up, a change between runs, or a check after one.
using Setup = std::function<void(Fixture &)>;

} // namespace korvane::test

Q_DECLARE_METATYPE(korvane::test::Setup)
