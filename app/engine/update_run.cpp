// SPDX-License-Identifier: MIT
#include "engine/update_run.h"

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "engine/build_config.h"
#include "engine/file_treatment.h"
#include "engine/http_client.h"
#include "engine/http_overrides.h"
#include "engine/launcher.h"
#include "engine/manifest.h"
#include "engine/manifest_signature.h"
#include "engine/patch_route.h"
#include "engine/resume_record.h"
#include "engine/run_failure.h"
#include "engine/session_log.h"
#include "engine/sha256.h"
#include "engine/transfer_pool.h"
#include "engine/work_dir.h"
#include "engine/work_dir_lock.h"
#include "engine/workers.h"

namespace korvane {

QString UpdateRunConfig::builtInManifestUrl()
{
    return QString::fromUtf8(KORVANE_MANIFEST_URL);
}

QByteArray UpdateRunConfig::builtInManifestPublicKey()
{
    return korvane::builtInManifestPublicKey();
}

QString UpdateRunConfig::operatingSystemLabel()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

std::optional<QString> UpdateRunConfig::workDir() const
{
    const std::optional<QString> lookedUp = workDirLookup();
    if (!lookedUp || lookedUp->isEmpty())
        return std::nullopt;
    return QDir::cleanPath(QDir(*lookedUp).absolutePath());
}

std::optional<QString> UpdateRunConfig::defaultWorkDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // A relative XDG_DATA_HOME is invalid by the XDG rules; the launch needs an absolute folder.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = QDir::homePath();
        if (home.isEmpty() || QDir::isRelativePath(home))
            return std::nullopt;
        return home + QStringLiteral("/.local/share/com.velmorant.updater");
    }
    return base + QStringLiteral("/com.velmorant.updater");
}

void UpdateRunConfig::defaultExit(int code)
{
    QCoreApplication::exit(code);
}

namespace {

enum class Charset {
    Utf8,
    Latin1,
    Ascii
};

std::optional<Charset> knownCharset(QString name)
{
    name = name.trimmed().toLower();
    static const QStringList utf8{QStringLiteral("utf-8"), QStringLiteral("utf8"), QStringLiteral("csutf8")};
    static const QStringList latin1{
        QStringLiteral("iso-8859-1"), QStringLiteral("iso_8859-1"), QStringLiteral("iso_8859-1:1987"),
        QStringLiteral("iso-ir-100"), QStringLiteral("latin1"),     QStringLiteral("l1"),
        QStringLiteral("ibm819"),     QStringLiteral("cp819"),      QStringLiteral("csisolatin1")};
    static const QStringList ascii{QStringLiteral("us-ascii"),       QStringLiteral("ascii"),
                                   QStringLiteral("iso-ir-6"),       QStringLiteral("ansi_x3.4-1968"),
                                   QStringLiteral("ansi_x3.4-1986"), QStringLiteral("iso_646.irv:1991"),
                                   QStringLiteral("iso646-us"),      QStringLiteral("us"),
                                   QStringLiteral("ibm367"),         QStringLiteral("cp367"),
                                   QStringLiteral("csascii")};
    if (utf8.contains(name))
        return Charset::Utf8;
    if (latin1.contains(name))
        return Charset::Latin1;
    if (ascii.contains(name))
        return Charset::Ascii;
    return std::nullopt;
}

QString osError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// The entry of a manifest the run accepted, with the serial of a signed one.
struct Release
{
    OsFiles files;
    std::optional<qint64> serial;
};

class UpdateRun final
{
public:
    UpdateRun(UpdateRunConfig config, QPointer<UpdateView> view, std::shared_ptr<SessionLog> log)
        : m_config(std::move(config)), m_view(std::move(view)), m_log(std::move(log))
    {}

    bool screenExists() const { return m_view && m_view->isAttached(); }

    void status(const QString &message, double progress)
    {
        m_log->write(message);
        if (screenExists())
            m_view->showStatus(message, progress);
    }

    void fileProgress(double value)
    {
        if (screenExists())
            m_view->setFileProgress(value);
    }

