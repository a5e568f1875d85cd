// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "engine/base/expected.h"
#include "engine/net/response_head.h"
#include "engine/net/transfer_types.h"

namespace korvane {

class TlsContext;

/// One libcurl handle; consecutive requests reuse its connections (keep-alive). Blocking: call it
/// from a worker, one request at a time. Redirects are followed, at most five, over http(s) only.
class HttpClient final
{
public:
    explicit HttpClient(std::shared_ptr<const TlsContext> context);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    /// GET with the whole body in memory, at most `maxBody` bytes (declared or received).
    expected<HttpResponse, TransferFailure> get(const QString &url, const TransferLimits &limits = {},
                                                qint64 maxBody = kUnboundedBody);
    expected<HttpResponse, TransferFailure> get(FetchRequest request);

    /// GET streamed into `filePath`, hashing the bytes as they arrive. Without `resume` the file is
    /// created afresh and exclusively (an existing file or link of that name is removed first, links
    /// are never followed); with it, the file's first `resume->offset` bytes are hashed and the rest
    /// is asked for with a Range request, appended on 206 and started over otherwise. The whole file
    /// must be exactly `expectedSize` bytes: a declared length that differs, or one byte more, stops
    /// the transfer with SizeMismatch. `onFinalHead` sees the head of the response that carries the
    /// body (on the worker), before any byte of it is written.
    expected<DownloadResult, TransferFailure>
    download(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
             TransferProgress *progress, const DownloadResume *resume = nullptr,
             const std::function<void(const ResponseHead &)> &onFinalHead = {});

    static constexpr qint64 kUnboundedBody = -1;

    /// Closes the connections; later requests fail.
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::shared_ptr<const TlsContext> m_context;
};

} // namespace korvane
