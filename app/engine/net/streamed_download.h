// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>

#include <curl/curl.h>

#include <QString>

#include "engine/base/expected.h"
#include "engine/net/response_head.h"
#include "engine/net/transfer_types.h"

namespace korvane {

class BlockWriter;
class TlsContext;

/// One streamed download on a libcurl handle someone else drives (a multi handle): open() prepares
/// the file as HttpClient::download() describes, attach() sets up the handle, and once libcurl is
/// done with it finish() turns its result code into the outcome. Not thread-safe; callbacks run on
/// the thread that drives the handle.
class StreamedDownload final
{
public:
    /// `beforeFirstWrite` runs once before the first downloaded byte reaches the file, but not when
    /// the whole body arrived before anything was written (a small file lands in one write); with
    /// writeBeside(), on the writer's thread.
    static expected<std::unique_ptr<StreamedDownload>, TransferFailure>
    open(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
         TransferProgress *progress, const DownloadResume *resume,
         std::function<void(const ResponseHead &)> onFinalHead, std::function<void()> beforeFirstWrite = {},
         const QString &workDir = {});
    ~StreamedDownload();
    StreamedDownload(const StreamedDownload &) = delete;
    StreamedDownload &operator=(const StreamedDownload &) = delete;

    /// Has the body written and hashed by `writer`, beside the thread that drives the transfer;
    /// call before attach(). finish() waits for it.
    void writeBeside(BlockWriter *writer);
    /// Sets the request's options on `curl` (fresh or reset).
    void attach(CURL *curl, const TlsContext *context);
    /// Marks the transfer cancelled; the driver then removes the handle and calls finish().
    void cancel();
    /// `code` is what libcurl ended the transfer with.
    expected<DownloadResult, TransferFailure> finish(CURLcode code);

private:
    StreamedDownload();
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace korvane