    QCoro::Task<> run()
    {
        QString failure;
        try {
            co_await steps();
            co_return;
        } catch (const RunFailure &e) {
            failure = e.description();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        m_log->write(QStringLiteral("HATA: ") + failure);
        m_log->flush();
        if (screenExists()) {
            status(QStringLiteral("Error: ") + failure, 0.0);
            co_await m_view->showErrorDialog(failure);
        }
    }

private:
    QCoro::Task<> steps()
    {
        status(QStringLiteral("İşletim sistemi algılanıyor..."), 0.0);
        const QString os = m_config.osLabel;
        status(QStringLiteral("İşletim sistemi: ") + os, 0.02);
        const QString workDir = openWorkDir(os);
        // A killed run's unpacking folder may hold a whole runtime: it is removed on a worker while
        // the manifest is fetched, and before anything is unpacked.
        QFuture<void> staleStagingRemoved = runOnWorkers([workDir] { removeStaleStaging(workDir); });
        status(QStringLiteral("Yapılandırma alınıyor..."), 0.05);

        // When the server cannot be reached, the installation the last successful run verified is
        // checked and started instead; without one the failure path stays as it is.
        std::optional<Release> release;
        std::optional<RunFailure> unreachable;
        try {
            release = co_await fetchManifest(os, workDir);
        } catch (const RunFailure &failure) {
            if (!failure.isNetworkSide())
                throw;
            unreachable = failure;
        }
        co_await staleStagingRemoved;
        if (unreachable) {
            const std::optional<Release> installed = readInstalled(workDir);
            if (!installed)
                throw *unreachable;
            co_await checkInstalled(installed->files, workDir, *unreachable);
            co_await launchAndFinish(os, workDir);
            co_return;
        }
        status(QStringLiteral("Yapılandırma yüklendi."), 0.1);
        validate(release->files);
        co_await updateFiles(release->files, workDir);
        co_await launchAndFinish(os, workDir, &*release);
    }

    /// Creates and locks the work directory and opens the log in it.
    QString openWorkDir(const QString &os)
    {
        const std::optional<QString> found = m_config.workDir();
        if (!found)
            throw RunFailure::own(QStringLiteral("Uygulama veri klasörü bulunamadı."));
        const QString &workDir = *found;
        if (!QDir().mkpath(workDir))
            throw RunFailure(QStringLiteral("FileSystemException: Creation failed, path = '%1'").arg(workDir));
        // One run per work directory; a second one must not touch a file, not even the log.
        const auto lock = WorkDirLock::tryAcquire(workDir);
        if (!lock && lock.error().kind == LockRefusal::Kind::HeldElsewhere)
            throw RunFailure::own(QStringLiteral("Bu çalışma klasöründe başka bir güncelleme sürüyor: ") + workDir);
        if (lock)
            m_lock = *lock;

        const QString logPath = m_log->open(workDir, os);
        if (!logPath.isEmpty() && screenExists())
            m_view->setLogPath(logPath);
        m_log->write(QStringLiteral("WorkDir: ") + workDir);
        m_log->write(QStringLiteral("OS: ") + os);
        // A folder where the lock cannot be made will refuse the run's own writes too; those say why.
        if (!lock)
            m_log->write(QStringLiteral("Kilit dosyası oluşturulamadı, kilitsiz devam ediliyor: ")
                         + lock.error().reason);
        return workDir;
    }

    /// Brings every listed file up to date, one after the other. The downloads of the next files
    /// run ahead; each file is checked, put in place and reported only at its turn.
    QCoro::Task<> updateFiles(const OsFiles &selected, const QString &workDir)
    {
        const qsizetype total = selected.fileList.size();
        m_pool = MyHttpOverrides::current()->createTransferPool(m_config.cancel);
        m_sharedPaths = sharedPaths(selected.fileList);
        try {
            bool downloading = true; // the search ahead pauses while files turn out current
            for (qsizetype i = 0; i < total; ++i) {
                if (m_config.cancel->load())
                    throw RunFailure(QStringLiteral("cancelled"));
                const FileEntry &entry = selected.fileList.at(i);
                hashAhead(selected.fileList, i + 1, workDir);
                if (downloading || !m_downloads.isEmpty())
                    downloadAhead(selected.fileList, i, workDir);
                const bool downloaded = co_await bringUpToDate(entry, workDir, i, total);
                downloading = downloaded;
                fileProgress(0.0);
                status(downloaded ? QStringLiteral("↓ %1 indirildi.").arg(entry.name)
                                  : QStringLiteral("✓ %1 güncel.").arg(entry.name),
                       endProgress(i, total));
            }
        } catch (...) {
            // Transfers ahead stop with the run; what they leave follows the rules of a broken download.
            m_pool->shutdown();
            throw;
        }
        m_pool->shutdown();
        // Every listed file is in place: part files of killed or abandoned runs have no use left. The
        // walk covers the whole work directory, so it runs on a worker.
        QFuture<void> partsRemoved = runOnWorkers([workDir] { removePartFiles(workDir); });
        co_await partsRemoved;
    }

    static double startProgress(qsizetype index, qsizetype total) { return double(index) / double(total) * 0.8 + 0.1; }

    StatusReporter reporter()
    {
        return [this](const QString &message, double progress) { status(message, progress); };
    }

    static double endProgress(qsizetype index, qsizetype total)
    {
        return double(index + 1) / double(total) * 0.8 + 0.1;
    }

    /// The launch and the end of a run whose files are all in place. Once launched, `verified` is
    /// recorded, so a later run can start it when the server cannot be reached.
    QCoro::Task<> launchAndFinish(const QString &os, const QString &workDir, const Release *verified = nullptr)
    {
        status(QStringLiteral("Tüm dosyalar doğrulandı."), 0.92);
        status(QStringLiteral("Uygulama başlatılıyor..."), 0.95);
        const auto recipe = launchConfigs().constFind(os);
        if (recipe == launchConfigs().cend())
            throw RunFailure::own(QStringLiteral("%1 için başlatma yapılandırması tanımlı değil.").arg(os));
        launchFromConfig(*recipe, workDir, *m_log);
        // The application is running by now: a record that cannot be written costs only the next
        // offline start, never this run's success.
        if (verified) {
            try {
                recordInstalled(*verified, workDir);
            } catch (const RunFailure &failure) {
                m_log->write(QStringLiteral("Kurulum kaydı yazılamadı: ") + failure.description());
            }
        }
        status(QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."), 1.0);
        m_log->flush();
        co_await QCoro::sleepFor(m_config.finishPause);
        if (screenExists())
            m_config.exitProcess(0);
    }

    static QString installedPath(const QString &workDir)
    {
        return workDir + u'/' + QString::fromUtf16(WorkDirFiles::kInstalled);
    }

    /// What this run verified, in the manifest's own format: the selected entry and the serial.
    static void recordInstalled(const Release &release, const QString &workDir)
    {
        RootContext record;
        record.serial = release.serial;
        record.osFileList.append(release.files);
        const QString path = installedPath(workDir);
        if (const std::expected<void, QString> written = writeOwnFile(path, writeManifest(record)); !written)
            throw RunFailure(
                QStringLiteral("FileSystemException: Cannot write file, path = '%1' (%2)").arg(path, written.error()));
    }

    std::optional<Release> readInstalled(const QString &workDir) const
    {
        QFile file(installedPath(workDir));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const std::expected<RootContext, QString> record = parseManifest(file.readAll());
        if (!record || record->osFileList.size() != 1 || record->osFileList.first().os != m_config.osLabel)
            return std::nullopt;
        return Release{record->osFileList.first(), record->serial};
    }

    /// Checks every recorded file by size and digest, as the all-current check does; nothing is
    /// downloaded. A file that is missing or differs ends the run.
    QCoro::Task<> checkInstalled(const OsFiles &installed, const QString &workDir, const RunFailure &reason)
    {
        m_log->write(QStringLiteral("Sunucuya ulaşılamadı: ") + reason.description());
        status(QStringLiteral("Sunucuya ulaşılamadı. Kurulu sürüm doğrulanıp başlatılıyor..."), 0.1);
        const qsizetype total = installed.fileList.size();
        for (qsizetype i = 0; i < total; ++i) {
            const FileEntry &entry = installed.fileList.at(i);
            hashAhead(installed.fileList, i + 1, workDir);
            const std::optional<QString> filePath = resolveInside(workDir, relativePath(entry));
            // Plain statements around co_await: GCC 12 miscompiles it inside a conditional expression.
            std::optional<QString> current;
            if (filePath)
                current = co_await currentDigest(entry, *filePath, i);
            if (!current)
                throw RunFailure::own(
                    QStringLiteral("Sunucuya ulaşılamadı ve kurulu %1 dosyası eksik ya da değişmiş. (%2)")
                        .arg(entry.name, reason.description()));
            const QString targetDir = QFileInfo(*filePath).path();
            UnpackCheck unpacked{UnpackState::Current, QString()};
            if (entry.name.endsWith(QStringLiteral(".zip")))
                unpacked = co_await checkArchiveMembers(*filePath, targetDir, *current);
            // What was unpacked must not be started changed; without the server there is nothing to trust.
            if (unpacked.state == UnpackState::MemberChanged)
                throw RunFailure::own(
                    QStringLiteral("Sunucuya ulaşılamadı ve kurulu %1 dosyası eksik ya da değişmiş. (%2)")
                        .arg(unpacked.member, reason.description()));
            if (unpacked.state == UnpackState::NotRecorded) {
                ++m_writes;
                const StatusReporter report = reporter();
                co_await unpackArchive(entry, *filePath, targetDir, workDir, *current, startProgress(i, total), *m_log,
                                       report);
            }
            status(QStringLiteral("✓ %1 güncel.").arg(entry.name), endProgress(i, total));
        }
    }

    TransferLimits limitsFor(const QString &url, bool vouchedByDigest) const
    {
        TransferLimits limits;
        limits.headLimit = m_config.downloadHeadTimeout;
        limits.stallLimit = m_config.stallTimeout;
        limits.httpsOnlyRedirects = !vouchedByDigest && url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
        limits.cancel = m_config.cancel.get();
        return limits;
    }

    /// GET of a whole body on a short-lived client of its own, with the download head's limits.
    QCoro::Task<HttpResponse> fetchWhole(const QString &url, qint64 maxBytes)
    {
        const TransferLimits limits = limitsFor(url, false);
        const auto cancel = m_config.cancel; // keeps the flag alive for the worker
        // The future is a named local: GCC 12 mishandles temporaries that live across co_await.
        QFuture<std::expected<HttpResponse, TransferFailure>> fetched = runOnWorkers([url, limits, maxBytes, cancel] {
            const std::unique_ptr<HttpClient> client = MyHttpOverrides::current()->createHttpClient();
            std::expected<HttpResponse, TransferFailure> result = client->get(url, limits, maxBytes);
            client->close();
            return result;
        });
        std::expected<HttpResponse, TransferFailure> response = co_await fetched;
        if (response)
            co_return std::move(*response);
        const QString &error = response.error().description;
        switch (response.error().end) {
        case TransferEnd::TimedOut:
            throw RunFailure::own(QStringLiteral("Bağlantı zaman aşımına uğradı: ") + url).onNetworkSide();
        case TransferEnd::TooLarge:
            throw RunFailure::own(QStringLiteral("Yapılandırma dosyası çok büyük (en fazla %1 bayt): %2")
                                      .arg(QString::number(maxBytes), url));
        case TransferEnd::Failed:
            if (error.startsWith(QStringLiteral("HttpException: "))
                || error.startsWith(QStringLiteral("HandshakeException: ")))
                throw RunFailure(error).onNetworkSide();
            throw RunFailure(error);
        default:
            throw RunFailure(error);
        }
    }

    QCoro::Task<Release> fetchManifest(const QString &os, const QString &workDir)
    {
        const QString url = m_config.manifestUrl;
        const HttpResponse response = co_await fetchWhole(url, m_config.manifestMaxBytes);
        if (response.status != 200)
            throw RunFailure::own(QStringLiteral("Sunucu yapılandırma için %1 yanıtı döndürdü.").arg(response.status))
                .onNetworkSide();
        const bool signedRelease = !m_config.manifestPublicKey.isEmpty();
        // The signature covers the bytes exactly as served, so it is checked before anything reads them.
        if (signedRelease)
            co_await verifySignature(url, response.body);
        // Signed bytes mean what the format says (UTF-8), not what an unsigned header claims; only a
        // signed release reads "serial".
        const QByteArray text = decodeResponseUtf8(
            response.body, signedRelease ? QStringLiteral("application/json; charset=utf-8") : response.contentType);
        const std::expected<RootContext, QString> decoded
            = parseManifest(text, signedRelease ? SerialKey::Read : SerialKey::Ignored);
        if (!decoded)
            throw RunFailure(decoded.error());
        const RootContext &root = *decoded;
        if (signedRelease)
            acceptSerial(root, url, workDir);
        const auto match = std::find_if(root.osFileList.cbegin(), root.osFileList.cend(),
                                        [&os](const OsFiles &files) { return files.os == os; });
        if (match == root.osFileList.cend())
            throw RunFailure::own(QStringLiteral("%1 için yapılandırma bulunamadı.").arg(os));
        co_return Release{*match, root.serial};
    }

    QCoro::Task<> verifySignature(const QString &url, const QByteArray &manifest)
    {
        const HttpResponse signature = co_await fetchWhole(url + QStringLiteral(".sig"), kMaxSignatureBytes);
        if (signature.status != 200)
            throw RunFailure::own(QStringLiteral("Yapılandırma imzası alınamadı (sunucu %1 yanıtı döndürdü): %2")
                                      .arg(QString::number(signature.status), url));
        const SignatureCheck check = verifyManifestSignature(m_config.manifestPublicKey, manifest, signature.body);
        switch (check.status) {
        case SignatureCheck::Status::Valid:
            co_return;
        case SignatureCheck::Status::Malformed:
            m_log->write(QStringLiteral("İmza: ") + check.detail);
            throw RunFailure::own(QStringLiteral("Yapılandırma imzası bozuk: ") + url);
        case SignatureCheck::Status::Mismatch:
            m_log->write(QStringLiteral("İmza: ") + check.detail);
            throw RunFailure::own(QStringLiteral("Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: ") + url);
        case SignatureCheck::Status::UnusableKey:
            throw RunFailure::own(
                QStringLiteral("Yerleşik imza anahtarı kullanılamıyor (%1): %2").arg(check.detail, url));
        }
    }

    /// Refuses a signed manifest older than the newest one this work directory accepted, and
    /// remembers this one's serial.
    void acceptSerial(const RootContext &root, const QString &url, const QString &workDir)
    {
        if (!root.serial)
            throw RunFailure::own(QStringLiteral("İmzalı yapılandırmada sürüm numarası (serial) yok: ") + url);
        const QString path = workDir + u'/' + QString::fromUtf16(WorkDirFiles::kSerial);
        QFile stored(path);
        if (stored.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const qint64 highest = stored.read(64).trimmed().toLongLong(&ok);
            if (ok && *root.serial < highest)
                throw RunFailure::own(
                    QStringLiteral("Yapılandırma daha eski bir sürüme dönüyor (serial %1, kabul edilen en yeni %2): %3")
                        .arg(QString::number(*root.serial), QString::number(highest), url));
            if (ok && *root.serial == highest)
                return;
        }
        if (const std::expected<void, QString> written = writeOwnFile(path, QByteArray::number(*root.serial) + '\n');
            !written)
            throw RunFailure(
                QStringLiteral("FileSystemException: Cannot write file, path = '%1' (%2)").arg(path, written.error()));
    }

    static constexpr qint64 kMaxSignatureBytes = 4096;

    static void validate(const OsFiles &selected)
    {
        for (const FileEntry &entry : selected.fileList) {
            if (isUnsafeManifestPath(entry.name) || isUnsafeManifestPath(entry.path)
                || isReservedManifestPath(entry.path, entry.name))
                throw RunFailure::own(
                    QStringLiteral("Geçersiz dosya yolu: \"%1\" / \"%2\"").arg(entry.path, entry.name));
            // Without TLS and without a digest nothing would vouch for what gets installed and run.
            if (!entry.sha256 && !entry.url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
                throw RunFailure::own(
                    QStringLiteral("%1 için SHA-256 özeti olmadan güvenli olmayan adres kullanılamaz: %2")
                        .arg(entry.name, entry.url));
        }
    }

    static RunFailure leavesWorkDir(const QString &path)
    {
        return RunFailure::own(
            QStringLiteral("Geçersiz dosya yolu: \"%1\" çalışma klasörünün dışına çıkan bir bağlantıdan geçiyor.")
                .arg(path));
    }

    /// Where an entry lands: its folder, made below the work directory, and the file in it.
    struct Target
    {
        QString dir;
        QString file;
    };

    static Target prepareTarget(const FileEntry &entry, const QString &workDir)
    {
        const QString shownDir = entry.path.isEmpty() ? workDir : workDir + u'/' + entry.path;
        // Folders are made one by one below the work directory and never through a link leading out.
        const std::expected<QString, FolderRefusal> madeDir = makeFoldersInside(workDir, entry.path);
        if (!madeDir) {
            if (madeDir.error() == FolderRefusal::LeavesRoot)
                throw leavesWorkDir(shownDir);
            throw RunFailure(QStringLiteral("FileSystemException: Creation failed, path = '%1'").arg(shownDir));
        }
        const std::optional<QString> resolvedFile = resolveInside(workDir, relativePath(entry));
        if (!resolvedFile)
            throw leavesWorkDir(shownDir + u'/' + entry.name);
        return Target{*madeDir, *resolvedFile};
    }

    static QString relativePath(const FileEntry &entry)
    {
        return entry.path.isEmpty() ? entry.name : entry.path + u'/' + entry.name;
    }

    static void discardPart(const QString &partPath, const QString &recordPath)
    {
        QFile::remove(partPath);
        QFile::remove(recordPath);
    }

    /// Returns true when the file was downloaded, false when it was current.
    QCoro::Task<bool> bringUpToDate(const FileEntry &entry, const QString &workDir, qsizetype index, qsizetype total)
    {
        const Target target = prepareTarget(entry, workDir);
        const QString partPath = target.file + QString::fromUtf16(WorkDirFiles::kPartSuffix);
        const QString recordPath = target.file + QString::fromUtf16(WorkDirFiles::kResumeSuffix);
        const double start = startProgress(index, total);
        const StatusReporter report = reporter();

        QString localDigest; // computed once: the patch route needs it too
        const std::optional<QString> current = co_await currentDigest(entry, target.file, index, &localDigest);
        if (current) {
            co_await dropAhead(index);
            discardPart(partPath, recordPath);
            // An archive whose unpacking was never completed, or whose members changed since, is unpacked again.
            UnpackCheck unpacked{UnpackState::Current, QString()};
            if (entry.name.endsWith(QStringLiteral(".zip")))
                unpacked = co_await checkArchiveMembers(target.file, target.dir, *current);
            if (unpacked.state != UnpackState::Current) {
                ++m_writes;
                co_await unpackArchive(entry, target.file, target.dir, workDir, *current, start, *m_log, report);
            }
            co_return false;
        }

        status(QStringLiteral("İndiriliyor: ") + entry.name, start);
        ++m_writes;
        std::optional<QString> sha256 = co_await fetchByPatch(entry, index, target.file, localDigest);
        if (!sha256)
            sha256 = co_await fetchVerified(entry, index, target.file, partPath, recordPath);
        co_await treatDownloadedFile(entry, target.file, target.dir, workDir, *sha256, start, *m_log, report);
        co_return true;
    }

    /// The patch route: when the installed copy is exactly the base of an offered patch, fetches the
    /// patch, applies it into the part file and puts the proven result in place; returns its digest.
    /// Nothing on any failure, after a log line: the caller then downloads the whole file.
    QCoro::Task<std::optional<QString>> fetchByPatch(const FileEntry &entry, qsizetype index, const QString &filePath,
                                                     QString localDigest)
    {
        // A whole download already started ahead for this entry is used as it is.
        if (entry.patches.isEmpty() || !entry.sha256 || m_downloads.contains(index))
            co_return std::nullopt;
        const QFileInfo installed(filePath);
        if (!installed.isFile() || installed.isSymLink())
            co_return std::nullopt;
        if (localDigest.isEmpty()) {
            // A size that differs told the file apart without reading it; a patch needs its digest.
            Hashing hashing = startHashing(filePath);
            const std::expected<FileDigest, QString> digest = co_await hashing;
            if (!digest)
                co_return std::nullopt;
            localDigest = digest->sha256;
        }
        const std::optional<PatchOffer> offer = choosePatch(entry, localDigest);
        if (!offer)
            co_return std::nullopt;
        const QString partPath = filePath + QString::fromUtf16(WorkDirFiles::kPartSuffix);
        const QString recordPath = filePath + QString::fromUtf16(WorkDirFiles::kResumeSuffix);
        // A whole download cut short that costs less to finish than the patch is finished instead.
        if (const std::optional<DownloadResume> resume = resumableOffset(entry, partPath, recordPath);
            resume && entry.fileSize - resume->offset <= offer->size)
            co_return std::nullopt;

        m_log->write(patchUsedLine(entry, *offer));
        const std::optional<QString> failure = co_await applyPatchOffer(entry, *offer, filePath, partPath);
        if (!failure)
            co_return *entry.sha256;
        if (m_config.cancel->load())
            throw RunFailure(QStringLiteral("cancelled")); // the program is ending: no whole file either
        m_log->write(patchFailedLine(entry, *failure));
        fileProgress(0.0);
        co_return std::nullopt;
    }

    /// Downloads and applies one patch; the reason when that did not give the entry's file.
    QCoro::Task<std::optional<QString>> applyPatchOffer(const FileEntry &entry, const PatchOffer &offer,
                                                        const QString &filePath, const QString &partPath)
    {
        const QString recordPath = filePath + QString::fromUtf16(WorkDirFiles::kResumeSuffix);
        const QString patchPath = patchPathFor(filePath);
        discardPart(partPath, recordPath);
        QFile::remove(patchPath);
        // The patch is fetched under the entry's rules: its digest vouches for the result.
        FileEntry patchEntry{entry.name, offer.size, entry.path, offer.url, entry.sha256, {}};
        const PartDownload fetch = startDownload(patchEntry, patchPath, QString(), std::nullopt);
        const std::expected<DownloadResult, TransferFailure> fetched = co_await download(fetch);
        const int status = fetch.head->status;
        if (!fetched || status != 200 || fetched->length != offer.size) {
            QFile::remove(patchPath);
            if (status != 0 && status != 200)
                co_return QStringLiteral("sunucu %1 yanıtı döndürdü").arg(status);
            if (!fetched && fetched.error().end == TransferEnd::SizeMismatch)
                co_return QStringLiteral("yamanın boyutu %1 bayt, beklenen %2")
                    .arg(QString::number(fetched.error().length), QString::number(offer.size));
            if (!fetched)
                co_return fetched.error().description;
            co_return QStringLiteral("yama %1 bayt geldi, beklenen %2")
                .arg(QString::number(fetched->length), QString::number(offer.size));
        }
        QFuture<std::expected<void, QString>> applying = runOnWorkers([entry, filePath, patchPath, partPath] {
            return applyDownloadedPatch(entry, filePath, patchPath, partPath);
        });
        const std::expected<void, QString> applied = co_await applying;
        if (!applied)
            co_return applied.error();
        placeVerified(entry, DownloadResult{0, entry.fileSize, *entry.sha256}, partPath, filePath);
        co_return std::nullopt;
    }

    /// Downloads the entry and puts it in place once its size and digest are proven; returns the digest.
    /// The new copy is proven on a file beside the target and only then renamed over it, so a failed or
    /// bad download never costs the installed copy. A part an interrupted run left for this very entry
    /// is continued.
    QCoro::Task<QString> fetchVerified(const FileEntry &entry, qsizetype index, const QString &filePath,
                                       const QString &partPath, const QString &recordPath)
    {
        // A download started ahead for this very part is taken over; it decided on resuming when it started.
        std::optional<PartDownload> started = m_downloads.take(index);
        if (started && started->partPath != partPath) {
            co_await finishUnused(*started);
            started.reset();
        }
        if (!started) {
            const std::optional<DownloadResume> resume = resumableOffset(entry, partPath, recordPath);
            if (!resume)
                discardPart(partPath, recordPath);
            started = startDownload(entry, partPath, recordPath, resume);
        }
        bool endedBeforeTurn = false;
        std::expected<DownloadResult, TransferFailure> result = co_await download(*started, &endedBeforeTurn);
        // A transfer that broke off before its turn is tried again now, as the file's own turn would
        // have done; what it fails with now is what the run reports.
        if (!result && endedBeforeTurn && isNetworkBreak(result.error())) {
            const std::optional<DownloadResume> again = resumableOffset(entry, partPath, recordPath);
            if (!again)
                discardPart(partPath, recordPath);
            PartDownload retry = startDownload(entry, partPath, recordPath, again);
            result = co_await download(retry);
        }
        // A part finished ahead that something before its turn disturbed (an archive unpacked over
        // its folder) is fetched again.
        if (result && !isIntactPart(partPath, result->length)) {
            discardPart(partPath, recordPath);
            PartDownload again = startDownload(entry, partPath, recordPath, std::nullopt);
            result = co_await download(again);
        }
        if (!result)
            failDownload(entry, result.error(), partPath, recordPath);
        QFile::remove(recordPath);
        // A kept part that was damaged, or a server that joined two versions, costs one whole
        // download more, not the run. The second time nothing is resumed.
        if (result->resumedFrom > 0 && entry.sha256 && result->sha256 != *entry.sha256) {
            m_log->write(QStringLiteral("Devam edilen indirme doğrulanamadı, baştan indiriliyor: ") + entry.name);
            discardPart(partPath, recordPath);
            PartDownload whole = startDownload(entry, partPath, recordPath, std::nullopt);
            result = co_await download(whole);
            if (!result)
                failDownload(entry, result.error(), partPath, recordPath);
            QFile::remove(recordPath);
        }
        placeVerified(entry, *result, partPath, filePath);
        co_return result->sha256;
    }

    [[noreturn]] void failDownload(const FileEntry &entry, const TransferFailure &failure, const QString &partPath,
                                   const QString &recordPath)
    {
        if (failure.end == TransferEnd::SizeMismatch) {
            discardPart(partPath, recordPath);
            throw sizeMismatch(entry, failure.length);
        }
        // A transport failure keeps what arrived for the next run, when it was recorded.
        const bool keep = !failure.writeFailed && failure.end != TransferEnd::TooLarge && QFile::exists(recordPath)
            && QFileInfo(partPath).size() > 0;
        if (!keep)
            discardPart(partPath, recordPath);
        const QString error = failure.end == TransferEnd::TimedOut
            ? QStringLiteral("Exception: Bağlantı zaman aşımına uğradı: ") + entry.name
            : failure.description;
        m_log->write(QStringLiteral("Download hatası: ") + error);
        status(QStringLiteral("İndirme başarısız: ") + entry.name, 0.0);
        throw RunFailure(error);
    }

    /// Checks the downloaded part by the size and digest the transfer counted, then renames it over the target.
    static void placeVerified(const FileEntry &entry, const DownloadResult &result, const QString &partPath,
                              const QString &filePath)
    {
        if (result.length != entry.fileSize) {
            QFile::remove(partPath);
            throw sizeMismatch(entry, result.length);
        }
        if (entry.sha256 && result.sha256 != *entry.sha256) {
            QFile::remove(partPath);
            throw RunFailure::own(QStringLiteral("%1 SHA-256 uyuşmazlığı. Beklenen: %2, Alınan: %3")
                                      .arg(entry.name, *entry.sha256, result.sha256));
        }
        if (std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(filePath).constData()) != 0) {
            const QString error = osError();
            QFile::remove(partPath);
            throw RunFailure(
                QStringLiteral("FileSystemException: Cannot rename file to '%1' (%2)").arg(filePath, error));
        }
    }

    static RunFailure sizeMismatch(const FileEntry &entry, qint64 length)
    {
        // One multi-argument arg(): a name holding "%2" must not be substituted again.
        return RunFailure::own(QStringLiteral("%1 boyut uyuşmazlığı. Beklenen: %2, Alınan: %3")
                                   .arg(entry.name, QString::number(entry.fileSize), QString::number(length)));
    }

    /// The file's digest when it is current (a regular file of the listed size and digest), nothing
    /// otherwise. The digest is computed only where the entry has one, or for an archive whose
    /// unpacking is recorded by digest; otherwise the text is empty.
    using Hashing = QFuture<std::expected<FileDigest, QString>>;

    Hashing startHashing(const QString &filePath) const
    {
        const auto cancel = m_config.cancel; // keeps the flag alive for the worker
        return runOnWorkers([filePath, cancel] { return sha256File(filePath, cancel.get()); });
    }

    /// Whether the file at `filePath` needs its digest to tell if it is current.
    static bool needsDigest(const FileEntry &entry, const QFileInfo &info)
    {
        return info.isFile() && !info.isSymLink() && info.size() == entry.fileSize
            && (entry.sha256 || entry.name.endsWith(QStringLiteral(".zip")));
    }

    /// Starts hashing the next files on the engine's workers while this one is checked, so a work
    /// directory where everything is current is checked on both cores. The largest file is started
    /// at the first call: hashed on one core while the other walks through the rest, it does not
    /// finish the check alone. Results are taken strictly in order, and dropped when anything was
    /// written since they were started.
    void hashAhead(const QList<FileEntry> &entries, qsizetype from, const QString &workDir)
    {
        const auto start = [&](qsizetype i) {
            if (m_ahead.contains(i))
                return;
            const FileEntry &entry = entries.at(i);
            const std::optional<QString> path = resolveInside(workDir, relativePath(entry));
            if (path && needsDigest(entry, QFileInfo(*path)))
                m_ahead.insert(i, {startHashing(*path), *path, m_writes});
        };
        // Small files are hashed further ahead, so a check of many seldom waits for a worker; the
        // byte bound keeps large files at kHashAhead.
        qint64 bytes = 0;
        for (qsizetype i = from; i < std::min<qsizetype>(from + kHashAheadSmall, entries.size()); ++i) {
            bytes += entries.at(i).fileSize;
            if (i >= from + kHashAhead && bytes > kHashAheadBytes)
                break;
            start(i);
        }
        if (!m_largestStarted && from < entries.size()) {
            m_largestStarted = true;
            const auto largest
                = std::max_element(entries.cbegin() + from, entries.cend(),
                                   [](const FileEntry &a, const FileEntry &b) { return a.fileSize < b.fileSize; });
            start(largest - entries.cbegin());
        }
    }

    /// `computed` receives the digest whenever one was computed, current or not.
    QCoro::Task<std::optional<QString>> currentDigest(const FileEntry &entry, const QString &filePath, qsizetype index,
                                                      QString *computed = nullptr)
    {
        const QFileInfo info(filePath);
        // A folder or a link where a file belongs is never current.
        if (!info.isFile() || info.isSymLink() || info.size() != entry.fileSize)
            co_return std::nullopt;
        if (!needsDigest(entry, info))
            co_return QString();
        const Ahead ahead = m_ahead.take(index);
        Hashing hashing = ahead.path == filePath && ahead.writes == m_writes ? ahead.hashing : startHashing(filePath);
        const std::expected<FileDigest, QString> digest = co_await hashing;
        if (m_config.cancel->load())
            throw RunFailure(QStringLiteral("cancelled"));
        if (!digest)
            throw RunFailure(QStringLiteral("FileSystemException: Cannot read file, path = '%1' (%2)")
                                 .arg(filePath, digest.error()));
        if (computed)
            *computed = digest->sha256;
        if (entry.sha256 && digest->sha256 != *entry.sha256)
            co_return std::nullopt;
        co_return digest->sha256;
    }

    QCoro::Task<UnpackCheck> checkArchiveMembers(const QString &filePath, const QString &targetDir,
                                                 const QString &sha256)
    {
        const UnpackCheck check = co_await checkUnpacked(filePath, targetDir, sha256, m_config.cancel);
        if (m_config.cancel->load())
            throw RunFailure(QStringLiteral("cancelled"));
        if (check.state == UnpackState::MemberChanged)
            m_log->write(QStringLiteral("Açılmış dosya eksik ya da değişmiş: ") + targetDir + u'/' + check.member);
        co_return check;
    }

    /// The offset to continue from when the part and its record belong to exactly this entry.
    static std::optional<DownloadResume> resumableOffset(const FileEntry &entry, const QString &partPath,
                                                         const QString &recordPath)
    {
        const std::optional<ResumeRecord> record = readResumeRecord(recordPath);
        const QFileInfo part(partPath);
        if (!record || !part.isFile() || part.isSymLink())
            return std::nullopt;
        const bool sameEntry = record->url == entry.url && record->fileSize == entry.fileSize
            && record->sha256 == entry.sha256.value_or(QString());
        // Without a digest only a strong ETag vouches that the part and the rest are one file.
        const bool vouched = entry.sha256 || record->hasStrongEtag();
        if (!sameEntry || !vouched || part.size() <= 0 || part.size() >= entry.fileSize)
            return std::nullopt;
        return DownloadResume{part.size(), record->validator()};
    }

    /// A download in the transfer pool for one entry's part file.
    struct PartDownload
    {
        TransferPool::Ticket ticket = 0;
        QString partPath;
        std::optional<DownloadResume> resume;
        std::shared_ptr<TransferProgress> progress;
        qint64 size = 0;
        QString name;
        /// The final response's head, filled on the pool's thread before the outcome is handed out.
        std::shared_ptr<ResponseHead> head;
    };

    PartDownload startDownload(const FileEntry &entry, const QString &partPath, const QString &recordPath,
                               std::optional<DownloadResume> resume)
    {
        const QString url = entry.url;
        const qint64 fileSize = entry.fileSize;
        // Recorded before the body's first byte reaches the part, so even a kill leaves a part that
        // can be continued; a body that arrives whole first needs no record (most small files).
        // Only where a digest or a strong ETag vouches for joining old and new bytes; without a record
        // path (a patch) nothing is kept for resuming.
        const ResumeRecord record{url, fileSize, entry.sha256.value_or(QString()), {}, {}};
        const bool hasDigest = entry.sha256.has_value();
        PooledDownload request;
        request.url = url;
        request.filePath = partPath;
        request.expectedSize = fileSize;
        request.limits = limitsFor(url, hasDigest);
        request.resume = resume;
        request.progress = std::make_shared<TransferProgress>();
        auto finalHead = std::make_shared<ResponseHead>(); // both callbacks run on the pool's thread
        request.onFinalHead = [finalHead](const ResponseHead &head) { *finalHead = head; };
        request.beforeFirstWrite = [finalHead, recordPath, record, hasDigest] {
            if (recordPath.isEmpty())
                return;
            const ResponseHead &head = *finalHead;
            ResumeRecord recorded = record;
            recorded.etag = head.etag;
            recorded.lastModified = head.lastModified;
            if ((head.status != 200 && head.status != 206) || (!hasDigest && !recorded.hasStrongEtag())) {
                QFile::remove(recordPath);
                return;
            }
            writeResumeRecord(recordPath, recorded);
        };
        request.onEnd = [partPath, recordPath](const DownloadOutcome &outcome) {
            // The program is ending: nobody will look at this part again unless it can be continued.
            if (!outcome && outcome.error().end == TransferEnd::Cancelled && !QFile::exists(recordPath))
                QFile::remove(partPath);
        };
        request.onAbandoned = [partPath, recordPath, fileSize](const DownloadOutcome &outcome) {
            if (!keepsPart(outcome, partPath, recordPath, fileSize))
                discardPart(partPath, recordPath);
        };
        PartDownload download{0, partPath, resume, request.progress, fileSize, entry.name, finalHead};
        download.ticket = m_pool->start(std::move(request));
        return download;
    }

    /// Whether a download that ended before its turn (or was stopped) leaves a part worth continuing.
    static bool keepsPart(const DownloadOutcome &outcome, const QString &partPath, const QString &recordPath,
                          qint64 fileSize)
    {
        if (outcome)
            return false; // complete, yet never checked: nothing to continue
        const TransferFailure &failure = outcome.error();
        if (failure.writeFailed || failure.end == TransferEnd::TooLarge || failure.end == TransferEnd::SizeMismatch)
            return false;
        const QFileInfo part(partPath);
        return QFile::exists(recordPath) && part.size() > 0 && part.size() < fileSize;
    }

    static bool isNetworkBreak(const TransferFailure &failure)
    {
        return failure.end == TransferEnd::TimedOut || (failure.end == TransferEnd::Failed && !failure.writeFailed);
    }

    static bool isIntactPart(const QString &partPath, qint64 length)
    {
        const QFileInfo part(partPath);
        return part.isFile() && !part.isSymLink() && part.size() == length;
    }

    /// Stops a download started ahead that is not needed after all and waits until it let go of its part.
    QCoro::Task<> finishUnused(const PartDownload &download)
    {
        m_pool->cancel(download.ticket);
        QFuture<DownloadOutcome> ended = m_pool->take(download.ticket);
        co_await ended;
    }

    QCoro::Task<> dropAhead(qsizetype index)
    {
        const std::optional<PartDownload> started = m_downloads.take(index);
        if (started)
            co_await finishUnused(*started);
    }

    /// A relative path as the file system may compare it: "\\" separates too, case may not count.
    static size_t pathKey(const QString &relative)
    {
        QString key = relative.toLower();
        key.replace(u'\\', u'/');
        return qHash(key);
    }

    /// Keys (pathKey) of entries that must not be fetched ahead: listed twice (they share a part
    /// file), or lying below a folder that another entry names as a file. Hashes, not paths, to stay
    /// small for a release of 100,000 files; a collision only keeps a file from starting early.
    static QSet<size_t> sharedPaths(const QList<FileEntry> &entries)
    {
        QSet<size_t> files;
        QSet<size_t> shared;
        files.reserve(entries.size());
        for (const FileEntry &entry : entries) {
            const size_t key = pathKey(relativePath(entry));
            if (files.contains(key))
                shared.insert(key);
            files.insert(key);
        }
        for (const FileEntry &entry : entries) {
            QString folder = entry.path;
            folder.replace(u'\\', u'/');
            for (qsizetype slash = 0; slash >= 0 && !folder.isEmpty();) {
                slash = folder.indexOf(u'/', slash + 1);
                if (files.contains(pathKey(slash < 0 ? folder : folder.left(slash))))
                    shared.insert(pathKey(relativePath(entry)));
            }
        }
        return shared;
    }

    /// Starts the downloads of the files after `current` that surely need one (missing, or of
    /// another size), in manifest order, while at most downloadsAhead downloads and bytesAhead
    /// bytes wait for their turn. A file whose size matches is left to its turn, which checks it.
    void downloadAhead(const QList<FileEntry> &entries, qsizetype current, const QString &workDir)
    {
        qint64 bytes = 0;
        qsizetype count = 0;
        for (auto it = m_downloads.cbegin(); it != m_downloads.cend(); ++it) {
            if (it.key() > current) {
                bytes += it->size;
                ++count;
            }
        }
        m_aheadCursor = std::max(m_aheadCursor, current + 1);
        const qsizetype horizon = std::min<qsizetype>(entries.size(), current + 1 + kScanAhead);
        while (m_aheadCursor < horizon && count < m_config.downloadsAhead) {
            const FileEntry &entry = entries.at(m_aheadCursor);
            if (bytes + entry.fileSize > m_config.bytesAhead)
                return;
            const qsizetype index = m_aheadCursor++;
            const QString relative = relativePath(entry);
            const QFileInfo quick(workDir + u'/' + relative);
            // A file of the listed size is checked at its turn; one that a patch may bring up to date
            // waits for its turn too, so the whole file is not fetched beside the patch.
            const bool patchable = !entry.patches.isEmpty() && entry.sha256 && quick.isFile();
            if ((quick.isFile() && quick.size() == entry.fileSize) || quick.isSymLink() || quick.isDir() || patchable
                || m_sharedPaths.contains(pathKey(relative)))
                continue;
            const std::expected<QString, FolderRefusal> madeDir = makeFoldersInside(workDir, entry.path);
            const std::optional<QString> file = madeDir ? resolveInside(workDir, relative) : std::nullopt;
            if (!file)
                continue; // its turn reports why
            const QString partPath = *file + QString::fromUtf16(WorkDirFiles::kPartSuffix);
            const QString recordPath = *file + QString::fromUtf16(WorkDirFiles::kResumeSuffix);
            const std::optional<DownloadResume> resume = resumableOffset(entry, partPath, recordPath);
            if (!resume)
                discardPart(partPath, recordPath);
            m_downloads.insert(index, startDownload(entry, partPath, recordPath, resume));
            bytes += entry.fileSize;
            ++count;
        }
    }

    /// Awaits a download, showing its progress on the per-file bar.
    QCoro::Task<DownloadOutcome> download(const PartDownload &download, bool *endedBeforeTurn = nullptr)
    {
        const std::shared_ptr<TransferProgress> progress = download.progress;
        qint64 published = -1;
        const qint64 fileSize = download.size;
        const QString name = download.name;
        bool resumeLogged = false;
        // The transfer only counts bytes; the latest count reaches the screen at most once a frame.
        const auto publish = [this, progress, fileSize, name, &published, &resumeLogged] {
            // Logged once the server really continues the part (a 206 at its end), not when asked.
            const qint64 resumedFrom = progress->resumedFrom.load(std::memory_order_relaxed);
            if (resumedFrom > 0 && !resumeLogged) {
                resumeLogged = true;
                m_log->write(QStringLiteral("Kaldığı yerden devam ediliyor: %1 (%2 / %3 bayt)")
                                 .arg(name, QString::number(resumedFrom), QString::number(fileSize)));
            }
            const qint64 received = progress->received.load(std::memory_order_relaxed);
            if (received == published || received == 0)
                return;
            published = received;
            const qint64 declared = progress->declaredLength.load(std::memory_order_relaxed);
            const qint64 divisor = std::max<qint64>(declared >= 0 ? declared : fileSize, 1);
            fileProgress(double(received) / double(divisor));
        };
        QTimer ticker;
        ticker.setInterval(kFrameInterval);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, publish);
        ticker.start();
        QFuture<DownloadOutcome> transfer = m_pool->take(download.ticket);
        if (endedBeforeTurn)
            *endedBeforeTurn = transfer.isFinished();
        DownloadOutcome result = co_await transfer;
        ticker.stop();
        publish();
        co_return result;
    }

    UpdateRunConfig m_config;
    QPointer<UpdateView> m_view;
    std::shared_ptr<SessionLog> m_log;
    std::shared_ptr<WorkDirLock> m_lock;

    struct Ahead
    {
        Hashing hashing;
        QString path;
        quint64 writes = 0;
    };
    static constexpr qsizetype kHashAhead = 2;
    static constexpr qsizetype kHashAheadSmall = 32;
    static constexpr qint64 kHashAheadBytes = 4 << 20;
    QHash<qsizetype, Ahead> m_ahead;
    bool m_largestStarted = false;
    // How far past the current file the search for downloads looks.
    static constexpr qsizetype kScanAhead = 256;
    std::unique_ptr<TransferPool> m_pool;
    QHash<qsizetype, PartDownload> m_downloads; // by manifest index, not yet taken
    qsizetype m_aheadCursor = 0;
    QSet<size_t> m_sharedPaths;
    quint64 m_writes = 0; // files written so far; digests taken before a write are not trusted
};

} // namespace

QString decodeResponseText(const QByteArray &body, const QString &contentType)
{
    const QStringList parts = contentType.split(u';');
    const QString mediaType = parts.value(0).trimmed().toLower();
    std::optional<QString> charsetName;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString parameter = parts.at(i).trimmed();
        if (parameter.startsWith(QStringLiteral("charset="), Qt::CaseInsensitive)) {
            QString value = parameter.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
                value = value.mid(1, value.size() - 2);
            charsetName = value;
        }
    }

