// SPDX-License-Identifier: MIT
// Owners of libcurl handles: each is freed by the function libcurl pairs with it.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace korvane {

struct CurlEasyCleanup
{
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlHeadersFree
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlHeadersFree>;

/// Its easy handles are removed from it first: libcurl leaves them alone.
struct CurlMultiCleanup
{
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

} // namespace korvane
