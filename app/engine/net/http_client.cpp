// SPDX-License-Identifier: MIT
#include "engine/net/http_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "engine/disk/block_writer.h"
#include "engine/net/content_decoding.h"
#include "engine/net/curl_handles.h"
#include "engine/net/response_head.h"
#include "engine/base/run_failure.h"
#include "engine/base/sha256.h"
#include "engine/net/tls_context.h"
#include "engine/base/unique_fd.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer
{
    // Sinks: exactly one of fd or body is used.
    int fd = -1;
    // Streamed bytes not yet written to fd: one write per TLS record costs far more than the copy.
    std::vector<char> pending;
    QByteArray *body = nullptr;
    qint64 maxBody = -1; // whole-body cap, -1 for none
    QByteArray acceptEncoding; // asked for, and decoded at the end, when not empty
    QByteArray contentEncoding; // what the current head names, other than identity
    bool encodedBody = false; // the current head names a Content-Encoding: its length is not the body's
    qint64 expectedSize = -1; // streamed body: exactly this many bytes, -1 for any
    Sha256 *hash = nullptr;
    // Bytes are hashed as they reach fd rather than as they arrive. While `writer` is set, it
    // writes and hashes them beside this thread.
    bool hashOnWrite = false;
    BlockWriter *writer = nullptr;
    BlockWriter::Stream *writeStream = nullptr;
    TransferProgress *progress = nullptr;
    TransferLimits limits;
    qint64 written = 0;

    TransferEnd stop = TransferEnd::Completed; // why a callback stopped the transfer
    qint64 stopLength = 0; // the length that caused a size mismatch
    bool stoppedEarly = false; // the body was cut off at stopLength: more may have followed
    QString stopError;
    bool writeFailed = false;

    Clock::time_point start = Clock::now();
    Clock::time_point lastByte = start;
    bool headDone = false;
    ResponseHead head;

    // Resuming: the part holds `resumeOffset` bytes; a 206 for them appends, anything else restarts.
    qint64 resumeOffset = 0;
    qint64 resumedFrom = 0;
    const std::function<void(const ResponseHead &)> *onFinalHead = nullptr;
    // Called once before the first byte reaches the file, unless the body is whole by then.
    const std::function<void()> *beforeFirstWrite = nullptr;
    bool wroteBefore = false;
    bool bodyComplete = false;
};

/// Every callback stops the transfer through here; libcurl then returns a write or callback error.
void stopWith(Transfer &t, TransferEnd end, const QString &error = QString())
{
    if (t.stop == TransferEnd::Completed) {
        t.stop = end;
        t.stopError = error;
    }
}

/// Bytes gathered before one write to the part file: few system calls for a large body, little
/// memory held per transfer in a pool of many.
constexpr std::size_t kWriteBlock = 1024 * 1024;

/// Writes out what the transfer holds back, or hands it to the writer beside this thread; the
/// error number when the file system refused (this block or, with a writer, an earlier one).
int flushPending(Transfer &t)
{
    if (t.pending.empty())
        return 0;
    if (!t.wroteBefore) {
        t.wroteBefore = true;
        if (!t.bodyComplete && t.beforeFirstWrite && *t.beforeFirstWrite)
            (*t.beforeFirstWrite)();
    }
    if (t.writer) {
        std::vector<char> block = t.writer->spareBuffer();
        block.reserve(kWriteBlock);
        std::swap(block, t.pending);
        return t.writer->add(*t.writeStream, std::move(block));
    }
    const int error = writeAll(t.fd, t.pending.data(), t.pending.size());
    if (error == 0 && t.hashOnWrite)
        t.hash->update(t.pending.data(), qsizetype(t.pending.size()));
    t.pending.clear();
    return error;
}

/// Takes streamed bytes on their way to the file. False when the file system refused.
bool stageForFile(Transfer &t, const char *data, std::size_t length)
{
    int error = t.pending.size() + length > kWriteBlock ? flushPending(t) : 0;
    if (error == 0)
        t.pending.insert(t.pending.end(), data, data + length);
    if (error != 0) {
        stopWith(t, TransferEnd::LocalFailed, systemErrorText(error));
        t.writeFailed = true;
        return false;
    }
    return true;
}

