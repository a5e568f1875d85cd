// SPDX-License-Identifier: MIT
// Setting up a libcurl easy handle for one GET.
#pragma once

#include <curl/curl.h>

#include <QByteArray>
#include <QString>

#include "engine/net/curl_handles.h"

namespace korvane {

class TlsContext;
struct TransferState;

/// Sets up `curl` (fresh or reset) for a GET of `url` into `t`: bounds, trust, callbacks, and a
/// Range request when `t` continues a part. libcurl copies the address and the range;
/// `errorBuffer` (CURL_ERROR_SIZE bytes), `t` and `requestHeaders` must live as long as the transfer.
void configureTransfer(CURL *curl, char *errorBuffer, const TlsContext *context, const QString &url, TransferState &t,
                       curl_slist *requestHeaders);

/// Adds a request header line; when libcurl runs out of memory the list stays as it was.
void appendHeader(CurlHeaders &headers, const QByteArray &line);

} // namespace korvane
