// SPDX-License-Identifier: MIT
#include "engine/net/whole_body_fetch.h"

#include "engine/net/content_decoding.h"
#include "engine/net/curl_handles.h"
#include "engine/net/curl_setup.h"
#include "engine/net/transfer_failure_text.h"
#include "engine/net/transfer_state.h"

namespace korvane {

// Kept behind a unique_ptr in a non-copyable class, so the error buffer and transfer state handed
// to configureTransfer in attach() stay at one address for the whole fetch.
struct WholeBodyFetch::State
{
    FetchRequest request;
    HttpResponse response;
    TransferState t;
    CurlHeaders headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

WholeBodyFetch::WholeBodyFetch(FetchRequest request) : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    s.request = std::move(request);
    // Setting body picks the in-memory sink: fd stays -1, and maxBody caps what this buffer may
    // collect.
    s.t.body = &s.response.body;
    s.t.maxBody = s.request.maxBody;
    s.t.limits = s.request.limits;
    // Left empty when not compressed, so no encoding is asked for and finish() has nothing to
    // decode.
    if (s.request.compressed)
        s.t.acceptEncoding = decodedEncodings();
    // Each extra line goes into the libcurl header list that attach() passes on with the request.
    for (const QByteArray &line : std::as_const(s.request.headers))
        appendHeader(s.headers, line);
}

WholeBodyFetch::~WholeBodyFetch() = default;

void WholeBodyFetch::attach(CURL *curl, const TlsContext *context)
{
    State &s = *m_state;
    configureTransfer(curl, s.errorBuffer, context, s.request.url, s.t, s.headers.get());
}

void WholeBodyFetch::cancel()
{
    stopWith(m_state->t, TransferEnd::Cancelled);
}

expected<HttpResponse, TransferFailure> WholeBodyFetch::finish(CURLcode code, CURL *curl)
{
    State &s = *m_state;
    // The end comes from t.stop as the callbacks left it. The description is built from the
    // libcurl code, the handle's error buffer and the same state.
    if (code != CURLE_OK) {
        const QString description = describeFailure(code, s.errorBuffer, s.request.url, s.t);
        return unexpected(TransferFailure{.end = s.t.stop, .description = description});
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    s.response.status = int(status);
    char *type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    s.response.contentType = type ? QString::fromLatin1(type) : QString();
    s.response.etag = s.t.head.etag;
    s.response.lastModified = s.t.head.lastModified;
    // Only a successful answer's body is used; an error page stays as it came.
    const bool successful = status >= 200 && status < 300;
    // Decoding is capped by the same maxBody as the received bytes. A 100 KiB gzip body that
    // expands to 20 MiB under a 16 MiB cap ends as TooLarge rather than NetworkFailed. An empty
    // body skips decoding.
    if (s.t.encodedBody && successful && !s.response.body.isEmpty()) {
        expected<QByteArray, DecodingFailure> decoded
            = decodeContent(s.t.contentEncoding, s.response.body, s.request.maxBody);
        if (!decoded && decoded.error().kind == DecodingFailure::Kind::TooLarge)
            return unexpected(
                TransferFailure{.end = TransferEnd::TooLarge, .description = QStringLiteral("response too large")});
        if (!decoded)
            return unexpected(
                TransferFailure{.end = TransferEnd::NetworkFailed,
                                .description = undecodableBodyText(decoded.error().reason, s.request.url)});
        s.response.body = std::move(*decoded);
    }
    // The response is moved out, so a second finish() would hand back an emptied body.
    return std::move(s.response);
}

} // namespace korvane