/// "bytes 100-199/200" continues at `offset` when its first position is exactly that.
bool continuesAt(const QByteArray &contentRange, qint64 offset)
{
    const QByteArray prefix = "bytes " + QByteArray::number(offset) + '-';
    return contentRange.startsWith(prefix);
}

/// Decides at the final head whether the part is continued or started over.
bool takeResumeDecision(Transfer &t)
{
    if (t.resumeOffset <= 0 || t.fd < 0)
        return true;
    if (t.head.status == 206 && continuesAt(t.head.contentRange, t.resumeOffset)) {
        t.resumedFrom = t.resumeOffset;
        t.written = t.resumeOffset;
        return true;
    }
    // A server without ranges, or a file that changed: the whole body follows.
    // Nothing of this body is queued yet; whatever an earlier one queued lands before the cut.
    const int queuedError = t.writer ? t.writer->drain(*t.writeStream) : 0;
    if (queuedError != 0 || ::ftruncate(t.fd, 0) != 0) {
        stopWith(t, TransferEnd::LocalFailed, systemErrorText(queuedError != 0 ? queuedError : errno));
        t.writeFailed = true;
        return false;
    }
    t.hash->reset();
    t.written = 0;
    t.resumedFrom = 0;
    return true;
}

QString outOfMemory()
{
    return QStringLiteral("Out of memory");
}

/// Follows whether the head being received names a Content-Encoding other than identity.
void noteContentEncoding(Transfer &t, QByteArrayView line)
{
    if (line.startsWith("HTTP/")) {
        t.encodedBody = false;
        t.contentEncoding.clear();
        return;
    }
    constexpr QByteArrayView name = "content-encoding:";
    if (line.size() < name.size() || QByteArrayView(line.first(name.size())).compare(name, Qt::CaseInsensitive) != 0)
        return;
    const QByteArray value = line.sliced(name.size()).trimmed().toByteArray().toLower();
    t.encodedBody = !value.isEmpty() && value != "identity";
    t.contentEncoding = t.encodedBody ? value : QByteArray();
}

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const std::size_t length = size * count;
    try {
        const QByteArrayView line(data, qsizetype(length));
        if (!t->acceptEncoding.isEmpty())
            noteContentEncoding(*t, line);
        if (!applyHeadLine(t->head, line) || !t->head.isFinal())
            return length;
        t->headDone = true;
        t->lastByte = Clock::now();
        if (!takeResumeDecision(*t))
            return 0;
        if (t->onFinalHead && *t->onFinalHead)
            (*t->onFinalHead)(t->head);
        // The length of the whole file: a 206 declares only the rest.
        const qint64 declared = t->head.contentLength >= 0 ? t->head.contentLength + t->resumedFrom : -1;
        if (t->progress) {
            t->progress->declaredLength.store(declared, std::memory_order_relaxed);
            t->progress->resumedFrom.store(t->resumedFrom, std::memory_order_relaxed);
        }
        if (t->expectedSize >= 0 && declared >= 0 && declared != t->expectedSize) {
            t->stopLength = declared;
            stopWith(*t, TransferEnd::SizeMismatch);
            return 0;
        }
        // An encoded body declares its encoded length; the cap is on the decoded bytes (onBody).
        if (t->maxBody >= 0 && declared > t->maxBody && !t->encodedBody) {
            stopWith(*t, TransferEnd::TooLarge);
            return 0;
        }
    } catch (...) {
        stopWith(*t, TransferEnd::LocalFailed, outOfMemory());
        return 0;
    }
    return length;
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const std::size_t length = size * count;
    const qint64 total = t->written + qint64(length);
    t->lastByte = Clock::now();
    if (t->progress)
        t->progress->received.store(total, std::memory_order_relaxed);
    if (t->expectedSize >= 0 && total > t->expectedSize) {
        // Not one byte beyond the declared size reaches the disk.
        t->stopLength = total;
        t->stoppedEarly = true;
        stopWith(*t, TransferEnd::SizeMismatch);
        return 0;
    }
    if (t->body) {
        if (t->maxBody >= 0 && total > t->maxBody) {
            stopWith(*t, TransferEnd::TooLarge);
            return 0;
        }
        try {
            t->body->append(data, qsizetype(length));
        } catch (...) {
            stopWith(*t, TransferEnd::LocalFailed, outOfMemory());
            return 0;
        }
    } else {
        if (!stageForFile(*t, data, length))
            return 0;
        if (!t->hashOnWrite)
            t->hash->update(data, qsizetype(length));
    }
    t->written = total;
    return length;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<Transfer *>(user);
    if (t->limits.cancel && t->limits.cancel->load(std::memory_order_relaxed)) {
        stopWith(*t, TransferEnd::Cancelled);
        return 1;
    }
    const auto now = Clock::now();
    const auto head = t->limits.headLimit;
    const auto stall = t->limits.stallLimit;
    if ((!t->headDone && head.count() > 0 && now - t->start >= head)
        || (t->headDone && stall.count() > 0 && now - t->lastByte >= stall)) {
        stopWith(*t, TransferEnd::TimedOut);
        return 1;
    }
    return 0;
}