    Charset charset = Charset::Latin1;
    if (charsetName)
        charset = knownCharset(*charsetName).value_or(Charset::Latin1);
    else if (mediaType == u"application/json")
        charset = Charset::Utf8;

    switch (charset) {
    case Charset::Utf8: {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(body);
        if (decoder.hasError())
            throw RunFailure(QStringLiteral("FormatException: Invalid UTF-8 byte in the response"));
        return text;
    }
    case Charset::Ascii:
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (static_cast<unsigned char>(body.at(i)) > 0x7f)
                throw RunFailure(QStringLiteral("FormatException: Invalid value in input: %1 (at offset %2)")
                                     .arg(static_cast<unsigned char>(body.at(i)))
                                     .arg(i));
        }
        return QString::fromLatin1(body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body);
}

QByteArray decodeResponseUtf8(const QByteArray &body, const QString &contentType)
{
    // ASCII reads the same in every charset a server may name: a manifest of 15 MiB is parsed from
    // the body itself, not from a decoded copy twice its size and the copy's re-encoding.
    if (std::all_of(body.cbegin(), body.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return body;
    return decodeResponseText(body, contentType).toUtf8();
}

bool isUnsafeManifestPath(const QString &value)
{
    if (hasControlCharacter(value))
        return true;
    if (value.startsWith(u'/') || value.startsWith(u'\\'))
        return true;
    QString unified = value;
    unified.replace(u'\\', u'/');
    return unified.split(u'/').contains(QStringLiteral(".."));
}

QCoro::Task<> startUpdateProcess(UpdateRunConfig config, QPointer<UpdateView> view, std::shared_ptr<SessionLog> log)
{
    if (!MyHttpOverrides::current())
        MyHttpOverrides::install();
    UpdateRun run(std::move(config), std::move(view), std::move(log));
    co_await run.run();
}

} // namespace korvane
