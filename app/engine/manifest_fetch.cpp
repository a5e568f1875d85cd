// SPDX-License-Identifier: MIT
#include "engine/manifest_fetch.h"

#include <algorithm>

#include <qcoro/qcorofuture.h>

#include "engine/http_client.h"
#include "engine/http_overrides.h"
#include "engine/manifest_trust.h"
#include "engine/response_text.h"
#include "engine/run_failure.h"
#include "engine/session_log.h"
#include "engine/update_run_config.h"
#include "engine/workers.h"

namespace korvane {

namespace {

/// GET of a whole body on a short-lived client of its own, with the download head's limits.
QCoro::Task<HttpResponse> fetchWhole(const UpdateRunConfig &config, QString url, qint64 maxBytes)
{
    // Runs the request on a worker with a client made only for this call and closed right after,
    // so no connection outlives the fetch. Timeouts and network failures are marked as
    // network-side; every other end carries the transfer's own description.
    const TransferLimits limits = config.transferLimits(url, false);
    // The future is a named local: GCC 12 mishandles temporaries that live across co_await.
    QFuture<expected<HttpResponse, TransferFailure>> fetched = runOnWorkers([url, limits, maxBytes] {
        // current() must be non-null here, so install() has to run before any fetch; the client
        // uses the default TLS context.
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
    // The message includes the maxBytes limit the caller passed in, not the number of bytes
    // actually received.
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

} // namespace

// Fetches the manifest, requires status 200, decodes it either through the signature check (when a
// public key is configured) or as plain text, and returns the entry for os together with the
// serial.
QCoro::Task<Release> fetchRelease(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir)
{
    const QString url = config.manifestUrl;
    const HttpResponse response = co_await fetchWhole(config, url, config.manifestMaxBytes);
    // Any status other than 200, including other 2xx codes, fails here and is marked as
    // network-side.
    if (response.status != 200)
        throw RunFailure::own(QStringLiteral("Sunucu yapılandırma için %1 yanıtı döndürdü.").arg(response.status))
            .onNetworkSide();
    // A placeholder value so that either branch below can assign the result.
    expected<RootContext, QString> decoded = unexpected(QString());
    if (!config.manifestPublicKey.isEmpty()) {
        // config is captured by reference, so every fetch made through this callback reads the
        // same configuration that fetchRelease() holds.
        const FetchWhole fetch
            = [&config](QString address, qint64 maxBytes) { return fetchWhole(config, std::move(address), maxBytes); };
        decoded = co_await acceptSignedManifest(config, log, workDir, url, response.body, fetch);
    } else {
        // Without a key "serial" and the other signed keys are unknown keys like any other.
        decoded = parseManifest(decodeResponseUtf8(response.body, response.contentType), SerialKey::Ignored);
    }
    if (!decoded)
        throw RunFailure(decoded.error());
    const RootContext &root = *decoded;
    // The first entry whose label equals os wins; later duplicates are never seen.
    const auto match = std::find_if(root.osFileList.cbegin(), root.osFileList.cend(),
                                    [&os](const OsFiles &files) { return files.os == os; });
    if (match == root.osFileList.cend())
        throw RunFailure::own(QStringLiteral("%1 için yapılandırma bulunamadı.").arg(os));
    // serial is empty on the unsigned path because SerialKey::Ignored skips the key.
    co_return Release{*match, root.serial};
}

} // namespace korvane