CURLcode onSslContext(CURL *, void *sslContext, void *user)
{
    static_cast<const TlsContext *>(user)->applyTo(static_cast<SSL_CTX *>(sslContext));
    return CURLE_OK;
}

/// Adds a request header line; when libcurl runs out of memory the list stays as it was.
void appendHeader(CurlHeaders &headers, const QByteArray &line)
{
    if (curl_slist *const longer = curl_slist_append(headers.get(), line.constData())) {
        (void)headers.release(); // the same list, one item longer: `longer` owns it now
        headers.reset(longer);
    }
}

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

} // namespace

struct HttpClient::Handle
{
    CurlEasy owner{curl_easy_init()};
    CURL *const curl = owner.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::shared_ptr<const TlsContext> context)
    : m_handle(std::make_unique<Handle>()), m_context(std::move(context))
{}

HttpClient::~HttpClient() = default;

void HttpClient::close()
{
    m_handle.reset();
}

namespace {

/// The failure's description; sets `t.stop` where libcurl's code is all that tells it.
QString describeFailure(CURLcode code, const char *errorBuffer, const QString &url, Transfer &t)
{
    if (code == CURLE_OPERATION_TIMEDOUT && t.limits.headLimit.count() > 0 && !t.headDone)
        stopWith(t, TransferEnd::TimedOut);
    if (t.stop == TransferEnd::Completed)
        t.stop = code == CURLE_UNSUPPORTED_PROTOCOL && t.limits.httpsOnlyRedirects ? TransferEnd::RedirectRefused
                                                                                   : TransferEnd::NetworkFailed;
    if (!t.stopError.isEmpty())
        return t.stopError;
    switch (t.stop) {
    case TransferEnd::TimedOut:
        return QStringLiteral("timed out");
    case TransferEnd::Cancelled:
        return cancelledText();
    case TransferEnd::SizeMismatch:
        return QStringLiteral("size mismatch");
    case TransferEnd::TooLarge:
        return QStringLiteral("response too large");
    case TransferEnd::RedirectRefused:
        return QStringLiteral("Exception: Güvenli bağlantıdan şifresiz http adresine yönlendirme reddedildi: %1")
            .arg(url);
    case TransferEnd::Completed:
    case TransferEnd::LocalFailed: // always stopped with its text
    case TransferEnd::NetworkFailed:
        break;
    }
    const QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    if (isTlsFailure(code))
        return QStringLiteral("HandshakeException: %1, uri = %2").arg(detail, url);
    return QStringLiteral("HttpException: %1, uri = %2").arg(detail, url);
}

/// Sets up `curl` for the request (it copies the address); `range` and `requestHeaders` must live as
/// long as the transfer.
/// Enough for a server that moves its files and a CDN behind it; a loop ends here.
constexpr long kMaxRedirects = 5;
/// libcurl's receive buffer per transfer, sized to the body within these bounds.
constexpr qint64 kMinReceiveBuffer = 16 * 1024;
constexpr qint64 kMaxReceiveBuffer = 256 * 1024;

void configure(CURL *curl, char *errorBuffer, const TlsContext *context, const QString &url, Transfer &t,
               const QByteArray &range, curl_slist *requestHeaders)
{
    // Manifest addresses carry names as typed (spaces, non-ASCII letters); send them percent-encoded.
    const QByteArray address = QUrl(url, QUrl::TolerantMode).toEncoded(QUrl::RemoveFragment);
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Manifest entries are http(s) addresses; never let one (or a redirect) reach file:// and the like.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, t.limits.httpsOnlyRedirects ? "https" : "http,https");
    // Behind a CONNECT proxy the proxy's own "200 Connection established" must not count as the head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (context) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, context);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Large reads for large bodies; a small file in a pool of many transfers needs no big buffer.
    const qint64 buffer = t.expectedSize >= 0 ? std::clamp<qint64>(t.expectedSize, kMinReceiveBuffer, kMaxReceiveBuffer)
                                              : kMaxReceiveBuffer;
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(buffer));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (t.limits.headLimit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(t.limits.headLimit.count()));
    if (t.resumeOffset > 0)
        curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
    if (!t.acceptEncoding.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, t.acceptEncoding.constData());
        // The body arrives as sent and is decoded once whole (decodeContent): libcurl's own decoding
        // takes a stream that stops short of its end as whole.
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders);
    t.start = Clock::now();
}

