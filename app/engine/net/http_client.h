// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

#include "engine/base/expected.h"
#include "engine/net/response_head.h"

namespace korvane {

class BlockWriter;
class TlsContext;

/// Written by the transfer's worker, read by the UI thread at its own pace.
struct TransferProgress
{
    std::atomic<qint64> received{0};
    std::atomic<qint64> declaredLength{-1}; // Content-Length of the final response, -1 when absent
    std::atomic<qint64> resumedFrom{0}; // the part's length once a 206 continues it there
};

/// Bounds of one request. A zero duration means no limit.
struct TransferLimits
{
    /// Connecting, TLS, redirects and the final response head must complete within this.
    std::chrono::milliseconds headLimit{0};
    /// After the head, a body that delivers no byte for this long is timed out.
    std::chrono::milliseconds stallLimit{0};
    /// Refuse a redirect from https to plain http: for addresses where nothing else vouches for the bytes.
    bool httpsOnlyRedirects = false;
    /// Set by another thread to stop the transfer at its next progress tick (window closed, signal).
    /// Held here, so the flag lives as long as any transfer that looks at it.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

/// How a transfer ended when it did not complete.
enum class TransferEnd {
    Completed,
    NetworkFailed, // no connection, TLS, an error on the way to the server or from it
    LocalFailed, // this side: the file system (`writeFailed` when the part file refused bytes), memory
    RedirectRefused, // a redirect from https to plain http where nothing else vouches for the bytes
    TimedOut, // no head within headLimit, or a body that stalled for stallLimit
    SizeMismatch, // more bytes than expected, or a declared Content-Length that differs
    TooLarge, // a whole-body response beyond its cap
    Cancelled, // the cancel flag was raised
};

/// Why a transfer did not complete.
struct TransferFailure
{
    TransferEnd end = TransferEnd::NetworkFailed;
    QString description;
    /// Writing the downloaded bytes failed (the part on disk is not to be trusted).
    bool writeFailed = false;
    /// For a size mismatch: what the server declared or sent when it was stopped.
    qint64 length = 0;
    /// The body was stopped at `length` bytes, before its end: it is only a lower bound.
    bool lengthAtLeast = false;
};

struct HttpResponse
{
    int status = 0;
    QString contentType;
    QByteArray body;
    QByteArray etag;
    QByteArray lastModified;
};

/// A GET whose whole body is held in memory.
struct FetchRequest
{
    QString url;
    TransferLimits limits;
    /// At most this many body bytes, declared or received; decoded bytes when `compressed`. -1: any.
    qint64 maxBody = -1;
    /// Further request header lines ("If-None-Match: ...").
    QList<QByteArray> headers;
    /// Asks for the body in any encoding decodedEncodings() names; the body handed out is decoded.
    bool compressed = false;
};

/// The Accept-Encoding value naming what a compressed fetch decodes (zstd, br, gzip).
QByteArray decodedEncodings();

/// One whole-body GET on a libcurl handle someone else drives, as StreamedDownload is for files.
class WholeBodyFetch final
{
public:
    explicit WholeBodyFetch(FetchRequest request);
    ~WholeBodyFetch();
    WholeBodyFetch(const WholeBodyFetch &) = delete;
    WholeBodyFetch &operator=(const WholeBodyFetch &) = delete;

    /// Sets the request's options on `curl` (a CURL easy handle, fresh or reset).
    void attach(void *curl, const TlsContext *context);
    void cancel();
    /// `curlCode` is the CURLcode libcurl ended the transfer with, on the handle `curl`.
    expected<HttpResponse, TransferFailure> finish(int curlCode, void *curl);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Where an interrupted download picks up: the part file holds the first `offset` bytes of the
/// same entry. `ifRange` (an ETag or a Last-Modified date) makes the server send the whole file
/// instead when it changed since.
struct DownloadResume
{
    qint64 offset = 0;
    QByteArray ifRange;
};

struct DownloadResult
{
    /// The offset the transfer really continued from: 0 when it started over (no resume asked, or
    /// the server answered 200 instead of 206).
    qint64 resumedFrom = 0;
    /// Bytes in the file.
    qint64 length = 0;
    QString sha256;
};

/// One streamed download on a libcurl handle someone else drives (a multi handle): open() prepares
/// the file as HttpClient::download() describes, attach() sets up the handle, and once libcurl is
/// done with it finish() turns its result code into the outcome. Not thread-safe; callbacks run on
/// the thread that drives the handle.
class StreamedDownload final
{
public:
    /// `beforeFirstWrite` runs once before the first downloaded byte reaches the file, but not when
    /// the whole body arrived before anything was written (a small file lands in one write).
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
    /// Sets the request's options on `curl` (a CURL easy handle, fresh or reset).
    void attach(void *curl, const TlsContext *context);
    /// Marks the transfer cancelled; the driver then removes the handle and calls finish().
    void cancel();
    /// `curlCode` is the CURLcode libcurl ended the transfer with.
    expected<DownloadResult, TransferFailure> finish(int curlCode);

private:
    StreamedDownload();
    struct State;
    std::unique_ptr<State> m_state;
};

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
