// SPDX-License-Identifier: MIT
#include "engine/run/update_run.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/session_log.h"
#include "engine/disk/work_dir.h"
#include "engine/disk/work_dir_lock.h"
#include "engine/net/http_overrides.h"
#include "engine/net/transfer_pool.h"
#include "engine/release/installed_release.h"
#include "engine/release/manifest_fetch.h"
#include "engine/run/digests_ahead.h"
#include "engine/run/downloads_ahead.h"
#include "engine/run/file_treatment.h"
#include "engine/run/file_update.h"
#include "engine/run/launcher.h"
#include "engine/run/release_switch.h"
#include "engine/run/run_report.h"

namespace korvane {

namespace {

/// Where the run's bar stands after each step. The files share kFilesSpan after the manifest in
/// equal parts; the failure and the start of a run show an empty bar.
namespace Progress {
constexpr double kEmpty = 0.0;
constexpr double kOsKnown = 0.02;
constexpr double kManifestAsked = 0.05;
constexpr double kManifestIn = 0.1;
constexpr double kFilesSpan = 0.8;
constexpr double kAllVerified = 0.92;
constexpr double kLaunching = 0.95;
constexpr double kDone = 1.0;
} // namespace Progress

double startProgress(qsizetype index, qsizetype total)
{
    return Progress::kManifestIn + double(index) / double(total) * Progress::kFilesSpan;
}

double endProgress(qsizetype index, qsizetype total)
{
    return startProgress(index + 1, total);
}

/// Refuses a release that names a file outside the work directory, on one of the updater's own
/// files, or that nothing would vouch for.
void validate(const OsFiles &selected)
{
    for (const FileEntry &entry : selected.fileList) {
        if (isUnsafeManifestPath(entry.name) || isUnsafeManifestPath(entry.path) || namesNoFile(entry.name)
            || isReservedManifestPath(entry.path, entry.name))
            throw RunFailure::own(QStringLiteral("Geçersiz dosya yolu: \"%1\" / \"%2\"").arg(entry.path, entry.name));
        // Without TLS and without a digest nothing would vouch for what gets installed and run.
        if (!entry.sha256 && !entry.url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
            throw RunFailure::own(QStringLiteral("%1 için SHA-256 özeti olmadan güvenli olmayan adres kullanılamaz: %2")
                                      .arg(entry.name, entry.url));
    }
}

class UpdateRun final
{
public:
    UpdateRun(UpdateRunConfig config, QPointer<UpdateView> view, std::shared_ptr<SessionLog> log,
              std::optional<WorkDirLockAttempt> lock)
        : m_config(std::move(config)), m_report(std::move(view), std::move(log)), m_handedLock(std::move(lock))
    {}

    QCoro::Task<RunEnd> run()
    {
        QString failure;
        try {
            co_await steps();
            co_return RunEnd::Launched;
        } catch (const RunFailure &e) {
            failure = e.description();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        log().write(QStringLiteral("HATA: ") + failure);
        log().flush();
        if (m_report.screenExists()) {
            m_report.status(QStringLiteral("Error: ") + failure, Progress::kEmpty);
            co_await m_report.screen().showErrorDialog(failure);
        }
        co_return RunEnd::Failed;
    }

private:
    SessionLog &log() { return m_report.log(); }

    QCoro::Task<> steps()
    {
        m_report.status(QStringLiteral("İşletim sistemi algılanıyor..."), Progress::kEmpty);
        const QString os = m_config.osLabel;
        m_report.status(QStringLiteral("İşletim sistemi: ") + os, Progress::kOsKnown);
        const QString workDir = openWorkDir(os);
        co_await completeSwitch(workDir);
        // A killed run's unpacking folder may hold a whole runtime: it is removed on a worker while
        // the manifest is fetched, and before anything is unpacked. The same walk tells whether
        // earlier runs left part files.
        QFuture<bool> leftoversChecked = runOnWorkers([workDir] { return sweepAtStart(workDir); });
        m_report.status(QStringLiteral("Yapılandırma alınıyor..."), Progress::kManifestAsked);
        // One pool for the manifest and the files: one connection, one TLS handshake per run.
        m_pool = MyHttpOverrides::current()->createTransferPool(m_config.cancel);

        // When the server cannot be reached, the installation the last successful run verified is
        // checked and started instead; without one the failure path stays as it is.
        std::optional<Release> release;
        std::optional<RunFailure> unreachable;
        try {
            release = co_await fetchRelease(m_config, log(), os, workDir, *m_pool);
        } catch (const RunFailure &failure) {
            if (!failure.isNetworkSide())
                throw;
            unreachable = failure;
        }
        const bool partsLeftOver = co_await leftoversChecked;
        if (unreachable) {
            const std::optional<Release> installed = readInstalled(workDir, m_config.osLabel);
            if (!installed)
                throw *unreachable;
            co_await checkInstalled(installed->files, workDir, *unreachable);
            co_await launchAndFinish(os, workDir);
            co_return;
        }
        m_report.status(QStringLiteral("Yapılandırma yüklendi."), Progress::kManifestIn);
        validate(release->files);
        if (isRefused(workDir, *release)) {
            // The release that failed to start is not installed again until the server offers another.
            if (std::optional<Release> installed = readInstalled(workDir, os)) {
                log().write(QStringLiteral("Başlatılamayan sürüm yeniden kurulmuyor; kurulu sürüm başlatılıyor."));
                release = std::move(installed);
            }
        } else {
            QFile::remove(refusedPath(workDir));
        }
        m_switched = false;
        const bool recorded = co_await updateFiles(*release, workDir, partsLeftOver);
        co_await launchAndFinish(os, workDir, recorded ? nullptr : &*release, m_switched ? &*release : nullptr);
    }

    static QString refusedPath(const QString &workDir)
    {
        return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kRefused);
    }

    static QByteArray releaseDigest(const Release &release)
    {
        // Hashed as it is made: the record of a release of 100,000 files is 27 MB.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        writeInstalledRecord(release, [&hash](QByteArrayView piece) { hash.addData(piece); });
        return hash.result().toHex();
    }

    static bool isRefused(const QString &workDir, const Release &release)
    {
        // A digest and a line end: anything longer is not the record.
        const std::optional<QByteArray> refused = readOwnFile(refusedPath(workDir), 256);
        return refused && refused->trimmed() == releaseDigest(release);
    }

    /// A switch a killed run began is completed before anything else looks at the files.
    QCoro::Task<> completeSwitch(const QString &workDir)
    {
        std::optional<QString> recordFailure;
        // Renames and folder syncs: on a worker, so the window keeps its frame rate.
        QFuture<expected<bool, QString>> completing
            = runOnWorkers([workDir, &recordFailure, hook = m_config.switchStep] {
                  return completeInterruptedSwitch(workDir, &recordFailure, hook);
              });
        const expected<bool, QString> completed = co_await completing;
        if (!completed)
            throw RunFailure::own(QStringLiteral("Yarım kalan sürüm geçişi tamamlanamadı: ") + completed.error());
        if (*completed)
            log().write(QStringLiteral("Yarım kalan sürüm geçişi tamamlandı."));
        if (recordFailure)
            log().write(QStringLiteral("Kurulum kaydı yazılamadı: ") + *recordFailure);
    }

    /// Switches in what the run staged. True when the record of `verified` was written with it.
    QCoro::Task<bool> switchRelease(ReleaseSwitch &release, const Release *verified, const QString &workDir)
    {
        if (release.isEmpty())
            co_return false;
        std::optional<QString> recordFailure;
        const QString recordPath = verified ? installedRecordPath(workDir) : QString();
        // The record, the journal, every move and the folder syncs take their time on a slow disk:
        // on a worker, so the window keeps its frame rate meanwhile. The record is written as it is
        // made, never whole in memory.
        QFuture<expected<void, QString>> switching = runOnWorkers([&release, &recordPath, verified, &recordFailure] {
            const ByteSource record = [verified](const ByteSink &sink) {
                if (verified)
                    writeInstalledRecord(*verified, sink);
            };
            return release.commit(recordPath, record, &recordFailure);
        });
        const expected<void, QString> switched = co_await switching;
        if (!switched)
            throw RunFailure(switched.error());
        m_switched = verified != nullptr;
        if (recordFailure)
            log().write(QStringLiteral("Kurulum kaydı yazılamadı: ") + *recordFailure);
        co_return verified != nullptr;
    }

    /// Creates and locks the work directory and opens the log in it.
    QString openWorkDir(const QString &os)
    {
        const std::optional<QString> found = m_config.workDir();
        if (!found)
            throw RunFailure::own(QStringLiteral("Uygulama veri klasörü bulunamadı."));
        const QString &workDir = *found;
        if (!QDir().mkpath(workDir))
            throw RunFailure(fileSystemFailure(QStringLiteral("Creation failed"), workDir));
        // One run per work directory; a second one must not touch a file, not even the log. The
        // program takes the lock before its window opens and hands it on.
        const WorkDirLockAttempt lock = m_handedLock ? *m_handedLock : WorkDirLock::tryAcquire(workDir);
        if (!lock && lock.error().kind == LockRefusal::Kind::HeldElsewhere)
            throw RunFailure::own(QStringLiteral("Bu çalışma klasöründe başka bir güncelleme sürüyor: ") + workDir);
        if (lock)
            m_lock = *lock;

        const QString logPath = log().open(workDir, os);
        if (!logPath.isEmpty() && m_report.screenExists())
            m_report.screen().setLogPath(logPath);
        log().write(QStringLiteral("WorkDir: ") + workDir);
        log().write(QStringLiteral("OS: ") + os);
        // A folder where the lock cannot be made will refuse the run's own writes too; those say why.
        if (!lock)
            log().write(QStringLiteral("Kilit dosyası oluşturulamadı, kilitsiz devam ediliyor: ")
                        + lock.error().reason);
        return workDir;
    }

    /// Brings every listed file up to date, one after the other. The downloads of the next files
    /// run ahead; each file is checked, staged and reported only at its turn. Once all are, the
    /// release is switched in whole. True when the record of `release` was written by the switch.
    QCoro::Task<bool> updateFiles(const Release &release, const QString &workDir, bool partsLeftOver)
    {
        const QList<FileEntry> &entries = release.files.fileList;
        const qsizetype total = entries.size();
        WorkDirPaths paths(workDir);
        DigestsAhead digests(m_config.cancel, paths);
        DownloadsAhead downloads(m_config, m_report, entries, *m_pool, workDir);
        ReleaseSwitch staged(workDir, m_config.switchStep);
        FileUpdate fileUpdate(m_config, m_report, paths, digests, downloads, staged, partsLeftOver);
        try {
            bool downloading = true; // the search ahead pauses while files turn out current
            for (qsizetype i = 0; i < total; ++i) {
                if (m_config.cancel->load())
                    throw RunFailure::cancelled();
                const FileEntry &entry = entries.at(i);
                digests.startAhead(entries, i);
                if (downloading || downloads.anyWaiting())
                    downloads.startAhead(entries, i, paths);
                const bool downloaded = co_await fileUpdate.bringUpToDate(entry, i, startProgress(i, total));
                downloading = downloaded;
                m_report.fileProgress(0.0);
                m_report.status(downloaded ? QStringLiteral("↓ %1 indirildi.").arg(entry.name)
                                           : QStringLiteral("✓ %1 güncel.").arg(entry.name),
                                endProgress(i, total));
            }
        } catch (...) {
            // Transfers ahead stop with the run; what they leave follows the rules of a broken download.
            downloads.shutdown();
            paths.removeEmptyMadeFolders();
            throw;
        }
        downloads.shutdown();
        const bool recorded = co_await switchRelease(staged, &release, workDir);
        // Every listed file is in place: part files and staged files of killed or abandoned runs have
        // no use left. The walk covers the whole work directory, so it runs on a worker, and only when
        // there can be any.
        if (partsLeftOver || downloads.anyStarted()) {
            QFuture<void> partsRemoved = runOnWorkers([workDir] { removePartFiles(workDir); });
            co_await partsRemoved;
        }
        co_return recorded;
    }

    /// Checks every recorded file by size and digest, as the all-current check does; nothing is
    /// downloaded. A file that is missing or differs ends the run.
    QCoro::Task<> checkInstalled(const OsFiles &installed, const QString &workDir, const RunFailure &reason)
    {
        const QString headline = reason.offlineHeadline();
        log().write(headline + QStringLiteral(": ") + reason.description());
        m_report.status(headline + QStringLiteral(". Kurulu sürüm doğrulanıp başlatılıyor..."), Progress::kManifestIn);
        const qsizetype total = installed.fileList.size();
        WorkDirPaths paths(workDir);
        DigestsAhead digests(m_config.cancel, paths);
        ReleaseSwitch unpacked(workDir, m_config.switchStep);
        for (qsizetype i = 0; i < total; ++i) {
            const FileEntry &entry = installed.fileList.at(i);
            digests.startAhead(installed.fileList, i);
            const std::optional<ResolvedFile> file = paths.resolveFile(entry.path, entry.name);
            // Plain statements around co_await: GCC 12 miscompiles it inside a conditional expression.
            std::optional<QString> current;
            if (file)
                current = co_await digests.currentDigest(entry, *file, i);
            // Without the server there is nothing to trust: a file missing or changed ends the run.
            const auto missingOrChanged = [&](const QString &name) {
                return RunFailure::own(
                    QString(headline + QStringLiteral(" ve kurulu %1 dosyası eksik ya da değişmiş. (%2)"))
                        .arg(name, reason.description()));
            };
            if (!current)
                throw missingOrChanged(entry.name);
            const QString &filePath = file->path;
            unpacked.noteListed(filePath);
            if (entry.isArchive()) {
                // What was unpacked must not be started changed; without the server there is nothing to trust.
                const ArchiveStep step{entry, filePath, filePath, QFileInfo(filePath).path(), workDir};
                const UnpackCheck check
                    = co_await keepUnpacked(step, *current, startProgress(i, total), ChangedMembers::Refuse, m_config,
                                            m_report, paths, unpacked);
                if (check.state == UnpackState::MemberChanged)
                    throw missingOrChanged(check.member);
            }
            m_report.status(QStringLiteral("✓ %1 güncel.").arg(entry.name), endProgress(i, total));
        }
        co_await switchRelease(unpacked, nullptr, workDir);
    }

    /// The launch and the end of a run whose files are all in place. Once launched, `verified` is
    /// recorded, so a later run can start it when the server cannot be reached. A release this run
    /// switched in (`switchedIn`) is watched until the finish pause ends.
    QCoro::Task<> launchAndFinish(const QString &os, const QString &workDir, const Release *verified = nullptr,
                                  const Release *switchedIn = nullptr)
    {
        // Nothing more to fetch. Freeing the pool's connections and TLS state takes a few tens of
        // milliseconds: on a worker, so the window keeps its frame rate.
        if (m_pool) {
            QFuture<void> poolFreed
                = runOnWorkers([pool = std::shared_ptr<TransferPool>(std::move(m_pool))]() mutable { pool.reset(); });
            co_await poolFreed;
        }
        m_report.status(QStringLiteral("Tüm dosyalar doğrulandı."), Progress::kAllVerified);
        m_report.status(QStringLiteral("Uygulama başlatılıyor..."), Progress::kLaunching);
        const auto recipe = launchConfigs().constFind(os);
        if (recipe == launchConfigs().cend())
            throw RunFailure::own(QStringLiteral("%1 için başlatma yapılandırması tanımlı değil.").arg(os));
        const qint64 launched = launchFromConfig(*recipe, workDir, log());
        // The application is running by now: a record that cannot be written costs only the next
        // offline start, never this run's success.
        if (verified) {
            QFuture<expected<void, QString>> recording
                = runOnWorkers([verified, &workDir] { return recordInstalled(*verified, workDir); });
            const expected<void, QString> recorded = co_await recording;
            if (!recorded)
                log().write(QStringLiteral("Kurulum kaydı yazılamadı: ") + recorded.error());
        }
        m_report.status(QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."), Progress::kDone);
        log().flush();
        if (switchedIn && canRollBack(workDir))
            co_await watchLaunch(launched, *recipe, workDir, *switchedIn);
        else
            co_await QCoro::sleepFor(m_config.finishPause);
    }

    /// The exit code when the launched application ended with a failure within `pause`; nothing
    /// when it runs on or ended well (a hand-off to a running instance exits 0).
    QCoro::Task<std::optional<int>> failedWithin(qint64 pid, std::chrono::milliseconds pause)
    {
        constexpr auto kPoll = std::chrono::milliseconds(50);
        const QDeadlineTimer deadline(pause);
        for (;;) {
            if (const std::optional<int> code = launchedExitCode(pid))
                co_return *code != 0 ? code : std::nullopt;
            if (deadline.hasExpired())
                co_return std::nullopt;
            co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(
                kPoll, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0))));
        }
    }