TransferFailure closedClient(const QString &url)
{
    return TransferFailure{.end = TransferEnd::NetworkFailed,
                           .description = QStringLiteral("HttpException: client is closed, uri = %1").arg(url)};
}

} // namespace

QByteArray decodedEncodings()
{
    // Best first: zstd and brotli pack JSON tighter than gzip.
    return "zstd, br, gzip";
}

struct WholeBodyFetch::State
{
    FetchRequest request;
    HttpResponse response;
    Transfer t;
    CurlHeaders headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

WholeBodyFetch::WholeBodyFetch(FetchRequest request) : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    s.request = std::move(request);
    s.t.body = &s.response.body;
    s.t.maxBody = s.request.maxBody;
    s.t.limits = s.request.limits;
    if (s.request.compressed)
        s.t.acceptEncoding = decodedEncodings();
    for (const QByteArray &line : std::as_const(s.request.headers))
        appendHeader(s.headers, line);
}

WholeBodyFetch::~WholeBodyFetch() = default;

void WholeBodyFetch::attach(void *curl, const TlsContext *context)
{
    State &s = *m_state;
    const QByteArray noRange;
    configure(static_cast<CURL *>(curl), s.errorBuffer, context, s.request.url, s.t, noRange, s.headers.get());
}

void WholeBodyFetch::cancel()
{
    stopWith(m_state->t, TransferEnd::Cancelled);
}

expected<HttpResponse, TransferFailure> WholeBodyFetch::finish(int curlCode, void *curl)
{
    State &s = *m_state;
    const CURLcode code = static_cast<CURLcode>(curlCode);
    if (code != CURLE_OK) {
        const QString description = describeFailure(code, s.errorBuffer, s.request.url, s.t);
        return unexpected(TransferFailure{.end = s.t.stop, .description = description});
    }
    long status = 0;
    curl_easy_getinfo(static_cast<CURL *>(curl), CURLINFO_RESPONSE_CODE, &status);
    s.response.status = int(status);
    char *type = nullptr;
    curl_easy_getinfo(static_cast<CURL *>(curl), CURLINFO_CONTENT_TYPE, &type);
    s.response.contentType = type ? QString::fromLatin1(type) : QString();
    s.response.etag = s.t.head.etag;
    s.response.lastModified = s.t.head.lastModified;
    // Only a successful answer's body is used; an error page stays as it came.
    const bool successful = status >= 200 && status < 300;
    if (s.t.encodedBody && successful && !s.response.body.isEmpty()) {
        expected<QByteArray, DecodingFailure> decoded
            = decodeContent(s.t.contentEncoding, s.response.body, s.request.maxBody);
        if (!decoded && decoded.error().kind == DecodingFailure::Kind::TooLarge)
            return unexpected(
                TransferFailure{.end = TransferEnd::TooLarge, .description = QStringLiteral("response too large")});
        if (!decoded)
            return unexpected(TransferFailure{
                .end = TransferEnd::NetworkFailed,
                .description = QStringLiteral("HttpException: Error while processing content unencoding: %1, uri = %2")
                                   .arg(decoded.error().reason, s.request.url)});
        s.response.body = std::move(*decoded);
    }
    return std::move(s.response);
}

expected<HttpResponse, TransferFailure> HttpClient::get(const QString &url, const TransferLimits &limits,
                                                        qint64 maxBody)
{
    return get(FetchRequest{.url = url, .limits = limits, .maxBody = maxBody, .headers = {}, .compressed = false});
}

