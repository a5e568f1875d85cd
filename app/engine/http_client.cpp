// SPDX-License-Identifier: MIT
#include "http_client.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <QFile>
#include <QUrl>

#include "sha256.h"
#include "tls_context.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Per-request state shared by the libcurl callbacks: perform() passes its address as the header,
// write and progress user data, and each callback casts it back. It must outlive
// curl_easy_perform, which it does as a local of get() or download().
struct Transfer
{
    // Sinks: exactly one of fd or body is used.
    int fd = -1;
    // When set, onBody appends to this buffer and never touches fd or hash; get() uses it,
    // download() leaves it null.
    QByteArray *body = nullptr;
    // Only used on the fd path, so it must be set whenever body is null; it is updated after each
    // chunk is fully written.
    Sha256 *hash = nullptr;
    TransferProgress *progress = nullptr;
    // Bytes handed to the sink so far, counted for both sinks; download() reports it even when the
    // transfer failed.
    qint64 written = 0;
    QString writeError;

    // Overwritten in perform() right before curl_easy_perform, so the head limit counts from the
    // request itself rather than from when this struct was built.
    Clock::time_point start = Clock::now();
    // Zero disables the head limit: perform() then installs neither onProgress nor a connect
    // timeout.
    std::chrono::milliseconds headLimit{0};
    // Set only by onHeader at the blank line closing a final head; once true, onProgress no longer
    // enforces the limit, so a long body never times out.
    bool headDone = false;
    bool timedOut = false;

    // The response head being read; a redirect's head is followed by the next one.
    int blockStatus = 0;
    bool blockHasLocation = false;
    // -1 when the current head has no Content-Length or its value does not parse as an integer.
    qint64 blockLength = -1;
};

// The length check comes first, so strncasecmp reads at most n bytes of the callback data, which
// is not NUL-terminated.
bool startsWithNoCase(const char *data, std::size_t size, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return size >= n && strncasecmp(data, prefix, n) == 0;
}

// Called once per header line, including the status line and closing blank line of every head in a
// redirect chain. Each "HTTP/" line starts a new block and clears Location and length. Trace:
// "HTTP/1.1 302 Found", "Location: ...", blank gives a redirect, so headDone stays false; then
// "HTTP/1.1 200 OK", "Content-Length: 42", blank sets headDone and publishes 42. Returning the
// full length tells libcurl the line was consumed.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const std::size_t length = size * count;
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        const QList<QByteArray> parts = line.split(' ');
        t->blockStatus = parts.size() > 1 ? parts.at(1).toInt() : 0;
        t->blockHasLocation = false;
        t->blockLength = -1;
    } else if (startsWithNoCase(data, length, "location:")) {
        t->blockHasLocation = true;
    } else if (startsWithNoCase(data, length, "content-length:")) {
        bool ok = false;
        // mid(15) skips the 15 characters of "content-length:"; "Content-Length: 42" yields 42,
        // and "abc" yields -1.
        const qint64 value = line.mid(15).trimmed().toLongLong(&ok);
        t->blockLength = ok ? value : -1;
    } else if (line.isEmpty()) {
        // A 3xx without Location is treated as the final response, as is any status from 200 up;
        // interim 1xx heads such as 100 Continue never set headDone.
        const bool redirect = t->blockStatus >= 300 && t->blockStatus < 400 && t->blockHasLocation;
        if (t->blockStatus >= 200 && !redirect) {
            t->headDone = true;
            if (t->progress)
                t->progress->declaredLength.store(t->blockLength, std::memory_order_relaxed);
        }
    }
    return length;
}

// Returning anything other than the full length (here 0) makes libcurl abort the transfer with a
// write error; writeError then tells perform() and download() what really failed.
std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const std::size_t length = size * count;
    if (t->body) {
        t->body->append(data, qsizetype(length));
    } else {
        std::size_t done = 0;
        while (done < length) {
            // Loops over short writes and retries on EINTR, so each chunk reaches the file whole
            // before it is hashed.
            const ssize_t n = ::write(t->fd, data + done, length - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                t->writeError = QString::fromLocal8Bit(std::strerror(errno));
                return 0; // aborts the transfer
            }
            done += std::size_t(n);
        }
        t->hash->update(data, qsizetype(length));
    }
    // Relaxed stores suffice: the reader only polls the counters and synchronises nothing else
    // through them.
    t->written += qint64(length);
    if (t->progress)
        t->progress->received.store(t->written, std::memory_order_relaxed);
    return length;
}