    /// A release that fails to start twice is switched back to the one it replaced, which starts
    /// instead; the refused release is remembered until the server offers another.
    QCoro::Task<> watchLaunch(qint64 pid, const LaunchConfig &recipe, const QString &workDir, const Release &release)
    {
        std::optional<int> failed = co_await failedWithin(pid, m_config.finishPause);
        if (!failed)
            co_return;
        log().write(QStringLiteral("Uygulama hemen kapandı (çıkış kodu %1); yeniden başlatılıyor.").arg(*failed));
        failed = co_await failedWithin(launchFromConfig(recipe, workDir, log()), m_config.finishPause);
        if (!failed)
            co_return;
        log().write(QStringLiteral("Yeni sürüm başlatılamadı (çıkış kodu %1); önceki sürüme dönülüyor.").arg(*failed));
        QFuture<expected<void, QString>> rollingBack
            = runOnWorkers([&workDir, hook = m_config.switchStep] { return rollBack(workDir, hook); });
        const expected<void, QString> back = co_await rollingBack;
        if (!back) {
            log().write(QStringLiteral("Önceki sürüme dönülemedi: ") + back.error());
            co_return;
        }
        if (const expected<void, QString> kept = writeOwnFile(refusedPath(workDir), releaseDigest(release)); !kept)
            log().write(QStringLiteral("Başlatılamayan sürüm kaydedilemedi: ") + kept.error());
        m_report.status(QStringLiteral("Yeni sürüm başlatılamadı; önceki sürüm başlatılıyor."), Progress::kDone);
        launchFromConfig(recipe, workDir, log());
        log().flush();
    }

    UpdateRunConfig m_config;
    RunReport m_report;
    std::optional<WorkDirLockAttempt> m_handedLock;
    std::shared_ptr<WorkDirLock> m_lock;
    std::unique_ptr<TransferPool> m_pool;
    bool m_switched = false; // this run switched a release in
};

} // namespace

QCoro::Task<RunEnd> startUpdateProcess(UpdateRunConfig config, QPointer<UpdateView> view,
                                       std::shared_ptr<SessionLog> log, std::optional<WorkDirLockAttempt> lock)
{
    if (!MyHttpOverrides::current())
        MyHttpOverrides::install();
    UpdateRun run(std::move(config), std::move(view), std::move(log), std::move(lock));
    co_return co_await run.run();
}

bool stopUpdateProcess(const UpdateRunConfig &config, std::chrono::milliseconds limit)
{
    config.cancel->store(true);
    return engineWorkers()->waitForDone(int(limit.count()));
}

} // namespace korvane
