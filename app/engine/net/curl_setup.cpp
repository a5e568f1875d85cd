// SPDX-License-Identifier: MIT
#include "engine/net/curl_setup.h"

#include <algorithm>

#include <QUrl>

#include "engine/net/curl_callbacks.h"
#include "engine/net/transfer_state.h"

namespace korvane {
namespace {

/// Enough for a server that moves its files and a CDN behind it; a loop ends here.
constexpr long kMaxRedirects = 5;
/// libcurl's receive buffer per transfer, sized to the body within these bounds.
constexpr qint64 kMinReceiveBuffer = 16 * 1024;
constexpr qint64 kMaxReceiveBuffer = 256 * 1024;

} // namespace

void configureTransfer(CURL *curl, char *errorBuffer, const TlsContext *context, const QString &url, TransferState &t,
                       curl_slist *requestHeaders)
{
    // Manifest addresses carry names as typed (spaces, non-ASCII letters); send them percent-encoded.
    const QByteArray address = QUrl(url, QUrl::TolerantMode).toEncoded(QUrl::RemoveFragment);
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Manifest entries are http(s) addresses; never let one (or a redirect) reach file:// and the like.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, t.limits.httpsOnlyRedirects ? "https" : "http,https");
    // Behind a CONNECT proxy the proxy's own "200 Connection established" must not count as the head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (context) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, curl_callbacks::onSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, context);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Large reads for large bodies; a small file in a pool of many transfers needs no big buffer.
    const qint64 buffer = t.expectedSize >= 0 ? std::clamp<qint64>(t.expectedSize, kMinReceiveBuffer, kMaxReceiveBuffer)
                                              : kMaxReceiveBuffer;
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(buffer));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_callbacks::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_callbacks::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curl_callbacks::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (t.limits.headLimit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(t.limits.headLimit.count()));
    if (t.resumeOffset > 0) {
        const QByteArray range = QByteArray::number(t.resumeOffset) + '-';
        curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
    }
    if (!t.acceptEncoding.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, t.acceptEncoding.constData());
        // The body arrives as sent and is decoded once whole (decodeContent): libcurl's own decoding
        // takes a stream that stops short of its end as whole.
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders);
    t.start = TransferState::Clock::now();
}

void appendHeader(CurlHeaders &headers, const QByteArray &line)
{
    if (curl_slist *const longer = curl_slist_append(headers.get(), line.constData())) {
        (void)headers.release(); // the same list, one item longer: `longer` owns it now
        headers.reset(longer);
    }
}

} // namespace korvane