// Installed only when headLimit is positive; libcurl calls it periodically during the transfer,
// and returning 1 aborts it. timedOut is set first, so perform() reports "timed out" instead of
// the abort code's text.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<Transfer *>(user);
    if (!t->headDone && t->headLimit.count() > 0 && Clock::now() - t->start >= t->headLimit) {
        t->timedOut = true;
        return 1;
    }
    return 0;
}

// The user pointer is the TlsContext passed as CURLOPT_SSL_CTX_DATA; HttpClient keeps that context
// alive through its shared_ptr for as long as the handle exists.
CURLcode onSslContext(CURL *, void *sslContext, void *user)
{
    static_cast<const TlsContext *>(user)->applyTo(static_cast<SSL_CTX *>(sslContext));
    return CURLE_OK;
}

// These codes make perform() prefix its message with "HandshakeException"; every other failure
// gets "HttpException".
bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

// Null until install() runs, and never reset afterwards; current() returns it as is.
MyHttpOverrides *g_overrides = nullptr;

} // namespace

// The error buffer lives beside the easy handle, so the pointer given through CURLOPT_ERRORBUFFER
// stays valid exactly as long as the handle. curl_easy_init can return null, which get() and
// download() check for.
struct HttpClient::Handle
{
    CURL *curl = curl_easy_init();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    ~Handle() { curl_easy_cleanup(curl); }
};

HttpClient::HttpClient(std::shared_ptr<const TlsContext> context)
    : m_handle(std::make_unique<Handle>()), m_context(std::move(context))
{
}

HttpClient::~HttpClient() = default;

// Destroys the easy handle together with its pooled connections; after this, get() and download()
// see a null m_handle and return the "client is closed" error.
void HttpClient::close()
{
    m_handle.reset();
}

namespace {

// curl_easy_reset clears every option of the previous request, including callback data that
// pointed to an earlier Transfer, but keeps live connections, so keep-alive still works. Errors
// are reported in this order of precedence: head timeout, write error, then curl's own message.
QString perform(CURL *curl, char *errorBuffer, const TlsContext *context, const QString &url, Transfer &t)
{
    curl_easy_reset(curl);
    // Manifest addresses carry names as typed (spaces, non-ASCII letters); send them percent-encoded.
    const QByteArray address = QUrl(url, QUrl::TolerantMode).toEncoded(QUrl::RemoveFragment);
    // Cleared because libcurl does not fill it on every failure; an empty buffer lets the
    // curl_easy_strerror fallback apply instead of a previous request's text.
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, which matters because requests run on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Manifest entries are http(s) addresses; never let one (or a redirect) reach file:// and the like.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name, in addition to the chain check above.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (context) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, context);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The same limit also bounds the connect phase: with 10000 ms, a connection must be
    // established within 10 s, and onProgress aborts if no final head has arrived 10 s after
    // start.
    if (t.headLimit.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(t.headLimit.count()));
    }
    t.start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK)
        return QString();
    // A connect timeout arrives as CURLE_OPERATION_TIMEDOUT rather than through onProgress, so it
    // is folded into timedOut here.
    if (code == CURLE_OPERATION_TIMEDOUT && t.headLimit.count() > 0 && !t.headDone)
        t.timedOut = true;
    if (t.timedOut)
        return QStringLiteral("timed out");
    if (!t.writeError.isEmpty())
        return t.writeError;
    // The buffer's specific message is preferred; the generic text for the code is used only when
    // libcurl left the buffer empty.
    const QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    if (isTlsFailure(code))
        return QStringLiteral("HandshakeException: %1, uri = %2").arg(detail, url);
    return QStringLiteral("HttpException: %1, uri = %2").arg(detail, url);
}

} // namespace

