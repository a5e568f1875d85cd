// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

namespace korvane {

class TlsContext;

/// Written by the transfer's worker, read by the UI thread at its own pace.
struct TransferProgress
{
    std::atomic<qint64> received{0};
    std::atomic<qint64> declaredLength{-1}; // Content-Length of the final response, -1 when absent
};

struct HttpResponse
{
    QString error; // empty on success
    int status = 0;
    QString contentType;
    QByteArray body;
};

struct DownloadResult
{
    QString error; // empty on success
    bool timedOut = false;
    qint64 length = 0;
    QString sha256;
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

    /// GET with the whole body in memory and no time limit.
    HttpResponse get(const QString &url);

    /// GET streamed into `filePath` (created or truncated), hashing the bytes as they arrive. Fails
    /// with timedOut when the final response head has not arrived within `headLimit`.
    DownloadResult download(const QString &url, const QString &filePath, std::chrono::milliseconds headLimit,
                            TransferProgress *progress);

    /// Closes the connections; later requests fail.
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::shared_ptr<const TlsContext> m_context;
};

/// The process-wide HTTP client factory. Installed once at the very start of the program; every
/// HTTP client of the program is made by it.
class MyHttpOverrides final
{
public:
    static void install();
    static MyHttpOverrides *current();

    /// The default TLS context: the platform's roots plus whatever start-up added.
    static std::shared_ptr<TlsContext> defaultContext();

    std::unique_ptr<HttpClient> createHttpClient(std::shared_ptr<const TlsContext> context = nullptr) const;
};

} // namespace korvane