expected<HttpResponse, TransferFailure> HttpClient::get(FetchRequest request)
{
    if (!m_handle || !m_handle->curl)
        return unexpected(closedClient(request.url));
    WholeBodyFetch fetch(std::move(request));
    curl_easy_reset(m_handle->curl);
    fetch.attach(m_handle->curl, m_context.get());
    return fetch.finish(curl_easy_perform(m_handle->curl), m_handle->curl);
}

namespace {

/// Creates `path` afresh for this transfer only: whatever sits there (a part file of a killed run,
/// a planted link) is removed, and the new file is opened exclusively without following links.
expected<UniqueFd, QString> createExclusive(const WorkDirFs &fs, const QString &path)
{
    if (const expected<void, int> removed = fs.removeFile(path); !removed)
        return unexpected(systemErrorText(removed.error()));
    expected<UniqueFd, int> fd = fs.openFile(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd)
        return unexpected(systemErrorText(fd.error()));
    return std::move(*fd);
}

/// Opens the part of an interrupted download to append to it: a plain file of exactly `offset`
/// bytes and no other name, whose bytes are fed to `hash`. Nothing when it cannot be continued.
std::optional<UniqueFd> openForResume(const WorkDirFs &fs, const QString &filePath, qint64 offset, Sha256 &hash)
{
    expected<UniqueFd, int> opened = fs.openFile(filePath, O_RDWR | O_APPEND);
    if (!opened)
        return std::nullopt;
    UniqueFd fd = std::move(*opened);
    struct stat info
    {
    };
    // A second name (a hard link, which O_NOFOLLOW does not refuse) may be a file outside the work
    // directory: appending to it, or cutting it when the server sends the whole file, would write there.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size != offset)
        return std::nullopt;
    if (!hash.updateFromFd(fd.get(), offset)) {
        hash.reset();
        return std::nullopt;
    }
    return fd;
}

} // namespace

