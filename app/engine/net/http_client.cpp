// SPDX-License-Identifier: MIT
#include "engine/net/http_client.h"

#include <curl/curl.h>

#include "engine/net/curl_handles.h"
#include "engine/net/streamed_download.h"
#include "engine/net/transfer_failure_text.h"
#include "engine/net/whole_body_fetch.h"

namespace korvane {
namespace {

TransferFailure closedClient(const QString &url)
{
    return TransferFailure{.end = TransferEnd::NetworkFailed, .description = closedClientText(url)};
}

} // namespace

// `curl` stays null when curl_easy_init fails; get() and download() then fail as if the client
// were closed.
struct HttpClient::Handle
{
    CurlEasy owner{curl_easy_init()};
    CURL *const curl = owner.get();
};

HttpClient::HttpClient(std::shared_ptr<const TlsContext> context)
    : m_handle(std::make_unique<Handle>()), m_context(std::move(context))
{}

HttpClient::~HttpClient() = default;

void HttpClient::close()
{
    // Freeing the handle closes its connections; later requests find no handle and fail with
    // closedClient.
    m_handle.reset();
}

expected<HttpResponse, TransferFailure> HttpClient::get(const QString &url, const TransferLimits &limits,
                                                        qint64 maxBody)
{
    // No extra headers and no compressed encodings are asked for on this path.
    return get(FetchRequest{.url = url, .limits = limits, .maxBody = maxBody, .headers = {}, .compressed = false});
}

expected<HttpResponse, TransferFailure> HttpClient::get(FetchRequest request)
{
    if (!m_handle || !m_handle->curl)
        return unexpected(closedClient(request.url));
    // `fetch` holds the state the callbacks point to, so it must outlive curl_easy_perform below.
    WholeBodyFetch fetch(std::move(request));
    // curl_easy_reset clears the last request's options but keeps the handle's open connections,
    // which is how consecutive requests reuse them.
    curl_easy_reset(m_handle->curl);
    fetch.attach(m_handle->curl, m_context.get());
    return fetch.finish(curl_easy_perform(m_handle->curl), m_handle->curl);
}

expected<DownloadResult, TransferFailure>
HttpClient::download(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
                     TransferProgress *progress, const DownloadResume *resume,
                     const std::function<void(const ResponseHead &)> &onFinalHead)
{
    if (!m_handle || !m_handle->curl)
        return unexpected(closedClient(url));
    // Opening the file can fail before any network traffic; that failure is returned as it is.
    expected<std::unique_ptr<StreamedDownload>, TransferFailure> download
        = StreamedDownload::open(url, filePath, expectedSize, limits, progress, resume, onFinalHead);
    if (!download)
        return unexpected(download.error());
    curl_easy_reset(m_handle->curl);
    (*download)->attach(m_handle->curl, m_context.get());
    // The blocking perform's result is turned into the download's result or failure by finish().
    return (*download)->finish(curl_easy_perform(m_handle->curl));
}

} // namespace korvane