// No head limit and no progress reporting. Without a fail-on-error option, a 404 still succeeds
// with status 404, so callers must check status. Status and content type are read after redirects,
// so both describe the last response.
HttpResponse HttpClient::get(const QString &url)
{
    HttpResponse response;
    if (!m_handle || !m_handle->curl) {
        response.error = QStringLiteral("HttpException: client is closed, uri = %1").arg(url);
        return response;
    }
    Transfer t;
    t.body = &response.body;
    response.error = perform(m_handle->curl, m_handle->errorBuffer, m_context.get(), url, t);
    if (!response.error.isEmpty())
        return response;
    long status = 0;
    curl_easy_getinfo(m_handle->curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = int(status);
    char *type = nullptr;
    curl_easy_getinfo(m_handle->curl, CURLINFO_CONTENT_TYPE, &type);
    // Null from libcurl means the server sent no Content-Type, which gives an empty string.
    response.contentType = type ? QString::fromLatin1(type) : QString();
    return response;
}

// The file is created or truncated before the request is sent, and a failed transfer leaves its
// partial content in place. length is filled in even on failure; sha256 only when every step
// succeeded.
DownloadResult HttpClient::download(const QString &url, const QString &filePath, std::chrono::milliseconds headLimit,
                                    TransferProgress *progress)
{
    DownloadResult result;
    if (!m_handle || !m_handle->curl) {
        result.error = QStringLiteral("HttpException: client is closed, uri = %1").arg(url);
        return result;
    }
    const QByteArray native = QFile::encodeName(filePath);
    // O_CLOEXEC keeps the descriptor from leaking into processes that are exec'd while the
    // download runs; the 0644 mode is still subject to the umask.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        result.error = QStringLiteral("FileSystemException: Cannot open file, path = '%1' (%2)")
                           .arg(filePath, QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    Sha256 hash;
    Transfer t;
    t.fd = fd;
    t.hash = &hash;
    t.progress = progress;
    t.headLimit = headLimit;
    const QString error = perform(m_handle->curl, m_handle->errorBuffer, m_context.get(), url, t);
    // No fsync: every run verifies size and digest again, so a copy torn by a crash is fetched anew.
    const bool closed = ::close(fd) == 0;
    // errno is captured immediately, before later calls can overwrite the value from close().
    const int closeErrno = errno;
    result.length = t.written;
    result.timedOut = t.timedOut;
    // A write error is checked first because perform() returns only its bare strerror text; this
    // wraps it with the file path. A close failure is reported only when the transfer itself
    // succeeded.
    if (!t.writeError.isEmpty()) {
        result.error = QStringLiteral("FileSystemException: Cannot write to file, path = '%1' (%2)")
                           .arg(filePath, t.writeError);
    } else if (!error.isEmpty()) {
        result.error = error;
    } else if (!closed) {
        result.error = QStringLiteral("FileSystemException: Cannot close file, path = '%1' (%2)")
                           .arg(filePath, QString::fromLocal8Bit(std::strerror(closeErrno)));
    }
    if (result.error.isEmpty())
        result.sha256 = hash.finalHex();
    return result;
}

// Calls after the first return at once, so curl_global_init runs a single time per process.
void MyHttpOverrides::install()
{
    if (g_overrides)
        return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    static MyHttpOverrides overrides;
    g_overrides = &overrides;
}

MyHttpOverrides *MyHttpOverrides::current()
{
    return g_overrides;
}

// A function-local static, created on first call; every caller shares the same instance.
std::shared_ptr<TlsContext> MyHttpOverrides::defaultContext()
{
    static const auto context = std::make_shared<TlsContext>();
    return context;
}

// A null context falls back to defaultContext(), so every client has a TLS context to apply.
std::unique_ptr<HttpClient> MyHttpOverrides::createHttpClient(std::shared_ptr<const TlsContext> context) const
{
    return std::make_unique<HttpClient>(context ? std::move(context) : defaultContext());
}

} // namespace korvane
