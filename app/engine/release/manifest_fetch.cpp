// SPDX-License-Identifier: MIT
#include "engine/release/manifest_fetch.h"

#include <algorithm>

#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/session_log.h"
#include "engine/net/response_head.h"
#include "engine/net/transfer_pool.h"
#include "engine/release/kept_manifest.h"
#include "engine/release/manifest_signature.h"
#include "engine/release/manifest_trust.h"
#include "engine/release/response_text.h"
#include "engine/update_run_config.h"

namespace korvane {

namespace {

/// GET of a whole body through the run's transfer pool (one connection with the downloads), with
/// the download head's limits.
QCoro::Task<HttpResponse> fetchWhole(TransferPool &pool, FetchRequest request)
{
    const QString url = request.url;
    const qint64 maxBytes = request.maxBody;
    // The future is a named local: GCC 12 mishandles temporaries that live across co_await.
    QFuture<FetchOutcome> fetched = pool.fetch(std::move(request));
    FetchOutcome response = co_await fetched;
    if (response)
        co_return std::move(*response);
    const QString &error = response.error().description;
    switch (response.error().end) {
    case TransferEnd::TimedOut:
        throw RunFailure::timedOut(url).onNetworkSide();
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

/// The manifest and its signature as they are checked: from the server, or the kept copy where
/// the server said it is still current.
struct ServedManifest
{
    KeptResponse manifest;
    std::optional<KeptResponse> signature; // a signed release's
    // Which of them the server answered "not modified" for: the kept copy's body goes in its place.
    bool manifestKept = false;
    bool signatureKept = false;

    bool reusesKept() const { return manifestKept || signatureKept; }
    /// At least one of them came from the server just now.
    bool fetched() const { return !manifestKept || (signature && !signatureKept); }
};

KeptResponse asKept(HttpResponse response)
{
    return KeptResponse{.body = std::move(response.body),
                        .contentType = response.contentType,
                        .etag = response.etag,
                        .lastModified = response.lastModified};
}

/// One body as the server answers a request for it: asked for only if it changed since `kept`
/// (when there is one), which a 304 puts in its place. Another status leaves `response` empty.
struct Answer
{
    std::optional<KeptResponse> response;
    bool kept = false;
    int status = 0;
};

QCoro::Task<Answer> askFor(const UpdateRunConfig &config, TransferPool &pool, QString url, qint64 maxBody,
                           std::optional<KeptResponse> kept, bool compressed)
{
    FetchRequest request{.url = url,
                         .limits = config.transferLimits(url, false),
                         .maxBody = maxBody,
                         .headers = kept ? kept->conditionalHeaders() : QList<QByteArray>(),
                         .compressed = compressed};
    HttpResponse response = co_await fetchWhole(pool, std::move(request));
    if (kept && response.status == HttpStatus::kNotModified)
        co_return Answer{.response = std::move(kept), .kept = true, .status = response.status};
    if (response.status == HttpStatus::kOk)
        co_return Answer{.response = asKept(std::move(response)), .kept = false, .status = response.status};
    co_return Answer{.response = std::nullopt, .kept = false, .status = response.status};
}

/// Asks for the manifest (compressed) and, for a signed release, its signature. With `kept`, each
/// is asked for only if it changed since, and a 304 takes the kept one's place (body still empty).
QCoro::Task<ServedManifest> askServer(const UpdateRunConfig &config, TransferPool &pool,
                                      std::optional<KeptManifest> kept)
{
    const QString url = config.manifestUrl;
    ServedManifest served;
    // Plain statements around co_await: GCC 12 miscompiles a conditional expression beside it.
    std::optional<KeptResponse> keptManifest;
    std::optional<KeptResponse> keptSignature;
    if (kept) {
        keptManifest = kept->manifest;
        keptSignature = kept->signature;
    }
    const Answer manifest = co_await askFor(config, pool, url, config.manifestMaxBytes, std::move(keptManifest), true);
    if (!manifest.response)
        throw RunFailure::own(QStringLiteral("Sunucu yapılandırma için %1 yanıtı döndürdü.").arg(manifest.status))
            .onNetworkSide();
    served.manifest = *manifest.response;
    served.manifestKept = manifest.kept;
    if (config.manifestPublicKey.isEmpty())
        co_return served;
    // After the manifest, not beside it: on a server without HTTP/2 a second request at once would
    // open a second connection.
    const Answer signature
        = co_await askFor(config, pool, signatureFileOf(url), kMaxSignatureFileBytes, std::move(keptSignature), false);
    if (!signature.response)
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası alınamadı (sunucu %1 yanıtı döndürdü): %2")
                                  .arg(QString::number(signature.status), url));
    served.signature = signature.response;
    served.signatureKept = signature.kept;
    co_return served;
}

/// The served manifest and signature, the kept bodies filled in where the server said "not
/// modified" (read and checked against their digests on a worker). Nothing when the kept copy on
/// disk no longer holds them intact.
QCoro::Task<std::optional<ServedManifest>> withKeptBodies(ServedManifest served, KeptManifestStore store, QString url,
                                                          qint64 maxBytes)
{
    QFuture<std::optional<KeptManifest>> loaded
        = runOnWorkers([store, url, maxBytes] { return store.load(url, maxBytes); });
    std::optional<KeptManifest> whole = co_await loaded;
    if (!whole || (served.signatureKept && !whole->signature))
        co_return std::nullopt;
    // Only what a 304 vouched for is taken from disk; a fresh body stays as served.
    if (served.manifestKept)
        served.manifest = std::move(whole->manifest);
    if (served.signatureKept)
        served.signature = std::move(whole->signature);
    co_return served;
}

/// What the trust check asks for: the signature as already served, anything else (roots) through
/// the run's pool.
QCoro::Task<HttpResponse> fetchForTrust(const UpdateRunConfig &config, TransferPool &pool, QString address,
                                        qint64 maxBytes, std::optional<KeptResponse> signature)
{
    if (signature && address == signatureFileOf(config.manifestUrl)) {
        HttpResponse answer;
        answer.status = HttpStatus::kOk;
        answer.body = signature->body;
        co_return answer;
    }
    FetchRequest request{.url = address,
                         .limits = config.transferLimits(address, false),
                         .maxBody = maxBytes,
                         .headers = {},
                         .compressed = false};
    co_return co_await fetchWhole(pool, std::move(request));
}

/// Every check of the bytes as served, in order: for a signed release the trust check (roots,
/// signatures, app, serial floor, expiry), else decoding; then the entry for `os`.
QCoro::Task<Release> checkServed(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir,
                                 ServedManifest served, TransferPool &pool)
{
    const QString url = config.manifestUrl;
    expected<RootContext, QString> decoded = unexpected(QString());
    if (!config.manifestPublicKey.isEmpty()) {
        // The signature was already asked for beside the manifest (conditionally); roots go through
        // the run's pool like every other request.
        const FetchWhole fetch = [&config, &pool, signature = served.signature](QString address, qint64 maxBytes) {
            return fetchForTrust(config, pool, std::move(address), maxBytes, signature);
        };
        decoded = co_await acceptSignedManifest(config, log, workDir, url, served.manifest.body, fetch);
    } else {
        // Without a key "serial" and the other signed keys are unknown keys like any other.
        decoded
            = parseManifest(decodeResponseUtf8(served.manifest.body, served.manifest.contentType), SerialKey::Ignored);
    }
    if (!decoded)
        throw RunFailure(decoded.error());
    const RootContext &root = *decoded;
    const auto match = std::find_if(root.osFileList.cbegin(), root.osFileList.cend(),
                                    [&os](const OsFiles &files) { return files.os == os; });
    if (match == root.osFileList.cend())
        throw RunFailure::own(QStringLiteral("%1 için yapılandırma bulunamadı.").arg(os));
    co_return Release{*match, root.serial};
}

/// Keeps what was just accepted for the next start's conditional request, written on a worker (a
/// manifest may be megabytes). Only a cost saving: a copy that cannot be written is logged, and
/// none is kept where the server gives no validator.
QCoro::Task<> keepAccepted(KeptManifestStore store, QString url, SessionLog &log, ServedManifest served)
{
    if (!served.manifest.hasValidator()) {
        store.drop();
        co_return;
    }
    const KeptManifest kept{.url = url, .manifest = served.manifest, .signature = served.signature};
    QFuture<expected<void, QString>> written = runOnWorkers([store, kept] { return store.keep(kept); });
    const expected<void, QString> result = co_await written;
    if (!result)
        log.write(QStringLiteral("Yapılandırma kopyası saklanamadı (%1): %2").arg(result.error(), store.path()));
}

} // namespace

QCoro::Task<Release> fetchRelease(const UpdateRunConfig &config, SessionLog &log, QString os, QString workDir,
                                  TransferPool &pool)
{
    const QString url = config.manifestUrl;
    const KeptManifestStore store(workDir);
    store.removeStaleTemporaries();
    // Named locals: GCC 12 mishandles temporaries that live across co_await.
    std::optional<KeptManifest> kept = store.validators(url);
    ServedManifest served = co_await askServer(config, pool, std::move(kept));
    if (served.reusesKept()) {
        std::optional<ServedManifest> reused = co_await withKeptBodies(served, store, url, config.manifestMaxBytes);
        QString rejected = QStringLiteral("saklanan kopya okunamadı");
        std::optional<Release> release;
        if (reused) {
            try {
                release = co_await checkServed(config, log, os, workDir, *reused, pool);
            } catch (const RunFailure &failure) {
                // The server broke off, or the program is ending: the copy failed no check, and
                // still serves the next start.
                if (failure.isNetworkSide() || (config.cancel && config.cancel->load()))
                    throw;
                rejected = failure.description();
            }
        }
        if (release && reused->fetched())
            co_await keepAccepted(store, url, log, *reused);
        else if (release)
            log.write(QStringLiteral("Yapılandırma değişmemiş, saklanan kopya kullanılıyor."));
        if (release)
            co_return std::move(*release);
        // The kept copy failed a check (or is gone): the server's whole copy decides, as on a first start.
        log.write(QStringLiteral("Saklanan yapılandırma kullanılamadı, tamamı indiriliyor: ") + rejected);
        store.drop();
        served = co_await askServer(config, pool, std::nullopt);
    }
    Release release = co_await checkServed(config, log, os, workDir, served, pool);
    co_await keepAccepted(store, url, log, served);
    co_return release;
}

} // namespace korvane
