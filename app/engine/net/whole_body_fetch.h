// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <curl/curl.h>

#include "engine/base/expected.h"
#include "engine/net/transfer_types.h"

namespace korvane {

class TlsContext;

/// One whole-body GET on a libcurl handle someone else drives, as StreamedDownload is for files.
class WholeBodyFetch final
{
public:
    explicit WholeBodyFetch(FetchRequest request);
    ~WholeBodyFetch();
    WholeBodyFetch(const WholeBodyFetch &) = delete;
    WholeBodyFetch &operator=(const WholeBodyFetch &) = delete;

    /// Sets the request's options on `curl` (fresh or reset).
    void attach(CURL *curl, const TlsContext *context);
    void cancel();
    /// `code` is what libcurl ended the transfer with, on the handle `curl`.
    expected<HttpResponse, TransferFailure> finish(CURLcode code, CURL *curl);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace korvane
