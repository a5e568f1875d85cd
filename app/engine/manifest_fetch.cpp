// SPDX-License-Identifier: MIT
#include "engine/manifest_fetch.h"

#include <algorithm>

#include <QFile>

#include <qcoro/qcorofuture.h>

#include "engine/http_client.h"
#include "engine/http_overrides.h"
#include "engine/manifest_signature.h"
#include "engine/response_text.h"
#include "engine/run_failure.h"
#include "engine/session_log.h"
#include "engine/update_run_config.h"
#include "engine/work_dir.h"
#include "engine/workers.h"
#include "engine/system_error.h"

namespace korvane {

namespace {

/// A detached signature is a few dozen bytes; anything this large is not one.
constexpr qint64 kMaxSignatureBytes = 4096;

/// GET of a whole body on a short-lived client of its own, with the download head's limits.
QCoro::Task<HttpResponse> fetchWhole(const UpdateRunConfig &config, QString url, qint64 maxBytes)
{
    const TransferLimits limits = config.transferLimits(url, false);
    // The future is a named local: GCC 12 mishandles temporaries that live across co_await.
    QFuture<expected<HttpResponse, TransferFailure>> fetched = runOnWorkers([url, limits, maxBytes] {
        const std::unique_ptr<HttpClient> client = MyHttpOverrides::current()->createHttpClient();
        expected<HttpResponse, TransferFailure> result = client->get(url, limits, maxBytes);
        client->close();
        return result;
    });
    expected<HttpResponse, TransferFailure> response = co_await fetched;
    if (response)
        co_return std::move(*response);
    const QString &error = response.error().description;
    switch (response.error().end) {
    case TransferEnd::TimedOut:
        throw RunFailure::own(QStringLiteral("Bağlantı zaman aşımına uğradı: ") + url).onNetworkSide();
    case TransferEnd::TooLarge:
        throw RunFailure::own(QStringLiteral("Yapılandırma dosyası çok büyük (en fazla %1 bayt): %2")
                                  .arg(QString::number(maxBytes), url));
    case TransferEnd::NetworkFailed:
        throw RunFailure(error).onNetworkSide();
    case TransferEnd::LocalFailed:
    case TransferEnd::RedirectRefused:
    case TransferEnd::SizeMismatch:
    case TransferEnd::Cancelled:
    case TransferEnd::Completed:
        throw RunFailure(error);
    }
    throw RunFailure(error); // an out-of-range value: not reached
}

QCoro::Task<> verifySignature(const UpdateRunConfig &config, SessionLog &log, QString url, QByteArray manifest)
{
    const HttpResponse signature = co_await fetchWhole(config, url + QStringLiteral(".sig"), kMaxSignatureBytes);
    if (signature.status != 200)
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası alınamadı (sunucu %1 yanıtı döndürdü): %2")
                                  .arg(QString::number(signature.status), url));
    const SignatureCheck check = verifyManifestSignature(config.manifestPublicKey, manifest, signature.body);
    switch (check.status) {
    case SignatureCheck::Status::Valid:
        co_return;
    case SignatureCheck::Status::Malformed:
        log.write(QStringLiteral("İmza: ") + check.detail);
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası bozuk: ") + url);
    case SignatureCheck::Status::Mismatch:
        log.write(QStringLiteral("İmza: ") + check.detail);
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: ") + url);
    case SignatureCheck::Status::UnusableKey:
        throw RunFailure::own(QStringLiteral("Yerleşik imza anahtarı kullanılamıyor (%1): %2").arg(check.detail, url));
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
    if (const expected<void, QString> written = writeOwnFile(path, QByteArray::number(*root.serial) + '\n'); !written)
        throw RunFailure(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
}

} // namespace

QCoro::Task<Release> fetchRelease(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir)
{
    const QString url = config.manifestUrl;
    const HttpResponse response = co_await fetchWhole(config, url, config.manifestMaxBytes);
    if (response.status != 200)
        throw RunFailure::own(QStringLiteral("Sunucu yapılandırma için %1 yanıtı döndürdü.").arg(response.status))
            .onNetworkSide();
    const bool signedRelease = !config.manifestPublicKey.isEmpty();
    // The signature covers the bytes exactly as served, so it is checked before anything reads them.
    if (signedRelease)
        co_await verifySignature(config, log, url, response.body);
    // Signed bytes mean what the format says (UTF-8), not what an unsigned header claims; only a
    // signed release reads "serial".
    const QByteArray text = decodeResponseUtf8(
        response.body, signedRelease ? QStringLiteral("application/json; charset=utf-8") : response.contentType);
    const expected<RootContext, QString> decoded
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

} // namespace korvane