struct StreamedDownload::State
{
    QString url;
    QString filePath;
    Sha256 hash;
    BlockWriter::Stream writeStream;
    UniqueFd fd;
    Transfer t;
    std::function<void(const ResponseHead &)> onFinalHead;
    std::function<void()> beforeFirstWrite;
    CurlHeaders headers;
    QByteArray range;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

StreamedDownload::StreamedDownload() : m_state(std::make_unique<State>()) {}

StreamedDownload::~StreamedDownload()
{
    if (m_state->t.writer)
        m_state->t.writer->drain(m_state->writeStream);
}

void StreamedDownload::writeBeside(BlockWriter *writer)
{
    State &s = *m_state;
    s.t.hashOnWrite = writer != nullptr;
    s.t.writer = writer;
    s.writeStream.fd = s.fd.get();
    s.writeStream.hash = &s.hash;
    s.t.writeStream = &s.writeStream;
}

expected<std::unique_ptr<StreamedDownload>, TransferFailure>
StreamedDownload::open(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
                       TransferProgress *progress, const DownloadResume *resume,
                       std::function<void(const ResponseHead &)> onFinalHead, std::function<void()> beforeFirstWrite,
                       const QString &workDir)
{
    // Opened through the work directory's descriptors, so a folder swapped for a link is never followed.
    const WorkDirFs fs(workDir.isEmpty() ? QFileInfo(filePath).path() : workDir);
    std::unique_ptr<StreamedDownload> download(new StreamedDownload);
    State &s = *download->m_state;
    s.url = url;
    s.filePath = filePath;
    s.onFinalHead = std::move(onFinalHead);
    s.beforeFirstWrite = std::move(beforeFirstWrite);
    if (resume && resume->offset > 0) {
        if (std::optional<UniqueFd> continued = openForResume(fs, filePath, resume->offset, s.hash))
            s.fd = std::move(*continued);
        else
            resume = nullptr;
    } else {
        resume = nullptr;
    }
    if (!s.fd.isValid()) {
        expected<UniqueFd, QString> created = createExclusive(fs, filePath);
        if (!created)
            return unexpected(TransferFailure{
                .end = TransferEnd::LocalFailed,
                .description = fileSystemFailure(QStringLiteral("Cannot open file"), filePath, created.error())});
        s.fd = std::move(*created);
    }
    Transfer &t = s.t;
    t.pending.reserve(std::size_t(std::clamp<qint64>(expectedSize, 0, kWriteBlock)));
    t.fd = s.fd.get();
    t.hash = &s.hash;
    t.progress = progress;
    t.limits = limits;
    t.expectedSize = expectedSize;
    t.onFinalHead = &s.onFinalHead;
    t.beforeFirstWrite = &s.beforeFirstWrite;
    if (resume) {
        t.resumeOffset = resume->offset;
        if (!resume->ifRange.isEmpty()) {
            const QByteArray line = "If-Range: " + resume->ifRange;
            appendHeader(s.headers, line);
        }
        if (progress)
            progress->received.store(resume->offset, std::memory_order_relaxed);
    }
    s.range = QByteArray::number(t.resumeOffset) + '-';
    return download;
}

void StreamedDownload::attach(void *curl, const TlsContext *context)
{
    State &s = *m_state;
    configure(static_cast<CURL *>(curl), s.errorBuffer, context, s.url, s.t, s.range, s.headers.get());
}

void StreamedDownload::cancel()
{
    stopWith(m_state->t, TransferEnd::Cancelled);
}

expected<DownloadResult, TransferFailure> StreamedDownload::finish(int curlCode)
{
    State &s = *m_state;
    Transfer &t = s.t;
    const CURLcode code = static_cast<CURLcode>(curlCode);
    expected<void, QString> performed;
    if (code != CURLE_OK)
        performed = unexpected(describeFailure(code, s.errorBuffer, s.url, t));
    t.bodyComplete = performed.has_value();
    // The blocks queued for the writer first; the rest is written and hashed here, in order (for a
    // small file, all of it: no hand-over).
    int flushError = 0;
    if (t.writer) {
        flushError = t.writer->drain(s.writeStream);
        t.writer = nullptr;
    }
    // Also after a failure: the part keeps every byte that arrived, for resuming. A disk that
    // refused them is the failure to report, whatever else went wrong.
    if (flushError == 0)
        flushError = flushPending(t);
    if (flushError != 0) {
        t.writeFailed = true;
        return unexpected(TransferFailure{.end = TransferEnd::LocalFailed,
                                          .description = fileSystemFailure(QStringLiteral("Cannot write to file"),
                                                                           s.filePath, systemErrorText(flushError)),
                                          .writeFailed = true,
                                          .length = t.written});
    }
    // No fsync: every run verifies size and digest again, so a copy torn by a crash is fetched anew.
    const bool closed = s.fd.close();
    const int closeErrno = errno;
    if (!performed) {
        const QString description = t.writeFailed
            ? fileSystemFailure(QStringLiteral("Cannot write to file"), s.filePath, performed.error())
            : performed.error();
        return unexpected(TransferFailure{.end = t.stop,
                                          .description = description,
                                          .writeFailed = t.writeFailed,
                                          .length = t.stop == TransferEnd::SizeMismatch ? t.stopLength : t.written,
                                          .lengthAtLeast = t.stop == TransferEnd::SizeMismatch && t.stoppedEarly});
    }
    if (!closed)
        return unexpected(TransferFailure{.end = TransferEnd::LocalFailed,
                                          .description = fileSystemFailure(QStringLiteral("Cannot close file"),
                                                                           s.filePath, systemErrorText(closeErrno)),
                                          .writeFailed = true,
                                          .length = t.written});
    return DownloadResult{.resumedFrom = t.resumedFrom, .length = t.written, .sha256 = s.hash.finalHex()};
}

expected<DownloadResult, TransferFailure>
HttpClient::download(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
                     TransferProgress *progress, const DownloadResume *resume,
                     const std::function<void(const ResponseHead &)> &onFinalHead)
{
    if (!m_handle || !m_handle->curl)
        return unexpected(closedClient(url));
    expected<std::unique_ptr<StreamedDownload>, TransferFailure> download
        = StreamedDownload::open(url, filePath, expectedSize, limits, progress, resume, onFinalHead);
    if (!download)
        return unexpected(download.error());
    curl_easy_reset(m_handle->curl);
    (*download)->attach(m_handle->curl, m_context.get());
    return (*download)->finish(curl_easy_perform(m_handle->curl));
}

} // namespace korvane
