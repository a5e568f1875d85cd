// SPDX-License-Identifier: MIT
// The functions libcurl calls during a transfer; each gets the transfer's TransferState (the
// SSL context one its TlsContext) as its user pointer.
#pragma once

#include <cstddef>

#include <curl/curl.h>

namespace korvane::curl_callbacks {

/// CURLOPT_HEADERFUNCTION: follows the heads; at the final one takes the resume decision and checks
/// the declared length.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user);
/// CURLOPT_WRITEFUNCTION: bounds the body and sends it to memory or towards the part file.
std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user);
/// CURLOPT_XFERINFOFUNCTION: the cancel flag and the time limits.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
/// CURLOPT_SSL_CTX_FUNCTION: the trusted roots.
CURLcode onSslContext(CURL *, void *sslContext, void *user);

} // namespace korvane::curl_callbacks
